// The halt watch (see haltwatch.h).
#include "tests/support/haltwatch.h"

#include <atomic>

#include "pc/cpu.h"

namespace {

// Counts each start and end of the machine's halt around the real one, so the count is odd exactly
// while it runs.
std::atomic<uint32_t> sequence{0};
const CpuHalt* inner = nullptr;

void watched_halt(DeviceSlots* slots, pc_time_ns until) {
    sequence.fetch_add(1);
    inner->halt(slots, until);
    sequence.fetch_add(1);
}

void watched_wake(void) { inner->wake(); }

const CpuHalt WATCHED = {watched_halt, watched_wake};

}  // namespace

void haltwatch_install(void) {
    // Without this check a second install would make inner point at WATCHED, and watched_halt
    // would call itself without end.
    if (cpu_halt() == &WATCHED) return;
    inner = cpu_halt();
    cpu_set_halt(&WATCHED);
}

uint32_t haltwatch_sequence(void) { return sequence.load(); }
