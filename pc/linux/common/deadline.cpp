// Deadlines and the milliseconds left until them (see deadline.h).
#include "pc/linux/common/deadline.h"

#include <climits>

namespace {

// Fixes a millisecond limit as one time on the clock and turns it back into poll() timeouts, so
// repeated waits share a single limit.
constexpr pc_time_ns NS_PER_MS = 1'000'000;

}  // namespace

pc_time_ns deadline_after_ms(int ms) { return ms < 0 ? DEADLINE_NONE : pc_now_ns() + pc_time_ns(ms) * NS_PER_MS; }

int deadline_ms_left(pc_time_ns deadline, pc_time_ns now) {
    if (deadline == DEADLINE_NONE) return -1;
    if (deadline <= now) return 0;
    const pc_time_ns left = deadline - now;
    // With 1,500,000 ns left this gives 1 + 1 = 2; with 2,000,000 it gives 2.
    const pc_time_ns ms = left / NS_PER_MS + (left % NS_PER_MS != 0 ? 1 : 0);
    return ms > INT_MAX ? INT_MAX : int(ms);
}

int deadline_ms_left(pc_time_ns deadline) { return deadline_ms_left(deadline, pc_now_ns()); }
