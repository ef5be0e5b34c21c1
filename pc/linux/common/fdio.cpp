// Writing everything to a descriptor, and cutting a file back (see fdio.h).
#include "pc/linux/common/fdio.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>

#include "pc/linux/common/deadline.h"

// Tries the write first and polls when the descriptor is full, so even a limit of 0 gets one
// attempt. The deadline is set once before the loop, so partial writes and interrupted waits do
// not extend it.
int fd_write_all(int fd, const void* data, size_t size, size_t* done, int stop_fd, int limit_ms) {
    const pc_time_ns deadline = deadline_after_ms(limit_ms);
    const char* bytes = static_cast<const char*>(data);
    *done = 0;
    while (*done < size) {
        const ssize_t n = ::write(fd, bytes + *done, size - *done);
        if (n > 0) {
            *done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return EIO;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        const int wait = deadline_ms_left(deadline);
        if (wait == 0) return ETIMEDOUT;
        // poll() ignores a negative descriptor and leaves its revents at 0, so a stop_fd of -1
        // never cancels.
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        if (poll(p, 2, wait) < 0 && errno != EINTR) return errno;
        if (p[1].revents & POLLIN) return ECANCELED;
    }
    return 0;
}

bool fd_cut(int fd, off_t size) {
    int cut;
    do {
        cut = ftruncate(fd, size);
    } while (cut != 0 && errno == EINTR);
    return cut == 0;
}
