// The log-in terminal: before the program starts on a line that needs a log-in (a network
// host, or a wiring with ",login"), the machine is the user's terminal program on that line.
// What the host sends is shown as a terminal program shows it (code page 437 as UTF-8, the
// host's ANSI colours and cursor moves passed through), keys go to the host, and the bottom
// row says how to go on. The hot key hands the line, with whatever the host sends from then
// on, to the program.
//
// Use, with the line opened and the run attached to a terminal:
//     switch (loginterm_run(line, STDIN_FILENO, &problem)) {
//     case LoginResult::go_on:   power on, the program runs on the same line
//     case LoginResult::stopped: Ctrl-C: end the run, exit status 130, nothing created
//     case LoginResult::lost:    the host closed the connection: exit status 3
//     case LoginResult::failed:  *problem says why (not a terminal, ...): exit status 2
//     }
// The terminal is put back exactly as found (settings and screen: the log-in runs on the
// alternate screen). Only the main line runs meanwhile. Every wait also watches the stop
// descriptor, and nothing waits without bound for the terminal: the host's bytes are taken
// only while the screen's queue has room (a terminal that does not read holds the host back),
// and keys wait in a queue of their own while the line cannot take them.
#pragma once
#include <string>

#include "pc/line.h"

enum class LoginResult { go_on, stopped, lost, failed };

constexpr unsigned char LOGINTERM_HOT_KEY = 0x1D;   // Ctrl-]
constexpr unsigned char LOGINTERM_STOP_KEY = 0x03;  // Ctrl-C
extern const char* const LOGINTERM_STATUS;
constexpr size_t LOGINTERM_READ_MAX = 4096;      // most host bytes one receive takes
constexpr size_t LOGINTERM_SCREEN_MAX = 65536;   // most bytes queued for a terminal that is slow to read
constexpr size_t LOGINTERM_KEYS_MAX = 4096;      // most keys queued for a line that is slow to take them
constexpr int LOGINTERM_LEAVE_MS = 500;          // longest wait for the terminal to take the screen back

// `tty` is read for keys and written for the screen; `status` replaces LOGINTERM_STATUS.
// `stop_fd` (-1: none) is watched too: once it is readable (a stop signal came in) the
// terminal ends at once with LoginResult::stopped, and the caller acts on the signal. A line
// whose receive() answers with more bytes than it was asked for is not trusted any further:
// LoginResult::lost.
LoginResult loginterm_run(Line& line, int tty, std::string* problem, const char* status = nullptr, int stop_fd = -1);

// The screen's bytes for host bytes: code page 437 as UTF-8, control bytes and escape sequences
// as they came. `in_escape` carries an escape sequence split between calls.
std::string loginterm_render(const unsigned char* bytes, size_t count, int* in_escape);
// The line's bytes for keys typed as UTF-8: ASCII as is, other characters as their code page
// 437 byte (dropped when it has none). `partial` carries a character split between calls.
std::string loginterm_keys(const unsigned char* bytes, size_t count, std::string* partial);
