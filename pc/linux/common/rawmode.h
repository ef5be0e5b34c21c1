// Raw mode on a tty (a serial device, a pty, the user's terminal): bytes pass unchanged both
// ways, nothing is echoed, no character has a meaning. Set once and read back: tcsetattr()
// succeeds when the driver takes any part of a change, so what it took is only known from the
// settings read again, and a part it refused is said by name.
#pragma once
#include <termios.h>

#include <string>

// `t` in raw mode. Speed and the modem-control flags stay as they are; so do the word length,
// parity and stop bits with `keep_framing`, else they become 8 data bits and no parity.
termios rawmode_settings(termios t, bool keep_framing = true);

// What of `wanted` is not in `in_effect`, by the flags' names and what was asked for
// ("ICRNL off, ECHO off, CS8"); "" when every part of it is.
std::string rawmode_refused(const termios& wanted, const termios& in_effect);

// Sets `wanted` on `fd` now and reads the settings back into *in_effect (may be null). True when
// the driver took all of it; otherwise false with *problem: the system's error when the settings
// could not be set or read, or "the driver refused " and what rawmode_refused() names.
bool rawmode_apply(int fd, const termios& wanted, termios* in_effect, std::string* problem);
