// What a terminal smaller than the screen shows of it: the part around the cursor, and where
// the note saying that the terminal is too small goes.
#pragma once
#include <cstdint>
#include <string>

struct DisplayView {
    int top = 0, left = 0;            // the screen's first row and column shown
    int rows = 0, columns = 0;        // how many of them the terminal shows
    int note_row = -1;                // the terminal row the note is on (-1: not on a row)
    bool note_in_title = false;
    std::string note;                 // "" when the terminal is large enough
};

// The view of the screen `cells` (VIDEO_CELLS of them) with the cursor at `cursor_column`,
// `cursor_row`, on a terminal of `columns` x `rows` (`title`: it has a title the note can go
// in). It depends on nothing else, not on any view shown before: however the screen came to
// be as it is, the terminal then shows the same part of it.
DisplayView display_view(const uint16_t* cells, int cursor_column, int cursor_row, int columns, int rows, bool title);

// The note for a terminal of `columns` x `rows`: the longest wording that fits its width.
std::string display_small_note(int columns, int rows);
