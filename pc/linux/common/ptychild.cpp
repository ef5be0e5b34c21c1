// Spawning a command on a fresh pty and ending it with everything it started: the child's side
// does only what is safe between fork and exec (the process may have other threads), so its
// environment is made before the fork.
#include "pc/linux/common/ptychild.h"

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
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pc/clock.h"
#include "pc/linux/common/deadline.h"
#include "pc/linux/common/rawmode.h"

// Starts a shell command on its own pty and later ends it together with what it left behind. The
// child leads a new session and group, so a signal to the negative pid reaches that group;
// descendants that left the group are found as children of this process, which takes a
// ChildSubreaper in force when they are orphaned. Ending goes in steps: a first signal, a bounded
// wait that does not reap, SIGKILL if needed, then the reaping.
extern char** environ;

namespace {

constexpr int RECHECK_MS = 5;          // how often to look when a process has no pidfd
constexpr int LEFTOVER_GRACE_MS = 250; // what the command left behind, after SIGTERM
constexpr int KILL_WAIT_MS = 1000;     // longest wait for a process sent SIGKILL
constexpr int LEFTOVER_ROUNDS = 4;     // each round ends what the ones before it left


[[noreturn]] void run_child(int master, int slave, bool stderr_too, const char* command, char* const* envp) {
    // TIOCSCTTY needs a session leader without a terminal, and the new group is what ptychild_end
    // signals as -pid.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    if (stderr_too) dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) close(slave);
    close(master);
    // A blocked mask and ignored signals survive exec, so both are reset here; otherwise the
    // command would inherit them from this process.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(s, SIG_DFL);
    char sh[] = "sh", dash_c[] = "-c";
    char* const argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    execve("/bin/sh", argv, envp);
    // Reached when execve fails. _exit skips exit handlers and the flushing of stdio buffers
    // copied from the parent.
    _exit(127);
}

enum class Waited { all_ended, stop, time_up };

// Waits until every one of `pids` has ended (none is reaped), `stop_fd` is readable, or `ms`
// have passed. Their pidfds wake it; without them it looks every few milliseconds.
Waited wait_ended(const std::vector<pid_t>& pids, int ms, int stop_fd) {
    const pc_time_ns deadline = deadline_after_ms(ms);
    std::vector<pid_t> waiting = pids;
    std::vector<int> pidfds;
    // A failed pidfd_open leaves -1 here, which poll() ignores; the loop then falls back to timed
    // checks.
    for (pid_t p : waiting) pidfds.push_back(int(syscall(SYS_pidfd_open, p, 0)));
    Waited result = Waited::time_up;
    for (;;) {
        std::vector<pollfd> fds;
        bool all_fds = true;
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i] == 0) continue;
            if (ptychild_has_ended(waiting[i])) {
                // 0 marks an ended process; erasing it would put the indexes out of step with
                // pidfds.
                waiting[i] = 0;
                continue;
            }
            if (pidfds[i] < 0) all_fds = false;
            fds.push_back({pidfds[i], POLLIN, 0});
        }
        // Looked at before the deadline, so processes that have ended count as all_ended even when
        // the time is up.
        if (fds.empty()) {
            result = Waited::all_ended;
            break;
        }
        const int left = deadline_ms_left(deadline);
        if (left == 0) break;
        fds.push_back({stop_fd, POLLIN, 0});
        // Without a pidfd an exit cannot wake poll(), so the sleep is capped: with 200 ms left it
        // lasts 5. stop_fd was added last, which is why fds.back() is its entry.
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

}  // namespace

bool ptychild_start(const std::string& command, const PtyChildSetup& setup, PtyChild* c, std::string* problem) {
    winsize size{};
    size.ws_row = setup.rows;
    size.ws_col = setup.cols;
    if (openpty(&c->master, &c->slave, nullptr, nullptr, setup.rows != 0 ? &size : nullptr) != 0) {
        *problem = "cannot make a pty for " + setup.what + ": " + std::strerror(errno);
        return false;
    }
    termios t = rawmode_settings(termios{}, false);
    t.c_cflag |= CLOCAL;
    cfsetspeed(&t, B38400);
    std::string refused;
    if (!rawmode_apply(c->slave, t, nullptr, &refused)) {
        *problem = "cannot set the pty of " + setup.what + " up: " + refused;
        close(c->master);
        close(c->slave);
        c->master = c->slave = -1;
        return false;
    }
    // dup2 does not copy this flag, so the command keeps its descriptors 0 to 2 while other
    // programs started from here do not inherit the pty.
    fcntl(c->master, F_SETFD, FD_CLOEXEC);
    fcntl(c->slave, F_SETFD, FD_CLOEXEC);
    // The environment as it is, TERM replaced where asked.
    std::vector<std::string> kept;
    if (setup.term != nullptr) kept.push_back(std::string("TERM=") + setup.term);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (setup.term == nullptr || std::strncmp(*e, "TERM=", 5) != 0) kept.emplace_back(*e);
    // These pointers lead into the strings of `kept`, which must not change or go away before the
    // child has called execve.
    std::vector<char*> envp;
    for (std::string& s : kept) envp.push_back(s.data());
    envp.push_back(nullptr);
    c->pid = fork();
    if (c->pid < 0) {
        *problem = "cannot start " + setup.what + ": " + std::strerror(errno);
        close(c->master);
        close(c->slave);
        c->master = c->slave = -1;
        return false;
    }
    if (c->pid == 0) run_child(c->master, c->slave, setup.stderr_too, command.c_str(), envp.data());
    // Master and slave are separate open files, so the command's own reads and writes still block.
    fcntl(c->master, F_SETFL, fcntl(c->master, F_GETFL) | O_NONBLOCK);
    c->pidfd = int(syscall(SYS_pidfd_open, c->pid, 0));
    return true;
}

