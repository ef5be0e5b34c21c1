// The way out of a run, shared by every module that may have to end it: the exit statuses, and
// ending the run with one message once everything it holds has been given back. It sits below
// the modules that use it; what there is to give back is handed to it by the entry routine.
#pragma once

// Exit statuses.
constexpr int EXIT_COMPLETE = 0;
constexpr int EXIT_ARGUMENTS = 1;
constexpr int EXIT_CANNOT_START = 2;
constexpr int EXIT_LINE_LOST = 3;
constexpr int EXIT_WRITE_FAILED = 2;   // an output file could not be created or written

// Gives back what the run holds (the capture's file, the port with the line kept, the user's
// terminal); set by the entry routine. Safe to call more than once; nullptr: nothing is held.
extern void (*varnox_release)(void);

// One line on standard output (the banner, the argument count's message), written through at
// once so that a failure to write it is known with its reason.
void varnox_print_line(const char* line);

// Ends the process with `status` once standard output and error are flushed. Standard output
// must have been written in full, as every tool's: when a write of it failed (a closed pipe,
// a full disk), a "varnox: " line on standard error says so and a status of 0 becomes
// EXIT_WRITE_FAILED; so does a status of 0 when standard error itself could not be written.
[[noreturn]] void varnox_exit(int status);
// Test hook: when set, varnox_exit calls it instead of ending the process; it must not
// return (a test throws or long-jumps out of it).
extern void (*varnox_exit_hook)(int status);

// Ends the run with one "varnox: " line on standard error and the given status, after
// everything the run holds has been given back.
[[noreturn]] void varnox_fail(int status, const char* format, ...);
