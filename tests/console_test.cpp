// The text console on video memory: window bounds, cursor moves, output with wrapping and
// scrolling inside the window, control characters, colours, formats, rectangle copies, state,
// the BIOS service, and keyboard input with its echo and give-back.
#include "screen/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "pc/board.h"
#include "pc/keyboard.h"
#include "pc/video.h"

// The machine these draw on, powered on before the first of them runs.
static const bool machine_powered_on = (board_power_on(), true);

namespace {

// Columns and rows are 1-based here, while video memory is indexed from 0 in row order, so (1,1)
// is cell 0 and (80,25) is 24 * 80 + 79 = 1999. The low byte of a cell is the character and the
// high byte the attribute.
uint16_t cell_at(int column, int row) { return pc_video_read((row - 1) * VIDEO_COLUMNS + column - 1); }
char char_at(int column, int row) { return static_cast<char>(cell_at(column, row) & 0xFF); }
uint8_t attr_at(int column, int row) { return static_cast<uint8_t>(cell_at(column, row) >> 8); }

// Characters of screen row `row`, columns `from` to `to` (1-based, inclusive).
std::string text(int row, int from, int to) {
    std::string s;
    for (int column = from; column <= to; column++) s += char_at(column, row);
    return s;
}

// Copies the whole screen, attributes included, so that two moments can be compared with one
// equality check.
std::vector<uint16_t> snapshot() {
    std::vector<uint16_t> cells(VIDEO_CELLS);
    for (int i = 0; i < VIDEO_CELLS; i++) cells[i] = pc_video_read(i);
    return cells;
}

ConsoleState state() {
    ConsoleState s;
    con_get_state(&s);
    return s;
}

class ConsoleTest : public ::testing::Test {
protected:
    // The hardware cursor is homed before con_init because con_init takes its cursor from it: cell
    // (0,0) becomes window position (1,1), where the tests expect to start. The 0x0720 fill is a
    // blank in attribute 0x07, the value later checks expect in cells nobody wrote.
    void SetUp() override {
        pc_video_fill(0x0720);
        pc_cursor_set(0, 0);
        pc_key_clear();
        con_init();
    }
    // Keys a failed test left queued would otherwise still be waiting after it.
    void TearDown() override { pc_key_clear(); }

