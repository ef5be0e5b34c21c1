// The milliseconds a wait may take until its deadline: rounded up, never negative, poll()'s "no
// limit" for a deadline that never comes, and a deadline a given time ahead of the clock.
#include <gtest/gtest.h>

#include <climits>

#include "pc/linux/common/deadline.h"

namespace {

TEST(Deadline, TheMillisecondsLeftAreRoundedUpAndEndAtZero) {
    const pc_time_ns now = 5'000'000'000;
    const struct {
        pc_time_ns deadline;
        int left;
    } cases[] = {
        {now - 1'000'000, 0},               // passed
        {now, 0},                           // come
        {now + 1, 1},                       // a part of a millisecond is waited for whole
        {now + 1'000'000, 1},
        {now + 1'000'001, 2},
        {now + 2'500'000'000, 2500},
        {now + pc_time_ns(INT_MAX) * 1'000'000 * 2, INT_MAX},   // further than a poll() can wait
        {DEADLINE_NONE, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deadline - now);
        EXPECT_EQ(deadline_ms_left(c.deadline, now), c.left);
    }
}

TEST(Deadline, SetAheadOfTheClockOrNever) {
    EXPECT_EQ(deadline_after_ms(-1), DEADLINE_NONE);
    const pc_time_ns before = pc_now_ns();
    const pc_time_ns deadline = deadline_after_ms(250);
    const pc_time_ns after = pc_now_ns();
    EXPECT_GE(deadline, before + 250'000'000);
    EXPECT_LE(deadline, after + 250'000'000);
}

}  // namespace
