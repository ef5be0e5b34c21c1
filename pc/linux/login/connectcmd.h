// The log-in command (VARNOX_CONNECT=COMMAND), for unattended runs: before the program starts,
// COMMAND runs with /bin/sh -c, its standard input and output a pty whose other end is bridged
// to the line, as a dialler's connect script runs on a modem line. chat(8) and tools like it
// want a terminal and see the line's data only (a telnet host's protocol stays in the line).
// Its standard error is the user's, so its own messages reach them and credentials stay in
// its script file.
//
// Use, with the line opened:
//     ConnectResult r = connectcmd_run(line, command, stop_fd);
//     r.stopped:      a stop signal came in: the caller acts on it
//     r.lost:         the line was lost: "the line was lost ...", exit status 3
//     r.ran == false: r.problem says why it could not be run
//     r.status != 0:  "varnox: the log-in command failed (exit status N)", exit status 2
//     otherwise power on; r.unread holds bytes the command was given but never read: give them
//     to the program before the line's next bytes (or drop them; a log-in leaves the host at
//     a prompt and its tail is rarely wanted).
// Line bytes are handed over only while the command has read all it was given, so little is
// ever left unread. The command's output is read only while the line can take it, so a host
// that does not read holds the command back (its writes block) instead of filling memory.
//
// Nothing the command started outlives the run: for its time Varnox is a child subreaper, so
// that what the command started and left (even in a session of its own) becomes Varnox's
// child, and at the end every such child is ended (SIGTERM, a moment, SIGKILL) and reaped.
// Children the caller had before the run are left alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "pc/line.h"

struct ConnectResult {
    bool ran = false;
    int status = -1;      // the exit status, or 128 + the signal that ended it
    std::string unread;   // given to the command, not read by it
    std::string problem;  // why it could not be run
    bool stopped = false; // `stop_fd` became readable: the command was ended early
    bool lost = false;    // the line was lost: the command was hung up and ended
};

// `stop_fd` (-1: none) is watched in every wait of the run: once it is readable (a stop signal
// came in) the command's process group is ended (SIGTERM, SIGKILL if it stays) and the result
// says `stopped`; the caller acts on the signal. A line found lost (before the command starts
// or while it runs) hangs the command's terminal up (SIGHUP to its process group), gives it
// about a second to go, then kills it; the result says `lost`. So does a line whose receive()
// answers with more bytes than it was asked for: it is not trusted any further.
ConnectResult connectcmd_run(Line& line, const std::string& command, int stop_fd = -1);

// The copy loop's bookkeeping, apart from its descriptors: what waits in each direction, and
// how much one round may move. Both queues stay within CONNECT_QUEUE_MAX.
constexpr size_t CONNECT_QUEUE_MAX = 65536;   // most bytes waiting in either direction
constexpr size_t CONNECT_READ_MAX = 4096;     // most bytes one read or receive takes
constexpr size_t CONNECT_FEED_MAX = 256;      // line bytes handed to a command that has read all

struct ConnectQueues {
    std::string to_line;       // the command's output the line has not taken yet
    std::string to_command;    // line bytes the pty has not taken yet
    size_t dropped = 0;        // line bytes past the bound, dropped while the line was ending
    bool line_overran = false; // receive() said it gave more bytes than asked for: clamped
};

// How many bytes of the command's output one read may take now: none while the line cannot
// take a byte, never more than to_line has room for, at most CONNECT_READ_MAX.
size_t connect_output_room(const ConnectQueues& q, bool line_can_take);
// Queues what the command wrote, up to the room to_line has; returns how much was queued.
size_t connect_output_add(ConnectQueues* q, const uint8_t* bytes, size_t count);
// Hands to_line to the line, in order, for as long as it can take bytes; returns how many.
size_t connect_output_send(ConnectQueues* q, Line& line);
// How many line bytes one receive may ask for: CONNECT_FEED_MAX once the command has read all
// it was given (`unread_by_command` 0 and to_command empty), else none; while the line is
// ending (`line_ending`: its descriptor reported a hang-up) CONNECT_READ_MAX, so that its end
// is read even past a command that reads nothing.
size_t connect_input_room(const ConnectQueues& q, size_t unread_by_command, bool line_ending);
// One receive of at most `max` (clamped to CONNECT_READ_MAX) line bytes onto to_command; what
// does not fit within CONNECT_QUEUE_MAX is dropped and counted. A line that answers with more
// than it was asked for breaks its promise: only `max` bytes are used and line_overran is set.
// Returns how many bytes were queued.
size_t connect_input_take(ConnectQueues* q, Line& line, size_t max);
// The pty took `count` bytes from the front of to_command.
void connect_input_taken(ConnectQueues* q, size_t count);
