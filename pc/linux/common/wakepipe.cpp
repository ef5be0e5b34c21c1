// The self-pipe of the halt and of the display thread.
#include "pc/linux/common/wakepipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// Wake-ups travel as bytes whose value and number mean nothing, so several pokes may end in one
// wake. An end of -1 marks a pipe that is not open, which poking and closing pass over.
bool wakepipe_open(WakePipe* pipe) {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        pipe->read_end = pipe->write_end = -1;
        return false;
    }
    pipe->read_end = ends[0];
    pipe->write_end = ends[1];
    return true;
}

void wakepipe_poke(const WakePipe* pipe) {
    if (pipe->write_end < 0) return;
    const int saved = errno;
    const char byte = 1;
    const ssize_t n = write(pipe->write_end, &byte, 1);
    (void)n;   // a full pipe already holds a wake-up
    errno = saved;
}

void wakepipe_drain(const WakePipe* pipe) {
    char buffer[64];
    // Ends when the emptied pipe makes read() fail; a blocking read end would hang here.
    while (read(pipe->read_end, buffer, sizeof buffer) > 0) {
    }
}

void wakepipe_close(WakePipe* pipe) {
    if (pipe->read_end >= 0) close(pipe->read_end);
    if (pipe->write_end >= 0) close(pipe->write_end);
    pipe->read_end = pipe->write_end = -1;
}
