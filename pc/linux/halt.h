// The machine's halt on Linux, and the stop signals. A halted CPU sleeps in one ppoll() over the
// lines' descriptors and a self-pipe that stop signals, key presses and other threads write to.
#pragma once

// Creates the self-pipe (once) and gives the CPU this halt.
void linux_halt_install(void);
// SIGINT, SIGTERM, SIGHUP and SIGQUIT stop the run cleanly (noted, acted on by the main line);
// SIGPIPE and SIGXFSZ are ignored so that the failed write they come with is reported instead.
void linux_catch_stop_signals(void);
