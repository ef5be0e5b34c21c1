// The window stack over the console: ids and results, exact screen restores whatever the order
// of closes and raises, each window's own cursor and colours, frames, titles, refusals and
// running out of memory.
#include "screen/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pc/board.h"
#include "pc/keyboard.h"
#include "pc/video.h"

// The machine these draw on, powered on before the first of them runs.
static const bool machine_powered_on = (board_power_on(), true);

namespace {

using Screen = std::vector<uint16_t>;

Screen snapshot() {
    Screen cells(VIDEO_CELLS);
    for (int i = 0; i < VIDEO_CELLS; i++) cells[i] = pc_video_read(i);
    return cells;
}

uint16_t cell_at(int column, int row) { return pc_video_read((row - 1) * VIDEO_COLUMNS + column - 1); }

std::string text(int row, int from, int to) {
    std::string s;
    for (int column = from; column <= to; column++) s += static_cast<char>(cell_at(column, row) & 0xFF);
    return s;
}

// A background where every cell differs from its neighbours in character and attribute.
void paint_background() {
    for (int i = 0; i < VIDEO_CELLS; i++)
        pc_video_write(i, static_cast<uint16_t>(((i % 7) + 1) << 8 | ('a' + i % 26)));
}

ConsoleState console() {
    ConsoleState s;
    con_get_state(&s);
    return s;
}

bool same_state(const ConsoleState& a, const ConsoleState& b) { return memcmp(&a, &b, sizeof a) == 0; }

std::string describe(const ConsoleState& s) {
    char buffer[120];
    snprintf(buffer, sizeof buffer, "window (%d,%d)-(%d,%d) attribute %02X cursor (%d,%d)", s.left, s.top,
             s.right, s.bottom, s.attribute, s.cursor_x, s.cursor_y);
    return buffer;
}

// The ids on the stack, base first.
std::vector<int16_t> stack_ids() {
    std::vector<int16_t> ids;
    for (ListNode* node = window_stack.head; node != nullptr; node = node->next)
        ids.push_back(static_cast<WindowRecord*>(node->data)->id);
    return ids;
}

// Rectangle of a region of the screen, 1-based inclusive.
Screen region(const Screen& s, int left, int top, int right, int bottom) {
    Screen out;
    for (int row = top; row <= bottom; row++)
        for (int column = left; column <= right; column++) out.push_back(s[(row - 1) * 80 + column - 1]);
    return out;
}

int allocations_left = 0;
int fail_when_spent() { return allocations_left-- <= 0 ? 1 : 0; }
int fail_always() { return 1; }

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        win_alloc_fails = nullptr;
        list_alloc_fails = nullptr;
        pc_video_fill(0x0720);
        pc_cursor_set(0, 0);
        pc_key_clear();
        con_init();
        ASSERT_EQ(win_init(), 1);
    }
    void TearDown() override {
        win_alloc_fails = nullptr;
        list_alloc_fails = nullptr;
        win_close_all();
    }
    // A fresh screen and stack, as at program start, with the base window's cursor and colour set.
    void restart() {
        win_close_all();
        paint_background();
        con_init();
        con_goto(10, 5);
        con_set_attribute(0x1F);
        ASSERT_EQ(win_init(), 1);
    }
};