std::vector<pid_t> ptychild_children() {
    std::vector<pid_t> found;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return found;
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // The kernel lists children under the thread that created them, so every thread's list is
        // read.
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
        FILE* f = std::fopen(path.c_str(), "re");
        if (f == nullptr) continue;
        long pid;
        while (std::fscanf(f, "%ld", &pid) == 1) found.push_back(pid_t(pid));
        std::fclose(f);
    }
    closedir(tasks);
    // ptychild_end_leftovers searches its `before` list with binary_search, which needs this
    // order.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

bool ptychild_has_ended(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so its pid cannot be reused before the later kill or
    // waitpid. With WNOHANG a running child gives success and si_pid 0; a pid that is no child of
    // ours fails and counts as ended.
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == pid;
}

// The command itself is signalled too: it may not have made its group yet.
bool ptychild_end(pid_t pid, int first, int grace_ms, int stop_fd, int* wstatus) {
    // SIGCONT follows SIGHUP so that a stopped process runs again and can act on it.
    for (int s : {first, first == SIGHUP ? SIGCONT : 0}) {
        if (s == 0) continue;
        kill(pid, s);
        kill(-pid, s);
    }
    const Waited w = wait_ended({pid}, grace_ms, stop_fd);
    // A readable stop_fd cuts the grace short: SIGKILL follows at once, as it does when the time
    // is up.
    if (w != Waited::all_ended) {
        kill(pid, SIGKILL);
        kill(-pid, SIGKILL);
        wait_ended({pid}, KILL_WAIT_MS, -1);
    }
    // Still not ended after the kill wait: -1 is stored, which ptychild_status passes on as -1.
    if (waitpid(pid, wstatus, WNOHANG) != pid) *wstatus = -1;
    return w == Waited::stop;
}

// Every child missing from `before` is ended, so that list must be taken before the command
// starts. Ending a process can hand its own children to this one, so each round lists them anew.
void ptychild_end_leftovers(const std::vector<pid_t>& before, pid_t group) {
    for (int round = 0; round < LEFTOVER_ROUNDS; ++round) {
        std::vector<pid_t> left;
        for (pid_t p : ptychild_children())
            if (!std::binary_search(before.begin(), before.end(), p)) left.push_back(p);
        // Signal 0 sends nothing and just tells whether the group still has a process that may be
        // signalled.
        const bool group_left = kill(-group, 0) == 0;
        if (left.empty() && !group_left) return;
        kill(-group, SIGTERM);
        for (pid_t p : left) kill(p, SIGTERM);
        if (wait_ended(left, LEFTOVER_GRACE_MS, -1) != Waited::all_ended || kill(-group, 0) == 0) {
            kill(-group, SIGKILL);
            for (pid_t p : left)
                if (!ptychild_has_ended(p)) kill(p, SIGKILL);
            wait_ended(left, KILL_WAIT_MS, -1);
        }
        // Reaping takes these out of the next round's list.
        for (pid_t p : left) waitpid(p, nullptr, WNOHANG);
    }
}

int ptychild_status(int wstatus) {
    // A command ended by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
    return wstatus == -1            ? -1
           : WIFEXITED(wstatus)   ? WEXITSTATUS(wstatus)
           : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus)
                                  : -1;
}

ChildSubreaper::ChildSubreaper() {
    // The earlier setting is kept for the destructor, so nested objects restore it in turn; 0
    // stands in when it cannot be read.
    if (prctl(PR_GET_CHILD_SUBREAPER, &was_) != 0) was_ = 0;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

ChildSubreaper::~ChildSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, was_); }
