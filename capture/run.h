// The entry routine: the whole order of a run, from taking over the port to the banner.
#pragma once

constexpr const char* VARNOX_ARG_MESSAGE = "Varnox needs to know the data base file name!";
constexpr const char* VARNOX_BANNER = "Varnox ( Version 2 )   By : Pelvanor";

// Exit statuses.
constexpr int EXIT_COMPLETE = 0;
constexpr int EXIT_ARGUMENTS = 1;
constexpr int EXIT_CANNOT_START = 2;
constexpr int EXIT_LINE_LOST = 3;
constexpr int EXIT_WRITE_FAILED = 2;   // an output file could not be created or written

int varnox_main(int argc, char** argv);

// Ends the process with `status` once standard output and error are flushed.
[[noreturn]] void varnox_exit(int status);
// Test hook: when set, varnox_exit calls it instead of ending the process; it must not
// return (a test throws or long-jumps out of it).
extern void (*varnox_exit_hook)(int status);

// Ends the run with one "varnox: " line on standard error and the given status, after the
// port is given back (when it was taken) and the user's terminal restored.
[[noreturn]] void varnox_fail(int status, const char* format, ...);
