// The part of the screen a small terminal shows: the cursor's row always, all that is written
// on it where that fits beside the cursor, and otherwise as near the screen's top left corner
// as the cursor lets it be.
#include "pc/linux/display/displayview.h"

#include <algorithm>
#include <cstdio>

#include "pc/video.h"

namespace {

// The first of `shown` rows (or columns) out of `total` that keeps `at` in view: the lowest,
// so that a view is where it would be had the screen been drawn in one go.
int first_keeping(int at, int shown, int total) {
    if (shown >= total) return 0;
    return std::clamp(at - shown + 1, 0, total - shown);
}

// A cell that shows nothing: a blank, or drawn in its background's colour.
bool cell_is_blank(const uint16_t* cells, int row, int column) {
    const uint16_t cell = cells[row * VIDEO_COLUMNS + column];
    const uint8_t ch = static_cast<uint8_t>(cell & 0xFF);
    return ch == ' ' || ch == 0x00 || ch == 0xFF || ((cell >> 8) & 0x0F) == ((cell >> 12) & 0x07);
}

// A row of the screen that shows nothing between `left` and `left + columns`.
bool row_is_blank(const uint16_t* cells, int row, int left, int columns) {
    for (int column = left; column < left + columns; ++column)
        if (!cell_is_blank(cells, row, column)) return false;
    return true;
}

// The first column of a view `shown` columns wide, starting from `left` (which keeps the cursor
// in view), that also shows all that is written on the cursor's row where that fits beside the
// cursor: a prompt or a message is then never cut at its start.
int keep_cursor_row(const uint16_t* cells, int left, int shown, int cursor_row, int cursor_column) {
    int first = -1, last = -1;
    for (int column = 0; column < VIDEO_COLUMNS; ++column) {
        if (cell_is_blank(cells, cursor_row, column)) continue;
        if (first < 0) first = column;
        last = column;
    }
    if (first < 0) return left;
    const int lowest = std::max(std::max(last, cursor_column) - shown + 1, 0);
    const int highest = std::min(std::min(first, cursor_column), VIDEO_COLUMNS - shown);
    return lowest <= highest ? std::clamp(left, lowest, highest) : left;
}

}  // namespace

std::string display_small_note(int columns, int rows) {
    static const char* const WORDINGS[] = {
        "Terminal too small (%d x %d): the screen is 80 x 25",
        "Terminal %d x %d; the screen is 80 x 25",
        "%d x %d; screen 80 x 25",
        "%dx%d<80x25",
    };
    std::string note;
    for (const char* wording : WORDINGS) {
        char text[96];
        std::snprintf(text, sizeof text, wording, columns, rows);
        note = text;
        if (static_cast<int>(note.size()) <= columns) return note;
    }
    return note.substr(0, static_cast<size_t>(std::max(columns, 0)));
}

// The note goes on a spare row below the screen, else on a row of the view that shows nothing
// (never the cursor's), else in the terminal's title, else on the terminal's last row with the
// view one row shorter.
DisplayView display_view(const uint16_t* cells, int cursor_column, int cursor_row, int columns, int rows,
                         bool title) {
    DisplayView v;
    v.columns = std::min(VIDEO_COLUMNS, columns);
    v.rows = std::min(VIDEO_ROWS, rows);
    const int column = std::clamp(cursor_column, 0, VIDEO_COLUMNS - 1);
    const int row = std::clamp(cursor_row, 0, VIDEO_ROWS - 1);
    v.left = keep_cursor_row(cells, first_keeping(column, v.columns, VIDEO_COLUMNS), v.columns, row, column);
    v.top = first_keeping(row, v.rows, VIDEO_ROWS);
    if (rows < VIDEO_ROWS || columns < VIDEO_COLUMNS) {
        v.note = display_small_note(columns, rows);
        if (rows > VIDEO_ROWS) {
            v.note_row = rows - 1;
        } else {
            for (int r = v.rows - 1; r >= 0 && v.note_row < 0; --r)
                if (v.top + r != cursor_row && row_is_blank(cells, v.top + r, v.left, v.columns)) v.note_row = r;
            if (v.note_row < 0 && title) {
                v.note_in_title = true;
            } else if (v.note_row < 0 && rows > 1) {
                v.rows = rows - 1;
                v.top = first_keeping(row, v.rows, VIDEO_ROWS);
                v.note_row = rows - 1;
            }
        }
    }
    return v;
}
