// The machine's clock: monotonic time in nanoseconds, by which lines are paced and halts end.
#pragma once
#include "pc/line.h"

pc_time_ns pc_now_ns(void);
