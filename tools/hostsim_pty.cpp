// The host simulator on the master side of a pty, paced like a serial line at the slave's speed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tools/hostsim_pace.h"
#include "tools/hostsim_server.h"

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

bool PtyServer::open(std::string* error) {
    auto fail = [&](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return false;
    };
    if (o_.serve == HostSimOptions::Serve::stdio) {
        // The terminal given (ssh's, the program's) starts as its owner left it: raw mode here,
        // so that every byte value crosses as it is.
        termios t;
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &t) == 0) {
            cfmakeraw(&t);
            if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return fail("tcsetattr");
        }
        for (int fd : {STDIN_FILENO, STDOUT_FILENO})
            if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return fail("fcntl");
        master_ = STDIN_FILENO;
        out_ = STDOUT_FILENO;
        if (!o_.log.empty()) {
            log_ = hostsim_open_log(o_.log);
            if (log_ < 0) return fail(o_.log);
        }
        return true;
    }
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) return fail("posix_openpt");
    if (grantpt(master_) != 0) return fail("grantpt");
    if (unlockpt(master_) != 0) return fail("unlockpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname");
    slave_name_ = name;
    // Held open so that the line does not hang up between the programs that use it (with
    // --once only until the first program has it open).
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) return fail(slave_name_);
    termios t;
    if (tcgetattr(slave_, &t) != 0) return fail("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, hostsim_tty_speed(o_.baud));
    cfsetospeed(&t, hostsim_tty_speed(o_.baud));
    if (tcsetattr(slave_, TCSANOW, &t) != 0) return fail("tcsetattr");
    if (fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) return fail("fcntl");
    out_ = master_;

    if (!o_.log.empty()) {
        log_ = hostsim_open_log(o_.log);
        if (log_ < 0) return fail(o_.log);
    }
    if (!o_.link.empty()) {
        struct stat st;
        if (lstat(o_.link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                errno = EEXIST;
                return fail(o_.link + " (not a symlink, left alone)");
            }
            unlink(o_.link.c_str());
        }
        if (symlink(slave_name_.c_str(), o_.link.c_str()) != 0) return fail(o_.link);
        link_made_ = true;
    }
    if (o_.once) {
        // Where the slave cannot be watched, the first byte from a program tells that it has
        // the line open (see receive).
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ >= 0 && inotify_add_watch(inotify_, slave_name_.c_str(), IN_OPEN) < 0) {
            ::close(inotify_);
            inotify_ = -1;
        }
        watching_ = inotify_ >= 0;
    }
    hostsim_say("pty: " + slave_name_);
    return true;
}

void PtyServer::close_all() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ > STDERR_FILENO) ::close(master_);
    if (log_ >= 0) ::close(log_);
    if (inotify_ >= 0) ::close(inotify_);
    slave_ = master_ = out_ = log_ = inotify_ = -1;
    if (link_made_) {
        char target[256];
        ssize_t n = readlink(o_.link.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<size_t>(n)) == slave_name_) unlink(o_.link.c_str());
        link_made_ = false;
    }
}

// Reads what the program sent: logged as it comes, then given to the host.
bool PtyServer::receive(HostPeer& machine, bool feed) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        if (log_ >= 0) hostsim_write_all(log_, buffer, static_cast<size_t>(n));
        if (o_.once && !watching_ && slave_ >= 0) {
            ::close(slave_);
            slave_ = -1;
        }
        if (feed) {
            for (ssize_t i = 0; i < n; ++i) machine.receive(static_cast<uint8_t>(buffer[i]));
        }
    }
}

// Before leaving: whatever the program sent last may still be on its way through the pty.
void PtyServer::drain_input(HostPeer& machine, bool feed) {
    pollfd p = {master_, POLLIN, 0};
    // A line that has ended polls readable for ever (end of file on --stdio's terminal): the
    // drain stops at its end instead of reading nothing again and again.
    while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN) && receive(machine, feed)) {
    }
}

// Another program has opened the slave: from now on the line is its, and the master hangs
// up when the last program closes it. (Counting opens and closes instead would miss closes:
// the kernel merges identical events.)
void PtyServer::watch_openers() {
    alignas(inotify_event) char buffer[4096];
    bool opened = false;
    while (read(inotify_, buffer, sizeof buffer) > 0) opened = true;
    if (!opened) return;
    ::close(inotify_);
    inotify_ = -1;
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
}

