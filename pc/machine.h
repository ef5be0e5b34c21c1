// The virtual PC as a whole: power-on (the COM ports wired to devices, the display and the
// keyboard), power-off, and how the running program learns that it has to stop.
#pragma once
#include <cstdint>

// Reasons for ending a run from inside the machine; a positive reason is a signal number.
constexpr int PC_ABORT_LINE_LOST = -1;     // the line's far end is gone and every byte was read
constexpr int PC_ABORT_NO_KEYBOARD = -2;   // a key is awaited and no keyboard can give one

typedef void (*pc_abort_handler)(int reason);

// Power-on for a run: wires COM1 to COM4 as VARNOX_COM1..4 say, catches SIGINT, SIGTERM,
// SIGHUP and SIGQUIT (the first one stops the run; any later one changes nothing), ignores
// SIGPIPE and SIGXFSZ (their cause shows as a failed write), and starts the display on the
// user's terminal when there is one.
void pc_boot(void);
// Power-off: stops the display and restores the user's terminal exactly, closes the devices
// (leaving the line up unless the program dropped DTR). Idempotent; safe on every way out.
void pc_shutdown(void);
// Fresh machine for tests: nothing wired, vectors 0, 8259 mask 0xFF, blank screen, empty keys.
void pc_reset(void);

// The handler the main line runs when the machine must stop the program; it must not return.
void pc_set_abort_handler(pc_abort_handler handler);
[[noreturn]] void pc_abort(int reason);
// Called by the machine where the main line waits (idle, key waits, bus reads): runs the
// abort handler if a signal came in or the line was lost.
void pc_check_abort(void);

// The wiring, for messages: the device COM `port` is wired to, and why it has no base
// address (nullptr when it has one).
const char* pc_com_device(int16_t port);
const char* pc_com_problem(int16_t port);
