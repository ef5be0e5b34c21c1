// The log-in command: a child on a fresh pty, and a poll loop that moves its output onto the
// line while the line can take it and the line's bytes into the pty, holding the line's bytes
// back while the command still has some to read, until the child ends, the line is lost or a
// stop signal comes in. Every wait is a poll that also watches the stop descriptor; the
// queues between the two ends are bounded (ConnectQueues).
#include "pc/linux/login/connectcmd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pc/linux/deadline.h"
#include "pc/linux/rawmode.h"

namespace {

constexpr int RECHECK_MS = 5;          // how soon to look again while the command has input unread
constexpr int HANGUP_GRACE_MS = 1000;  // a hung-up command's time to go before SIGKILL
constexpr int TERM_GRACE_MS = 1000;    // the same after SIGTERM, when the loop itself failed
constexpr int STOP_GRACE_MS = 250;     // the same when a stop signal ends the run
constexpr int LEFTOVER_GRACE_MS = 250; // what the command left behind, after SIGTERM
constexpr int KILL_WAIT_MS = 1000;     // longest wait for a process sent SIGKILL
constexpr int DRAIN_MS = 500;          // longest wait for the command's last words to go out
constexpr int LEFTOVER_ROUNDS = 4;     // each round ends what the ones before it left

size_t unread_count(int slave) {
    int n = 0;
    return ioctl(slave, FIONREAD, &n) == 0 && n > 0 ? size_t(n) : 0;
}

[[noreturn]] void run_child(int master, int slave, const std::string& command) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    if (slave > STDERR_FILENO) close(slave);
    close(master);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(s, SIG_DFL);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// --- Processes -------------------------------------------------------------------------------

// This process's children now, from every thread's /proc children list.
std::vector<pid_t> children_now() {
    std::vector<pid_t> found;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return found;
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
        FILE* f = std::fopen(path.c_str(), "re");
        if (f == nullptr) continue;
        long pid;
        while (std::fscanf(f, "%ld", &pid) == 1) found.push_back(pid_t(pid));
        std::fclose(f);
    }
    closedir(tasks);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

bool has_ended(pid_t pid) {   // exited (a zombie, not reaped here) or no child of ours any more
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == pid;
}

enum class Waited { all_ended, stop, time_up };

// Waits until every one of `pids` has ended (none is reaped), `stop_fd` is readable, or `ms`
// have passed. Their pidfds wake it; without them it looks every few milliseconds.
Waited wait_ended(const std::vector<pid_t>& pids, int ms, int stop_fd) {
    const pc_time_ns deadline = deadline_after_ms(ms);
    std::vector<pid_t> waiting = pids;
    std::vector<int> pidfds;
    for (pid_t p : waiting) pidfds.push_back(int(syscall(SYS_pidfd_open, p, 0)));
    Waited result = Waited::time_up;
    for (;;) {
        std::vector<pollfd> fds;
        bool all_fds = true;
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i] == 0) continue;
            if (has_ended(waiting[i])) {
                waiting[i] = 0;
                continue;
            }
            if (pidfds[i] < 0) all_fds = false;
            fds.push_back({pidfds[i], POLLIN, 0});
        }
        if (fds.empty()) {
            result = Waited::all_ended;
            break;
        }
        const int left = deadline_ms_left(deadline);
        if (left == 0) break;
        fds.push_back({stop_fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), all_fds ? left : std::min(left, RECHECK_MS)) < 0 && errno != EINTR) break;
        if (fds.back().revents & POLLIN) {
            result = Waited::stop;
            break;
        }
    }
    for (int fd : pidfds)
        if (fd >= 0) close(fd);
    return result;
}

// Ends the command: `first` to its process group (SIGHUP and SIGCONT for a hang-up), SIGKILL
// when it has not gone after `grace_ms` or as soon as `stop_fd` is readable; reaps it. True
// when the stop descriptor cut the grace short.
// The command itself is signalled too: it may not have made its group yet.
bool end_command(pid_t pid, int first, int grace_ms, int stop_fd, int* wstatus) {
    for (int s : {first, first == SIGHUP ? SIGCONT : 0}) {   // a stopped process must see a hang-up too
        if (s == 0) continue;
        kill(pid, s);
        kill(-pid, s);
    }
    const Waited w = wait_ended({pid}, grace_ms, stop_fd);
    if (w != Waited::all_ended) {
        kill(pid, SIGKILL);
        kill(-pid, SIGKILL);
        wait_ended({pid}, KILL_WAIT_MS, -1);
    }
    if (waitpid(pid, wstatus, WNOHANG) != pid) *wstatus = -1;
    return w == Waited::stop;
}

// Ends whatever the command left behind: the children this process has now and had not
// before (orphans reparent to it, a subreaper), and what remains of the command's group.
void end_leftovers(const std::vector<pid_t>& before, pid_t group) {
    for (int round = 0; round < LEFTOVER_ROUNDS; ++round) {
        std::vector<pid_t> left;
        for (pid_t p : children_now())
            if (!std::binary_search(before.begin(), before.end(), p)) left.push_back(p);
        const bool group_left = kill(-group, 0) == 0;
        if (left.empty() && !group_left) return;
        kill(-group, SIGTERM);
        for (pid_t p : left) kill(p, SIGTERM);
        if (wait_ended(left, LEFTOVER_GRACE_MS, -1) != Waited::all_ended || kill(-group, 0) == 0) {
            kill(-group, SIGKILL);
            for (pid_t p : left)
                if (!has_ended(p)) kill(p, SIGKILL);
            wait_ended(left, KILL_WAIT_MS, -1);
        }
        for (pid_t p : left) waitpid(p, nullptr, WNOHANG);
    }
}

