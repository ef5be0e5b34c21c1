// The BIOS keyboard buffer: a queue of key codes shared by the display thread (which pushes
// what the user types) and the main line (which reads). A read with the buffer empty halts the
// CPU until a key comes, so an abort (a signal, a lost line) is noticed while it waits.
#include "pc/keyboard.h"

#include "pc/cpu.h"
#include "pc/machine.h"

namespace {

KeyBuffer* the_keys = nullptr;   // the current machine's, set at its power-on

KeyBuffer& keys() { return *the_keys; }

}  // namespace

void keyboard_power_on(KeyBuffer* k) { the_keys = k; }

void pc_key_push(uint8_t code) {
    KeyBuffer& k = keys();
    {
        std::lock_guard<std::mutex> lock(k.lock);
        k.queue.push_back(code);
    }
    pc_wake();
}

void pc_key_push_str(const char* text) {
    if (text == nullptr) return;
    KeyBuffer& k = keys();
    {
        std::lock_guard<std::mutex> lock(k.lock);
        for (const char* p = text; *p != '\0'; ++p) k.queue.push_back(static_cast<uint8_t>(*p));
    }
    pc_wake();
}

size_t pc_key_pending(void) {
    KeyBuffer& k = keys();
    std::lock_guard<std::mutex> lock(k.lock);
    return k.queue.size();
}

void pc_key_clear(void) {
    KeyBuffer& k = keys();
    std::lock_guard<std::mutex> lock(k.lock);
    k.queue.clear();
}

uint8_t pc_key_read(void) {
    KeyBuffer& k = keys();
    for (;;) {
        {
            // The lock is never held across pc_abort or a halt: the abort handler may leave
            // this function by a jump that runs no destructors.
            std::lock_guard<std::mutex> lock(k.lock);
            if (!k.queue.empty()) {
                uint8_t code = k.queue.front();
                k.queue.pop_front();
                return code;
            }
        }
        if (k.present.load() == 0 && pc_key_pending() == 0) pc_abort(PC_ABORT_NO_KEYBOARD);
        // A key pushed or the keyboard going away wakes the halt.
        cpu_halt_until(pc_now_ns() + cpu_idle_halt());
    }
}

void pc_keyboard_set_present(int present) {
    keys().present.store(present != 0 ? 1 : 0);
    // A reader waiting for a key must learn at once that none can come any more.
    pc_wake();
}

int pc_keyboard_present(void) { return keys().present.load(); }