    // Fills every cell with '#' in attribute 0x4F, so that writes outside a window show.
    void mark_screen() { pc_video_fill(0x4F00 | '#'); }
    // Cells outside the rectangle are all still the mark.
    void expect_outside_untouched(int left, int top, int right, int bottom) {
        // A failed ASSERT leaves only this helper, after the first wrong cell; the calling test
        // goes on with its own checks.
        for (int row = 1; row <= VIDEO_ROWS; row++) {
            for (int column = 1; column <= VIDEO_COLUMNS; column++) {
                if (column >= left && column <= right && row >= top && row <= bottom) continue;
                ASSERT_EQ(cell_at(column, row), 0x4F00 | '#') << column << "," << row;
            }
        }
    }
    // Checks the stored cursor and the hardware cursor together, so a call that moves one and
    // forgets the other fails. x and y count from 1 inside the window and the hardware counts from
    // 0 on the screen, hence the - 2: with left 11 and x 10 the hardware column is 19, which is
    // screen column 20.
    void expect_cursor(int x, int y) {
        ConsoleState s = state();
        EXPECT_EQ(s.cursor_x, x);
        EXPECT_EQ(s.cursor_y, y);
        int column = -1, row = -1;
        pc_cursor_get(&column, &row);
        EXPECT_EQ(column, s.left + x - 2) << "hardware cursor column";
        EXPECT_EQ(row, s.top + y - 2) << "hardware cursor row";
    }
};

TEST_F(ConsoleTest, InitIsWholeScreenWithTheVideoCursor) {
    pc_cursor_set(7, 3);
    con_init();
    ConsoleState s = state();
    // The state is compared as raw bytes, so the order and size of its fields are tested too. The
    // last two bytes are the cursor, each one more than the 0-based (7,3) set above.
    const uint8_t expected[11] = {1, 1, 80, 25, 0x07, 0x07, 3, 25, 80, 8, 4};
    EXPECT_EQ(0, memcmp(&s, expected, sizeof expected));
}

struct WindowCase {
    int16_t left, top, right, bottom;
    bool accepted;
};

class ConsoleWindowTest : public ConsoleTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(ConsoleWindowTest, SetsOnlyRectanglesOnTheScreen) {
    const WindowCase& c = GetParam();
    // Starts from a window and a cursor that differ from the cases below. A refused call must
    // leave both as they were, and an accepted one must home the cursor, which (5,6) makes
    // visible.
    con_window(3, 4, 20, 10);
    con_goto(5, 6);
    con_window(c.left, c.top, c.right, c.bottom);
    ConsoleState s = state();
    if (c.accepted) {
        EXPECT_EQ(s.left, c.left);
        EXPECT_EQ(s.top, c.top);
        EXPECT_EQ(s.right, c.right);
        EXPECT_EQ(s.bottom, c.bottom);
        expect_cursor(1, 1);
    } else {
        EXPECT_EQ(s.left, 3);
        EXPECT_EQ(s.top, 4);
        EXPECT_EQ(s.right, 20);
        EXPECT_EQ(s.bottom, 10);
        expect_cursor(5, 6);
    }
}

// The refused cases miss by as little as they can, such as right 81, bottom 26, or left 6 with
// right 5. A window of a single cell, even the last one on the screen, is accepted.
INSTANTIATE_TEST_SUITE_P(Bounds, ConsoleWindowTest, ::testing::Values(
    WindowCase{1, 1, 80, 25, true}, WindowCase{10, 5, 10, 5, true}, WindowCase{80, 25, 80, 25, true},
    WindowCase{0, 1, 80, 25, false}, WindowCase{1, 0, 80, 25, false}, WindowCase{1, 1, 81, 25, false},
    WindowCase{1, 1, 80, 26, false}, WindowCase{6, 1, 5, 25, false}, WindowCase{1, 9, 80, 8, false},
    WindowCase{-1, -1, 5, 5, false}));

TEST_F(ConsoleTest, GotoIsIgnoredOutsideTheWindow) {
    con_window(11, 6, 20, 10);  // 10 x 5
    con_goto(10, 5);
    expect_cursor(10, 5);
    const int16_t outside[][2] = {{0, 1}, {1, 0}, {11, 1}, {1, 6}, {-3, 2}, {11, 6}};
    for (const auto& p : outside) {
        // The cursor is put back at (4,2) before each attempt, so one that wrongly moved it cannot
        // affect the next. The limits are those of the window, not the screen: column 11 and row 6
        // exist on the screen but lie one past this 10 x 5 window.
        con_goto(4, 2);
        con_goto(p[0], p[1]);
        expect_cursor(4, 2);
    }
}

TEST_F(ConsoleTest, WritingWrapsAndScrollsOnlyTheWindow) {
    mark_screen();
    con_window(11, 6, 15, 8);  // 5 x 3
    con_set_attribute(0x1E);
    con_clear();
    // Fifteen characters fill all 15 cells. Writing the O moves the cursor past the last row, so
    // ABCDE scrolls off and the cursor waits at (1,3) on a blank row.
    con_print("ABCDEFGHIJKLMNO");  // the last cell: the window scrolls at once
    EXPECT_EQ(text(6, 11, 15), "FGHIJ");
    EXPECT_EQ(text(7, 11, 15), "KLMNO");
    EXPECT_EQ(text(8, 11, 15), "     ");
    expect_cursor(1, 3);
    // Changed while the blank third row is already there in 0x1E. PQRST fills that row and scrolls
    // again, and the new row must come in as 0x2A; column 14 of it is beyond UVW, so it shows the
    // blank itself and not written text.
    con_set_attribute(0x2A);
    con_print("PQRSTUVW");
    EXPECT_EQ(text(6, 11, 15), "KLMNO");
    EXPECT_EQ(text(7, 11, 15), "PQRST");
    EXPECT_EQ(text(8, 11, 15), "UVW  ");
    expect_cursor(4, 3);
    // The row that scrolled in is blank in the attribute of the moment it came.
    EXPECT_EQ(attr_at(14, 8), 0x2A);
    EXPECT_EQ(char_at(14, 8), ' ');
    // KLMNO was written in 0x1E and has moved up a row since, so scrolling must carry attributes
    // along with characters.
    EXPECT_EQ(attr_at(11, 6), 0x1E);
    EXPECT_EQ(attr_at(11, 7), 0x2A);
    expect_outside_untouched(11, 6, 15, 8);
}

TEST_F(ConsoleTest, FillingTheLastRowExactlyScrollsButTheRowAboveDoesNot) {
    con_window(1, 1, 4, 2);
    // After D the cursor goes on to row 2, which exists, so nothing scrolls. After H there is no
    // row 3, and ABCD is lost.
    con_puts("ABCD");
    expect_cursor(1, 2);
    EXPECT_EQ(text(1, 1, 4), "ABCD");
    con_puts("EFGH");
    EXPECT_EQ(text(1, 1, 4), "EFGH");
    EXPECT_EQ(text(2, 1, 4), "    ");
    expect_cursor(1, 2);
}

struct ControlCase {
    const char* output;
    const char* rows[3];  // the 6 x 3 window's rows afterwards
    int x, y;
    uint32_t beeps;
};

// GoogleTest finds this by argument-dependent lookup when it names a case. Going through
// std::string prints control characters as escapes rather than sending them to the terminal.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.output)); }

class ConsoleControlTest : public ConsoleTest, public ::testing::WithParamInterface<ControlCase> {};

// Every way of writing text gives the same window, cursor and beeps: a string, a counted run,
// and a character at a time by itself or through a format.
TEST_P(ConsoleControlTest, MovesTheCursorAsTheCharacterSays) {
    const ControlCase& c = GetParam();
    // The lambdas capture nothing, so they convert to plain function pointers.
    const struct {
        const char* name;
        void (*write)(const char* s);
    } routes[] = {
        {"con_puts", [](const char* s) { con_puts(s); }},
        {"con_write", [](const char* s) { con_write(s, strlen(s)); }},
        {"con_putc", [](const char* s) { for (; *s != '\0'; s++) con_putc(static_cast<uint8_t>(*s)); }},
        {"con_print %c", [](const char* s) { for (; *s != '\0'; s++) con_print("%c", *s); }},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        mark_screen();
        con_window(31, 11, 36, 13);
        con_set_attribute(0x07);
        con_clear();
        // The beep counter is never reset here, so only the difference across the write counts.
        uint32_t beeps = pc_beep_count();
        route.write(c.output);
        for (int r = 0; r < 3; r++) EXPECT_EQ(text(11 + r, 31, 36), c.rows[r]) << "row " << r + 1;
        expect_cursor(c.x, c.y);
        EXPECT_EQ(pc_beep_count() - beeps, c.beeps);
        expect_outside_untouched(31, 11, 36, 13);
    }
}

// A counted run gives the screen, cursor and beeps that its bytes give one at a time, however
// often it wraps and scrolls: texts of every mix of glyphs and controls, in windows of one row
// to the whole screen, from every kind of cursor position.
TEST_F(ConsoleTest, WriteEndsAsItsBytesOneAtATime) {
    struct Window { int16_t left, top, right, bottom, x, y; };
    const Window windows[] = {{31, 11, 36, 13, 1, 1}, {31, 11, 36, 13, 6, 3}, {22, 5, 56, 24, 10, 20},
                              {1, 1, 80, 25, 80, 25}, {5, 7, 5, 7, 1, 1}, {10, 3, 20, 3, 4, 1}};
    // The line feed is listed twice to make it twice as likely, 2 in 14, which brings more
    // scrolling. The braces add no terminator, so the NUL is one deliberate entry.
    const char alphabet[] = {'a', 'b', 'c', 'd', '7', ' ', '\n', '\n', '\r', '\b', '\a', '\t', '\0', '\xB3'};
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed: each run of the test gets the same texts,
    // so a failure can be repeated. Unsigned overflow wraps by definition, and the result is the
    // 15 bits from bit 16 up.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (const Window& w : windows) {
        for (size_t length : {1, 2, 7, 40, 255, 1000}) {
            std::string bytes;
            for (size_t i = 0; i < length; i++) bytes += alphabet[next() % sizeof alphabet];
            SCOPED_TRACE(testing::Message() << "window " << w.left << "," << w.top << "-" << w.right << ","
                                            << w.bottom << " length " << length);
            // Rebuilds the same start each time, so the two ways of writing can be compared.
            // con_goto has to follow con_window, which homes the cursor. The window is not
            // cleared, so a cell that only one way touches shows up as a missing or extra mark.
            auto run = [&](bool counted) {
                mark_screen();
                con_window(w.left, w.top, w.right, w.bottom);
                con_set_attribute(0x1E);
                con_goto(w.x, w.y);
                const uint32_t beeps = pc_beep_count();
                if (counted) {
                    // The text may hold NULs, so its length is passed along and never measured
                    // with strlen.
                    con_write(bytes.data(), bytes.size());
                } else {
                    for (char ch : bytes) con_putc(static_cast<uint8_t>(ch));
                }
                int column = 0, row = 0;
                pc_cursor_get(&column, &row);
                return std::make_tuple(snapshot(), state().cursor_x, state().cursor_y, column, row,
                                       pc_beep_count() - beeps);
            };
            const auto one_at_a_time = run(false);
            ASSERT_EQ(run(true), one_at_a_time);
        }
    }
}

