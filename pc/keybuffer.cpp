// The BIOS keyboard buffer: a queue of key codes under its lock. The lock is never held across
// anything but the queue's own operations: a reader that finds it empty halts outside it.
#include "pc/keybuffer.h"

void keys_push(KeyBuffer* k, uint8_t code) {
    std::lock_guard<std::mutex> lock(k->lock);
    k->queue.push_back(code);
}

void keys_push_str(KeyBuffer* k, const char* text) {
    std::lock_guard<std::mutex> lock(k->lock);
    for (const char* p = text; *p != '\0'; ++p) k->queue.push_back(static_cast<uint8_t>(*p));
}

size_t keys_pending(KeyBuffer* k) {
    std::lock_guard<std::mutex> lock(k->lock);
    return k->queue.size();
}

void keys_clear(KeyBuffer* k) {
    std::lock_guard<std::mutex> lock(k->lock);
    k->queue.clear();
}

bool keys_pop(KeyBuffer* k, uint8_t* code) {
    std::lock_guard<std::mutex> lock(k->lock);
    if (k->queue.empty()) return false;
    *code = k->queue.front();
    k->queue.pop_front();
    return true;
}

void keys_set_present(KeyBuffer* k, bool present) { k->present.store(present ? 1 : 0); }

bool keys_present(const KeyBuffer* k) { return k->present.load() != 0; }
