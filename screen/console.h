// The text console: a window on the virtual PC's 80 x 25 colour text memory, with cursor,
// colours, formatted output that wraps and scrolls inside the window, and keyboard input.
#pragma once
#include <cstddef>
#include <cstdint>

struct ConsoleState {
    uint8_t left, top, right, bottom;   // text window, inclusive 1-based screen coordinates
    uint8_t attribute;
    uint8_t normal_attribute;
    uint8_t video_mode;
    uint8_t screen_rows;
    uint8_t screen_columns;
    uint8_t cursor_x, cursor_y;          // 1-based, relative to the text window
};
static_assert(sizeof(ConsoleState) == 11, "ConsoleState is eleven bytes");

void con_window(int16_t left, int16_t top, int16_t right, int16_t bottom);
void con_goto(int16_t x, int16_t y);
void con_clear(void);
void con_set_foreground(int16_t colour);
void con_set_background(int16_t colour);
void con_set_attribute(int16_t attribute);
void con_putc(int16_t ch);
void con_puts(const char* s);
// `length` bytes, NUL included, leaving the screen, the cursor and the beeps as con_putc of each
// byte would: the way to show text whose bytes are at hand. The window scrolls at most once and
// the hardware cursor moves once, at the end.
void con_write(const char* text, size_t length);
void con_print(const char* format, ...);        // "%c", "%s", "%d"
int16_t con_getkey(void);                        // waits for a key, 0-255, no echo
int16_t con_scan(const char* format, ...);       // "%d": echoed input; result: items stored
int16_t con_save_rect(int16_t left, int16_t top, int16_t right, int16_t bottom, uint8_t* buffer);
void con_restore_rect(int16_t left, int16_t top, int16_t right, int16_t bottom, const uint8_t* buffer);
void con_get_state(ConsoleState* state);

// Puts the console back in its power-on state: whole screen, attribute 0x07, cursor
// where the video memory's cursor is. Called once at start; tests call it between cases.
void con_init(void);
