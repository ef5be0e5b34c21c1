// The text console on the virtual PC's video memory: one text window with its own cursor and
// attribute, character output that wraps and scrolls inside the window, keyboard input and
// rectangle copies. The hardware cursor always follows the console's cursor.
#include "screen/console.h"

#include <cstdarg>

#include "pc/keyboard.h"
#include "pc/video.h"

namespace {

constexpr uint8_t CON_VIDEO_MODE = 3;           // 80 x 25 colour text
constexpr uint8_t CON_NORMAL_ATTRIBUTE = 0x07;  // light grey on black
constexpr int CON_NO_KEY = -1;

struct Console {
    int16_t left, top, right, bottom;  // text window, inclusive 1-based screen coordinates
    int16_t cursor_x, cursor_y;        // 1-based, relative to the text window
    uint8_t attribute;
    int pending_key;                   // a key given back by con_scan, or CON_NO_KEY
};

Console con = {1, 1, VIDEO_COLUMNS, VIDEO_ROWS, 1, 1, CON_NORMAL_ATTRIBUTE, CON_NO_KEY};

int16_t con_width() { return static_cast<int16_t>(con.right - con.left + 1); }
int16_t con_height() { return static_cast<int16_t>(con.bottom - con.top + 1); }

// Index in video memory of a 1-based screen position.
int con_cell_index(int column, int row) { return (row - 1) * VIDEO_COLUMNS + (column - 1); }

void con_sync_cursor() {
    pc_cursor_set(con.left + con.cursor_x - 2, con.top + con.cursor_y - 2);
}

// Moves the window's contents up `lines` rows (at most its height); the rows that come in at
// the bottom are blank in the attribute. The BIOS scroll moves whole rows at a time: the console
// scrolls on nearly every line a capture shows, and cell by cell that would be the most
// expensive thing it does.
void con_scroll_up(int lines = 1) {
    pc_bios_scroll_up(static_cast<uint8_t>(lines), con.attribute, con.left - 1, con.top - 1, con.right - 1,
                      con.bottom - 1);
}

void con_line_down() {
    if (con.cursor_y < con_height()) {
        con.cursor_y++;
    } else {
        con_scroll_up();
    }
}

// The four control characters the console acts on; every other byte is shown as a glyph.
bool con_is_control(uint8_t ch) { return ch == '\r' || ch == '\n' || ch == '\b' || ch == '\a'; }

void con_control(uint8_t ch) {
    switch (ch) {
    case '\r':
        con.cursor_x = 1;
        return;
    case '\n':
        con_line_down();
        return;
    case '\b':
        if (con.cursor_x > 1) con.cursor_x--;
        return;
    default:   // '\a'
        pc_beep();
        return;
    }
}

// One character at the cursor, without updating the hardware cursor. Nearly every byte a capture
// shows is a glyph, so that path comes first and stays short: one cell written, the cursor on.
void con_emit(uint8_t ch) {
    if (ch < ' ' && con_is_control(ch)) {
        con_control(ch);
        return;
    }
    pc_video_write(con_cell_index(con.left + con.cursor_x - 1, con.top + con.cursor_y - 1),
                   static_cast<uint16_t>(con.attribute << 8 | ch));
    if (con.cursor_x < con_width()) {
        con.cursor_x++;
    } else {
        con.cursor_x = 1;
        con_line_down();
    }
}

void con_emit_string(const char* s) {
    for (; *s != '\0'; s++) con_emit(static_cast<uint8_t>(*s));
}

void con_emit_decimal(int value) {
    char digits[12];
    int n = 0;
    // Work in the negative range so that the most negative int needs no special case.
    int rest = value < 0 ? value : -value;
    do {
        digits[n++] = static_cast<char>('0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0) con_emit('-');
    while (n > 0) con_emit(static_cast<uint8_t>(digits[--n]));
}

// The next key: one given back by con_scan comes first, unechoed.
int con_next_key(bool* given_back) {
    if (con.pending_key != CON_NO_KEY) {
        int key = con.pending_key;
        con.pending_key = CON_NO_KEY;
        *given_back = true;
        return key;
    }
    *given_back = false;
    return pc_key_read();
}

void con_echo(int key, bool given_back) {
    if (!given_back) con_putc(static_cast<int16_t>(key));
}

bool con_is_space(int key) {
    return key == ' ' || key == '\t' || key == '\n' || key == '\v' || key == '\f' || key == '\r';
}

bool con_is_digit(int key) { return key >= '0' && key <= '9'; }

// Reads one "%d" item: white space skipped, an optional sign, digits. The key that ends it is
// given back. A number beyond the 16-bit range is stored as the nearest value that fits, so
// that a typing slip such as 65538 can never pass for a small number.
bool con_scan_decimal(int16_t* out) {
    bool given_back = false;
    int key = con_next_key(&given_back);
    while (con_is_space(key)) {
        con_echo(key, given_back);
        key = con_next_key(&given_back);
    }
    bool negative = false;
    if (key == '-' || key == '+') {
        negative = key == '-';
        con_echo(key, given_back);
        key = con_next_key(&given_back);
    }
    bool any_digit = false;
    constexpr int32_t LIMIT = 32768;   // the magnitude of the most negative value
    int32_t magnitude = 0;
    while (con_is_digit(key)) {
        any_digit = true;
        magnitude = magnitude * 10 + (key - '0');
        if (magnitude > LIMIT) magnitude = LIMIT;
        con_echo(key, given_back);
        key = con_next_key(&given_back);
    }
    con.pending_key = key;
    if (!any_digit) return false;
    int32_t value = negative ? -magnitude : magnitude;
    if (value > INT16_MAX) value = INT16_MAX;
    *out = static_cast<int16_t>(value);
    return true;
}

bool con_rect_on_screen(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    return left >= 1 && left <= right && right <= VIDEO_COLUMNS &&
           top >= 1 && top <= bottom && bottom <= VIDEO_ROWS;
}

// How often the window scrolls while `text` is written from the cursor: the cursor's walk
// through it, writing nothing.
int con_scrolls_in(const char* text, size_t length) {
    const int width = con_width(), height = con_height();
    int x = con.cursor_x, y = con.cursor_y, scrolls = 0;
    for (size_t i = 0; i < length; i++) {
        const uint8_t ch = static_cast<uint8_t>(text[i]);
        bool down = false;
        if (ch < ' ' && con_is_control(ch)) {
            if (ch == '\r') x = 1;
            if (ch == '\b' && x > 1) x--;
            down = ch == '\n';
        } else if (x < width) {
            x++;
        } else {
            x = 1;
            down = true;
        }
        if (down) {
            if (y < height) {
                y++;
            } else {
                scrolls++;
            }
        }
    }
    return scrolls;
}

}  // namespace

void con_init(void) {
    int column = 0, row = 0;
    pc_cursor_get(&column, &row);
    con = {1, 1, VIDEO_COLUMNS, VIDEO_ROWS,
           static_cast<int16_t>(column + 1), static_cast<int16_t>(row + 1),
           CON_NORMAL_ATTRIBUTE, CON_NO_KEY};
}

void con_window(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    if (!con_rect_on_screen(left, top, right, bottom)) return;
    con.left = left;
    con.top = top;
    con.right = right;
    con.bottom = bottom;
    con.cursor_x = 1;
    con.cursor_y = 1;
    con_sync_cursor();
}

void con_goto(int16_t x, int16_t y) {
    if (x < 1 || y < 1 || x > con_width() || y > con_height()) return;
    con.cursor_x = x;
    con.cursor_y = y;
    con_sync_cursor();
}

void con_clear(void) {
    pc_bios_scroll_up(0, con.attribute, con.left - 1, con.top - 1, con.right - 1, con.bottom - 1);
    con.cursor_x = 1;
    con.cursor_y = 1;
    con_sync_cursor();
}

void con_set_foreground(int16_t colour) {
    con.attribute = static_cast<uint8_t>((con.attribute & 0x70) | (colour & 0x8F));
}

void con_set_background(int16_t colour) {
    con.attribute = static_cast<uint8_t>((con.attribute & 0x8F) | ((16 * colour) & 0x70));
}

void con_set_attribute(int16_t attribute) {
    con.attribute = static_cast<uint8_t>(attribute);
}

void con_putc(int16_t ch) {
    const uint8_t glyph = static_cast<uint8_t>(ch);
    if (con.cursor_x < con_width() && !(glyph < ' ' && con_is_control(glyph))) {
        // A glyph that leaves the cursor on its row, as nearly every byte a capture shows is:
        // the cell and the hardware cursor from one screen position.
        const int column = con.left + con.cursor_x - 2, row = con.top + con.cursor_y - 2;
        pc_video_write(row * VIDEO_COLUMNS + column, static_cast<uint16_t>(con.attribute << 8 | glyph));
        con.cursor_x++;
        pc_cursor_set(column + 1, row);
        return;
    }
    con_emit(glyph);
    con_sync_cursor();
}

void con_puts(const char* s) {
    con_emit_string(s);
    con_sync_cursor();
}

void con_write(const char* text, size_t length) {
    // Every scroll the text makes is done first, in one move of the window by as many rows;
    // the text then goes where it ends up. `pending` counts the scrolls the cursor has yet to
    // reach: its row ends up that many rows higher, and a row that ends up above the window
    // is not written at all.
    const int width = con_width(), height = con_height();
    int pending = con_scrolls_in(text, length);
    if (pending > 0) con_scroll_up(pending < height ? pending : height);
    const uint16_t attribute = static_cast<uint16_t>(con.attribute << 8);
    uint16_t cells[VIDEO_COLUMNS];   // a run never leaves its row, so it is at most a row
    size_t i = 0;
    while (i < length) {
        // The glyphs that leave the cursor on its row are gathered, and go to video memory in
        // one write from one position.
        const int row = con.cursor_y - pending;
        const int start = con_cell_index(con.left + con.cursor_x - 1, con.top + row - 1);
        const int room = width - con.cursor_x;
        int n = 0;
        for (; n < room && i < length; n++, i++) {
            const uint8_t ch = static_cast<uint8_t>(text[i]);
            if (ch < ' ' && con_is_control(ch)) break;
            cells[n] = static_cast<uint16_t>(attribute | ch);
        }
        con.cursor_x = static_cast<int16_t>(con.cursor_x + n);
        if (i == length) {
            if (row >= 1) pc_video_write_cells(start, cells, n);
            break;
        }
        // The byte that ends the run: a control, or a glyph in the last column, which the
        // run's write takes along.
        const uint8_t ch = static_cast<uint8_t>(text[i++]);
        bool down = false;
        if (ch < ' ' && con_is_control(ch)) {
            if (row >= 1) pc_video_write_cells(start, cells, n);
            if (ch == '\a') pc_beep();
            if (ch == '\r') con.cursor_x = 1;
            if (ch == '\b' && con.cursor_x > 1) con.cursor_x--;
            down = ch == '\n';
        } else {
            cells[n] = static_cast<uint16_t>(attribute | ch);
            if (row >= 1) pc_video_write_cells(start, cells, n + 1);
            con.cursor_x = 1;
            down = true;
        }
        if (down) {
            if (con.cursor_y < height) {
                con.cursor_y++;
            } else {
                pending--;
            }
        }
    }
    con_sync_cursor();
}

void con_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // One character ("%c"): no format to walk.
    if (format[0] == '%' && format[1] == 'c' && format[2] == '\0') {
        con_emit(static_cast<uint8_t>(va_arg(args, int)));
        va_end(args);
        con_sync_cursor();
        return;
    }
    for (const char* p = format; *p != '\0'; p++) {
        if (*p != '%') {
            con_emit(static_cast<uint8_t>(*p));
            continue;
        }
        switch (p[1]) {
        case 'c':
            con_emit(static_cast<uint8_t>(va_arg(args, int)));
            p++;
            break;
        case 's': {
            const char* s = va_arg(args, const char*);
            con_emit_string(s != nullptr ? s : "(null)");
            p++;
            break;
        }
        case 'd':
            con_emit_decimal(va_arg(args, int));
            p++;
            break;
        case '%':
            con_emit('%');
            p++;
            break;
        case '\0':
            con_emit('%');
            break;
        default:
            // Not a conversion this console knows: shown as written.
            con_emit('%');
            break;
        }
    }
    va_end(args);
    con_sync_cursor();
}

int16_t con_getkey(void) {
    bool given_back = false;
    return static_cast<int16_t>(con_next_key(&given_back) & 0xFF);
}

int16_t con_scan(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int16_t stored = 0;
    for (const char* p = format; *p != '\0'; p++) {
        if (con_is_space(static_cast<unsigned char>(*p))) continue;  // "%d" skips white space itself
        if (p[0] != '%' || p[1] != 'd') break;                        // "%d" is the only item
        p++;
        int16_t* out = va_arg(args, int16_t*);
        if (!con_scan_decimal(out)) break;
        stored++;
    }
    va_end(args);
    return stored;
}

int16_t con_save_rect(int16_t left, int16_t top, int16_t right, int16_t bottom, uint8_t* buffer) {
    if (!con_rect_on_screen(left, top, right, bottom)) return 0;
    for (int row = top; row <= bottom; row++) {
        for (int column = left; column <= right; column++) {
            uint16_t cell = pc_video_read(con_cell_index(column, row));
            *buffer++ = static_cast<uint8_t>(cell & 0xFF);
            *buffer++ = static_cast<uint8_t>(cell >> 8);
        }
    }
    return 1;
}

void con_restore_rect(int16_t left, int16_t top, int16_t right, int16_t bottom, const uint8_t* buffer) {
    // No check of the rectangle, as callers give back what they saved; cells that would fall
    // off the screen are skipped rather than written elsewhere.
    for (int row = top; row <= bottom; row++) {
        for (int column = left; column <= right; column++) {
            uint16_t cell = static_cast<uint16_t>(buffer[1] << 8 | buffer[0]);
            buffer += 2;
            if (column >= 1 && column <= VIDEO_COLUMNS && row >= 1 && row <= VIDEO_ROWS)
                pc_video_write(con_cell_index(column, row), cell);
        }
    }
}

void con_get_state(ConsoleState* state) {
    state->left = static_cast<uint8_t>(con.left);
    state->top = static_cast<uint8_t>(con.top);
    state->right = static_cast<uint8_t>(con.right);
    state->bottom = static_cast<uint8_t>(con.bottom);
    state->attribute = con.attribute;
    state->normal_attribute = CON_NORMAL_ATTRIBUTE;
    state->video_mode = CON_VIDEO_MODE;
    state->screen_rows = VIDEO_ROWS;
    state->screen_columns = VIDEO_COLUMNS;
    state->cursor_x = static_cast<uint8_t>(con.cursor_x);
    state->cursor_y = static_cast<uint8_t>(con.cursor_y);
}
