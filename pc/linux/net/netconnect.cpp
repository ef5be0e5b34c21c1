// Connecting to every address of a host in turn, the attempts overlapping.
#include "pc/linux/net/netconnect.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "pc/linux/common/deadline.h"

namespace {

// Starts connecting to `a`: the socket, connected (*err 0) or under way (*err EINPROGRESS);
// -1 when it failed at once, with the reason in *err.
int start_attempt(const NameAddress& a, int* err) {
    const int fd = socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    *err = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) return fd;
    *err = errno;
    if (*err == EINPROGRESS) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

int netconnect_first(const std::vector<NameAddress>& addresses, int timeout_ms, int stop_fd, int* err, size_t* tried) {
    const pc_time_ns deadline = deadline_after_ms(timeout_ms);
    std::vector<int> pending;   // sockets still connecting, the oldest first
    auto close_pending = [&](int but) {
        for (const int fd : pending) {
            if (fd != but) ::close(fd);
        }
        pending.clear();
    };
    *err = 0;
    *tried = 0;
    pc_time_ns next_start = pc_now_ns();
    for (;;) {
        // What is due starts: an address that fails at once lets the next start at once. None
        // starts once the time is up (but the first always does).
        while (*tried < addresses.size() && pc_now_ns() >= next_start && (*tried == 0 || pc_now_ns() < deadline)) {
            int e = 0;
            const int fd = start_attempt(addresses[(*tried)++], &e);
            if (fd >= 0 && e == 0) {
                close_pending(-1);
                return fd;
            }
            if (fd < 0) {
                *err = e;
                continue;
            }
            pending.push_back(fd);
            next_start = deadline_after_ms(NETLINE_ATTEMPT_DELAY_MS);
        }
        if (pending.empty() && *tried == addresses.size()) return -1;   // every one failed
        const int left = deadline_ms_left(deadline);
        if (left == 0) {
            close_pending(-1);
            *err = ETIMEDOUT;
            return -1;
        }
        const int wait = *tried < addresses.size() ? std::min(left, deadline_ms_left(next_start)) : left;
        std::vector<pollfd> p{{stop_fd, POLLIN, 0}};
        for (const int fd : pending) p.push_back({fd, POLLOUT, 0});
        if (poll(p.data(), nfds_t(p.size()), wait) < 0 && errno != EINTR) {
            *err = errno;
            close_pending(-1);
            return -1;
        }
        if (p[0].revents & POLLIN) {
            close_pending(-1);
            return NETCONNECT_STOPPED;
        }
        // The first to be connected wins; one that failed is closed, and the next starts now.
        std::vector<int> still;
        for (size_t i = 1; i < p.size(); ++i) {
            const int fd = p[i].fd;
            if (p[i].revents == 0) {
                still.push_back(fd);
                continue;
            }
            int e = 0;
            socklen_t len = sizeof e;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
            if (e == 0) {
                close_pending(fd);
                return fd;
            }
            *err = e;
            ::close(fd);
            next_start = pc_now_ns();
        }
        pending = std::move(still);
    }
}

