// The machine's timers that the program asks for. The silent-host notice: once the line of a
// port the program holds has been silent (nothing received, no register written) for the
// notice's length while the machine runs, the program's handler is told, once; and told again
// when the line comes alive. The timer is a device of the board: the halt ends at its deadline.
// The program's side; the timer itself is pc/silence.h.
#pragma once
#include "pc/clock.h"

// The notice's length unless the program sets another.
constexpr pc_time_ns PC_SILENCE_DEFAULT_NS = 30000000000;

// handler(1) once per silence, handler(0) when the line comes alive again; nullptr: nobody is
// told. The handler and the length stay over a power-on.
void pc_set_silence_handler(void (*handler)(int silent));
// How long a silence lasts before it is told (at least a millisecond). On Linux, VARNOX_SILENCE
// sets it at power-on (pc/linux/power.cpp).
void pc_set_silence_length(pc_time_ns length);
pc_time_ns pc_silence_length(void);
