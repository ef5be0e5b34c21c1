// The keys typed on the user's terminal as the PC's keyboard gives them: DOS key codes into the
// key buffer (Enter 13, Backspace 8, extended keys 0 then a scan code).
#pragma once
#include "pc/linux/display/cursesw.h"

// Reads every key curses has for the display's screen (in no-delay mode) and pushes their codes.
void display_read_keys(void);
// One key as wget_wch gave it (status OK or KEY_CODE_YES), pushed as its codes; others are dropped.
void display_push_typed(int status, wint_t value);
