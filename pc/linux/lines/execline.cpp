// The command's pty as a line: read and written without blocking on the main line, its end
// found from the pty's hang-up or the process's pidfd, both in one epoll set that is the line's
// wait descriptor. The process is reaped here only once every byte it wrote has been read.
#include "pc/linux/lines/execline.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "pc/linux/common/deadline.h"
#include "pc/linux/login/cmdhint.h"
#include "pc/linux/common/ptychild.h"

namespace {

constexpr int RECHECK_MS = 5;          // how often to look for the end of a process without a pidfd
constexpr int TX_DRAIN_LIMIT_MS = 500; // longest wait on close for the program's last bytes
constexpr pc_time_ns REAP_LOOK_NS = 20'000'000;   // how often an idle line looks for the command's end


std::string ended_reason(int wstatus) {
    if (WIFSIGNALED(wstatus)) {
        const int sig = WTERMSIG(wstatus);
        const char* name = sigabbrev_np(sig);
        return "the command was killed by signal " + std::to_string(sig) +
               (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
    }
    if (WIFEXITED(wstatus)) return "the command ended with exit status " + std::to_string(WEXITSTATUS(wstatus));
    return "the command ended";
}

}  // namespace

ExecLine::ExecLine(ExecWiring wiring, int stop_fd) : wiring_(std::move(wiring)), stop_fd_(stop_fd) {}

ExecLine::~ExecLine() { close(); }

bool ExecLine::open(std::string* problem) {
    if (master_ >= 0) return true;
    error_ = LineError::OTHER;
    if (lost_ || hung_up_) {   // one command per line: it is not started again
        *problem = lost_ ? reason_ : "the command was hung up";
        return false;
    }
    children_before_ = ptychild_children();
    subreaper_ = std::make_unique<ChildSubreaper>();
    PtyChildSetup setup;
    setup.what = "the command";
    setup.stderr_too = true;
    setup.term = EXECLINE_TERM;
    setup.rows = EXECLINE_ROWS;
    setup.cols = EXECLINE_COLS;
    PtyChild child;
    if (!ptychild_start(wiring_.command, setup, &child, problem)) {
        subreaper_.reset();
        return false;
    }
    // The command's copies of the slave are the only ones: when they are all closed, the
    // master reads as hung up.
    ::close(child.slave);
    master_ = child.master;
    pid_ = child.pid;
    pidfd_ = child.pidfd;
    exited_ = false;
    wstatus_ = -1;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = master_;
    if (epoll_ >= 0) epoll_ctl(epoll_, EPOLL_CTL_ADD, master_, &ev);
    ev.data.fd = pidfd_;
    if (epoll_ >= 0 && pidfd_ >= 0) epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd_, &ev);

    // A command the shell cannot run ends at once with 127 (not found) or 126 (not executable).
    const pc_time_ns deadline = deadline_after_ms(EXECLINE_START_MS);
    while (!reap()) {
        const int left = deadline_ms_left(deadline);
        if (left == 0) break;
        pollfd fds[2] = {{pidfd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, pidfd_ >= 0 ? left : std::min(left, RECHECK_MS)) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;   // a stop: the caller acts on it
    }
    if (exited_ && WIFEXITED(wstatus_) && (WEXITSTATUS(wstatus_) == 127 || WEXITSTATUS(wstatus_) == 126)) {
        const int status = WEXITSTATUS(wstatus_);
        *problem = "exit status " + std::to_string(status);
        if (status == 127) {
            const char* path = std::getenv("PATH");
            *problem += cmdhint_not_found(wiring_.command, path ? path : "");
        } else {
            *problem += ": the shell could not execute it";
        }
        error_ = LineError::MISSING;
        hang_up();
        return false;
    }
    error_ = LineError::NONE;
    return true;
}

bool ExecLine::reap() {
    if (exited_) return true;
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &wstatus_, WNOHANG) != pid_) return false;
    exited_ = true;
    return true;
}

void ExecLine::lose(std::string reason) {
    lost_ = true;
    reason_ = std::move(reason);
    out_.clear();
}

void ExecLine::closed_terminal(pc_time_ns now) {
    if (closed_at_ == 0) {
        closed_at_ = now;
        if (epoll_ >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, master_, nullptr);   // it would read as ready for ever
    }
    if (reap()) lose(ended_reason(wstatus_));
    else if (now - closed_at_ >= EXECLINE_CLOSED_GRACE_NS) lose("the command closed its terminal");
}

