// The silent-host notice as a device of the board: its deadline is the last traffic plus the
// notice's length; at the first interrupt window after it, the handler is told.
#include "pc/timer.h"

#include "pc/slots.h"

namespace {

// The program's wishes, kept over a power-on (the machine is built anew for every run and
// every test, the program sets its handler once).
void (*wanted_handler)(int) = nullptr;
pc_time_ns wanted_length = PC_SILENCE_DEFAULT_NS;
SilenceTimer* the_timer = nullptr;   // the current machine's, set at its power-on

DeviceWait silence_wait(void* self) {
    const SilenceTimer& t = *static_cast<const SilenceTimer*>(self);
    DeviceWait w;
    const pc_time_ns last = slots_last_traffic();
    if (!t.told && t.handler && last != 0) w.deadline = last + t.length;
    return w;
}

void silence_ready(void*, short, pc_time_ns) {}

void silence_window_begin(void*) {}

bool silence_window(void* self, pc_time_ns now) {
    SilenceTimer& t = *static_cast<SilenceTimer*>(self);
    if (!t.handler) return false;
    const pc_time_ns last = slots_last_traffic();
    if (t.told) {
        if (last == t.told_traffic) return false;
        t.told = false;
        t.handler(0);
    } else if (last != 0 && now - last >= t.length) {
        t.told = true;
        t.told_traffic = last;
        t.handler(1);
    }
    return false;
}

void plug(SilenceTimer& t) {
    slots_unplug(&t);
    if (t.handler) slots_plug({&t, silence_wait, silence_ready, silence_window_begin, silence_window, nullptr});
}

}  // namespace

void pc_set_silence_handler(void (*handler)(int silent)) {
    wanted_handler = handler;
    if (the_timer == nullptr) return;   // taken at the machine's power-on
    SilenceTimer& t = *the_timer;
    t.handler = handler;
    t.told = false;
    plug(t);
}

void pc_set_silence_length(pc_time_ns length) {
    wanted_length = length < 1000000 ? 1000000 : length;
    if (the_timer != nullptr) the_timer->length = wanted_length;
}

pc_time_ns pc_silence_length(void) { return wanted_length; }

void timer_power_on(SilenceTimer* timer) {
    the_timer = timer;
    SilenceTimer& t = *timer;
    t.handler = wanted_handler;
    t.length = wanted_length;
    t.told = false;
    plug(t);
}
