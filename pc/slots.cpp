// The device slots. A device unplugged during a round of a window (a card whose line is
// replaced) moves the later ones up; the round still visits each of them once.
#include "pc/slots.h"

bool slots_plug(DeviceSlots* s, const Device& device) {
    for (int i = 0; i < s->count; ++i)
        if (s->devices[i].self == device.self) return true;
    if (s->count == SLOTS_MOST) return false;
    s->devices[s->count++] = device;
    return true;
}

void slots_unplug(DeviceSlots* s, void* self) {
    for (int i = 0; i < s->count; ++i) {
        if (s->devices[i].self != self) continue;
        for (int j = i + 1; j < s->count; ++j) s->devices[j - 1] = s->devices[j];
        --s->count;
        return;
    }
}

int slots_count(const DeviceSlots* s) { return s->count; }

const Device& slots_device(const DeviceSlots* s, int index) { return s->devices[index]; }

pc_time_ns slots_next_deadline(const DeviceSlots* s) {
    pc_time_ns at = INT64_MAX;
    for (int i = 0; i < s->count; ++i) {
        const pc_time_ns d = s->devices[i].wait(s->devices[i].self).deadline;
        if (d < at) at = d;
    }
    return at;
}

void slots_window_begin(DeviceSlots* s) {
    for (int i = 0; i < s->count; ++i) s->devices[i].window_begin(s->devices[i].self);
}

bool slots_window(DeviceSlots* s, pc_time_ns now) {
    bool fed = false;
    for (int i = 0; i < s->count;) {
        void* const self = s->devices[i].self;
        if (s->devices[i].window(self, now)) fed = true;
        // Unless this device or one before it went out (the next one then sits at i), go on.
        if (i < s->count && s->devices[i].self == self) ++i;
    }
    return fed;
}

int slots_stop_reason(const DeviceSlots* s) {
    for (int i = 0; i < s->count; ++i) {
        const Device& d = s->devices[i];
        if (!d.stop_reason) continue;
        if (const int reason = d.stop_reason(d.self)) return reason;
    }
    return 0;
}

void slots_note_traffic(DeviceSlots* s, pc_time_ns now) { s->last_traffic = now; }

pc_time_ns slots_last_traffic(const DeviceSlots* s) { return s->last_traffic; }
