// The one road by which the machine stops the running program. A stop signal is only noted (the
// halt reads it from its descriptor); the main line acts on it at its next interrupt window or wait.
#include "pc/machine.h"

#include <signal.h>

#include <cstdlib>

namespace {

// The process's: the first stop signal it received, and the program's handler.
volatile sig_atomic_t g_signal = 0;
pc_abort_handler g_handler = nullptr;
StopState* g_stop = nullptr;   // the current machine's, set at its power-on

}  // namespace

void pc_set_abort_handler(pc_abort_handler handler) { g_handler = handler; }

// A stop that comes while the first is under way is handed on with the first one's reason, so
// that the handler can finish that one at once.
void pc_abort(int reason) {
    StopState& stop = *g_stop;
    if (!stop.stopping) {
        stop.stopping = true;
        stop.first_reason = reason;
    }
    reason = stop.first_reason;
    if (g_handler) g_handler(reason);
    // No handler, or it returned: a signal ends the process as the signal itself would,
    // anything else as a failure.
    if (reason > 0) {
        signal(reason, SIG_DFL);
        raise(reason);
    }
    std::abort();
}

void pc_check_abort(void) {
    if (g_signal != 0 && !g_stop->stopping) pc_abort(g_signal);
}

void pc_note_stop_signal(int sig) {
    if (g_signal == 0) g_signal = sig;
}

void pc_abort_power_on(StopState* stop) {
    g_stop = stop;
    g_signal = 0;
}