bool PtyServer::master_hung_up() {
    pollfd p = {master_, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

// Bytes sent to the program that it has not read yet.
int PtyServer::unread_on_line() {
    int queued = 0;
    if (out_ != master_) return ioctl(out_, TIOCOUTQ, &queued) == 0 ? queued : 0;   // --stdio
    int fd = slave_ >= 0 ? slave_ : ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int unread = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
    if (fd >= 0 && fd != slave_) ::close(fd);
    return unread;
}

int PtyServer::run(HostPeer& machine, const std::string& cut_line, bool hang_up) {
    HostPacer pacer(o_.baud);
    HostCutWatch cut(0.1);
    std::string pending;   // taken from the host, not yet accepted by the pty
    enum class Phase { talking, draining, silent } phase = Phase::talking;
    Clock::time_point hup_since{};
    bool hup = false;

    for (;;) {
        Clock::time_point now = Clock::now();
        hostsim_pace_tick(pacer, machine, o_.baud, now);

        for (const auto& e : machine.take_events()) hostsim_say(e);
        if (machine.finished()) return 0;
        if (phase == Phase::talking) {
            if (pending.empty() && pacer.allowance() > 0) pending = machine.take_output(pacer.allowance());
            for (const auto& e : machine.take_events()) hostsim_say(e);
            if (!pending.empty()) {
                ssize_t n = write(out_, pending.data(), pending.size());
                if (n > 0) {
                    pacer.spend(static_cast<size_t>(n));
                    pending.erase(0, static_cast<size_t>(n));
                }
            }
            if (pending.empty() && machine.at_cut()) {
                phase = Phase::draining;
                cut.start(now);
            }
        }
        // The cut is made once the program has taken in everything sent before it.
        if (phase == Phase::draining && cut.settled(now, unread_on_line())) {
            if (hang_up) {
                drain_input(machine, false);
                if (slave_ >= 0) ::close(slave_);
                ::close(master_);
                if (out_ != master_) ::close(out_);
                slave_ = master_ = out_ = -1;
                hostsim_say(cut_line);
                return 0;
            }
            hostsim_say(cut_line);
            phase = Phase::silent;
        }
        // With --once: every program has closed the line (and nobody reopened it for a moment).
        if (slave_ < 0 && inotify_ < 0) {
            bool now_hup = master_hung_up();
            if (now_hup && !hup) hup_since = now;
            hup = now_hup;
            if (hup && std::chrono::duration<double>(now - hup_since).count() >= 0.25) {
                drain_input(machine, phase == Phase::talking);
                return 0;
            }
        }

        int timeout = -1;
        short master_events = POLLIN;
        if (phase == Phase::talking && (!pending.empty() || machine.has_output())) {
            if (pacer.allowance() > 0) {
                if (!pending.empty()) master_events |= POLLOUT;
                else timeout = 0;
            } else {
                timeout = pacer.wait_ms();
            }
        } else if (phase == Phase::talking && machine.wake_ms() >= 0) {
            timeout = std::max(1, machine.wake_ms());   // a recorded pause
        }
        if (phase == Phase::draining) timeout = 10;
        if (hup) timeout = timeout < 0 ? 20 : std::min(timeout, 20);

        // A hung-up master polls as ready at once; it is only looked at above meanwhile.
        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {hostsim_signal_fd(), POLLIN, 0};
        if (out_ != master_ && (master_events & POLLOUT)) {   // --stdio: written on another descriptor
            master_events &= short(~POLLOUT);
            fds[count++] = {out_, POLLOUT, 0};
        }
        if (!hup) fds[count++] = {master_, master_events, 0};
        if (inotify_ >= 0) fds[count++] = {inotify_, POLLIN, 0};
        int r = poll(fds, count, timeout);
        if (r < 0 && errno != EINTR) return 1;
        if (r <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == hostsim_signal_fd()) {
                drain_input(machine, phase == Phase::talking);
                return 0;
            }
            if (fds[i].fd == master_ && (fds[i].revents & POLLIN)) receive(machine, phase == Phase::talking);
            if (fds[i].fd == inotify_) watch_openers();
        }
    }
}
