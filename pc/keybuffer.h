// The BIOS keyboard buffer as a record: key codes wait here until the program reads them. The
// display thread pushes what the user types while the main line reads, so the record carries
// its own lock; nothing else of the machine is touched by two threads but video memory.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

// Shared with the display thread: every function below takes the lock or is an atomic.
struct KeyBuffer {
    std::mutex lock;
    std::deque<uint8_t> queue;
    std::atomic<int> present{0};            // a keyboard is connected
};

void keys_push(KeyBuffer* keys, uint8_t code);
void keys_push_str(KeyBuffer* keys, const char* text);
size_t keys_pending(KeyBuffer* keys);
void keys_clear(KeyBuffer* keys);
// The next key into *code; false when the buffer is empty.
bool keys_pop(KeyBuffer* keys, uint8_t* code);
void keys_set_present(KeyBuffer* keys, bool present);
bool keys_present(const KeyBuffer* keys);