// A counted run shows every byte it holds, a NUL and bytes above 0x7F as glyphs, and no byte
// beyond its length.
TEST_F(ConsoleTest, WriteShowsExactlyItsLengthOfBytes) {
    con_window(1, 1, 80, 25);
    con_set_attribute(0x1F);
    // The five bytes are A, NUL, 0xB3, 0xFF and Z; the hex escape ends at Z because Z is no hex
    // digit. Column 6 must keep the 0x0720 from SetUp, which shows that the dash was not written.
    con_write("A\0\xB3\xFFZ-not-shown", 5);
    const uint16_t want[] = {0x1F41, 0x1F00, 0x1FB3, 0x1FFF, 0x1F5A, 0x0720};
    for (int i = 0; i < 6; i++) EXPECT_EQ(cell_at(1 + i, 1), want[i]) << "column " << i + 1;
    expect_cursor(6, 1);
    con_write("", 0);
    expect_cursor(6, 1);
}

// Line feed keeps the column: in AB\nC the C lands in column 3 of row 2. Carriage return keeps the
// row, but a full row has already wrapped, so ABCDEF\r ends at (1,2). Backspace only moves left,
// stops at column 1 and erases nothing until something is written over it. Tab is an ordinary
// glyph one cell wide. In Q\n\n\nX the third line feed scrolls Q away.
INSTANTIATE_TEST_SUITE_P(Controls, ConsoleControlTest, ::testing::Values(
    ControlCase{"AB\rC", {"CB    ", "      ", "      "}, 2, 1, 0},
    ControlCase{"AB\nC", {"AB    ", "  C   ", "      "}, 4, 2, 0},
    ControlCase{"ABCDEF\r", {"ABCDEF", "      ", "      "}, 1, 2, 0},
    ControlCase{"\bA", {"A     ", "      ", "      "}, 2, 1, 0},
    ControlCase{"ABC\b\bX", {"AXC   ", "      ", "      "}, 3, 1, 0},
    ControlCase{"A\nB\b\b\bC", {"A     ", "CB    ", "      "}, 2, 2, 0},
    ControlCase{"A\aB\a", {"AB    ", "      ", "      "}, 3, 1, 2},
    ControlCase{"A\tB", {"A\tB   ", "      ", "      "}, 4, 1, 0},
    ControlCase{"Q\n\n\nX", {"      ", "      ", " X    "}, 3, 3, 0},
    ControlCase{"1\n2\n3\n4", {" 2    ", "  3   ", "   4  "}, 5, 3, 0},
    ControlCase{"ABCDEFGHIJKLMNOPQRSTU", {"GHIJKL", "MNOPQR", "STU   "}, 4, 3, 0},
    ControlCase{"ABCDE\aFG\r\nH", {"ABCDEF", "G     ", "H     "}, 2, 3, 1}));

