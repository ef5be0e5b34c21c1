// The view a terminal smaller than the screen shows: the cursor's row always, all of what is
// written on it where that fits beside the cursor, the note where it covers nothing.
#include "pc/linux/display/displayview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/video.h"

namespace {

// Checks which part of the 80 x 25 screen a terminal of a given size gets, and where the note
// about that size goes. Each table case lists texts and a cursor position; screen_of turns them
// into a cell array, display_view works out the view from it, and the result is compared with the
// expected one. Cases share no state, as each starts from a blank screen of its own. The table
// checks only whether a note exists; its wording is tested separately through display_small_note.
struct Text {
    int row, column;
    std::string text;
    // The high four bits are the background and the low four the foreground, so 0x11 draws text in
    // its background's colour.
    uint8_t attribute = 0x07;
};

struct Screen {
    // A blank cell is a space (0x20) under attribute 0x07. The parentheses matter: braces would
    // make a vector of just these two values.
    std::vector<uint16_t> cells = std::vector<uint16_t>(VIDEO_CELLS, 0x0720);
    int cursor_column = 0, cursor_row = 0;
};

// Later texts overwrite earlier ones where they overlap. Cells are indexed without a bounds check,
// so a text must end within the screen; one running past column 79 continues on the next row. '#'
// under 0x07 becomes 0x0723.
Screen screen_of(const std::vector<Text>& texts, int cursor_column, int cursor_row) {
    Screen s;
    for (const Text& t : texts)
        for (size_t i = 0; i < t.text.size(); ++i)
            s.cells[t.row * VIDEO_COLUMNS + t.column + int(i)] =
                uint16_t(t.attribute << 8 | static_cast<uint8_t>(t.text[i]));
    // Stored unclamped, so that a position such as 200, 99 reaches display_view as given.
    s.cursor_column = cursor_column;
    s.cursor_row = cursor_row;
    return s;
}

// Every row of the screen written on from column 0 to 79.
std::vector<Text> full_rows() {
    std::vector<Text> texts;
    // '#' in the default attribute is visible, which leaves no row free for the note.
    for (int row = 0; row < VIDEO_ROWS; ++row) texts.push_back({row, 0, std::string(VIDEO_COLUMNS, '#')});
    return texts;
}

// 35 characters with the final space: started at column 20 it puts the cursor at 55, and a
// 40-column view that ends there has its left edge at 55 - 39 = 16.
const std::string PROMPT = "Enter The IRQ number ( integer ) > ";   // the cursor goes after it

struct Case {
    const char* what;
    std::vector<Text> texts;
    int cursor_column, cursor_row;
    int columns, rows;
    bool title;
    DisplayView expected;   // note: only whether there is one
};

std::string shown(const DisplayView& v) {
    return "top " + std::to_string(v.top) + " left " + std::to_string(v.left) + ", " + std::to_string(v.columns) +
           " x " + std::to_string(v.rows) + ", note row " + std::to_string(v.note_row) +
           (v.note_in_title ? " (in the title)" : "") + (v.note.empty() ? ", no note" : ", a note");
}

DisplayView view(int top, int left, int columns, int rows, int note_row, bool in_title, bool note) {
    DisplayView v;
    v.top = top;
    v.left = left;
    v.columns = columns;
    v.rows = rows;
    v.note_row = note_row;
    v.note_in_title = in_title;
    // Any text that isn't empty will do, as only emptiness is compared.
    v.note = note ? "yes" : "";
    return v;
}

TEST(DisplayView, ShowsTheCursorsRowAndTheNoteWhereTheyBelong) {
    const Case cases[] = {
        {"a terminal as large as the screen shows all of it", {}, 79, 24, 80, 25, true,
         view(0, 0, 80, 25, -1, false, false)},
        {"a larger one too, with no note", {}, 79, 24, 120, 40, false, view(0, 0, 80, 25, -1, false, false)},
        {"the cursor low on a blank screen: the view ends on its row, the note just above", {}, 10, 20, 40, 12,
         true, view(9, 0, 40, 12, 10, false, true)},
        {"the cursor high: the view stays at the top, the note on its last row", {}, 10, 3, 40, 12, false,
         view(0, 0, 40, 12, 11, false, true)},
        {"a prompt that fits is shown whole, from the column that keeps the cursor in view",
         {{12, 20, PROMPT}}, 20 + int(PROMPT.size()), 12, 40, 12, true, view(1, 16, 40, 12, 10, false, true)},
        {"a prompt whose row is too long to fit: the view ends at the cursor",
         {{12, 0, "#"}, {12, 20, PROMPT}, {12, 79, "#"}}, 20 + int(PROMPT.size()), 12, 40, 12, true,
         view(1, 16, 40, 12, 10, false, true)},
        {"the cursor at a row's start, its text too far right to be shown with it",
         {{5, 50, "far text"}}, 5, 5, 40, 12, true, view(0, 0, 40, 12, 11, false, true)},
        {"text on the cursor's row left of a cursor near the right edge is shown whole",
         {{5, 45, "some words"}}, 78, 5, 40, 12, true, view(0, 39, 40, 12, 11, false, true)},
        {"cells in their background's colour show nothing: the note may cover them",
         {{0, 0, std::string(80, 'x'), 0x11}}, 0, 1, 40, 2, false, view(0, 0, 40, 2, 0, false, true)},
        {"no row shows nothing, a title: the note goes there", full_rows(), 40, 24, 40, 12, true,
         view(13, 1, 40, 12, -1, true, true)},
        {"no row shows nothing, no title: the note takes the last row and the view is shorter", full_rows(), 40,
         24, 40, 12, false, view(14, 1, 40, 11, 11, false, true)},
        {"a terminal with rows to spare: the note on its own row", full_rows(), 0, 24, 60, 30, false,
         view(0, 0, 60, 25, 29, false, true)},
        {"a cursor off the screen counts as on its nearest cell", {}, 200, 99, 40, 12, false,
         view(13, 40, 40, 12, 11, false, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Screen s = screen_of(c.texts, c.cursor_column, c.cursor_row);
        const DisplayView v = display_view(s.cells.data(), s.cursor_column, s.cursor_row, c.columns, c.rows, c.title);
        const DisplayView& e = c.expected;
        // One expectation covers all fields, so a failure prints both views whole, and the
        // remaining cases still run.
        EXPECT_TRUE(v.top == e.top && v.left == e.left && v.columns == e.columns && v.rows == e.rows &&
                    v.note_row == e.note_row && v.note_in_title == e.note_in_title &&
                    v.note.empty() == e.note.empty())
            << "got " << shown(v) << "\nnot " << shown(e);
    }
}

// The note's wording: the longest that fits the terminal's width, cut only when none does.
TEST(DisplayView, TheNoteIsTheLongestWordingThatFits) {
    EXPECT_EQ(display_small_note(60, 20), "Terminal too small (60 x 20): the screen is 80 x 25");
    // The wording above takes 51 characters, too many for 40 columns; this one takes 39.
    EXPECT_EQ(display_small_note(40, 12), "Terminal 40 x 12; the screen is 80 x 25");
    EXPECT_EQ(display_small_note(25, 12), "25 x 12; screen 80 x 25");
    EXPECT_EQ(display_small_note(12, 5), "12x5<80x25");
    // Even the shortest form, 5x5<80x25, needs 9 columns, so its first 5 characters are kept.
    EXPECT_EQ(display_small_note(5, 5), "5x5<8");
}

}  // namespace
