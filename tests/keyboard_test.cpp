// The key buffer: keys come out in the order they went in, whole bytes, and a read with no key
// and no keyboard ends the run through the abort handler instead of waiting forever.
#include "pc/keyboard.h"

#include <gtest/gtest.h>

#include <vector>

#include "pc/machine.h"
#include "pc/power.h"

namespace {

struct KeyAbort {
    int reason;
};

[[noreturn]] void throw_abort(int reason) { throw KeyAbort{reason}; }

class KeyBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        pc_reset();
        pc_set_abort_handler(throw_abort);
        pc_keyboard_set_present(0);
    }
    void TearDown() override {
        pc_keyboard_set_present(0);
        pc_reset();   // also forgets an abort that a test provoked
    }
};

TEST_F(KeyBuffer, KeysComeOutInOrderAsWholeBytes) {
    pc_keyboard_set_present(1);
    pc_key_push('a');
    pc_key_push_str("bc\r\x82\xFF");
    pc_key_push(0);
    pc_key_push(0x48);
    ASSERT_EQ(pc_key_pending(), 8u);
    std::vector<int> read;
    for (int i = 0; i < 8; ++i) read.push_back(pc_key_read());
    EXPECT_EQ(read, (std::vector<int>{'a', 'b', 'c', 13, 0x82, 0xFF, 0, 0x48}));
    EXPECT_EQ(pc_key_pending(), 0u);
}

TEST_F(KeyBuffer, ClearDropsWaitingKeys) {
    pc_keyboard_set_present(1);
    pc_key_push_str("xyz");
    pc_key_clear();
    EXPECT_EQ(pc_key_pending(), 0u);
    pc_key_push('k');
    EXPECT_EQ(pc_key_read(), 'k');
}

TEST_F(KeyBuffer, HeadlessReadGivesWaitingKeysThenAborts) {
    pc_key_push_str("ok");
    EXPECT_EQ(pc_key_read(), 'o');
    EXPECT_EQ(pc_key_read(), 'k');
    try {
        pc_key_read();
        FAIL() << "a key read without keys and without a keyboard returned";
    } catch (const KeyAbort& abort) {
        EXPECT_EQ(abort.reason, PC_ABORT_NO_KEYBOARD);
    }
}

}  // namespace
