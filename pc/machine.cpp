// Power-on and power-off of the virtual PC, and the one road by which the machine stops the
// running program: a signal from outside or a lost line is noted here and acted on where the
// main line waits, never inside a signal handler.
#include "pc/machine.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "pc/keyboard.h"
#include "pc/video.h"

// Provided by the serial hardware, the host lines and the display modules.
void pc_serial_hw_reset(void);
void pc_wire_com_ports(void);
void pc_unwire_com_ports(void);
int pc_display_start(void);
void pc_display_stop(void);

namespace {

volatile sig_atomic_t g_signal = 0;          // the first stop signal received
std::atomic<bool> g_aborting{false};
std::atomic<int> g_abort_reason{0};
pc_abort_handler g_handler = nullptr;
bool g_booted = false;

extern "C" void on_stop_signal(int sig) {
    if (g_signal == 0) g_signal = sig;       // a second Ctrl-C changes nothing
}

int status_for(int reason) {
    if (reason > 0) return 128 + reason;
    return reason == PC_ABORT_LINE_LOST ? 3 : 2;
}

}  // namespace

void pc_boot(void) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no SA_RESTART needed: every wait of the machine is bounded and re-checks
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);   // Ctrl-\ stops as cleanly as Ctrl-C, without a core
    // A closed pipe or a file-size limit is a failed write, reported as such, not a death.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    pc_wire_com_ports();
    pc_display_start();
    g_booted = true;
}

void pc_shutdown(void) {
    if (!g_booted) return;
    g_booted = false;
    pc_display_stop();
    pc_unwire_com_ports();
}

void pc_reset(void) {
    pc_serial_hw_reset();
    pc_video_fill(0x0720);
    pc_cursor_set(0, 0);
    pc_key_clear();
    g_signal = 0;
    g_aborting = false;
    g_abort_reason = 0;
}

void pc_set_abort_handler(pc_abort_handler handler) { g_handler = handler; }

void pc_abort(int reason) {
    if (g_aborting.exchange(true)) {
        // Stopped again while already stopping: finish with the first reason, at once.
        pc_shutdown();
        std::_Exit(status_for(g_abort_reason.load()));
    }
    g_abort_reason = reason;
    if (g_handler) g_handler(reason);
    pc_shutdown();
    if (reason > 0) {
        std::fprintf(stderr, "varnox: stopped by signal %d\n", reason);
    } else if (reason == PC_ABORT_LINE_LOST) {
        std::fprintf(stderr, "varnox: the line was lost\n");
    } else {
        std::fprintf(stderr, "varnox: a key is needed and there is no keyboard (no terminal)\n");
    }
    std::exit(status_for(reason));
}

void pc_check_abort(void) {
    if (g_signal != 0 && !g_aborting.load()) pc_abort(g_signal);
}
