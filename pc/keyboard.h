// The BIOS keyboard buffer, as the program and the display use it: keys from the user's
// terminal (or a test) wait here until the program reads them. Codes as DOS gives them: Enter
// 13, Backspace 8, extended keys 0 then a scan code. The current machine's (pc/keybuffer.h).
#pragma once
#include <cstddef>
#include <cstdint>

void pc_key_push(uint8_t code);
void pc_key_push_str(const char* keys);
size_t pc_key_pending(void);
void pc_key_clear(void);
// Waits for a key. With the buffer empty and no keyboard present (headless), it cannot
// ever get one: it ends the run through pc_abort(PC_ABORT_NO_KEYBOARD).
uint8_t pc_key_read(void);
// Whether a keyboard (the user's terminal) is connected; the display sets it.
void pc_keyboard_set_present(int present);
int pc_keyboard_present(void);