struct ColourCase {
    uint8_t before;
    char op;  // 'f' foreground, 'b' background, 'a' attribute
    int16_t value;
    uint8_t after;
};

TEST_F(ConsoleTest, ColourRules) {
    // Foreground gives (before & 0x70) | (value & 0x8F): bit 7 comes from the value, so 0x9E with
    // 0x04 becomes 0x14. Background gives (before & 0x8F) | ((value & 7) << 4): bit 7 stays, and
    // 10 is cut to 2, turning 0x07 into 0x27. The attribute call replaces the whole byte.
    const ColourCase cases[] = {
        {0x1E, 'f', 0x0C, 0x1C}, {0x1E, 'f', 0x8F, 0x9F}, {0x9E, 'f', 0x04, 0x14},
        {0x1E, 'f', 0x7F, 0x1F}, {0x07, 'b', 15, 0x77}, {0x07, 'b', 10, 0x27},
        {0x8E, 'b', 1, 0x9E}, {0x7F, 'b', 0, 0x0F}, {0x07, 'a', 0xCE, 0xCE},
    };
    for (const ColourCase& c : cases) {
        con_set_attribute(c.before);
        if (c.op == 'f') con_set_foreground(c.value);
        if (c.op == 'b') con_set_background(c.value);
        if (c.op == 'a') con_set_attribute(c.value);
        EXPECT_EQ(state().attribute, c.after) << c.op << " " << c.value << " from " << int(c.before);
    }
    con_set_attribute(0x3B);
    con_goto(1, 1);
    con_putc('Z');
    EXPECT_EQ(cell_at(1, 1), 0x3B00 | 'Z');
}

