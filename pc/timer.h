// The machine's timers that the program asks for. The silent-host notice: once the line of a
// port the program holds has been silent (nothing received, no register written) for the
// notice's length while the machine runs, the program's handler is told, once; and told again
// when the line comes alive. The timer is a device of the board: the halt ends at its deadline.
#pragma once
#include "pc/clock.h"

struct DeviceSlots;

// The notice's length unless the program sets another.
constexpr pc_time_ns PC_SILENCE_DEFAULT_NS = 30000000000;

// The timer, one record of the machine, and the slots whose traffic it watches.
struct SilenceTimer {
    void (*handler)(int silent) = nullptr;
    pc_time_ns length = PC_SILENCE_DEFAULT_NS;
    bool told = false;
    pc_time_ns told_traffic = 0;   // the board's last traffic when the handler was told
    DeviceSlots* slots = nullptr;
};

// handler(1) once per silence, handler(0) when the line comes alive again; nullptr: nobody is
// told. The handler and the length stay over a power-on.
void pc_set_silence_handler(void (*handler)(int silent));
// How long a silence lasts before it is told (at least a millisecond). On Linux, VARNOX_SILENCE
// sets it at power-on (pc/linux/power.cpp).
void pc_set_silence_length(pc_time_ns length);
pc_time_ns pc_silence_length(void);

// Power-on: the timer watches `slots`, plugged into them while it has a handler.
void timer_power_on(SilenceTimer* timer, DeviceSlots* slots, void (*handler)(int), pc_time_ns length);
void timer_set_handler(SilenceTimer* timer, void (*handler)(int));
void timer_set_length(SilenceTimer* timer, pc_time_ns length);