// Makes this process a child subreaper for as long as it lives, then puts the setting back.
class Subreaper {
public:
    Subreaper() {
        if (prctl(PR_GET_CHILD_SUBREAPER, &was_) != 0) was_ = 0;
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, was_); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;

private:
    int was_ = 0;
};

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
        if (!more && q->to_line.empty() && !line.output_waiting()) return false;
        const int left = deadline_ms_left(deadline);
        if (left == 0) return false;
        if (more) continue;
        const bool room = connect_output_room(*q, line.can_transmit()) > 0;
        pollfd fds[3] = {{line.wait_descriptor(), short(line.output_waiting() ? POLLOUT : 0), 0},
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
struct Command {
    int master = -1;
    int slave = -1;
    pid_t pid = -1;
    int pidfd = -1;   // -1 where the kernel has none: its end is looked for by waitpid alone
};

// How the copying between the command and the line ended.
enum class End { exited, stopped, lost, failed };

// Starts `command` on a pty of its own, in raw mode. False, with result->problem, when it
// cannot be started.
bool start_command(const std::string& command, Command* c, ConnectResult* result) {
    if (openpty(&c->master, &c->slave, nullptr, nullptr, nullptr) != 0) {
        result->problem = std::string("cannot make a pty for the log-in command: ") + std::strerror(errno);
        return false;
    }
    termios t = rawmode_settings(termios{}, false);
    t.c_cflag |= CLOCAL;
    cfsetspeed(&t, B38400);
    std::string refused;
    if (!rawmode_apply(c->slave, t, nullptr, &refused)) {
        result->problem = "cannot set the log-in command's pty up: " + refused;
        close(c->master);
        close(c->slave);
        return false;
    }
    fcntl(c->master, F_SETFD, FD_CLOEXEC);
    fcntl(c->slave, F_SETFD, FD_CLOEXEC);
    c->pid = fork();
    if (c->pid < 0) {
        result->problem = std::string("cannot start the log-in command: ") + std::strerror(errno);
        close(c->master);
        close(c->slave);
        return false;
    }
    if (c->pid == 0) run_child(c->master, c->slave, command);
    result->ran = true;
    fcntl(c->master, F_SETFL, fcntl(c->master, F_GETFL) | O_NONBLOCK);
    // The parent keeps the slave too (it shares the child's open file, so it stays blocking):
    // it tells how much the command has not read yet, and gives those bytes back at the end.
    c->pidfd = int(syscall(SYS_pidfd_open, c->pid, 0));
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
            end_command(c.pid, SIGTERM, STOP_GRACE_MS, -1, &wstatus);
            break;
        case End::lost:   // as a modem hang-up: the command's terminal hangs up
            result->lost = true;
            result->stopped = end_command(c.pid, SIGHUP, HANGUP_GRACE_MS, stop_fd, &wstatus);
            break;
        case End::failed:
            result->stopped = end_command(c.pid, SIGTERM, TERM_GRACE_MS, stop_fd, &wstatus);
            break;
    }
    end_leftovers(children_before, c.pid);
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
    result->status = wstatus == -1                ? -1
                     : WIFEXITED(wstatus)   ? WEXITSTATUS(wstatus)
                     : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus)
                                            : -1;
}

}  // namespace

ConnectResult connectcmd_run(Line& line, const std::string& command, int stop_fd) {
    ConnectResult result;
    if (line.lost()) {   // nothing to log in to
        result.lost = true;
        return result;
    }
    const std::vector<pid_t> children_before = children_now();
    Subreaper subreaper;   // what the command leaves behind becomes ours to end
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
        const int fd = line.wait_descriptor();
        pollfd fds[4];
        fds[0] = {master, short((output_room ? POLLIN : 0) | (q.to_command.empty() ? 0 : POLLOUT)), 0};
        // The line's end is watched for even while the command is busy (POLLRDHUP).
        fds[1] = {fd, short((command_busy ? 0 : POLLIN) | POLLRDHUP | (line.output_waiting() ? POLLOUT : 0)), 0};
        fds[2] = {pidfd, POLLIN, 0};
        fds[3] = {stop_fd, POLLIN, 0};   // -1: passed over
        int timeout = command_busy || pidfd < 0 || fd < 0 ? RECHECK_MS : -1;
        if (!q.to_line.empty() && !line.output_waiting()) timeout = RECHECK_MS;   // nothing to wake us
        const pc_time_ns now = pc_now_ns(), due = line.next_service(now);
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
        const bool line_ending = fd >= 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR));
        const size_t room = connect_input_room(q, unread_count(slave), line_ending);
        if (room > 0 && (fd < 0 || (fds[1].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)))) {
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
