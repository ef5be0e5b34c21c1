// The line transcript on disk: read back, it holds exactly the bytes received and sent, in
// order and by direction; it is written by lines, not by bytes; and it notes what befell the
// line. Over a telnet host it records data, never the protocol.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "pc/linux/netline.h"
#include "pc/linux/transcript.h"
#include "tests/support/e2e.h"
#include "tests/support/transcriptread.h"
#include "tests/support/loopback.h"

namespace {

// An in-memory line: gives what the test queued, in the chunks queued, and keeps what was sent.
class FakeLine : public Line {
public:
    std::deque<std::string> incoming;
    std::string sent;
    bool gone = false;
    bool open(std::string*) override { return true; }
    void close() override {}
    size_t receive(uint8_t* buf, size_t max) override {
        if (incoming.empty()) return 0;
        std::string& front = incoming.front();
        size_t n = std::min(max, front.size());
        std::copy(front.begin(), front.begin() + long(n), buf);
        front.erase(0, n);
        if (front.empty()) incoming.pop_front();
        return n;
    }
    bool lost() override { return gone && incoming.empty(); }
    void transmit(uint8_t byte) override { sent.push_back(char(byte)); }
    bool can_transmit() override { return true; }
    uint8_t modem_inputs() override { return LINE_CTS | LINE_DSR | LINE_DCD; }
};

using Runs = std::vector<std::pair<char, std::string>>;

void add(Runs* runs, char direction, const std::string& bytes) {
    if (bytes.empty()) return;
    if (!runs->empty() && runs->back().first == direction) runs->back().second += bytes;
    else runs->push_back({direction, bytes});
}

Runs read_back(const std::string& text, std::vector<std::string>* remarks = nullptr) {
    TranscriptRead t = transcript_read(text);
    if (remarks) *remarks = t.remarks;
    return t.runs;
}

std::string file(const std::string& path) { return e2e_read_file(path).value_or("(missing)"); }

TEST(Transcript, HoldsExactlyTheBytesReceivedAndSentInOrder) {
    E2eTempDir dir;
    const std::string path = dir.path() + "/line.log";
    auto inner = std::make_unique<FakeLine>();
    FakeLine* fake = inner.get();
    std::string problem;
    auto line = TranscriptLine::create(std::move(inner), path, &problem);
    ASSERT_TRUE(line) << problem;
    ASSERT_TRUE(line->open(&problem));

    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    std::string long_run(450, 'x');
    long_run[200] = '\\';
    // A conversation: what the far end says, in the chunks it arrives in, and what goes back.
    const Runs script = {
        {'<', "Name: "}, {'>', "guest\r"}, {'<', "\r\nWord: "}, {'>', "\\x41\xFF"},
        {'<', all},      {'>', all},       {'<', long_run + "\r\n\r\n"}, {'>', "Q"},
    };
    Runs expected;
    for (const auto& [direction, bytes] : script) {
        add(&expected, direction, bytes);
        if (direction == '>') {
            for (unsigned char c : bytes) line->transmit(c);
            continue;
        }
        fake->incoming.push_back(bytes);
        uint8_t buffer[7];   // taken a few at a time, as the port card pulls
        std::string got;
        while (size_t n = line->receive(buffer, sizeof buffer)) got.append(reinterpret_cast<char*>(buffer), n);
        EXPECT_EQ(got, bytes);   // passed on unaltered
    }
    EXPECT_EQ(fake->sent, "guest\r\\x41\xFF" + all + "Q");
    line->close();
    const std::string text = file(path);
    EXPECT_EQ(text.rfind("# varnox line transcript", 0), 0u);
    EXPECT_EQ(read_back(text), expected);
    // Long runs are wrapped, so no line of the file is much wider than a screen.
    size_t widest = 0, from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) widest = std::max(widest, nl - from);
    EXPECT_LE(widest, 110u);
}

