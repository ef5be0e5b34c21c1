// The one road by which the machine stops the running program. A stop signal is only noted (the
// halt reads it from its descriptor); the main line acts on it at its next interrupt window or wait.
#include "pc/stop.h"

#include <signal.h>

#include <cstdlib>

#include "pc/machine.h"

namespace {

// The process's, not a machine's: the first stop signal it received (written from the halt,
// read at every window, so a sig_atomic_t), and the program's handler, set once for every run.
volatile sig_atomic_t g_signal = 0;
pc_abort_handler g_handler = nullptr;

}  // namespace

void pc_set_abort_handler(pc_abort_handler handler) { g_handler = handler; }

// A stop that comes while the first is under way is handed on with the first one's reason, so
// that the handler can finish that one at once.
void stop_abort(StopState* stop, int reason) {
    if (!stop->stopping) {
        stop->stopping = true;
        stop->first_reason = reason;
    }
    reason = stop->first_reason;
    if (g_handler) g_handler(reason);
    // No handler, or it returned: a signal ends the process as the signal itself would,
    // anything else as a failure.
    if (reason > 0) {
        signal(reason, SIG_DFL);
        raise(reason);
    }
    std::abort();
}

void stop_check(StopState* stop) {
    if (g_signal != 0 && !stop->stopping) stop_abort(stop, g_signal);
}

void pc_note_stop_signal(int sig) {
    if (g_signal == 0) g_signal = sig;
}

void stop_power_on(StopState* stop) {
    *stop = StopState{};
    g_signal = 0;
}
