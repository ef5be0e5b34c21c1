// The port set-up screen, typed at through the key buffer and watched in video memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/setup.h"
#include "pc/keyboard.h"
#include "pc/video.h"
#include "screen/console.h"
#include "tests/support/configtest.h"

namespace {

// One window as it should look: frame rectangle, attribute, title (with the screen column
// where it starts) and the interior's text rows from the given interior column.
struct Layout {
    // Screen coordinates are 1-based and inclusive, and the rectangle takes in the frame: with top
    // 5 and bottom 7 a window has a single text row, 6.
    int left, top, right, bottom;
    uint8_t attribute;
    // An empty string means no title. It must not be null, since draw reads its first character.
    const char* title;
    int title_column;
    // Counted from the left edge of the frame, unlike title_column: 1 is the first column inside
    // it, and the title bar's 25 puts its text at screen column 26.
    int text_column;
    std::vector<std::string> rows;
};

// The layouts are written out by hand and not taken from the code under test, so a moved window or
// a changed word shows up as a difference.
const Layout TITLE_BAR{1, 1, 80, 3, 0x0E, "", 0, 25, {"Varnox Port Set Up Routine"}};
const Layout PORT_EXPLANATION{1, 4, 30, 12, 0x7F, "", 0, 1,
                              {"  VARNOX needs to know what", "serial port to access in", "order to run.  This",
                               "information will be saved", "in a configuration file", "and used as a default for",
                               "future use."}};
// The text starts at column 32, which puts its two colons at columns 49 and 66. The answers are
// expected two columns after each, at 51 and 68.
const Layout PORT_SETTINGS{31, 5, 80, 7, 0x4F, " Port Settings ", 48, 1, {"     Serial Port :            IRQ :"}};
const Layout PORT_PROMPT{1, 23, 80, 25, 0x71, " Enter the COM Port Number To Be Used ", 21, 1,
                         {"    COM PORT ( integer ) > "}};
const Layout IRQ_EXPLANATION{1, 4, 30, 16, 0x7F, "", 0, 1,
                             {" VARNOX needs to know which", "IRQ the serial port works", "with.  DON'T PANIC.  This",
                              "is provided for machines", "with non-standard serial", "ports.  Just follow the",
                              "table on the right. If you", "have one of these non-", "standard machines then",
                              "you should use some other", "value."}};
const Layout IRQ_TABLE{31, 9, 80, 15, 0x0E, " Standard Serial Port IRQ's ", 41, 1,
                       {" COM Port     IRQ for PC / XT    IRQ for AT's", "   1                3                  4",
                        "   2                4                  3", "   3                3                  4",
                        "   4                4                  3"}};
const Layout IRQ_PROMPT{1, 23, 80, 25, 0x71, " Enter The IRQ For The Serial Port ", 23, 1,
                        {" Enter The IRQ number ( integer ) > "}};
const Layout CONFIRMATION{20, 15, 50, 18, 0x70, "", 0, 1, {"         Port Set", " Press Any Key To Continue"}};
// Same rectangle as CONFIRMATION; only the attribute and the two texts tell success from failure.
const Layout WRITE_FAILED{20, 15, 50, 18, 0x4F, "", 0, 1, {" Cannot Write varnox2.cfg", " Press Any Key To Stop"}};

// These two repeat the text rows of PORT_PROMPT and IRQ_PROMPT, trailing blank included, and are
// looked for at column 2, row 24. A change to a prompt has to be made in both places.
const char* const PORT_PROMPT_TEXT = "    COM PORT ( integer ) > ";
const char* const IRQ_PROMPT_TEXT = " Enter The IRQ number ( integer ) > ";

// Writes text into the expected screen, one 16-bit cell per character, with the character in the
// low byte and the attribute in the high byte: '2' in 0x4F becomes 0x4F32. Column 51, row 6 is
// cell 5 * 80 + 50 = 450. Each character goes through uint8_t first, because a frame character
// such as 0xCD in a signed char would otherwise spread its sign over the attribute. Nothing is
// clipped, so the text has to fit its row.
void put(ScreenShot& shot, int column, int row, const std::string& text, uint8_t attribute) {
    for (size_t i = 0; i < text.size(); ++i)
        shot.cells[(row - 1) * VIDEO_COLUMNS + column - 1 + static_cast<int>(i)] =
            static_cast<uint16_t>(static_cast<uint8_t>(text[i]) | attribute << 8);
}

// Paints the whole rectangle, blanks included, so a window hides what was drawn under it. The
// order of drawing therefore matters, and anything written inside a window has to come after it.
void draw(ScreenShot& shot, const Layout& w) {
    auto cell = [&](int column, int row, uint8_t ch) { put(shot, column, row, std::string(1, ch), w.attribute); };
    for (int row = w.top; row <= w.bottom; ++row)
        for (int column = w.left; column <= w.right; ++column) {
            bool edge_x = column == w.left || column == w.right, edge_y = row == w.top || row == w.bottom;
            // The 0 at a corner is a placeholder; the four calls after the loop put the real
            // corner characters there.
            cell(column, row, edge_x && edge_y ? 0 : edge_y ? 0xCD : edge_x ? 0xBA : ' ');
        }
    cell(w.left, w.top, 0xC9);
    cell(w.right, w.top, 0xBB);
    cell(w.left, w.bottom, 0xC8);
    cell(w.right, w.bottom, 0xBC);
    // The title replaces part of the top edge, so it has to follow the frame.
    if (*w.title) put(shot, w.title_column, w.top, w.title, w.attribute);
    for (size_t i = 0; i < w.rows.size(); ++i)
        put(shot, w.left + w.text_column, w.top + 1 + static_cast<int>(i), w.rows[i], w.attribute);
}

// The screen the program finds: every cell different from its neighbours, so that a cell
// restored from the wrong place shows.
ScreenShot background() {
    ScreenShot shot;
    shot.cells.resize(VIDEO_CELLS);
    // The character runs through 89 values from '!' and the attribute steps by 0x10 after each
    // round: cell 0 is 0x0221, cell 89 is 0x1221. Since 89 is not the row width of 80, the cell
    // directly below also has another character, and a restore that is off by one row is noticed
    // as well as one off by one column.
    for (int i = 0; i < VIDEO_CELLS; ++i)
        shot.cells[i] = static_cast<uint16_t>(('!' + i % 89) | ((0x02 + (i / 89) % 6 * 0x10) << 8));
    shot.cursor_column = 1;
    shot.cursor_row = 1;
    return shot;
}

// Takes the screen by value, so the caller's copy stays as it was, and draws the windows in list
// order, later ones on top.
ScreenShot with(ScreenShot shot, std::initializer_list<const Layout*> windows, int cursor_column,
                int cursor_row) {
    for (const Layout* w : windows) draw(shot, *w);
    shot.cursor_column = cursor_column;
    shot.cursor_row = cursor_row;
    return shot;
}

// The port settings row with the answers shown so far, one blank after each colon.
void answers(ScreenShot& shot, const std::string& port, const std::string& irq) {
    // An empty answer writes nothing and leaves the window's blank in place. The settings window
    // must already be drawn, since drawing it clears these cells.
    put(shot, 51, 6, port, 0x4F);
    put(shot, 68, 6, irq, 0x4F);
}

ScreenShot at_port_prompt() {
    // The prompt's 27 characters start at column 2, so the cursor waits at column 29, right after
    // the trailing blank.
    return with(background(), {&TITLE_BAR, &PORT_EXPLANATION, &PORT_SETTINGS, &PORT_PROMPT}, 29, 24);
}
ScreenShot at_irq_prompt(const std::string& port) {
    // Starts again from the background, so the first question's explanation and prompt must be
    // gone where the new windows do not cover them. The cursor 0, 0 is only a filler that the
    // second call replaces.
    ScreenShot shot = with(background(), {&TITLE_BAR, &PORT_SETTINGS}, 0, 0);
    answers(shot, port, "");
    return with(shot, {&IRQ_EXPLANATION, &IRQ_TABLE, &IRQ_PROMPT}, 38, 24);
}
// The cursor column depends on the last text row of the window: the 26 characters of the
// confirmation start at column 21 and leave it at 47, the 22 of the failure notice at 43.
ScreenShot at_end(const Layout& last, const std::string& port, const std::string& irq, int cursor_column) {
    ScreenShot shot = with(background(), {&TITLE_BAR, &PORT_SETTINGS}, 0, 0);
    answers(shot, port, irq);
    return with(shot, {&last}, cursor_column, 17);
}

// Where two screens differ, a few cells at most; empty when they are the same.
std::string differences(const ScreenShot& got, const ScreenShot& want) {
    std::string out;
    int shown = 0;
    // Both screens must hold VIDEO_CELLS cells. The limit of six applies to cells only; a
    // misplaced cursor is reported in any case.
    for (int i = 0; i < VIDEO_CELLS && shown < 6; ++i) {
        if (got.cells[i] == want.cells[i]) continue;
        char line[96];
        std::snprintf(line, sizeof line, "column %d row %d: %02X/%02X, want %02X/%02X; ", i % 80 + 1, i / 80 + 1,
                      got.cells[i] & 0xFF, got.cells[i] >> 8, want.cells[i] & 0xFF, want.cells[i] >> 8);
        out += line;
        ++shown;
    }
    if (got.cursor_column != want.cursor_column || got.cursor_row != want.cursor_row)
        out += "cursor at " + std::to_string(got.cursor_column) + "," + std::to_string(got.cursor_row) + ", want " +
               std::to_string(want.cursor_column) + "," + std::to_string(want.cursor_row);
    return out;
}

bool at_confirmation(const ScreenShot& shot) { return prompt_shown(shot, 21, 17, " Press Any Key To Continue"); }

class SetupScreenTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // The pattern goes straight into video memory, and the console state and the beep count
        // are recorded afterwards, as the baseline for expect_left_as_found and beeps.
        ScreenShot start = background();
        for (int i = 0; i < VIDEO_CELLS; ++i) pc_video_write(i, start.cells[i]);
        con_get_state(&state_before);
        beeps_before = pc_beep_count();
    }

    // After the screen: the screen and the console are as they were, every key was taken.
    void expect_left_as_found() {
        // The comparison includes the cursor, which background places at column 1, row 1.
        EXPECT_EQ(differences(screen_now(), background()), "");
        ConsoleState state;
        con_get_state(&state);
        EXPECT_EQ(std::memcmp(&state, &state_before, sizeof state), 0);
        // A key still pending means that the screen ended before taking everything that was typed.
        EXPECT_EQ(pc_key_pending(), 0u);
    }
    uint32_t beeps() const { return pc_beep_count() - beeps_before; }

    ConsoleState state_before{};
    uint32_t beeps_before = 0;
};

