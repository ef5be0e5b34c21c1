// Deadlines for the waits of the backends: a time on the machine's clock (pc_now_ns) some
// milliseconds ahead, and the milliseconds a poll() may wait until it, rounded up, so that a wait
// neither ends before its deadline nor spins with a timeout of 0 while part of a millisecond is left.
#pragma once
#include <cstdint>

#include "pc/clock.h"

// A deadline that never comes.
inline constexpr pc_time_ns DEADLINE_NONE = INT64_MAX;

// `ms` milliseconds from now; DEADLINE_NONE for a negative `ms`.
pc_time_ns deadline_after_ms(int ms);

// The milliseconds from `now` until `deadline`, rounded up: 0 once it has come, -1 (poll()'s
// "no limit") for DEADLINE_NONE, at most INT_MAX.
int deadline_ms_left(pc_time_ns deadline, pc_time_ns now);
// The same from the clock's time now.
int deadline_ms_left(pc_time_ns deadline);
