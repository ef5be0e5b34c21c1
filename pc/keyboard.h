// The BIOS keyboard buffer: keys from the user's terminal (or a test) wait here until the
// program reads them. Codes as DOS gives them: Enter 13, Backspace 8, extended keys 0 then a scan code.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

// The key buffer, one record of the machine, shared by the display thread (which pushes what
// the user types) and the main line (which reads).
struct KeyBuffer {
    std::mutex lock;
    std::deque<uint8_t> queue;
    std::atomic<int> present{0};            // a keyboard is connected
};
// The key buffer the functions below work on: that of the machine being powered on.
void keyboard_power_on(KeyBuffer* keys);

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
