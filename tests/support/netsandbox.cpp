// The private network: unshare(), the uid and gid maps, bind mounts over the given files, and
// loopback brought up with an ioctl, so that no program from /usr/sbin is needed.
#include "tests/support/netsandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Exit statuses of the sandboxed child.
constexpr int SANDBOX_PASSED = 0;
constexpr int SANDBOX_FAILED = 1;
constexpr int SANDBOX_UNAVAILABLE = 77;   // what failed is written to the report pipe first

// The text goes out in a single write(), as the kernel requires for uid_map and gid_map. Without
// O_CREAT, a path that does not exist fails.
bool write_text(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// To be called straight after the failed call, while errno still holds its reason. It leaves with
// _exit(), so the exit handlers and stdio buffers inherited from the parent are not run or flushed
// a second time.
[[noreturn]] void unavailable(int report_fd, const std::string& what) {
    const std::string text = what + ": " + std::strerror(errno);
    if (write(report_fd, text.data(), text.size()) < 0) {
    }
    _exit(SANDBOX_UNAVAILABLE);
}

// Namespaces of its own: a user namespace when the kernel gives one (root needs none).
void enter(int report_fd) {
    // Read before unshare(): inside a new user namespace without maps, both would read as the
    // overflow id.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0) {
        // An unprivileged process may write gid_map only after setgroups is denied, hence the
        // order. For uid 1000 the map is "0 1000 1": root inside is user 1000 outside, and one id
        // is mapped.
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            unavailable(report_fd, "uid and gid maps");
    } else if (geteuid() != 0 || unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        unavailable(report_fd, "unshare (kernel.unprivileged_userns_clone?)");
    }
    // Where the root mount is shared, the bind mounts made later could otherwise spread out of
    // this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) unavailable(report_fd, "private mounts");
}

// The path must already exist, since a bind mount needs a target.
void bind_file(int report_fd, const std::string& path, const std::string& text) {
    char temp[] = "/tmp/varnox-sandbox-XXXXXX";
    const int fd = mkstemp(temp);
    if (fd < 0) unavailable(report_fd, "a temporary file");
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    const bool bound = written && mount(temp, path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // Only the name goes; the mount keeps the file's contents reachable at the given path.
    unlink(temp);
    if (!bound) unavailable(report_fd, "a bind mount over " + path);
}

void loopback_up(int report_fd) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &lo) != 0) unavailable(report_fd, "the loopback interface");
    // Adds IFF_UP to the flags just read, leaving the others as they were.
    lo.ifr_flags = short(lo.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &lo) != 0) unavailable(report_fd, "bringing loopback up");
    close(s);
}

}  // namespace

// The pipe does two jobs: it carries the text of what could not be set up, and its end of file
// tells the parent that the child is gone.
SandboxRun sandbox_run(const std::vector<std::pair<std::string, std::string>>& files,
                       const std::function<void()>& body, int limit_ms) {
    SandboxRun run;
    int report[2];
    // Close-on-exec, so that a program the body starts and leaves running does not hold the write
    // end open.
    if (pipe2(report, O_CLOEXEC) != 0) {
        run.why = "no pipe";
        return run;
    }
    // Text still buffered at the fork would be printed by both processes.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        run.why = "no fork";
        return run;
    }
    if (child == 0) {
        close(report[0]);
        enter(report[1]);
        for (const auto& [path, text] : files) bind_file(report[1], path, text);
        loopback_up(report[1]);
        body();
        // _exit() does not flush stdio, so the body's failure messages would be lost without this.
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? SANDBOX_FAILED : SANDBOX_PASSED);
    }
    // While the parent held a write end of its own, read() would never report the end of the file.
    close(report[1]);
    // The child's end: its report pipe closes when it exits (or is killed at the limit).
    pollfd p{report[0], POLLIN, 0};
    std::string said;
    bool timed_out = false;
    for (;;) {
        const int r = poll(&p, 1, limit_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timed_out = true;
            kill(child, SIGKILL);
            break;
        }
        char buffer[256];
        const ssize_t n = read(report[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buffer, size_t(n));
    }
    close(report[0]);
    int status = 0;
    // Waits for a killed child as well, so that no zombie is left.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // ran stays false here, which tells the caller to skip the test instead of failing it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == SANDBOX_UNAVAILABLE) {
        run.why = "no private namespaces here (" + said + ")";
        return run;
    }
    run.ran = true;
    run.passed = !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == SANDBOX_PASSED;
    // The number is the raw waitpid() status, not the exit code: on Linux an exit with 1 shows as
    // 256, a death by signal 9 as 9.
    if (timed_out) run.why = "the sandboxed part ran past " + std::to_string(limit_ms) + " ms";
    else if (!run.passed) run.why = "the sandboxed part failed (its messages are above), status " + std::to_string(status);
    return run;
}
