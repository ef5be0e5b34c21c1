// The host conversation over the real driver and a test line: escape removal, the pause
// answerer, and the command exchanges with what they show, write, send and leave unread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "capture/host.h"
#include "screen/window.h"
#include "serial/com.h"
#include "tests/support/haltwatch.h"
#include "tests/support/hostline.h"

namespace {

using Values = std::vector<uint8_t>;

struct ReaderCase {
    const char* what;
    std::string input;   // already in the ring when the calls start
    Values returned;     // one value per call
    std::string sent;    // what the calls sent in answer
};

class HostTest : public HostLineTest {
protected:
    void run_reader(uint8_t (*reader)(void), const ReaderCase& c) {
        SCOPED_TRACE(c.what);
        testline_clear_sent(line);
        fill(c.input);
        Values got;
        for (size_t i = 0; i < c.returned.size(); ++i) got.push_back(reader());
        EXPECT_EQ(got, c.returned);
        EXPECT_EQ(text_of(testline_sent(line)), c.sent);
        EXPECT_EQ(ring_count(), 0u) << "bytes left unread";
        EXPECT_EQ(reader(), NO_BYTE) << "an empty ring gives NO_BYTE";
    }
};

Values bytes(const std::string& s) { return Values(s.begin(), s.end()); }
Values operator+(Values a, const Values& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const Values NONE{NO_BYTE};

TEST_F(HostTest, HostGetcRemovesEscapeSequencesAndNothingElse) {
    const ReaderCase cases[] = {
        {"empty ring", "", NONE, ""},
        {"colour then text", "\x1b[0;31mH", NONE + bytes("H"), ""},
        {"ESC and a letter", "\x1b" "A", NONE, ""},
        {"second ESC and high bytes inside", "\x1b\x1b\x85\xff[2Jy", NONE + bytes("y"), ""},
        {"high bytes pass, 0xFF does not", "\x80\xfe\xff", Values{0x80, 0xFE, NO_BYTE}, ""},
        {"backspace passes", "a\bb", bytes("a\bb"), ""},
        {"a pause prompt is not answered", "[Pause]", bytes("[Pause]"), ""},
    };
    for (const ReaderCase& c : cases) run_reader(host_getc, c);
}

TEST_F(HostTest, HostGetcPausedAnswersThePromptAndPushesBackNearMisses) {
    const ReaderCase cases[] = {
        {"empty ring", "", NONE, ""},
        {"plain prompt", "[Pause]", NONE, " "},
        {"spaces between letters", "[ Pa  use]", NONE, " "},
        {"colours between letters", "[Pa\x1b[1;33mus\x1b[0me]", NONE, " "},
        {"nothing after ']' is read", "[Pause]x", NONE + bytes("x"), " "},
        {"lower case", "[pause]", bytes("[pause]"), ""},
        {"near miss", "[Paws]", bytes("[Paws]"), ""},
        {"six bytes pushed back", "[Pause)", bytes("[Pause)"), ""},
        {"space after P is lost", "[P x", bytes("[Px"), ""},
        {"bracket then prompt", "[[Pause]", bytes("[") + NONE, " "},
        {"backspace alone", "\b", NONE, ""},
        {"backspace inside a prompt", "[Pa\buse]", bytes("[Pa") + NONE + bytes("use]"), ""},
        {"0xFF never delivered", "A\xff" "B", bytes("A") + NONE + bytes("B"), ""},
        {"two prompts, two spaces", "1[Pause]2[Pause]3", bytes("1") + NONE + bytes("2") + NONE + bytes("3"),
         "  "},
    };
    for (const ReaderCase& c : cases) run_reader(host_getc_paused, c);
}

// An unfinished escape sequence or pause prompt holds the reader until the rest arrives.
TEST_F(HostTest, ReadersWaitForTheRestOfASequence) {
    struct Case {
        uint8_t (*reader)(void);
        std::string first, rest, sent;
    } cases[] = {
        {host_getc, "\x1b[1;3", "2mZ", ""},
        {host_getc_paused, "[Pa", "use]Z", " "},
    };
    haltwatch_install();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        testline_clear_sent(line);
        fill(c.first);
        std::atomic<bool> rest_sent{false};
        // The rest comes once the reader has taken everything there was and halts to wait on
        // an empty ring (or, should it never get there, after five seconds). An empty ring
        // alone is not enough: a reader that wrongly returns empties it too.
        std::thread host([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!(haltwatch_sequence() % 2 == 1 && rx_head.load() == rx_tail.load()) &&
                   std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
            rest_sent = true;
            testline_inject(line, c.rest.data(), c.rest.size());
        });
        EXPECT_EQ(c.reader(), NO_BYTE);
        EXPECT_TRUE(rest_sent.load()) << "returned before the sequence was complete";
        host.join();
        EXPECT_EQ(text_of(testline_sent(line)), c.sent);
        EXPECT_EQ(drain(), "Z");
    }
}

// capture_command writes into the active window; this one has an interior of 18 x 3 at
// screen columns 2 to 19, rows 2 to 4.
constexpr int L = 1, T = 1, R = 20, B = 5;

class CaptureCommandTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        win_open(L, T, R, B, 7, 0);
    }
    void TearDown() override {
        win_close_all();
        HostTest::TearDown();
    }
    // Runs the command with the host output already waiting in the ring.
    void run(FILE* file, int16_t letter, int16_t prompts, const std::string& output) {
        testline_clear_sent(line);
        fill(output);
        capture_command(file, letter, prompts);
    }
};

