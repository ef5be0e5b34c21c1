// The user's terminal as the virtual PC's monitor and keyboard: a thread shows the video
// memory on the controlling terminal and feeds the keys typed there into the key buffer.
#pragma once

// Starts the display when the process has a controlling terminal, is in its foreground and
// TERM is set and not "dumb": 1, the keyboard is then present. Otherwise 0: headless, video
// memory only, no keyboard; a TERM curses has no usable description of is told in one line on
// standard error. The screen goes to the terminal itself, never to standard output.
int pc_display_start(void);
// Stops the display and gives the terminal back exactly as it was found (modes, cursor, main
// screen). Idempotent; called by the main line on every way out, before anything is printed.
void pc_display_stop(void);
// 1 while the display runs.
int pc_display_active(void);
// Shows a one-line status outside the PC's screen: on the terminal's row below the 80 x 25
// screen when it has one, else in the terminal's title when its description says it has one,
// else nowhere. nullptr or "" clears it. Safe to call from the main line while the display
// runs: the text is handed to the display thread, which shows it with its next frame. The
// title is cleared again when the display stops.
void pc_display_status(const char* text);
// A line for standard error (with its line end) while the display may hold the terminal:
// written at once when the display does not run, else held back, in order and up to
// DISPLAY_HELD_LINES of them, and written as soon as the display has given the terminal back,
// so that nothing is printed under the windows or lost with them.
constexpr int DISPLAY_HELD_LINES = 64;
void pc_display_print_after(const char* line);