TEST_F(WindowTest, IdsAreTheSmallestFreeAndResultsCountTheWindows) {
    EXPECT_EQ(win_open(1, 1, 10, 5, 7, 0), 1);
    EXPECT_EQ(win_open(5, 3, 20, 9, 7, 1), 2);
    EXPECT_EQ(win_open(30, 3, 50, 9, 7, 2), 3);
    EXPECT_EQ(win_open(40, 10, 60, 20, 7, 3), 4);
    EXPECT_EQ(stack_ids(), (std::vector<int16_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(win_close(4), 1);
    EXPECT_EQ(win_close(2), 1);
    EXPECT_EQ(win_exists(2), 0);
    EXPECT_EQ(win_exists(4), 0);
    EXPECT_EQ(win_open(60, 1, 78, 8, 7, 4), 3);
    EXPECT_EQ(win_open(2, 14, 40, 22, 7, 5), 4);
    EXPECT_EQ(stack_ids(), (std::vector<int16_t>{0, 1, 3, 2, 4}));
    ConsoleState front = console();
    EXPECT_EQ(win_title(4, "Four"), 1);
    EXPECT_EQ(text(14, 2, 40), "\xC9" + std::string(15, '\xCD') + "Four" + std::string(18, '\xCD') + "\xBB");
    EXPECT_TRUE(same_state(console(), front));

    win_close_all();
    EXPECT_EQ(stack_ids(), (std::vector<int16_t>{0}));
    win_close_all();
    EXPECT_EQ(stack_ids(), (std::vector<int16_t>{0}));
    EXPECT_EQ(win_open(1, 1, 10, 5, 7, 0), 1);
    EXPECT_EQ(stack_ids(), (std::vector<int16_t>{0, 1}));
}

TEST_F(WindowTest, BaseAndUnknownIdsChangeNothing) {
    EXPECT_EQ(win_exists(0), 0);
    EXPECT_EQ(win_exists(1), 0);
    paint_background();
    ASSERT_EQ(win_open(3, 3, 20, 10, 14, 1), 1);
    ASSERT_EQ(win_open(10, 5, 30, 15, 15, 4), 2);
    con_print("front");
    Screen screen = snapshot();
    ConsoleState state = console();
    EXPECT_EQ(win_exists(0), 0);
    EXPECT_EQ(win_exists(3), 0);
    EXPECT_EQ(win_exists(-1), 0);
    for (int16_t id : {int16_t{0}, int16_t{3}, int16_t{-1}}) {
        EXPECT_EQ(win_to_front(id), 0) << id;
        EXPECT_EQ(win_title(id, "x"), 0) << id;
        EXPECT_EQ(win_close(id), 0) << id;
    }
    EXPECT_EQ(win_to_front(2), 1);  // already in front
    EXPECT_EQ(snapshot(), screen);
    EXPECT_TRUE(same_state(console(), state)) << describe(console());
    EXPECT_EQ(stack_ids(), (std::vector<int16_t>{0, 1, 2}));
}

TEST_F(WindowTest, RectOk) {
    struct {
        int16_t l, t, r, b, ok;
    } cases[] = {
        {1, 1, 80, 25, 1}, {1, 1, 80, 3, 1}, {79, 24, 80, 25, 1}, {0, 1, 80, 3, 0}, {1, 0, 80, 3, 0},
        {1, 1, 81, 3, 0}, {1, 1, 80, 26, 0}, {5, 5, 5, 9, 0}, {5, 9, 9, 9, 0}, {9, 5, 5, 9, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(win_rect_ok(c.l, c.t, c.r, c.b), c.ok) << c.l << "," << c.t << "," << c.r << "," << c.b;
}

// The windows of the exact-restore tests: overlapping each other and the screen's edges.
struct Layout {
    int16_t l, t, r, b, fg, bg;
    const char* title;
    const char* body;
};
const Layout kWindows[] = {
    {5, 3, 40, 15, 14, 1, "One", "first window, with a line\nthat wraps around its right edge"},
    {20, 8, 60, 20, 15, 4, "Two", "second\n\n\n\n\n\n\n\n\n\n\n\n\n scrolled"},
    {35, 1, 80, 25, 0, 15, "Three", "third\a"},
};

void open_window(const Layout& w) {
    ASSERT_GE(win_open(w.l, w.t, w.r, w.b, w.fg, w.bg), 1);
    con_print("%s", w.body);
    ASSERT_EQ(win_title(static_cast<int16_t>(stack_ids().back()), w.title), 1);
}

TEST_F(WindowTest, ClosingInEveryOrderRestoresTheScreenExactly) {
    // What the screen and the console look like with only a subset of the windows open (bit i
    // for window i), opened in their usual order.
    Screen expected[8];
    ConsoleState active[8];
    for (int subset = 0; subset < 8; subset++) {
        restart();
        for (int i = 0; i < 3; i++)
            if (subset & (1 << i)) open_window(kWindows[i]);
        expected[subset] = snapshot();
        active[subset] = console();
    }

    int order[3] = {0, 1, 2};
    do {
        restart();
        int ids[3];
        for (int i = 0; i < 3; i++) {
            open_window(kWindows[i]);
            ids[i] = stack_ids().back();
        }
        ASSERT_EQ(snapshot(), expected[7]);
        int open = 7;
        for (int k = 0; k < 3; k++) {
            int i = order[k];
            ASSERT_EQ(win_close(static_cast<int16_t>(ids[i])), 1);
            open &= ~(1 << i);
            EXPECT_EQ(snapshot(), expected[open])
                << "closing " << order[0] << order[1] << order[2] << " at step " << k;
            EXPECT_TRUE(same_state(console(), active[open]))
                << describe(console()) << " instead of " << describe(active[open]);
        }
    } while (std::next_permutation(order, order + 3));

    // The base window is active again as it was before the first window was opened.
    EXPECT_EQ(describe(console()), describe(active[0]));
    EXPECT_EQ(console().cursor_x, 10);
    EXPECT_EQ(console().attribute, 0x1F);
}

TEST_F(WindowTest, RaisingACoveredWindowBringsBackItsImageCursorAndColours) {
    restart();
    ASSERT_EQ(win_open(5, 3, 40, 15, 14, 1), 1);
    con_print("under");
    con_goto(4, 6);
    con_set_foreground(12);
    ConsoleState first = console();
    Screen first_image = region(snapshot(), 5, 3, 40, 15);

    ASSERT_EQ(win_open(20, 8, 60, 20, 15, 4), 2);
    con_print("over");
    ConsoleState second = console();
    Screen second_image = region(snapshot(), 20, 8, 60, 20);

    ASSERT_EQ(win_to_front(1), 1);
    EXPECT_TRUE(same_state(console(), first)) << describe(console());
    int column, row;
    pc_cursor_get(&column, &row);
    EXPECT_EQ(column, 5 + 4 - 1);  // interior starts in screen column 6, cursor x 4 (0-based 8)
    EXPECT_EQ(row, 3 + 6 - 1);
    Screen now = snapshot();
    EXPECT_EQ(region(now, 5, 3, 40, 15), first_image);
    // What window one does not cover of window two is still window two's own.
    for (int row = 8; row <= 20; row++) {
        for (int column = 20; column <= 60; column++) {
            if (column <= 40 && row <= 15) continue;
            ASSERT_EQ(now[(row - 1) * 80 + column - 1], second_image[(row - 8) * 41 + column - 20]);
        }
    }

    con_putc('!');
    EXPECT_EQ(cell_at(5 + 4, 3 + 6), 0x1C00 | '!');

    ASSERT_EQ(win_to_front(2), 1);
    EXPECT_TRUE(same_state(console(), second)) << describe(console());
    EXPECT_EQ(region(snapshot(), 20, 8, 60, 20), second_image);
}

struct FrameCase {
    int16_t l, t, r, b, fg, bg;
    uint8_t attribute;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << "(" << c.l << "," << c.t << "," << c.r << "," << c.b << ") colours " << c.fg << "/" << c.bg;
}

class WindowFrameTest : public WindowTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(WindowFrameTest, DrawsTheWholeFrameAndNothingElse) {
    const FrameCase& c = GetParam();
    paint_background();
    con_set_attribute(0x4E);  // the window's colours do not depend on this
    Screen before = snapshot();
    ASSERT_EQ(win_open(c.l, c.t, c.r, c.b, c.fg, c.bg), 1);
    EXPECT_EQ(console().attribute, c.attribute);
    Screen after = snapshot();
    for (int row = 1; row <= 25; row++) {
        for (int column = 1; column <= 80; column++) {
            uint16_t cell = after[(row - 1) * 80 + column - 1];
            bool inside = column >= c.l && column <= c.r && row >= c.t && row <= c.b;
            if (!inside) {
                ASSERT_EQ(cell, before[(row - 1) * 80 + column - 1]) << "moved at " << column << "," << row;
                continue;
            }
            bool top = row == c.t, bottom = row == c.b, left = column == c.l, right = column == c.r;
            uint8_t ch = ' ';
            if (top || bottom) ch = 0xCD;
            if (left || right) ch = 0xBA;
            if (top && left) ch = 0xC9;
            if (top && right) ch = 0xBB;
            if (bottom && left) ch = 0xC8;
            if (bottom && right) ch = 0xBC;
            ASSERT_EQ(cell, c.attribute << 8 | ch) << "at " << column << "," << row;
        }
    }
    ConsoleState s = console();
    EXPECT_EQ(s.left, c.l + 1);
    EXPECT_EQ(s.top, c.t + 1);
    EXPECT_EQ(s.right, c.r - 1);
    EXPECT_EQ(s.bottom, c.b - 1);
    EXPECT_EQ(s.cursor_x, 1);
    EXPECT_EQ(s.cursor_y, 1);
    ASSERT_EQ(win_close(1), 1);
    EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Frames, WindowFrameTest, ::testing::Values(
    FrameCase{1, 4, 80, 25, 14, 1, 0x1E},   // bottom-right corner of the screen: no scroll
    FrameCase{1, 1, 80, 25, 15, 15, 0x7F},  // background 15 gives 7
    FrameCase{1, 1, 80, 3, 0, 10, 0x20},    // background 10 gives 2
    FrameCase{78, 23, 80, 25, 0x8C, 1, 0x9C},
    FrameCase{10, 5, 12, 7, 7, 0, 0x07}));

TEST_F(WindowTest, FrameWithoutInteriorIsRefused) {
    paint_background();
    ASSERT_EQ(win_open(3, 3, 20, 10, 14, 1), 1);
    Screen screen = snapshot();
    ConsoleState state = console();
    EXPECT_EQ(win_open(5, 5, 6, 9, 7, 0), 0);
    EXPECT_EQ(win_open(5, 5, 9, 6, 7, 0), 0);
    EXPECT_EQ(win_open(0, 5, 9, 9, 7, 0), 0);
    EXPECT_EQ(snapshot(), screen);
    EXPECT_TRUE(same_state(console(), state));
    EXPECT_EQ(stack_ids(), (std::vector<int16_t>{0, 1}));
}

struct TitleCase {
    int16_t width;        // of the interior
    const char* title;
    int16_t column;       // interior column where it starts
};

TEST_F(WindowTest, TitlePlacement) {
    const TitleCase cases[] = {
        {78, "Varnox is now reading the sector data.", 20},  // 38 characters
        {48, "Port set-up now", 17},                         // 15
        {6, "Sixsix", 1},
        {1, "X", 1},
        {10, "A", 5},
        {5, "ab", 1},
        {7, "abc", 2},
    };
    for (const TitleCase& c : cases) {
        restart();
        Screen before = snapshot();
        int16_t left = 1, right = static_cast<int16_t>(left + c.width + 1);
        ASSERT_EQ(win_open(left, 2, right, 6, 14, 1), 1);
        // The front window's record keeps the state it had when it became the front; titling
        // it brings that state back.
        ConsoleState opened = console();
        std::string body = std::string("row one").substr(0, std::min<size_t>(7, c.width));
        con_print("%s", body.c_str());
        ASSERT_EQ(win_title(1, c.title), 1) << c.title;
        std::string top = text(2, left + 1, right - 1);
        std::string expected = std::string(static_cast<size_t>(c.column - 1), '\xCD') + c.title;
        expected += std::string(static_cast<size_t>(c.width) - expected.size(), '\xCD');
        EXPECT_EQ(top, expected) << c.title;
        EXPECT_EQ(cell_at(left + c.column, 2) >> 8, 0x1E);
        EXPECT_EQ(text(3, left + 1, left + static_cast<int>(body.size())), body)
            << "a title as wide as the window must not scroll it";
        EXPECT_EQ(cell_at(left, 2), 0x1EC9);
        EXPECT_EQ(cell_at(right, 2), 0x1EBB);
        EXPECT_TRUE(same_state(console(), opened)) << describe(console());
        ASSERT_EQ(win_close(1), 1);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(WindowTest, TitleOfACoveredWindowLeavesTheFrontInFront) {
    paint_background();
    ASSERT_EQ(win_open(1, 1, 20, 10, 14, 1), 1);
    ASSERT_EQ(win_open(40, 1, 60, 10, 15, 4), 2);
    con_print("two");
    ConsoleState front = console();
    ASSERT_EQ(win_title(1, "One"), 1);
    EXPECT_EQ(text(1, 9, 11), "One");
    EXPECT_EQ(stack_ids(), (std::vector<int16_t>{0, 1, 2}));
    EXPECT_TRUE(same_state(console(), front));

    // Too long by one: nothing written, and the window raised for it stays in front.
    Screen screen = snapshot();
    std::string long_title(19, 'L');
    EXPECT_EQ(win_title(1, long_title.c_str()), 0);
    EXPECT_EQ(snapshot(), screen);  // the windows do not overlap: raising shows nothing new
    EXPECT_EQ(stack_ids(), (std::vector<int16_t>{0, 2, 1}));
    EXPECT_EQ(console().left, 2);
    EXPECT_EQ(console().right, 19);
}

TEST_F(WindowTest, OutOfMemoryInOpenChangesNothing) {
    paint_background();
    ASSERT_EQ(win_open(3, 3, 20, 10, 14, 1), 1);
    con_print("keep");
    Screen screen = snapshot();
    ConsoleState state = console();
    for (int allowed : {0, 1}) {  // the record, then the save buffer
        allocations_left = allowed;
        win_alloc_fails = fail_when_spent;
        EXPECT_EQ(win_open(10, 5, 30, 15, 15, 4), 0) << allowed;
        win_alloc_fails = nullptr;
        EXPECT_EQ(snapshot(), screen);
        EXPECT_TRUE(same_state(console(), state));
        EXPECT_EQ(stack_ids(), (std::vector<int16_t>{0, 1}));
    }

    // The list node: the window, already drawn, cannot join the stack and is taken away again.
    list_alloc_fails = fail_always;
    EXPECT_EQ(win_open(10, 5, 30, 15, 15, 4), 0);
    list_alloc_fails = nullptr;
    EXPECT_EQ(snapshot(), screen);
    EXPECT_TRUE(same_state(console(), state)) << describe(console());
    EXPECT_EQ(stack_ids(), (std::vector<int16_t>{0, 1}));

    paint_background();
    screen = snapshot();
    EXPECT_EQ(win_open(40, 5, 50, 15, 7, 0), 2);
    win_close_all();
    EXPECT_EQ(snapshot(), screen);
}

TEST_F(WindowTest, OutOfMemoryWhileRaisingDropsTheWindowsOffTheStack) {
    // Raising window 1 under 2 and 3 takes six swaps, each with one save buffer: lift 3, 2, 1,
    // put back 2, 3, then 1. The swap that fails and those not yet put back are lost.
    const std::vector<int16_t> left_on_stack[] = {
        {0, 1, 2}, {0, 1}, {0}, {0}, {0, 2}, {0, 2, 3}, {0, 2, 3, 1},
    };
    for (int allowed = 0; allowed <= 6; allowed++) {
        restart();
        ASSERT_EQ(win_open(5, 3, 40, 15, 14, 1), 1);
        ASSERT_EQ(win_open(20, 8, 60, 20, 15, 4), 2);
        ASSERT_EQ(win_open(35, 1, 79, 24, 0, 2), 3);
        allocations_left = allowed;
        win_alloc_fails = fail_when_spent;
        EXPECT_EQ(win_to_front(1), allowed == 6 ? 1 : 0) << allowed;
        win_alloc_fails = nullptr;
        EXPECT_EQ(stack_ids(), left_on_stack[allowed]) << allowed;
        // The console is on the front window of what is left, never on a lost one.
        const WindowRecord* front = static_cast<const WindowRecord*>(window_stack.tail->data);
        EXPECT_TRUE(same_state(console(), front->state)) << allowed << ": " << describe(console());
        // And the stack goes on working over the remains.
        ASSERT_GE(win_open(2, 2, 70, 22, 7, 0), 1);
        ASSERT_EQ(win_to_front(stack_ids()[1]), 1);
        win_close_all();
    }
}

TEST_F(WindowTest, WithoutBaseWindowNothingBreaks) {
    win_alloc_fails = fail_always;
    EXPECT_EQ(win_init(), 0);
    win_alloc_fails = nullptr;
    EXPECT_EQ(window_stack.count, 0);
    Screen screen = snapshot();
    EXPECT_EQ(win_open(3, 3, 20, 10, 14, 1), 0);
    EXPECT_EQ(win_exists(1), 0);
    EXPECT_EQ(win_to_front(1), 0);
    EXPECT_EQ(win_title(1, "x"), 0);
    EXPECT_EQ(win_close(1), 0);
    win_close_all();
    EXPECT_EQ(snapshot(), screen);

    list_alloc_fails = fail_always;
    EXPECT_EQ(win_init(), 0);
    list_alloc_fails = nullptr;
    EXPECT_EQ(window_stack.count, 0);
    ASSERT_EQ(win_init(), 1);
}

}  // namespace