size_t ExecLine::receive(uint8_t* buf, size_t max) {
    if (master_ < 0 || lost_ || max == 0) return 0;
    if (closed_at_ != 0) {
        closed_terminal(pc_now_ns());
        return 0;
    }
    for (;;) {
        const ssize_t n = ::read(master_, buf, max);
        if (n > 0) return size_t(n);
        if (n < 0 && errno == EINTR) continue;
        const bool hung = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);   // EIO: no slave open
        if (hung) {
            closed_terminal(pc_now_ns());
            return 0;
        }
        // Nothing to read: the command may have ended while a copy of its terminal stays open
        // elsewhere. What it wrote before it ended is in the pty already: one more read takes it.
        // Looked for now and then, not at every look for bytes (its pidfd wakes the halt).
        const pc_time_ns now = pc_now_ns();
        if (!exited_ && now < next_reap_look_) return 0;
        next_reap_look_ = now + REAP_LOOK_NS;
        if (!reap()) return 0;
        const ssize_t last = ::read(master_, buf, max);
        if (last > 0) return size_t(last);
        lose(ended_reason(wstatus_));
        return 0;
    }
}

LineTerms ExecLine::initial_settings() {
    LineTerms terms;
    terms.baud = wiring_.baud;
    return terms;
}

void ExecLine::flush_out() {
    while (!out_.empty() && master_ >= 0) {
        const ssize_t n = ::write(master_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        out_.clear();   // the terminal is closed: receive() tells the loss
        return;
    }
}

void ExecLine::transmit(uint8_t byte) {
    if (master_ < 0 || lost_) return;
    out_.push_back(char(byte));
    flush_out();
}

void ExecLine::transmit_bytes(const uint8_t* bytes, size_t count) {
    if (master_ < 0 || lost_) return;
    out_.append(reinterpret_cast<const char*>(bytes), count);
    flush_out();
}

bool ExecLine::can_transmit() { return master_ < 0 || lost_ || out_.size() < EXECLINE_SEND_LIMIT; }

void ExecLine::modem_control(bool dtr, bool rts) {
    (void)rts;
    if (dtr) dtr_raised_ = true;
    if (dtr || !dtr_raised_ || master_ < 0 || lost_) return;
    close();   // the program hung up
    hung_up_ = true;
}

uint8_t ExecLine::modem_inputs() {
    const bool carrier = master_ >= 0 && !lost_;
    return carrier ? uint8_t(LINE_CTS | LINE_DSR | LINE_DCD) : uint8_t(LINE_CTS | LINE_DSR);
}

LineWait ExecLine::wait(pc_time_ns now) {
    LineWait w;
    if (epoll_ >= 0) {
        w.fd = epoll_;
        w.events = LINE_READABLE;
    }
    if (master_ < 0 || lost_) return w;
    // The epoll set is never reported writable, so queued output is tried again shortly, rather
    // than at once: a command that reads nothing does not keep the CPU spinning.
    if (!out_.empty()) w.deadline = now + EXECLINE_OUTPUT_RETRY_NS;
    else if (closed_at_ != 0) w.deadline = closed_at_ + EXECLINE_CLOSED_GRACE_NS;
    return w;
}

void ExecLine::service(pc_time_ns now) {
    if (!out_.empty()) flush_out();
    if (closed_at_ != 0 && master_ >= 0 && !lost_) closed_terminal(now);
}

void ExecLine::close() {
    if (master_ < 0) return;
    const pc_time_ns deadline = deadline_after_ms(TX_DRAIN_LIMIT_MS);
    while (!out_.empty() && !lost_) {
        flush_out();
        const int left = deadline_ms_left(deadline);
        if (out_.empty() || left == 0) break;
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, left);
    }
    hang_up();
}

void ExecLine::hang_up() {
    if (!exited_ && pid_ > 0) {
        ptychild_end(pid_, SIGHUP, EXECLINE_HANGUP_GRACE_MS, -1, &wstatus_);
        exited_ = true;
    }
    if (pid_ > 0) ptychild_end_leftovers(children_before_, pid_);
    for (int* fd : {&master_, &pidfd_, &epoll_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    pid_ = -1;
    closed_at_ = 0;
    out_.clear();
    subreaper_.reset();
}
