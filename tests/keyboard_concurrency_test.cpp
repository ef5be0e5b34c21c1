// The key buffer between threads: keys pushed by the display thread reach a reader that
// waits for them, in order, and a reader waiting when the keyboard goes away is not left
// hanging. Every wait here is bounded by a watchdog that ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/power.h"
#include "tests/support/haltwatch.h"
#include "tests/support/watchdog.h"

namespace {

struct KeyAbort {
    int reason;
};

[[noreturn]] void throw_abort(int reason) { throw KeyAbort{reason}; }

constexpr auto WAIT_LIMIT = std::chrono::seconds(10);   // a broken wait is rescued after this

class KeyBufferThreads : public ::testing::Test {
protected:
    void SetUp() override {
        pc_reset();
        pc_set_abort_handler(throw_abort);
    }
    void TearDown() override {
        pc_keyboard_set_present(0);
        pc_reset();
    }
};

TEST_F(KeyBufferThreads, WaitingReaderGetsEveryKeyInOrder) {
    constexpr int KEYS = 3000;
    pc_keyboard_set_present(1);
    Watchdog watchdog(WAIT_LIMIT, [] { pc_keyboard_set_present(0); });   // a stuck read then aborts
    std::thread typist([] {
        for (int i = 0; i < KEYS; i += 3) {
            pc_key_push(static_cast<uint8_t>(i));
            const char pair[3] = {static_cast<char>(i + 1), static_cast<char>(i + 2), 0};
            if (pair[0] != 0 && pair[1] != 0) {
                pc_key_push_str(pair);
            } else {
                pc_key_push(static_cast<uint8_t>(i + 1));
                pc_key_push(static_cast<uint8_t>(i + 2));
            }
            if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<int> wrong;
    try {
        for (int i = 0; i < KEYS; ++i)
            if (pc_key_read() != (i & 0xFF)) wrong.push_back(i);
    } catch (const KeyAbort&) {
        ADD_FAILURE() << "the reader was still waiting after 10 s";
    }
    typist.join();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " keys out of place, first at " << wrong[0];
}

TEST_F(KeyBufferThreads, KeyboardGoingAwayEndsAWait) {
    pc_keyboard_set_present(1);
    Watchdog watchdog(WAIT_LIMIT, [] { pc_key_push('!'); });   // a wait that never ends gets a key instead
    // The keyboard goes once the reader has found the buffer empty and halts for a key.
    haltwatch_install();
    std::thread unplug([] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (haltwatch_sequence() % 2 == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        pc_keyboard_set_present(0);
    });
    int reason = 0;
    try {
        const int key = pc_key_read();
        ADD_FAILURE() << "the wait went on after the keyboard left, until key " << key;
    } catch (const KeyAbort& abort) {
        reason = abort.reason;
    }
    unplug.join();
    EXPECT_EQ(reason, PC_ABORT_NO_KEYBOARD);
}

}  // namespace