std::string file_text(FILE* file) {
    std::string text;
    fflush(file);
    rewind(file);
    for (int ch; (ch = fgetc(file)) != EOF;) text += static_cast<char>(ch);
    return text;
}

TEST_F(CaptureCommandTest, ShowsEveryByteWritesAllButCrAndStopsAtTheLastMark) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    // Output before the echo, a '?' included, is neither shown nor counted.
    run(file, 'K', 2, "xx?K\x1b[1mab\r\n?x?z");
    EXPECT_EQ(text_of(testline_sent(line)), "K");
    EXPECT_EQ(file_text(file), "ab\n?x?\n");
    fclose(file);

    ScreenShot shot = screen_now();
    EXPECT_EQ(interior_rows(shot, L, T, R, B), (std::vector<std::string>{"ab", "?x?", ""}));
    // "\n\r" after the block: the next row, at the left edge.
    EXPECT_EQ(shot.cursor_column, L + 1);
    EXPECT_EQ(shot.cursor_row, T + 3);
    EXPECT_EQ(drain(), "z");
}

TEST_F(CaptureCommandTest, NoMarksOnlyWaitsForTheEcho) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    run(file, 'v', 0, "Vav?more");   // the echo is compared on all 8 bits: 'V' is not 'v'
    EXPECT_EQ(file_text(file), "\n");
    fclose(file);
    ScreenShot shot = screen_now();
    EXPECT_EQ(interior_rows(shot, L, T, R, B), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(shot.cursor_column, L + 1);
    EXPECT_EQ(shot.cursor_row, T + 2);
    EXPECT_EQ(drain(), "?more");
}

TEST_F(CaptureCommandTest, AnswersPausesAndRunsWithoutAFile) {
    run(nullptr, 0x141, 1, "A[Pause]x?y");   // only the low 8 bits of the letter count
    EXPECT_EQ(text_of(testline_sent(line)), "A ");
    EXPECT_EQ(interior_rows(screen_now(), L, T, R, B), (std::vector<std::string>{"x?", "", ""}));
    EXPECT_EQ(drain(), "y");
}

TEST_F(HostTest, QuietExchangesSendTheirBytesAndLeaveTheRestUnread) {
    struct Case {
        const char* what;
        void (*run)(void);
        std::string output, sent, unread;
    } cases[] = {
        {"host_command", [] { host_command('C'); }, "C\x1b[2J?Menu?tail", "C", "tail"},
        {"host_quit", host_quit, "Q[Pause]??x", "Q", "x"},
        {"host_enter", host_enter, "Welcome?\x1b[1m:[Report]:more", "C\xB3\xE7\x91\xDA\xA5\xF2", "[Report]:more"},
        {"host_leave", host_leave, "??x??after the fourth", "QQ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testline_clear_sent(line);
        fill(c.output);
        c.run();
        EXPECT_EQ(text_of(testline_sent(line)), c.sent);
        EXPECT_EQ(drain(), c.unread);
    }
}

}  // namespace
