// The loopback server fixture: plain sockets, every wait a poll() with a deadline.
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and stops at 0, because poll() takes a negative time-out as
// "wait for ever". A deadline 3 ms in the past therefore gives 0, a check without waiting.
int left_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// Also true when the peer has closed or the socket has an error, since poll() reports those
// unasked. The callers learn which it was from the read() that follows.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

}  // namespace

LoopbackServer::LoopbackServer(bool ipv6, int backlog) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port stays 0 and bind() picks a free one.
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    // getsockname() overwrites ss with the bound address, the only place where the chosen port can
    // be read.
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        close(fd);
        return;
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Set last, so that after a failed step it is still -1 and ok() is false.
    listen_fd_ = fd;
}

LoopbackServer::~LoopbackServer() {
    close_connection();
    if (listen_fd_ >= 0) close(listen_fd_);
}

// The previous connection goes even when no new one comes in time; conn_fd_ is then -1.
bool LoopbackServer::accept_one(int timeout_ms) {
    close_connection();
    if (listen_fd_ < 0 || !readable(listen_fd_, timeout_ms)) return false;
    conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd_ >= 0;
}

bool LoopbackServer::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test program.
        ssize_t n = ::send(conn_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// One deadline covers all the reads: with 5000 ms, a first piece after 1200 ms leaves 3800 for the
// rest.
std::string LoopbackServer::read_exactly(size_t n, int timeout_ms) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n && readable(conn_fd_, left_ms(deadline))) {
        char buffer[4096];
        // Never asks for more than is missing, so later bytes stay in the socket for the next
        // call. For n = 5000 it asks for at most 4096, then 904 if those all came.
        ssize_t r = read(conn_fd_, buffer, std::min(sizeof buffer, n - got.size()));
        if (r <= 0) break;
        got.append(buffer, size_t(r));
    }
    return got;
}

// Each piece that arrives starts the wait anew, so a peer that keeps sending keeps this reading.
std::string LoopbackServer::read_for(int ms) {
    std::string got;
    char buffer[4096];
    while (readable(conn_fd_, ms)) {
        ssize_t r = read(conn_fd_, buffer, sizeof buffer);
        if (r <= 0) break;
        got.append(buffer, size_t(r));
    }
    return got;
}

// A read error, such as a reset, counts as closed too. Bytes are appended to *got, which is not
// emptied first.
bool LoopbackServer::wait_closed(int timeout_ms, std::string* got) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (readable(conn_fd_, left_ms(deadline))) {
        char buffer[4096];
        ssize_t r = read(conn_fd_, buffer, sizeof buffer);
        if (r <= 0) return true;
        if (got != nullptr) got->append(buffer, size_t(r));
    }
    return false;
}

void LoopbackServer::close_connection() {
    if (conn_fd_ >= 0) close(conn_fd_);
    conn_fd_ = -1;
}

// The port is 0 if the server could not be set up.
uint16_t loopback_unused_port() {
    LoopbackServer s;
    return s.port();   // closed again when it goes: nothing listens there for a while
}

NetWiring loopback_wiring(bool telnet, uint16_t port) {
    NetWiring w;
    w.telnet = telnet;
    w.host = "127.0.0.1";
    w.port = port;
    return w;
}

bool loopback_wait(Line& line, int timeout_ms) {
    const LineWait w = line.wait(pc_now_ns());
    if (w.ready_now) return true;
    if (w.fd < 0 || w.events == 0) return false;
    pollfd p{w.fd, short(((w.events & LINE_READABLE) ? POLLIN : 0) | ((w.events & LINE_WRITABLE) ? POLLOUT : 0)), 0};
    return poll(&p, 1, timeout_ms) > 0;
}

std::string loopback_receive_n(Line& line, size_t n, int timeout_ms, size_t max) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n && !line.lost() && Clock::now() < deadline) {
        uint8_t buffer[512];
        // The smallest of the three limits: with max 100 and 30 bytes still wanted, it asks for
        // 30.
        const size_t ask = std::min({sizeof buffer, max, n - got.size()});
        const size_t r = line.receive(buffer, ask);
        EXPECT_LE(r, ask) << "receive() gave more than it was asked for";
        // EXPECT_LE does not stop the test, so the length is cut to what was asked for before
        // copying.
        got.append(reinterpret_cast<char*>(buffer), std::min(r, ask));
        // Waits in short slices so that the loop looks again at lost() and the deadline at least
        // about every 20 ms.
        if (r == 0) loopback_wait(line, 20);
    }
    return got;
}
