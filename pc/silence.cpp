// The silent-host notice as a device of the board: its deadline is the last traffic plus the
// notice's length; at the first interrupt window after it, the handler is told.
#include "pc/silence.h"

#include "pc/slots.h"

namespace {

DeviceWait silence_wait(void* self) {
    const SilenceTimer& t = *static_cast<const SilenceTimer*>(self);
    DeviceWait w;
    const pc_time_ns last = slots_last_traffic(t.slots);
    if (!t.told && t.handler && last != 0) w.deadline = last + t.length;
    return w;
}

void silence_ready(void*, short, pc_time_ns) {}

void silence_window_begin(void*) {}

bool silence_window(void* self, pc_time_ns now) {
    SilenceTimer& t = *static_cast<SilenceTimer*>(self);
    if (!t.handler) return false;
    const pc_time_ns last = slots_last_traffic(t.slots);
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

}  // namespace

void timer_set_handler(SilenceTimer* t, void (*handler)(int)) {
    t->handler = handler;
    t->told = false;
    slots_unplug(t->slots, t);
    if (t->handler) slots_plug(t->slots, {t, silence_wait, silence_ready, silence_window_begin, silence_window, nullptr});
}

void timer_set_length(SilenceTimer* t, pc_time_ns length) { t->length = length; }

void timer_power_on(SilenceTimer* t, DeviceSlots* slots, void (*handler)(int), pc_time_ns length) {
    *t = SilenceTimer{};
    t->slots = slots;
    t->length = length;
    timer_set_handler(t, handler);
}
