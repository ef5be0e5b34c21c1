// The machine's clock.
#include "pc/clock.h"

#include <chrono>

// Reads steady_clock, whose epoch is unspecified, so only differences between readings carry
// meaning.
pc_time_ns pc_now_ns(void) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
