// The way out of a run.
#include "config/quit.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void (*varnox_release)(void) = nullptr;
void (*varnox_exit_hook)(int status) = nullptr;

namespace {

// The errno of the first failed write of standard output; 0 while none failed.
int stdout_error = 0;

void note_stdout(bool written) {
    if (!written && stdout_error == 0) stdout_error = errno != 0 ? errno : EIO;
}

// What standard output and error came to, the status adjusted: see varnox_exit.
int checked_status(int status) {
    errno = 0;
    note_stdout(std::fflush(stdout) == 0 && !std::ferror(stdout));
    if (stdout_error != 0) {
        std::fprintf(stderr, "varnox: could not write to standard output: %s\n", std::strerror(stdout_error));
        if (status == EXIT_COMPLETE) status = EXIT_WRITE_FAILED;
    }
    if ((std::fflush(stderr) != 0 || std::ferror(stderr)) && status == EXIT_COMPLETE) status = EXIT_WRITE_FAILED;
    return status;
}

}  // namespace

void varnox_print_line(const char* line) {
    errno = 0;
    note_stdout(std::puts(line) != EOF && std::fflush(stdout) == 0);
}

void varnox_exit(int status) {
    status = checked_status(status);
    std::fflush(nullptr);
    if (varnox_exit_hook) {
        varnox_exit_hook(status);
        std::abort();   // a hook must not return
    }
    // The machine is powered off by now; leave without running static destructors.
    std::_Exit(status);
}

void varnox_fail(int status, const char* format, ...) {
    if (varnox_release) varnox_release();
    std::fputs("varnox: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    varnox_exit(status);
}