TEST(Transcript, WritesByLinesAndTheRestWhenServiced) {
    E2eTempDir dir;
    const std::string path = dir.path() + "/line.log";
    auto inner = std::make_unique<FakeLine>();
    FakeLine* fake = inner.get();
    std::string problem;
    auto line = TranscriptLine::create(std::move(inner), path, &problem);
    ASSERT_TRUE(line) << problem;
    const std::string header = file(path);
    EXPECT_EQ(line->next_service(1000), INT64_MAX);

    uint8_t buffer[16];
    fake->incoming.push_back("ab");
    line->receive(buffer, sizeof buffer);
    EXPECT_EQ(file(path), header);   // a part of a line is held...
    EXPECT_LE(line->next_service(1000), 1000 + 200'000'000);   // ...but not for long
    line->service(1000);
    EXPECT_EQ(file(path), header + "< ab");
    EXPECT_EQ(line->next_service(1000), INT64_MAX);
    fake->incoming.push_back("c\r\nd");
    line->receive(buffer, sizeof buffer);
    EXPECT_EQ(file(path), header + "< abc\\r\\n\n< d");   // a line end: written up to here
    line->transmit('>');
    EXPECT_EQ(file(path), header + "< abc\\r\\n\n< d\n> >");   // so is a change of direction
    line.reset();
    EXPECT_EQ(file(path), header + "< abc\\r\\n\n< d\n> >\n");
}

TEST(Transcript, NotesOpeningHangUpAndLossAndRefusesAFileItCannotMake) {
    E2eTempDir dir;
    std::string problem;
    EXPECT_EQ(TranscriptLine::create(std::make_unique<FakeLine>(), dir.path() + "/no/such/dir/x.log", &problem), nullptr);
    EXPECT_EQ(problem, dir.path() + "/no/such/dir/x.log: No such file or directory");

    const std::string path = dir.path() + "/line.log";
    auto inner = std::make_unique<FakeLine>();
    FakeLine* fake = inner.get();
    auto line = TranscriptLine::create(std::move(inner), path, &problem);
    ASSERT_TRUE(line);
    line->open(&problem);
    line->modem_control(false, false);   // power-on: not a hang-up
    line->modem_control(true, true);
    line->transmit('a');
    line->modem_control(false, true);
    fake->incoming.push_back("z");
    fake->gone = true;
    uint8_t b;
    EXPECT_FALSE(line->lost());
    line->receive(&b, 1);
    EXPECT_TRUE(line->lost());
    EXPECT_TRUE(line->lost());
    line->close();
    std::vector<std::string> remarks;
    EXPECT_EQ(read_back(file(path), &remarks), (Runs{{'>', "a"}, {'<', "z"}}));
    EXPECT_EQ(remarks, (std::vector<std::string>{"varnox line transcript: \"< \" received, \"> \" sent; \\\\ \\r \\n \\t \\xNN escapes",
                                                 "line opened", "DTR dropped: the program hung up",
                                                 "lost: the far end closed the line"}));
}

TEST(Transcript, RecordsATelnetHostsDataWithoutItsProtocol) {
    E2eTempDir dir;
    LoopbackServer server;
    std::string problem;
    auto line = TranscriptLine::create(std::make_unique<NetLine>(loopback_wiring(true, server.port())), dir.path() + "/line.log", &problem);
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->open(&problem)) << problem;
    ASSERT_TRUE(server.accept_one());
    ASSERT_TRUE(server.send("\xFF\xFB\x01hi\xFF\xF9\xFF\xFF!"));
    std::string got;
    for (int i = 0; i < 500 && got.size() < 4; ++i) {
        uint8_t buffer[16];
        size_t n = line->receive(buffer, sizeof buffer);
        got.append(reinterpret_cast<char*>(buffer), n);
        if (n == 0) server.read_for(2);   // a short wait for the rest
    }
    line->transmit(0xFF);
    EXPECT_EQ(server.read_for(100), "\xFF\xFD\x01\xFF\xFF");
    line->close();
    EXPECT_EQ(read_back(file(dir.path() + "/line.log")), (Runs{{'<', "hi\xFF!"}, {'>', "\xFF"}}));
}

}  // namespace