TEST_F(ConsoleTest, ClearBlanksTheWindowOnlyInTheCurrentAttribute) {
    mark_screen();
    con_window(5, 5, 9, 7);
    // Moves off the home position so that the cursor check at the end proves the clear moved it
    // back.
    con_goto(3, 2);
    con_set_attribute(0x5A);
    con_clear();
    for (int row = 5; row <= 7; row++)
        for (int column = 5; column <= 9; column++) ASSERT_EQ(cell_at(column, row), 0x5A00 | ' ');
    expect_outside_untouched(5, 5, 9, 7);
    expect_cursor(1, 1);
}

TEST_F(ConsoleTest, PrintFormats) {
    struct {
        const char* expected;
        void (*print)();
    } cases[] = {
        {"n=42.", [] { con_print("n=%d.", 42); }},
        {"-32768 32767 0", [] { con_print("%d %d %d", int16_t{-32768}, int16_t{32767}, 0); }},
        {"[x]", [] { con_print("[%c]", 'x'); }},
        {"go home!", [] { con_print("go %s!", "home"); }},
        {"a-7bc%", [] { con_print("%c%d%s%%", 'a', -7, "bc"); }},
        {"", [] { con_print("%s", ""); }},
    };
    int16_t row = 1;
    for (const auto& c : cases) {
        // Each case gets a fresh row, and the texts are far shorter than 80 columns, so no case
        // wraps or overwrites another.
        con_goto(1, row);
        c.print();
        EXPECT_EQ(text(row, 1, static_cast<int>(strlen(c.expected))), c.expected);
        EXPECT_EQ(size_t{state().cursor_x}, 1 + strlen(c.expected));
        row++;
    }
}

