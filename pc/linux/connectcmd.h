// The log-in command (VARNOX_CONNECT=COMMAND), for unattended runs: before the program starts,
// COMMAND runs with /bin/sh -c, its standard input and output a pty whose other end is bridged
// to the line, as a dialler's connect script runs on a modem line. chat(8) and tools like it
// want a terminal and see the line's data only (a telnet host's protocol stays in the line).
// Its standard error is the user's, so its own messages reach them and credentials stay in
// its script file.
//
// Use, with the line opened:
//     ConnectResult r = connectcmd_run(line, command);
//     r.ran == false: r.problem says why it could not be run
//     r.status != 0:  "varnox: the log-in command failed (exit status N)", exit status 2
//     otherwise power on; r.unread holds bytes the command was given but never read: give them
//     to the program before the line's next bytes (or drop them; a log-in leaves the host at
//     a prompt and its tail is rarely wanted).
// Line bytes are handed over only while the command has read all it was given, so little is
// ever left unread.
#pragma once
#include <string>

#include "pc/line.h"

struct ConnectResult {
    bool ran = false;
    int status = -1;      // the exit status, or 128 + the signal that ended it
    std::string unread;   // given to the command, not read by it
    std::string problem;  // why it could not be run
    bool stopped = false; // `stop_fd` became readable: the command was ended early
};

// `stop_fd` (-1: none) is watched while the command runs: once it is readable (a stop signal
// came in) the command's process group is ended (SIGTERM, SIGKILL if it stays) and the result
// says `stopped`; the caller acts on the signal.
ConnectResult connectcmd_run(Line& line, const std::string& command, int stop_fd = -1);
