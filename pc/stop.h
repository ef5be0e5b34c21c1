// Whether a machine is stopping, and the process's part of a stop: the stop signal noted (by the
// halt, from its descriptor) and the program's abort handler. The machine's parts stop the run
// through their own machine's record (pc/machine.h has the program's side, implemented here in
// pc/stop.cpp beside the process's part).
#pragma once

// Whether a stop is under way, one record of the machine.
struct StopState {
    bool stopping = false;
    int first_reason = 0;
};

// A fresh machine's stop state; a stop signal noted before it is forgotten.
void stop_power_on(StopState* stop);
// Stops the program for `reason` (see pc_abort).
[[noreturn]] void stop_abort(StopState* stop, int reason);
// Runs the abort handler if a stop signal has come in and this machine is not stopping yet.
void stop_check(StopState* stop);
