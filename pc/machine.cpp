// The one road by which the machine stops the running program. The signal handler only notes
// the signal; the main line acts on it at its next interrupt window or wait.
#include "pc/machine.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>

namespace {

volatile sig_atomic_t g_signal = 0;   // the first stop signal received
bool g_stopping = false;
int g_first_reason = 0;
pc_abort_handler g_handler = nullptr;

}  // namespace

void pc_set_abort_handler(pc_abort_handler handler) { g_handler = handler; }

// A stop that comes while the first is under way is handed on with the first one's reason, so
// that the handler can finish that one at once.
void pc_abort(int reason) {
    if (!g_stopping) {
        g_stopping = true;
        g_first_reason = reason;
    }
    reason = g_first_reason;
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
    if (g_signal != 0 && !g_stopping) pc_abort(g_signal);
}

void pc_note_stop_signal(int sig) {
    if (g_signal == 0) g_signal = sig;
}

void pc_abort_reset(void) {
    g_signal = 0;
    g_stopping = false;
    g_first_reason = 0;
}