TEST_F(ConsoleTest, SaveAndRestoreCopyCellsRowByRow) {
    pc_video_write(9 * 80 + 4, 0x1241);   // (5,10) 'A' on 0x12
    pc_video_write(9 * 80 + 5, 0x3442);   // (6,10) 'B'
    pc_video_write(10 * 80 + 4, 0x5643);  // (5,11) 'C'
    // Two rows of three cells at two bytes each, plus two guard bytes. The 0xEE fill shows a copy
    // that runs past its 12 bytes.
    uint8_t buffer[2 * 3 * 2 + 2];
    memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(con_save_rect(5, 10, 7, 11, buffer), 1);
    const uint8_t expected[] = {'A', 0x12, 'B', 0x34, ' ', 0x07, 'C', 0x56, ' ', 0x07, ' ', 0x07, 0xEE, 0xEE};
    EXPECT_EQ(0, memcmp(buffer, expected, sizeof expected));

    // The same 3 x 2 shape elsewhere must reproduce the cells, attributes included, and leave
    // column 73 just beside it alone.
    con_restore_rect(70, 24, 72, 25, buffer);
    EXPECT_EQ(text(24, 70, 72), "AB ");
    EXPECT_EQ(text(25, 70, 72), "C  ");
    EXPECT_EQ(cell_at(71, 24), 0x3442);
    EXPECT_EQ(cell_at(73, 24), 0x0720);

    // Unlike restoring, saving is all or nothing: a rectangle partly off the screen, or with left
    // beyond right, returns 0 and leaves the buffer's first byte unwritten.
    const int16_t off_screen[][4] = {{0, 1, 3, 3}, {1, 0, 3, 3}, {78, 1, 81, 3}, {1, 24, 3, 26}, {5, 5, 4, 6}};
    for (const auto& r : off_screen) {
        memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(con_save_rect(r[0], r[1], r[2], r[3], buffer), 0);
        EXPECT_EQ(buffer[0], 0xEE);
    }
}

TEST_F(ConsoleTest, RestoreOffTheScreenDropsTheCellsThatDoNotFit) {
    const uint8_t buffer[] = {'a', 0x07, 'b', 0x07, 'c', 0x07, 'd', 0x07};
    std::vector<uint16_t> before = snapshot();
    con_restore_rect(80, 25, 81, 26, buffer);
    std::vector<uint16_t> after = snapshot();
    EXPECT_EQ(after[VIDEO_CELLS - 1], 0x0700 | 'a');
    // The one cell that fits has been checked, so its old value goes back and a single comparison
    // covers the other 1999.
    after[VIDEO_CELLS - 1] = before[VIDEO_CELLS - 1];
    EXPECT_EQ(after, before);
}

TEST_F(ConsoleTest, BiosWritesAtTheCursorWithoutMovingIt) {
    con_goto(79, 25);
    uint32_t generation = pc_video_generation();
    // The cursor is at cell 24 * 80 + 78 = 1998, so cells 1998 and 1999 take the character and
    // three repeats are dropped. Cell (1,1) is checked below in case they wrapped to the top.
    pc_bios_write_char_attr(0xBC, 0x1F, 5);  // runs off the end of the screen: two fit
    EXPECT_NE(pc_video_generation(), generation);
    EXPECT_EQ(cell_at(79, 25), 0x1FBC);
    EXPECT_EQ(cell_at(80, 25), 0x1FBC);
    EXPECT_EQ(cell_at(1, 1), 0x0720);
    expect_cursor(79, 25);
    EXPECT_EQ(pc_bios_read_char_attr(), 0x1FBC);
    con_goto(3, 3);
    EXPECT_EQ(pc_bios_read_char_attr(), 0x0720);
    EXPECT_NE(pc_video_generation(), generation);
}

TEST_F(ConsoleTest, GetkeyReadsWithoutEcho) {
    pc_key_push_str("a\r");
    // Pushed singly because a NUL would end the string form. The zero and the code after it come
    // back from two separate con_getkey calls.
    pc_key_push(0);
    pc_key_push(0x48);
    std::vector<uint16_t> before = snapshot();
    EXPECT_EQ(con_getkey(), 'a');
    EXPECT_EQ(con_getkey(), 13);
    EXPECT_EQ(con_getkey(), 0);
    EXPECT_EQ(con_getkey(), 0x48);
    EXPECT_EQ(snapshot(), before);
    expect_cursor(1, 1);
}

