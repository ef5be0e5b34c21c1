// The BIOS keyboard buffer: a queue of key codes shared by the display thread (which pushes
// what the user types) and the main line (which reads). A read with the buffer empty halts the
// CPU until a key comes, so an abort (a signal, a lost line) is noticed while it waits.
#include "pc/keyboard.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "pc/cpu.h"
#include "pc/machine.h"

namespace {

std::mutex key_mutex;
std::deque<uint8_t> key_queue;
std::atomic<int> keyboard_present{0};
std::atomic<uint32_t> wait_sequence{0};

}  // namespace

void pc_key_push(uint8_t code) {
    {
        std::lock_guard<std::mutex> lock(key_mutex);
        key_queue.push_back(code);
    }
    pc_wake();
}

void pc_key_push_str(const char* keys) {
    if (keys == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(key_mutex);
        for (const char* p = keys; *p != '\0'; ++p) key_queue.push_back(static_cast<uint8_t>(*p));
    }
    pc_wake();
}

size_t pc_key_pending(void) {
    std::lock_guard<std::mutex> lock(key_mutex);
    return key_queue.size();
}

void pc_key_clear(void) {
    std::lock_guard<std::mutex> lock(key_mutex);
    key_queue.clear();
}

uint8_t pc_key_read(void) {
    bool waiting = false;
    for (;;) {
        {
            // The lock is never held across pc_abort or a halt: the abort handler may leave
            // this function by a jump that runs no destructors.
            std::lock_guard<std::mutex> lock(key_mutex);
            if (!key_queue.empty()) {
                uint8_t code = key_queue.front();
                key_queue.pop_front();
                if (waiting) wait_sequence.fetch_add(1);
                return code;
            }
            if (!waiting) {
                waiting = true;
                wait_sequence.fetch_add(1);
            }
        }
        if (keyboard_present.load() == 0 && pc_key_pending() == 0) {
            wait_sequence.fetch_add(1);
            pc_abort(PC_ABORT_NO_KEYBOARD);
        }
        cpu_halt_until(pc_now_ns() + CPU_LONGEST_HALT_NS);
    }
}

uint32_t pc_key_wait_sequence(void) { return wait_sequence.load(); }

void pc_keyboard_set_present(int present) {
    keyboard_present.store(present != 0 ? 1 : 0);
    // A reader waiting for a key must learn at once that none can come any more.
    pc_wake();
}

int pc_keyboard_present(void) { return keyboard_present.load(); }