// Each answer takes two bytes, low byte first, the port before the IRQ: 02 00 is port 2, 03 00 is
// IRQ 3.
const std::vector<unsigned char> COM2_IRQ3{0x02, 0x00, 0x03, 0x00};

TEST_F(SetupScreenTest, EachQuestionAndTheConfirmationAreLaidOutAsDesigned) {
    // Each step pairs a condition on the screen with the keys to type once it holds; shots() and
    // missed() are indexed by step. Waiting for each prompt makes every shot show a question
    // before any of its answer is typed.
    KeyTypist typist({{[](const ScreenShot& s) { return prompt_shown(s, 2, 24, PORT_PROMPT_TEXT); }, "2\r"},
                      {[](const ScreenShot& s) { return prompt_shown(s, 2, 24, IRQ_PROMPT_TEXT); }, "3\r"},
                      {at_confirmation, "x"}});
    RunOutcome outcome = run(port_setup_screen);
    typist.finish();

    EXPECT_EQ(outcome.exit_status, -1) << outcome.message;
    EXPECT_EQ(outcome.abort_reason, 0) << "the screen waited for a key after the last one";
    EXPECT_EQ(typist.missed(), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(differences(typist.shots()[0], at_port_prompt()), "");
    EXPECT_EQ(differences(typist.shots()[1], at_irq_prompt("2")), "");
    EXPECT_EQ(differences(typist.shots()[2], at_end(CONFIRMATION, "2", "3", 47)), "");
    EXPECT_EQ(read_bytes("varnox2.cfg"), COM2_IRQ3);
    EXPECT_EQ(beeps(), 0u);
    expect_left_as_found();
}

// Answers typed ahead of the questions; `last` is the one key the confirmation waits for.
struct Entry {
    // Also becomes the last part of the test's name, so it has to be unique in the suite and made
    // of letters and digits.
    const char* name;
    const char* typed;
    const char* last;
    // The answers as the screen should show them, which need not be as typed: "02" is shown as
    // "2".
    const char* port_shown;
    const char* irq_shown;
    std::vector<unsigned char> file;
};

// GoogleTest finds this overload by the argument's type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const Entry& e, std::ostream* os) { *os << e.name; }

class SetupEntryTest : public SetupScreenTest, public ::testing::WithParamInterface<Entry> {};

TEST_P(SetupEntryTest, StoresAndShowsTheAnswersAndEndsOnOneKey) {
    const Entry& e = GetParam();
    // The first step has no condition, so both answers are typed without waiting for a prompt.
    // Only the confirmation is awaited, and only its shot and its missed flag are checked.
    KeyTypist typist({{nullptr, e.typed}, {at_confirmation, e.last}});
    RunOutcome outcome = run(port_setup_screen);
    typist.finish();

    EXPECT_EQ(outcome.exit_status, -1) << outcome.message;
    EXPECT_EQ(outcome.abort_reason, 0) << "the screen waited for a key after the last one";
    EXPECT_EQ(typist.missed()[1], 0) << "the confirmation never came";
    EXPECT_EQ(differences(typist.shots()[1], at_end(CONFIRMATION, e.port_shown, e.irq_shown, 47)), "");
    EXPECT_EQ(read_bytes("varnox2.cfg"), e.file);
    EXPECT_EQ(beeps(), 0u);
    expect_left_as_found();
}

// Enter, a blank or a tab ends a number, and an Enter before any digit is passed over without a
// beep. For example "02\r003\r" shows 2 and 3 and stores 02 00 03 00, the same as "2\r3\r".
INSTANTIATE_TEST_SUITE_P(
    Typed, SetupEntryTest,
    ::testing::Values(Entry{"EnterAfterEach", "2\r3\r", " ", "2", "3", {0x02, 0x00, 0x03, 0x00}},
                      Entry{"LeadingEnters", "\r\r\r2\r\r3\r", "q", "2", "3", {0x02, 0x00, 0x03, 0x00}},
                      Entry{"LeadingZeros", "02\r003\r", "\r", "2", "3", {0x02, 0x00, 0x03, 0x00}},
                      Entry{"EndedBySpaces", "2 3 ", "x", "2", "3", {0x02, 0x00, 0x03, 0x00}},
                      Entry{"PlusSignAndTab", "+1\t4\r", " ", "1", "4", {0x01, 0x00, 0x04, 0x00}},
                      Entry{"Com4", "4\r3\r", " ", "4", "3", {0x04, 0x00, 0x03, 0x00}}),
    [](const ::testing::TestParamInfo<Entry>& info) { return std::string(info.param.name); });

// A refused answer: `first` is typed at the first question, `again` once the same question
// is asked again.
struct Refusal {
    const char* name;
    const char* first;
    bool irq;   // the IRQ is asked again (else the port)
    // Has to complete the dialogue from the refused question on: both answers after a refused
    // port, the IRQ alone after a refused IRQ.
    const char* again;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class SetupRefusalTest : public SetupScreenTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SetupRefusalTest, RingsAndAsksTheSameQuestionAgainOnAFreshPromptRow) {
    const Refusal& r = GetParam();
    const char* prompt = r.irq ? IRQ_PROMPT_TEXT : PORT_PROMPT_TEXT;
    // Read before any key is typed, so that the second step can tell that the refusal has
    // happened.
    uint32_t start = pc_beep_count();
    KeyTypist typist({{[](const ScreenShot& s) { return prompt_shown(s, 2, 24, PORT_PROMPT_TEXT); }, r.first},
                      {[=](const ScreenShot& s) { return pc_beep_count() != start && prompt_shown(s, 2, 24, prompt); },
                       r.again},
                      {at_confirmation, " "}});
    RunOutcome outcome = run(port_setup_screen);
    typist.finish();

    EXPECT_EQ(outcome.exit_status, -1) << outcome.message;
    EXPECT_EQ(outcome.abort_reason, 0) << "the screen waited for a key after the last one";
    EXPECT_EQ(typist.missed(), (std::vector<int>{0, 0, 0}));
    // The repeated question must look exactly like the first asking, with the refused characters
    // gone and the cursor back behind the prompt. After a refused IRQ the accepted port 2 still
    // shows in the settings row.
    EXPECT_EQ(differences(typist.shots()[1], r.irq ? at_irq_prompt("2") : at_port_prompt()), "");
    EXPECT_EQ(beeps(), 1u);
    EXPECT_EQ(read_bytes("varnox2.cfg"), COM2_IRQ3);
    expect_left_as_found();
}

// A letter is refused at once, without Enter. 65538 is 65536 + 2, so cutting it to sixteen bits
// would turn it into the valid port 2; it must be refused instead. IrqTwo shows that a number
// accepted as a port can still be refused as an IRQ.
INSTANTIATE_TEST_SUITE_P(Refused, SetupRefusalTest,
                         ::testing::Values(Refusal{"LetterForPort", "x", false, "2\r3\r"},
                                           Refusal{"PortZero", "0\r", false, "2\r3\r"},
                                           Refusal{"PortFive", "5\r", false, "2\r3\r"},
                                           Refusal{"NegativePort", "-1\r", false, "2\r3\r"},
                                           Refusal{"SignWithoutDigits", "-\r", false, "2\r3\r"},
                                           Refusal{"PortBeyondSixteenBits", "65538\r", false, "2\r3\r"},
                                           Refusal{"LetterForIrq", "2\rq", true, "3\r"},
                                           Refusal{"IrqTwo", "2\r2\r", true, "3\r"},
                                           Refusal{"IrqFiveEndedByLetter", "2\r5z", true, "3\r"}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The file cannot be written: a directory holds its name, or a symbolic link does, which is
// never written through.
struct WriteFailure {
    const char* name;
    // Creates what stands in the way, under a relative name, so it acts on the directory that is
    // current when the test calls it.
    void (*obstacle)();
    // The system's error text, which the expected message contains word for word.
    const char* reason;
};

void PrintTo(const WriteFailure& w, std::ostream* os) { *os << w.name; }

class SetupWriteFailureTest : public SetupScreenTest, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(SetupWriteFailureTest, SaysSoOnTheScreenThenEndsTheRun) {
    const WriteFailure& w = GetParam();
    // Has to come before the run, so that the name is already taken when the screen tries to write
    // the file.
    w.obstacle();
    KeyTypist typist({{nullptr, "2\r3\r"},
                      {[](const ScreenShot& s) { return prompt_shown(s, 21, 17, " Press Any Key To Stop"); }, " "}});
    RunOutcome outcome = run(port_setup_screen);
    typist.finish();

    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.message, std::string("varnox: cannot write varnox2.cfg: ") + w.reason +
                                   "; run Varnox where it can create that file\n");
    EXPECT_EQ(typist.missed()[1], 0) << "the failure was not shown";
    EXPECT_EQ(differences(typist.shots()[1], at_end(WRITE_FAILED, "2", "3", 43)), "");
    // The screen, the cursor and the console state must be restored on this path too, although the
    // run ends with status 2.
    expect_left_as_found();
}

// The link's reason proves that it was not followed: "Too many levels of symbolic links" is what
// opening a link with O_NOFOLLOW reports, while writing through to /dev/full would fail for lack
// of space.
INSTANTIATE_TEST_SUITE_P(
    CannotWrite, SetupWriteFailureTest,
    ::testing::Values(WriteFailure{"DirectoryOfThatName", [] { ASSERT_EQ(mkdir("varnox2.cfg", 0755), 0); },
                                   "Is a directory"},
                      WriteFailure{"LinkOfThatName", [] { ASSERT_EQ(symlink("/dev/full", "varnox2.cfg"), 0); },
                                   "Too many levels of symbolic links"}),
    [](const ::testing::TestParamInfo<WriteFailure>& info) { return std::string(info.param.name); });

}  // namespace