struct ScanCase {
    const char* keys;
    int16_t result;
    int16_t value;       // stored value (or the untouched sentinel 0x5555)
    const char* echo;    // row 1 of the window afterwards
    int x, y;            // cursor afterwards
    int16_t ending;      // the key given back
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.keys)); }

class ConsoleScanTest : public ConsoleTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ConsoleScanTest, EchoesStoresAndGivesBackTheEndingKey) {
    const ScanCase& c = GetParam();
    con_window(11, 3, 30, 5);
    con_goto(5, 1);
    pc_key_push_str(c.keys);
    pc_key_push('Z');  // comes after the ending key
    // A value no case parses to, so a scan that fails must be seen to leave the variable alone.
    int16_t value = 0x5555;
    EXPECT_EQ(con_scan("%d", &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(text(3, 11, 30), c.echo);
    expect_cursor(c.x, c.y);
    // The ending key must come back before the Z that was already queued behind it, neither lost
    // nor moved to the end of the queue.
    EXPECT_EQ(con_getkey(), c.ending);
    EXPECT_EQ(con_getkey(), 'Z');
}

// Output starts at column 5, hence the four leading blanks. Skipped blanks, signs and digits are
// echoed even when the scan then fails, as in " -x", while the key that ends it is not. 65539
// would wrap to 3 in 16 bits but must give 32767. Backspace edits nothing; it ends the scan like
// any other key that is not part of a number.
INSTANTIATE_TEST_SUITE_P(Numbers, ConsoleScanTest, ::testing::Values(
    ScanCase{"42\r", 1, 42, "    42              ", 7, 1, 13},
    ScanCase{"  \t7x", 1, 7, "      \t7            ", 9, 1, 'x'},
    ScanCase{"-17 ", 1, -17, "    -17             ", 8, 1, ' '},
    ScanCase{"+3,", 1, 3, "    +3              ", 7, 1, ','},
    ScanCase{"007\r", 1, 7, "    007             ", 8, 1, 13},
    ScanCase{"32767\r", 1, 32767, "    32767           ", 10, 1, 13},
    ScanCase{"-32768\r", 1, -32768, "    -32768          ", 11, 1, 13},
    // Beyond the 16-bit range: the nearest value that fits, never a wrapped small number.
    ScanCase{"65539\r", 1, 32767, "    65539           ", 10, 1, 13},
    ScanCase{"-4000000000\r", 1, -32768, "    -4000000000     ", 16, 1, 13},
    // Enter echoes as CR: back to column 1, and the digits overwrite what was there.
    ScanCase{"\r12\r", 1, 12, "12                  ", 3, 1, 13},
    ScanCase{"q", 0, 0x5555, "                    ", 5, 1, 'q'},
    ScanCase{" -x", 0, 0x5555, "     -              ", 7, 1, 'x'},
    ScanCase{"\b", 0, 0x5555, "                    ", 5, 1, 8}));

TEST_F(ConsoleTest, GivenBackKeyIsReadFirstAndNotEchoed) {
    pc_key_push_str("12 34\r");
    int16_t first = 0, second = 0;
    EXPECT_EQ(con_scan("%d", &first), 1);
    EXPECT_EQ(con_scan("%d", &second), 1);  // starts with the given-back space, unechoed
    EXPECT_EQ(first, 12);
    EXPECT_EQ(second, 34);
    // The space shows nowhere: the first scan ended on it without echoing it, and the second read
    // it back silently, so the two numbers stand side by side.
    EXPECT_EQ(text(1, 1, 6), "1234  ");
    EXPECT_EQ(con_getkey(), 13);
    EXPECT_EQ(pc_key_pending(), 0u);
}

}  // namespace
