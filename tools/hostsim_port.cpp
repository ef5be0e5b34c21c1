// The host simulator on a loopback TCP port: one connection at a time, raw or telnet, paced
// to --baud as a modem bridge would deliver it.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tools/hostsim_pace.h"
#include "tools/hostsim_server.h"
#include "tools/hostsim_telnet.h"

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// A negative descriptor counts as not open, which is why conn_ is set to -1 wherever it is closed.
PortServer::~PortServer() {
    for (int fd : {listen_, conn_, log_}) {
        if (fd >= 0) ::close(fd);
    }
}

// On failure the descriptors opened so far are left to the destructor.
bool PortServer::open(std::string* error) {
    auto fail = [&](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return false;
    };
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return fail("socket");
    int one = 1;
    // Lets a restarted host bind a fixed port while old connections on it are still in TIME_WAIT.
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(o_.port));
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0) return fail("port " + std::to_string(o_.port));
    if (listen(listen_, 4) != 0) return fail("listen");
    // Reads the address back because port 0 is replaced by the one the kernel chose.
    if (getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail("getsockname");
    if (!o_.log.empty()) {
        log_ = hostsim_open_log(o_.log);
        if (log_ < 0) return fail(o_.log);
    }
    // Printed only once the socket listens, so a program waiting for this line can connect at
    // once.
    hostsim_say(std::string(o_.serve == HostSimOptions::Serve::telnet ? "telnet: " : "tcp: ") + std::to_string(ntohs(a.sin_port)));
    return true;
}

// On a TCP socket this counts bytes the far side has not acknowledged yet. With no connection or a
// failed ioctl the answer is 0, so the cut is not held up.
int PortServer::unsent() const {
    int n = 0;
    if (conn_ < 0 || ioctl(conn_, TIOCOUTQ, &n) != 0) return 0;
    return n;
}

// Reads what the client sent; false once it has gone.
bool PortServer::read_client(HostPeer& session, TelnetServer* telnet, bool feed) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(conn_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The socket is non-blocking, so this is the normal way out: everything that had arrived
        // has been read.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        std::string data = telnet ? telnet->decode(buffer, static_cast<size_t>(n)) : std::string(buffer, static_cast<size_t>(n));
        // The log gets the bytes after telnet decoding, also when feed is false and the session
        // does not see them.
        if (log_ >= 0) hostsim_write_all(log_, data.data(), data.size());
        if (feed) {
            for (char c : data) session.receive(static_cast<uint8_t>(c));
        }
    }
}

// Runs one connection through talking, cutting and silent. Output is taken from the session only
// while talking; input is read in every phase, so that a client that leaves is noticed.
PortServer::End PortServer::serve(HostPeer& session, const std::string& cut_line, bool hang_up) {
    std::vector<std::string> events;
    std::unique_ptr<TelnetServer> telnet;
    if (o_.serve == HostSimOptions::Serve::telnet) telnet = std::make_unique<TelnetServer>(&events);
    std::string wire;   // encoded, not yet accepted by the socket
    HostPacer pacer(o_.baud);
    HostCutWatch cut(0);
    enum class Phase { talking, cutting, silent } phase = Phase::talking;

    for (;;) {
        Clock::time_point now = Clock::now();
        hostsim_pace_tick(pacer, session, o_.baud, now);
        if (telnet) {
            wire += telnet->out();
            telnet->out().clear();
        }
        // Nothing new is taken while the socket still refuses earlier bytes, so a slow client
        // holds back the session and wire stays small.
        if (phase == Phase::talking && wire.empty() && pacer.allowance() > 0) {
            std::string data = session.take_output(pacer.allowance());
            // Counted before telnet encoding, so bytes the encoding adds cost no line time.
            pacer.spend(data.size());
            if (telnet) {
                telnet->encode(data);
                wire += telnet->out();
                telnet->out().clear();
            } else {
                wire += data;
            }
        }
        for (const auto& e : events) hostsim_say(e);   // the client's telnet news came in before its data
        events.clear();
        for (const auto& e : session.take_events()) hostsim_say(e);
        if (session.finished()) return End::hung_up;
        while (!wire.empty()) {
            // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that
            // would end the process.
            ssize_t n = send(conn_, wire.data(), wire.size(), MSG_NOSIGNAL);
            if (n > 0) {
                wire.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            return End::closed;
        }
        if (phase == Phase::talking && wire.empty() && session.at_cut()) {
            phase = Phase::cutting;
            cut.start(now);
        }
        // The cut is made once the client's side has taken everything sent before it.
        if (phase == Phase::cutting && cut.settled(now, unsent())) {
            if (hang_up) {
                // Closing a TCP socket with unread input can send a reset, which may cost the
                // client data it has not read yet. The input is therefore drained first, and
                // logged.
                read_client(session, telnet.get(), false);
                ::close(conn_);
                conn_ = -1;
                hostsim_say(cut_line);
                return End::hung_up;
            }
            hostsim_say(cut_line);
            // The stall keeps the connection open without session output until the client closes
            // or a signal comes.
            phase = Phase::silent;
        }

        int timeout = -1;
        short events_wanted = POLLIN;
        if (!wire.empty()) events_wanted |= POLLOUT;
        // Output is pending but lacks credit, so poll sleeps until the next character is due.
        if (phase == Phase::talking && wire.empty() && session.has_output()) timeout = pacer.wait_ms();
        else if (phase == Phase::talking && wire.empty() && session.wake_ms() >= 0) timeout = std::max(1, session.wake_ms());
        // The emptying of the send queue raises no poll event here, so it is looked at every 10
        // ms.
        if (phase == Phase::cutting) timeout = 10;
        pollfd fds[2] = {{hostsim_signal_fd(), POLLIN, 0}, {conn_, events_wanted, 0}};
        int r = poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) return End::failed;
        if (r <= 0) continue;
        if (fds[0].revents) {
            // Input that arrived along with the signal still gets into the log.
            read_client(session, telnet.get(), phase == Phase::talking);
            return End::signal;
        }
        // Hang-ups and errors also go through a read, so data sent just before the end is not
        // lost.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !read_client(session, telnet.get(), phase == Phase::talking)) {
            return End::closed;
        }
    }
}

// Serves clients in turn; others wait in the listen queue. Returns 1 when poll fails, otherwise 0.
int PortServer::run(const std::function<std::unique_ptr<HostPeer>()>& make_peer, const std::string& cut_line,
                    bool hang_up) {
    for (;;) {
        pollfd fds[2] = {{hostsim_signal_fd(), POLLIN, 0}, {listen_, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno != EINTR) return 1;
        if (r <= 0) continue;
        if (fds[0].revents) return 0;
        // SOCK_NONBLOCK is required: the read and send loops in serve() end only on EAGAIN and
        // would block without it.
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn_ < 0) continue;
        int one = 1;
        // Without Nagle's delay the small paced pieces leave as they are written.
        setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        peer_ = make_peer();   // each connection gets the conversation from its start
        End end = serve(*peer_, cut_line, hang_up);
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
        if (end == End::failed) return 1;
        // Only a client that closed leads to another round, and not with --once; a signal or a
        // hang-up ends the host.
        if (end != End::closed || o_.once) return 0;
    }
}
