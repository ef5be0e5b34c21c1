// The line transcript on disk: read back, it holds exactly the bytes received and sent, in
// order and by direction; it is written by lines, not by bytes; and it notes what befell the
// line, its speed and its pauses. Over a telnet host it records data, never the protocol. What
// is sent during the log-in is only counted. The file is never reached through a link, never
// waited on, never one of the run's files, private when made, appended to, and a write that
// fails is told at the end of the run.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "pc/comport.h"
#include "pc/linux/lines/transcript.h"
#include "pc/linux/lines/transcriptcode.h"
#include "pc/linux/wiring.h"
#include "pc/linux/net/netline.h"
#include "pc/power.h"
#include "tests/support/e2e.h"
#include "tests/support/filelimit.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tests/support/transcriptread.h"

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

// The byte code both the transcript and the replay use: every byte reads back as written, as
// the file's second remark says it is written, and nothing else is read.
TEST(TranscriptCode, EveryByteReadsBackAsWrittenAndNoOtherTextIsRead) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    const std::string text = transcript_escape(all, all.size());
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7F);
    EXPECT_NE(text.find("\\x00\\x01"), std::string::npos);
    EXPECT_NE(text.find("\\t\\n\\x0B\\x0C\\r"), std::string::npos);
    EXPECT_NE(text.find(" !\"#"), std::string::npos);
    EXPECT_NE(text.find("[\\\\]"), std::string::npos);
    EXPECT_NE(text.find("~\\x7F\\x80"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\\xFF");
    std::string back;
    ASSERT_TRUE(transcript_unescape(text, &back));
    EXPECT_EQ(back, all);
    ASSERT_TRUE(transcript_unescape("\\xff\\x0a", &back)) << "hex is read in either case";
    EXPECT_EQ(back, "\xFF\n");
    EXPECT_EQ(transcript_escape("abcdef", 4), "abcd...");
    EXPECT_EQ(transcript_escape("abcd", 4), "abcd");
    for (const std::string& refused : std::vector<std::string>{"\\", "\\q", "\\x4", "\\xG0", "tab\there", "\xE9t\xE9"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(transcript_unescape(refused, &back));
    }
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
    EXPECT_EQ(line->wait(1000).deadline, INT64_MAX);

    uint8_t buffer[16];
    fake->incoming.push_back("ab");
    line->receive(buffer, sizeof buffer);
    EXPECT_EQ(file(path), header);   // a part of a line is held...
    EXPECT_LE(line->wait(1000).deadline, 1000 + 200'000'000);   // ...but not for long
    line->service(1000);
    EXPECT_EQ(file(path), header + "< ab");
    EXPECT_EQ(line->wait(1000).deadline, INT64_MAX);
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
    ASSERT_EQ(remarks.size(), 5u);
    EXPECT_EQ(remarks[0].rfind("varnox line transcript, format 2, run of ", 0), 0u) << remarks[0];
    EXPECT_EQ(remarks[1], "\"< \" received, \"> \" sent, \"# \" remarks; \\\\ \\r \\n \\t \\xNN escapes; see varnox(1)");
    EXPECT_EQ(std::vector<std::string>(remarks.begin() + 2, remarks.end()),
              (std::vector<std::string>{"line opened", "DTR dropped: the program hung up",
                                        "lost: the far end closed the line"}));
    // Where the line can say why it was lost, the remark gives the reason.
    EXPECT_EQ(transcript_lost_remark("the modem dropped carrier"), "lost: the modem dropped carrier");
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

// ---- Time, speed and the log-in ----------------------------------------------------------------

pc_time_ns g_fake_now = 0;
pc_time_ns fake_clock() { return g_fake_now; }
constexpr pc_time_ns MS = 1'000'000;

// A fake line recorded in a transcript on disk that keeps the fake clock's time, opened.
struct Recorded {
    E2eTempDir dir;
    const std::string path = dir.path() + "/line.log";
    FakeLine* fake = nullptr;
    std::unique_ptr<TranscriptLine> line;
    std::string problem;

    // False, with `problem`, when the transcript could not be made or the line not opened.
    bool open() {
        auto inner = std::make_unique<FakeLine>();
        fake = inner.get();
        line = TranscriptLine::create(std::move(inner), path, &problem);
        if (!line) return false;
        line->file().set_clock(fake_clock);
        return line->open(&problem);
    }
    // The host sends `bytes`, which the machine takes at once.
    void arrive(const std::string& bytes) {
        fake->incoming.push_back(bytes);
        uint8_t b[8];
        while (line->receive(b, sizeof b) > 0) {
        }
    }
};

TEST(Transcript, StampsPausesButNotTheBytesOfABurstAndNotesTheLinesSpeed) {
    Recorded r;
    g_fake_now = 1000 * MS;
    ASSERT_TRUE(r.open()) << r.problem;
    const std::string& path = r.path;
    TranscriptLine* line = r.line.get();
    line->initial_settings();   // the fake line's: 9600 baud 8N1
    auto arrive = [&](pc_time_ns after, const std::string& bytes) {
        g_fake_now += after;
        r.arrive(bytes);
    };
    arrive(5 * MS, "a");      // within a burst: no stamp
    arrive(19 * MS, "b");
    arrive(30 * MS, "c");     // a pause
    g_fake_now += 1 * MS;
    line->transmit('x');
    g_fake_now += 1250 * MS;  // the program waited before it answered
    line->transmit('y');
    line->line_settings(LineTerms{300, 7, 'E', 1});   // a character takes 33 ms
    arrive(100 * MS, "d");    // three characters' time: the line's own pace
    arrive(200 * MS, "e");
    line->line_settings(LineTerms{300, 7, 'E', 1});   // the same again: nothing new to say
    line->close();
    std::vector<std::string> remarks;
    EXPECT_EQ(read_back(file(path), &remarks), (Runs{{'<', "abc"}, {'>', "xy"}, {'<', "de"}}));
    EXPECT_EQ(std::vector<std::string>(remarks.begin() + 2, remarks.end()),
              (std::vector<std::string>{"line opened", "line: 9600 baud 8N1", "+0.030 s, at 0.054 s",
                                        "+1.250 s, at 1.305 s", "line: 300 baud 7E1", "+0.200 s, at 1.605 s"}));
}

TEST(Transcript, WhatIsSentDuringTheLogInIsCountedNotRecordedAndWhatTheHostSaysIs) {
    Recorded r;
    ASSERT_TRUE(r.open()) << r.problem;
    const std::string& path = r.path;
    TranscriptLine* line = r.line.get();
    FakeLine* fake = r.fake;
    auto arrive = [&](const std::string& bytes) { r.arrive(bytes); };
    auto send = [&](const std::string& bytes) {
        for (unsigned char c : bytes) line->transmit(c);
    };
    arrive("Name: ");
    line->set_secret(true);
    send("gu");
    g_fake_now += 900 * MS;   // typed slowly: no time remark between the keys
    send("est\r");
    arrive("guest\r\nPassword: ");
    send("TopSecret42\r");
    line->set_secret(false);
    arrive("\r\nCommand? ");
    send("C");
    line->close();
    EXPECT_EQ(fake->sent, "guest\rTopSecret42\rC");   // the line itself got every byte
    const std::string text = file(path);
    EXPECT_EQ(text.find("TopSecret42"), std::string::npos) << text;
    EXPECT_EQ(text.find("> guest"), std::string::npos) << text;
    std::vector<std::string> remarks;
    EXPECT_EQ(read_back(text, &remarks), (Runs{{'<', "Name: guest\r\nPassword: \r\nCommand? "}, {'>', "C"}}));
    // Each count stands where the bytes went, between what the host said before and after.
    EXPECT_NE(text.find("< Name: \n# 6 byte(s) sent during the log-in, not recorded\n< guest\\r\\n\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("< Password: \n# 12 byte(s) sent during the log-in, not recorded\n< \\r\\n"),
              std::string::npos) << text;
}

// ---- The file ------------------------------------------------------------------------------------

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(TranscriptFile, NamesThatAreRefusedAndLeftAsTheyWere) {
    E2eTempDir dir;
    const std::string d = dir.path();
    ASSERT_TRUE(e2e_write_file(d + "/target", "keep me"));
    ASSERT_EQ(symlink((d + "/target").c_str(), (d + "/link").c_str()), 0);
    ASSERT_EQ(symlink((d + "/nowhere").c_str(), (d + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
    ASSERT_TRUE(e2e_write_file(d + "/VARNOX2.CFG", std::string("\x01\x00\x04\x00", 4)));
    ASSERT_EQ(link((d + "/VARNOX2.CFG").c_str(), (d + "/config-again").c_str()), 0);
    ::mkdir((d + "/sub").c_str(), 0700);
    // The run's files, by their DOS names: the configuration (there, in another case) and an
    // output file not made yet.
    const std::vector<std::string> run_files = {d + "/varnox2.cfg", d + "/DATA.SCT"};
    const struct {
        std::string name;
        std::string why;
    } rows[] = {
        {"link", "it is a symbolic link, and Varnox never writes through a link"},
        {"dangling", "it is a symbolic link to nothing, and Varnox never writes through a link"},
        {"fifo", "it is a FIFO (named pipe), not a plain file"},
        {"sub", "it is a directory"},
        {"no/such/dir/x.log", "No such file or directory"},
        {"VARNOX2.CFG", "it is varnox2.cfg, a file of the run itself; the transcript needs a file of its own"},
        {"config-again", "it is " + d + "/varnox2.cfg, a file of the run itself; the transcript needs a file of its own"},
        {"data.sct", "it is " + d + "/DATA.SCT, a file of the run itself; the transcript needs a file of its own"},
    };
    const std::vector<std::string> before = e2e_list_dir(d);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string problem;
        EXPECT_EQ(TranscriptFile::check(d + "/" + r.name, run_files, &problem), nullptr);
        const std::string shown_why = r.why.rfind("it is varnox2.cfg", 0) == 0
                                          ? "it is " + d + "/varnox2.cfg" + r.why.substr(17)
                                          : r.why;
        EXPECT_EQ(problem, d + "/" + r.name + ": " + shown_why);
    }
    EXPECT_EQ(e2e_list_dir(d), before);   // nothing created
    EXPECT_EQ(file(d + "/target"), "keep me");
    std::string problem;
    EXPECT_NE(TranscriptFile::check(d + "/DATA.LOG", run_files, &problem), nullptr) << problem;
    EXPECT_EQ(TranscriptFile::check("/dev/null", {}, &problem), nullptr);
    EXPECT_EQ(problem, "/dev/null: it is a character device, not a plain file");
}

TEST(TranscriptFile, TheRunsFilesByTheRelativeNamesTheRunGivesThemAreRefusedTooHoweverTheLogIsNamed) {
    TempDir here;   // the run's directory, as the program's DOS names are relative to it
    ASSERT_TRUE(e2e_write_file("varnox2.cfg", std::string("\x01\x00\x04\x00", 4)));
    ASSERT_EQ(::mkdir("sub", 0700), 0);
    const std::vector<std::string> run_files = {"varnox2.cfg", "DATA.SCT", "DATA.INF"};
    for (const std::string& name : std::vector<std::string>{"varnox2.cfg", "./VARNOX2.CFG", here.path() + "/varnox2.cfg", "data.sct",
                                   "sub/../DATA.INF"}) {
        SCOPED_TRACE(name);
        std::string problem;
        EXPECT_EQ(TranscriptFile::check(name, run_files, &problem), nullptr);
        EXPECT_NE(problem.find(", a file of the run itself"), std::string::npos) << problem;
    }
    std::string problem;
    EXPECT_NE(TranscriptFile::check("sub/DATA.SCT", run_files, &problem), nullptr) << problem;
    EXPECT_NE(TranscriptFile::check("DATA.LOG", run_files, &problem), nullptr) << problem;
}

TEST(TranscriptFile, MadePrivateAppendedToByEachRunAndAnExistingFileKeepsItsMode) {
    E2eTempDir dir;
    const std::string path = dir.path() + "/line.log";
    for (const std::string said : {"first run", "second run"}) {
        auto inner = std::make_unique<FakeLine>();
        FakeLine* fake = inner.get();
        std::string problem;
        auto line = TranscriptLine::create(std::move(inner), path, &problem);
        ASSERT_TRUE(line) << problem;
        ASSERT_TRUE(line->open(&problem));
        fake->incoming.push_back(said);
        uint8_t b[32];
        line->receive(b, sizeof b);
    }
    EXPECT_EQ(mode_of(path), 0600u);
    const std::string text = file(path);
    EXPECT_EQ(read_back(text), (Runs{{'<', "first runsecond run"}}));
    // Each run begins with its own first remark.
    EXPECT_EQ(text.rfind("# varnox line transcript, format 2, ", 0), 0u);
    EXPECT_NE(text.find("\n# varnox line transcript, format 2, ", 1), std::string::npos);

    const std::string shared = dir.path() + "/shared.log";
    ASSERT_TRUE(e2e_write_file(shared, "# an older run\n"));
    ASSERT_EQ(chmod(shared.c_str(), 0640), 0);
    std::string problem;
    auto line = TranscriptLine::create(std::make_unique<FakeLine>(), shared, &problem);
    ASSERT_TRUE(line) << problem;
    line.reset();
    EXPECT_EQ(mode_of(shared), 0640u);
    EXPECT_EQ(file(shared).rfind("# an older run\n# varnox line transcript", 0), 0u);
}

TEST(TranscriptFile, AFailedWriteStopsTheFileAtAWholeWriteAndIsToldWhileTheLineGoesOn) {
    E2eTempDir dir;
    const std::string path = dir.path() + "/line.log";
    auto inner = std::make_unique<FakeLine>();
    FakeLine* fake = inner.get();
    std::string problem;
    std::unique_ptr<TranscriptLine> line;
    {
        FileSizeLimit limit(400);
        line = TranscriptLine::create(std::move(inner), path, &problem);
        ASSERT_TRUE(line) << problem;
        ASSERT_TRUE(line->open(&problem));
        EXPECT_EQ(line->file().problem(), "");
        for (int i = 0; i < 40; ++i) {
            fake->incoming.push_back("a line of the host's report, " + std::to_string(i) + "\r\n");
            uint8_t b[64];
            while (line->receive(b, sizeof b) > 0) {
            }
            line->transmit(' ');
        }
        line->close();
    }
    EXPECT_EQ(fake->sent, std::string(40, ' '));
    const std::string text = file(path);
    EXPECT_LE(text.size(), 400u);
    EXPECT_GT(text.size(), 200u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "cut back to the last whole write";
    const std::string want = "could not write the transcript " + path + " (VARNOX_LOG): File too large (it holds this run's first " +
                             std::to_string(text.size()) + " bytes)";
    EXPECT_EQ(line->file().problem(), want);
    line.reset();
}

// ---- In the wiring ---------------------------------------------------------------------------------

class TranscriptWiring : public ::testing::Test {
protected:
    void SetUp() override { pc_reset(); }
    void TearDown() override {
        pc_unwire_com_ports();
        pc_protect_file(nullptr);
        unsetenv("VARNOX_LOG");
        unsetenv("VARNOX_COM1");
    }
    E2eTempDir dir;
    LoopbackServer server;
};

TEST_F(TranscriptWiring, CheckedAtTheWiringMadeWhenALineOpensAndItsProblemOutlivesTheRun) {
    const std::string wiring = "tcp:127.0.0.1:" + std::to_string(server.port());
    setenv("VARNOX_COM1", wiring.c_str(), 1);
    // One of the run's files: refused, nothing made, no connection.
    const std::string config = dir.path() + "/varnox2.cfg";
    pc_protect_file(config.c_str());
    setenv("VARNOX_LOG", config.c_str(), 1);
    pc_wire_com_ports();
    ASSERT_NE(pc_wiring_problem(), nullptr);
    EXPECT_EQ(std::string(pc_wiring_problem()), "VARNOX_LOG cannot be made: " + config + ": it is " + config +
                                                    ", a file of the run itself; the transcript needs a file of its own");
    EXPECT_EQ(e2e_list_dir(dir.path()), std::vector<std::string>{});

    // A name of its own: nothing is made until a line is opened.
    const std::string log = dir.path() + "/line.log";
    setenv("VARNOX_LOG", log.c_str(), 1);
    pc_wire_com_ports();
    EXPECT_EQ(pc_wiring_problem(), nullptr);
    EXPECT_EQ(e2e_list_dir(dir.path()), std::vector<std::string>{});
    std::string problem;
    ASSERT_TRUE(pc_line(1)->open(&problem)) << problem;
    ASSERT_TRUE(server.accept_one());
    pc_com_log_in_secret(1, true);
    pc_line(1)->transmit('p');
    pc_com_log_in_secret(1, false);
    pc_line(1)->transmit('q');
    pc_unwire_com_ports();
    EXPECT_EQ(pc_transcript_problem(), nullptr);
    std::vector<std::string> remarks;
    EXPECT_EQ(read_back(file(log), &remarks), (Runs{{'>', "q"}}));
    ASSERT_GE(remarks.size(), 4u);
    EXPECT_NE(remarks[0].find("; wired: COM1 " + wiring), std::string::npos) << remarks[0];
    EXPECT_EQ(remarks[2], "line opened (COM1 " + wiring + ")");
    EXPECT_EQ(remarks.back(), "1 byte(s) sent during the log-in, not recorded");

    // A file that cannot be created once the line opens (its directory is gone): the line
    // opens all the same, and the problem is there to be told after the ports are given back.
    const std::string sub = dir.sub("gone");
    const std::string lost = sub + "/line.log";
    setenv("VARNOX_LOG", lost.c_str(), 1);
    pc_wire_com_ports();
    ASSERT_EQ(pc_wiring_problem(), nullptr);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    ASSERT_TRUE(pc_line(1)->open(&problem)) << problem;
    pc_unwire_com_ports();
    ASSERT_NE(pc_transcript_problem(), nullptr);
    EXPECT_EQ(std::string(pc_transcript_problem()),
              "could not create the transcript " + lost + " (VARNOX_LOG): No such file or directory");
}

}  // namespace
