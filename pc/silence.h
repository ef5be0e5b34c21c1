// The silent-host notice as a device of the board (pc/timer.h is the program's side): its
// record, one of the machine, and the functions over it.
#pragma once
#include "pc/clock.h"
#include "pc/timer.h"

struct DeviceSlots;

// The timer, and the slots whose traffic it watches.
struct SilenceTimer {
    void (*handler)(int silent) = nullptr;
    pc_time_ns length = PC_SILENCE_DEFAULT_NS;
    bool told = false;
    pc_time_ns told_traffic = 0;   // the board's last traffic when the handler was told
    DeviceSlots* slots = nullptr;
};

// Power-on: the timer watches `slots`, plugged into them while it has a handler.
void timer_power_on(SilenceTimer* timer, DeviceSlots* slots, void (*handler)(int), pc_time_ns length);
void timer_set_handler(SilenceTimer* timer, void (*handler)(int));
void timer_set_length(SilenceTimer* timer, pc_time_ns length);
