// The log-in command: a child on a fresh pty, and a poll loop that moves its output onto the
// line while the line can take it and the line's bytes into the pty, holding the line's bytes
// back while the command still has some to read, until the child ends, the line is lost or a
// stop signal comes in. Every wait is a poll that also watches the stop descriptor; the
// queues between the two ends are bounded (ConnectQueues).
#include "pc/linux/login/connectcmd.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pc/linux/common/deadline.h"
#include "pc/linux/common/ptychild.h"

namespace {

constexpr int RECHECK_MS = 5;          // how soon to look again while the command has input unread
constexpr int HANGUP_GRACE_MS = 1000;  // a hung-up command's time to go before SIGKILL
constexpr int TERM_GRACE_MS = 1000;    // the same after SIGTERM, when the loop itself failed
constexpr int STOP_GRACE_MS = 250;     // the same when a stop signal ends the run
constexpr int DRAIN_MS = 500;          // longest wait for the command's last words to go out


size_t unread_count(int slave) {
    int n = 0;
    return ioctl(slave, FIONREAD, &n) == 0 && n > 0 ? size_t(n) : 0;
}

// --- The copy loop ---------------------------------------------------------------------------

// One read of the command's output, as much as may be queued now; true when it gave bytes.
bool read_output(ConnectQueues* q, int master, Line& line) {
    const size_t room = connect_output_room(*q, line.can_transmit());
    if (room == 0) return false;
    uint8_t buffer[CONNECT_READ_MAX];
    const ssize_t n = read(master, buffer, std::min(room, sizeof buffer));
    if (n <= 0) return false;
    connect_output_add(q, buffer, size_t(n));
    connect_output_send(q, line);
    return true;
}

void feed_command(ConnectQueues* q, int master) {
    if (q->to_command.empty()) return;
    const ssize_t n = write(master, q->to_command.data(), q->to_command.size());
    if (n > 0) connect_input_taken(q, size_t(n));
}

// The command's last words go out, within DRAIN_MS; true when a stop signal came meanwhile.
bool drain_output(ConnectQueues* q, int master, Line& line, int stop_fd) {
    const pc_time_ns deadline = deadline_after_ms(DRAIN_MS);
    for (;;) {
        line.service(pc_now_ns());
        connect_output_send(q, line);
        const bool more = read_output(q, master, line);
        // The line still holds output while it waits to write it or wants its service at once.
        const pc_time_ns now = pc_now_ns();
        const LineWait w = line.wait(now);
        const bool writing = w.events & LINE_WRITABLE;
        if (!more && q->to_line.empty() && !writing && w.deadline > now) return false;
        const int left = deadline_ms_left(deadline);
        if (left == 0) return false;
        if (more) continue;
        const bool room = connect_output_room(*q, line.can_transmit()) > 0;
        pollfd fds[3] = {{w.fd, short(writing ? POLLOUT : 0), 0},
                         {room ? master : -1, POLLIN, 0},
                         {stop_fd, POLLIN, 0}};
        const bool waits_on_line = fds[0].fd >= 0 && fds[0].events != 0;
        if (poll(fds, 3, waits_on_line || room ? left : std::min(left, RECHECK_MS)) < 0 && errno != EINTR) return false;
        if (fds[2].revents & POLLIN) return true;
    }
}

}  // namespace

size_t connect_output_room(const ConnectQueues& q, bool line_can_take) {
    if (!line_can_take || q.to_line.size() >= CONNECT_QUEUE_MAX) return 0;
    return std::min(CONNECT_READ_MAX, CONNECT_QUEUE_MAX - q.to_line.size());
}

size_t connect_output_add(ConnectQueues* q, const uint8_t* bytes, size_t count) {
    const size_t room = q->to_line.size() < CONNECT_QUEUE_MAX ? CONNECT_QUEUE_MAX - q->to_line.size() : 0;
    const size_t n = std::min(count, room);
    q->to_line.append(reinterpret_cast<const char*>(bytes), n);
    return n;
}

size_t connect_output_send(ConnectQueues* q, Line& line) {
    size_t sent = 0;
    while (sent < q->to_line.size() && line.can_transmit()) {
        const size_t n = std::min(q->to_line.size() - sent, LINE_TRANSMIT_BURST);
        line.transmit_bytes(reinterpret_cast<const uint8_t*>(q->to_line.data()) + sent, n);
        sent += n;
    }
    q->to_line.erase(0, sent);
    return sent;
}

size_t connect_input_room(const ConnectQueues& q, size_t unread_by_command, bool line_ending) {
    if (line_ending) return CONNECT_READ_MAX;
    return q.to_command.empty() && unread_by_command == 0 ? CONNECT_FEED_MAX : 0;
}

size_t connect_input_take(ConnectQueues* q, Line& line, size_t max) {
    uint8_t buffer[CONNECT_READ_MAX];
    max = std::min(max, sizeof buffer);
    if (max == 0) return 0;
    size_t n = line.receive(buffer, max);
    if (n > max) {
        q->line_overran = true;
        n = max;
    }
    const size_t room = q->to_command.size() < CONNECT_QUEUE_MAX ? CONNECT_QUEUE_MAX - q->to_command.size() : 0;
    const size_t kept = std::min(n, room);
    q->to_command.append(reinterpret_cast<const char*>(buffer), kept);
    q->dropped += n - kept;
    return kept;
}

void connect_input_taken(ConnectQueues* q, size_t count) { q->to_command.erase(0, std::min(count, q->to_command.size())); }

