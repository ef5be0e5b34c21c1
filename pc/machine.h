// How the virtual PC stops the running program: a stop signal from outside, a lost line or a
// key that no keyboard can give is noted here and acted on where the main line next reaches an
// interrupt window or waits, never inside a signal handler. The program says what a stop means.
#pragma once
#include <cstdint>

// Reasons for ending a run from inside the machine; a positive reason is a signal number.
constexpr int PC_ABORT_LINE_LOST = -1;     // the line's far end is gone and every byte was read
constexpr int PC_ABORT_NO_KEYBOARD = -2;   // a key is awaited and no keyboard can give one

// The name of a stop `reason` for the user's message: the stop signal's ("SIGINT", "SIGTERM",
// "SIGHUP", "SIGQUIT"), "signal" for another one; "line lost" and "no keyboard" for the
// machine's own reasons.
const char* pc_stop_name(int reason);

typedef void (*pc_abort_handler)(int reason);

// The handler the main line runs when the machine must stop the program; it must not return.
void pc_set_abort_handler(pc_abort_handler handler);
// Stops the program for `reason`: runs the handler. A stop while one is already under way hands
// the handler the first stop's reason again (the handler then finishes that stop at once).
// Without a handler the process ends as the reason would end it.
[[noreturn]] void pc_abort(int reason);
// Runs the abort handler if a stop signal has come in. Cheap: one flag test.
void pc_check_abort(void);
// Async-signal-safe: a stop signal came in (the first one counts).
void pc_note_stop_signal(int sig);
