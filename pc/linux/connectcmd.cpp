// The log-in command: a child on a fresh pty, and a poll loop that moves its output onto the
// line and the line's bytes into the pty, holding the line's bytes back while the command
// still has some to read, until the child ends.
#include "pc/linux/connectcmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t FEED_MAX = 256;        // line bytes handed to the command at once
constexpr int RECHECK_MS = 5;           // how soon to look again while the command has input unread

pc_time_ns now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return pc_time_ns(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int unread_count(int slave) {
    int n = 0;
    return ioctl(slave, FIONREAD, &n) == 0 ? n : 0;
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

}  // namespace

ConnectResult connectcmd_run(Line& line, const std::string& command, int stop_fd) {
    ConnectResult result;
    termios t{};
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, B38400);
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, &t, nullptr) != 0) {
        result.problem = std::string("cannot make a pty for the log-in command: ") + std::strerror(errno);
        return result;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    const pid_t pid = fork();
    if (pid < 0) {
        result.problem = std::string("cannot start the log-in command: ") + std::strerror(errno);
        close(master);
        close(slave);
        return result;
    }
    if (pid == 0) run_child(master, slave, command);
    result.ran = true;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // The parent keeps the slave too (it shares the child's open file, so it stays blocking):
    // it tells how much the command has not read yet, and gives those bytes back at the end.
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));

    std::string to_command;   // line bytes the pty has not taken yet
    int wstatus = 0;
    bool exited = false;
    auto move_output = [&] {   // what the command wrote goes onto the line
        unsigned char buffer[1024];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0) {
            for (ssize_t i = 0; i < n; ++i) line.transmit(buffer[i]);
        }
    };
    while (!exited) {
        const bool command_busy = !to_command.empty() || unread_count(slave) > 0;
        const int fd = line.lost() ? -1 : line.wait_descriptor();
        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {master, short(POLLIN | (to_command.empty() ? 0 : POLLOUT)), 0};
        const nfds_t line_at = count;
        fds[count++] = {fd, short((command_busy ? 0 : POLLIN) | (line.output_waiting() ? POLLOUT : 0)), 0};
        const nfds_t child_at = count;
        if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
        const nfds_t stop_at = count;
        fds[count++] = {stop_fd, POLLIN, 0};   // -1: passed over
        int timeout = command_busy || pidfd < 0 ? RECHECK_MS : -1;
        const pc_time_ns now = now_ns(), due = line.next_service(now);
        if (due != INT64_MAX) {
            const pc_time_ns ms = (due - now + 999'999) / 1'000'000;
            const int wait = int(ms < 0 ? 0 : ms > 1000 ? 1000 : ms);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        if (poll(fds, count, timeout) < 0 && errno != EINTR) break;
        if (fds[stop_at].revents & POLLIN) {
            result.stopped = true;
            break;
        }
        move_output();
        line.service(now_ns());
        if (!to_command.empty()) {
            const ssize_t n = write(master, to_command.data(), to_command.size());
            if (n > 0) to_command.erase(0, size_t(n));
        }
        if (to_command.empty() && unread_count(slave) == 0 && (fds[line_at].revents & POLLIN || fd < 0)) {
            unsigned char buffer[FEED_MAX];
            const size_t n = line.receive(buffer, sizeof buffer);
            to_command.assign(reinterpret_cast<char*>(buffer), n);
            if (!to_command.empty()) {
                const ssize_t w = write(master, to_command.data(), to_command.size());
                if (w > 0) to_command.erase(0, size_t(w));
            }
        }
        if (pidfd < 0 || (fds[child_at].revents & POLLIN)) {
            exited = waitpid(pid, &wstatus, pidfd < 0 ? WNOHANG : 0) == pid;
        }
    }
    if (!exited) {   // stopped, or the loop failed: do not leave the command behind
        kill(-pid, SIGTERM);   // its own session: the whole group, chat and what it started
        pollfd p{pidfd, POLLIN, 0};
        if (pidfd < 0 || poll(&p, 1, 2000) <= 0) kill(-pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
    }
    // Its last words go out; what it was given and never read is handed back.
    move_output();
    const auto deadline = now_ns() + 500'000'000;
    while (line.output_waiting() && now_ns() < deadline) {
        pollfd p{line.wait_descriptor(), POLLOUT, 0};
        poll(&p, 1, 10);
        line.service(now_ns());
    }
    for (int left; (left = unread_count(slave)) > 0;) {
        unsigned char buffer[1024];
        const ssize_t n = read(slave, buffer, std::min(sizeof buffer, size_t(left)));
        if (n <= 0) break;
        result.unread.append(reinterpret_cast<char*>(buffer), size_t(n));
    }
    result.unread += to_command;
    if (pidfd >= 0) close(pidfd);
    close(master);
    close(slave);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
    return result;
}
