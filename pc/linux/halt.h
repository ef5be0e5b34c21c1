// The machine's halt on Linux, and the stop signals. A halted CPU sleeps in one ppoll() over the
// descriptors the board's devices wait for, the stop signals' descriptor and a self-pipe that
// other threads (key presses, a test's host) write to; not at all while a device is ready now.
#pragma once
#include <signal.h>

// Creates the self-pipe (once) and gives the CPU this halt.
void linux_halt_install(void);
// SIGINT, SIGTERM, SIGHUP and SIGQUIT stop the run cleanly: they are blocked in every thread
// and noted by the halt, and the main line acts on them; a second one changes nothing. SIGPIPE
// and SIGXFSZ are ignored so that the failed write they come with is reported instead.
// Call before starting any thread.
void linux_catch_stop_signals(void);
// The stop signals, for a child process that must get them back unblocked.
void linux_stop_signals(sigset_t* set);
// For a wait of the machine's own outside the halt (the log-in before power-on): the
// descriptor that becomes readable when a stop signal comes in (-1 before they are caught),
// and the call that notes what came for pc_check_abort to act on.
int linux_stop_signal_fd(void);
void linux_take_stop_signals(void);
