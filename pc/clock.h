// The machine's clock: monotonic time in nanoseconds, by which lines are paced and halts end.
#pragma once
#include <cstdint>

// Machine time: nanoseconds of a monotonic clock.
typedef int64_t pc_time_ns;

pc_time_ns pc_now_ns(void);