namespace {

// The log-in command as it runs: the pty it has for a terminal, and the process.
using Command = PtyChild;

// How the copying between the command and the line ended.
enum class End { exited, stopped, lost, failed };

// Starts `command` on a pty of its own, in raw mode. False, with result->problem, when it
// cannot be started.
bool start_command(const std::string& command, Command* c, ConnectResult* result) {
    PtyChildSetup setup;
    setup.what = "the log-in command";
    if (!ptychild_start(command, setup, c, &result->problem)) return false;
    result->ran = true;
    // The parent keeps the slave too (it shares the child's open file, so it stays blocking):
    // it tells how much the command has not read yet, and gives those bytes back at the end.
    return true;
}

// Ends the command as `end` asks (its last words go out when it exited by itself), ends what
// it left behind, hands back what it was given and never read, and tells its exit status.
void end_session(End end, const Command& c, ConnectQueues* q, Line& line, int stop_fd, int wstatus,
                 const std::vector<pid_t>& children_before, ConnectResult* result) {
    switch (end) {
        case End::exited:
            result->stopped = drain_output(q, c.master, line, stop_fd);
            break;
        case End::stopped:
            result->stopped = true;
            ptychild_end(c.pid, SIGTERM, STOP_GRACE_MS, -1, &wstatus);
            break;
        case End::lost:   // as a modem hang-up: the command's terminal hangs up
            result->lost = true;
            result->stopped = ptychild_end(c.pid, SIGHUP, HANGUP_GRACE_MS, stop_fd, &wstatus);
            break;
        case End::failed:
            result->stopped = ptychild_end(c.pid, SIGTERM, TERM_GRACE_MS, stop_fd, &wstatus);
            break;
    }
    ptychild_end_leftovers(children_before, c.pid);
    for (size_t left; result->unread.size() < CONNECT_QUEUE_MAX && (left = unread_count(c.slave)) > 0;) {
        char buffer[CONNECT_READ_MAX];
        const ssize_t n = read(c.slave, buffer, std::min({sizeof buffer, left, CONNECT_QUEUE_MAX - result->unread.size()}));
        if (n <= 0) break;
        result->unread.append(buffer, size_t(n));
    }
    result->unread += q->to_command;
    if (c.pidfd >= 0) close(c.pidfd);
    close(c.master);
    close(c.slave);
    result->status = ptychild_status(wstatus);
}

}  // namespace

ConnectResult connectcmd_run(Line& line, const std::string& command, int stop_fd) {
    ConnectResult result;
    if (line.lost()) {   // nothing to log in to
        result.lost = true;
        return result;
    }
    const std::vector<pid_t> children_before = ptychild_children();
    ChildSubreaper subreaper;   // what the command leaves behind becomes ours to end
    Command c;
    if (!start_command(command, &c, &result)) return result;
    const int master = c.master, slave = c.slave, pidfd = c.pidfd;
    const pid_t pid = c.pid;

    End end = End::failed;
    ConnectQueues q;
    int wstatus = -1;
    for (;;) {
        if (line.lost() || q.line_overran) {   // a line that breaks its promise is as good as gone
            end = End::lost;
            break;
        }
        const size_t unread = unread_count(slave);
        const bool command_busy = !q.to_command.empty() || unread > 0;
        const bool output_room = connect_output_room(q, line.can_transmit()) > 0;
        const pc_time_ns now = pc_now_ns();
        const LineWait w = line.wait(now);
        const int fd = w.fd;
        const bool reading = w.events & LINE_READABLE, output_waiting = w.events & LINE_WRITABLE;
        pollfd fds[4];
        fds[0] = {master, short((output_room ? POLLIN : 0) | (q.to_command.empty() ? 0 : POLLOUT)), 0};
        // The line's end is watched for even while the command is busy (POLLRDHUP), wherever
        // the line is read from its descriptor.
        const short line_events = reading ? short((command_busy ? 0 : POLLIN) | POLLRDHUP) : short(0);
        fds[1] = {fd, short(line_events | (output_waiting ? POLLOUT : 0)), 0};
        fds[2] = {pidfd, POLLIN, 0};
        fds[3] = {stop_fd, POLLIN, 0};   // -1: passed over
        int timeout = command_busy || pidfd < 0 || (fd < 0 && !w.ready_now) ? RECHECK_MS : -1;
        if (!q.to_line.empty() && !output_waiting) timeout = RECHECK_MS;   // nothing to wake us
        if (w.ready_now && !command_busy) timeout = 0;   // the line has bytes for the command now
        const pc_time_ns due = w.deadline;
        if (due != INT64_MAX) {
            const int wait = std::min(deadline_ms_left(due, now), 1000);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        if (poll(fds, 4, timeout) < 0 && errno != EINTR) break;
        if (fds[3].revents & POLLIN) {
            end = End::stopped;
            break;
        }
        line.service(pc_now_ns());
        connect_output_send(&q, line);
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) read_output(&q, master, line);
        feed_command(&q, master);
        const bool line_ending = fd >= 0 && reading && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR));
        const size_t room = connect_input_room(q, unread_count(slave), line_ending);
        const bool line_read = reading && (fds[1].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR));
        if (room > 0 && (fd < 0 || w.ready_now || line_read)) {
            connect_input_take(&q, line, room);
            feed_command(&q, master);
        }
        if ((pidfd < 0 || (fds[2].revents & POLLIN)) && waitpid(pid, &wstatus, WNOHANG) == pid) {
            end = End::exited;
            break;
        }
    }
    end_session(end, c, &q, line, stop_fd, wstatus, children_before, &result);
    return result;
}
