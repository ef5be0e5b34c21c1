// The way out of a run.
#include "config/quit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void (*varnox_release)(void) = nullptr;
void (*varnox_exit_hook)(int status) = nullptr;

void varnox_exit(int status) {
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
