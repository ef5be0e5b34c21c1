// The device slots. A device unplugged mid-window (a card whose line is replaced) leaves the
// rest in place.
#include "pc/slots.h"

namespace {

// Set by slots_power_on. The other functions here use it without a null check, so power-on has to
// come first.
DeviceSlots* slots = nullptr;

}  // namespace

void slots_power_on(DeviceSlots* s) { slots = s; }

bool slots_plug(const Device& device) {
    DeviceSlots& s = *slots;
    // A device whose self pointer is already in counts as plugged: the call returns true, even
    // with the slots full, and the record already held keeps its callbacks.
    for (int i = 0; i < s.count; ++i)
        if (s.devices[i].self == device.self) return true;
    if (s.count == SLOTS_MOST) return false;
    s.devices[s.count++] = device;
    return true;
}

void slots_unplug(void* self) {
    DeviceSlots& s = *slots;
    for (int i = 0; i < s.count; ++i) {
        if (s.devices[i].self != self) continue;
        // Closing the gap keeps the slot order: with four devices, unplugging index 1 moves 2 and
        // 3 down to 1 and 2, and count becomes 3.
        for (int j = i + 1; j < s.count; ++j) s.devices[j - 1] = s.devices[j];
        --s.count;
        return;
    }
}

int slots_count(void) { return slots->count; }

const Device& slots_device(int index) { return slots->devices[index]; }

pc_time_ns slots_next_deadline(void) {
    const DeviceSlots& s = *slots;
    pc_time_ns at = INT64_MAX;
    for (int i = 0; i < s.count; ++i) {
        const pc_time_ns d = s.devices[i].wait(s.devices[i].self).deadline;
        if (d < at) at = d;
    }
    return at;
}

void slots_window_begin(void) {
    DeviceSlots& s = *slots;
    for (int i = 0; i < s.count; ++i) s.devices[i].window_begin(s.devices[i].self);
}

bool slots_window(pc_time_ns now) {
    DeviceSlots& s = *slots;
    bool fed = false;
    // The round does not end at the first device that fed something; those after it get their turn
    // too.
    for (int i = 0; i < s.count; ++i)
        if (s.devices[i].window(s.devices[i].self, now)) fed = true;
    return fed;
}

int slots_stop_reason(void) {
    DeviceSlots& s = *slots;
    for (int i = 0; i < s.count; ++i) {
        const Device& d = s.devices[i];
        // This callback may be null, unlike the others, which are called unchecked. The first
        // nonzero reason in slot order wins.
        if (!d.stop_reason) continue;
        if (const int reason = d.stop_reason(d.self)) return reason;
    }
    return 0;
}

void slots_note_traffic(pc_time_ns now) { slots->last_traffic = now; }

pc_time_ns slots_last_traffic(void) { return slots->last_traffic; }
