// The board's device slots: the COM port cards and the machine's timers plug in here, and the
// CPU and the halt go over them in order, asking what each waits for and what is due, without
// knowing any device by name. Also when a taken-over port last had traffic.
#pragma once
#include "pc/clock.h"
#include "pc/device.h"

// Devices a board takes at most: four COM port cards and the machine's timers.
constexpr int SLOTS_MOST = 8;

// The slots, one record of the machine.
struct DeviceSlots {
    Device devices[SLOTS_MOST];
    int count = 0;
    // When a taken-over port last had traffic: a byte delivered or a register written (0: never).
    pc_time_ns last_traffic = 0;
};

// A device is plugged in once (by its self pointer); unplugging one that is not in does
// nothing. False when every slot is taken.
bool slots_plug(DeviceSlots* slots, const Device& device);
void slots_unplug(DeviceSlots* slots, void* self);
int slots_count(const DeviceSlots* slots);
const Device& slots_device(const DeviceSlots* slots, int index);
// The earliest deadline of any device (INT64_MAX: none).
pc_time_ns slots_next_deadline(const DeviceSlots* slots);
// An interrupt window: begins one, then one round at `now`; true when a device put something in.
void slots_window_begin(DeviceSlots* slots);
bool slots_window(DeviceSlots* slots, pc_time_ns now);
// A PC_ABORT_ reason when a device says the program cannot go on, else 0.
int slots_stop_reason(const DeviceSlots* slots);

// Traffic on a taken-over port, for the silent-host notice and the CPU's idle halt.
void slots_note_traffic(DeviceSlots* slots, pc_time_ns now);
pc_time_ns slots_last_traffic(const DeviceSlots* slots);
