// Name look-up in a child process. getaddrinfo() cannot be interrupted and may wait on a name
// server for many seconds; run here it would hold the machine's only CPU past a stop signal.
// The child writes its answer to a pipe as fixed records and exits; the parent reads it
// checked and bounded, and on a stop kills the child and reaps it.
#include "pc/linux/net/namelookup.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <type_traits>

#include "pc/linux/fdio.h"

namespace {

struct Reply {
    int32_t error;
    int32_t system_error;
    uint32_t count;
    NameAddress addresses[NAME_LOOKUP_MOST];
};
static_assert(std::is_trivially_copyable_v<Reply>, "the reply crosses the pipe as bytes");
constexpr size_t REPLY_HEAD = offsetof(Reply, addresses);

addrinfo stream_hints(int extra_flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | extra_flags;
    return hints;
}

// Runs getaddrinfo() and puts what it found into *reply.
void look_up(const std::string& host, const std::string& service, int flags, Reply* reply) {
    const addrinfo hints = stream_hints(flags);
    addrinfo* found = nullptr;
    reply->error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    reply->system_error = errno;
    reply->count = 0;
    if (reply->error != 0) return;
    for (addrinfo* a = found; a != nullptr && reply->count < NAME_LOOKUP_MOST; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        NameAddress& to = reply->addresses[reply->count++];
        to = NameAddress{};
        to.family = a->ai_family;
        to.socktype = a->ai_socktype;
        to.protocol = a->ai_protocol;
        to.length = a->ai_addrlen;
        std::memcpy(&to.address, a->ai_addr, a->ai_addrlen);
    }
    freeaddrinfo(found);
}

NameLookup from_reply(const Reply& reply) {
    NameLookup result;
    result.error = reply.error;
    result.system_error = reply.system_error;
    for (uint32_t i = 0; i < reply.count && i < NAME_LOOKUP_MOST; ++i) {
        const NameAddress& a = reply.addresses[i];
        const bool sound = (a.family == AF_INET && a.length == sizeof(sockaddr_in)) ||
                           (a.family == AF_INET6 && a.length == sizeof(sockaddr_in6));
        if (sound && a.address.ss_family == a.family) result.addresses.push_back(a);
    }
    return result;
}

NameLookup failed(int system_error) {
    NameLookup result;
    result.error = EAI_SYSTEM;
    result.system_error = system_error;
    return result;
}

// The child's whole life: look up, answer, exit without running the parent's exit handlers.
// It holds none of the parent's descriptors (a device kept open by it would outlive the run)
// and dies with the parent.
[[noreturn]] void child(pid_t parent, int answer_fd, const std::string& host, const std::string& service) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);   // the parent is gone already
    if (answer_fd > STDERR_FILENO + 1) close_range(STDERR_FILENO + 1, unsigned(answer_fd) - 1, 0);
    close_range(unsigned(answer_fd) + 1, ~0U, 0);
    Reply reply{};
    look_up(host, service, 0, &reply);
    size_t done = 0;
    const size_t size = REPLY_HEAD + reply.count * sizeof(NameAddress);
    _exit(fd_write_all(answer_fd, &reply, size, &done) == 0 ? 0 : 1);
}

void end_child(pid_t pid, bool kill_it) {
    if (kill_it) kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

NameLookup name_lookup(const std::string& host, uint16_t port, int stop_fd) {
    const std::string service = std::to_string(port);
    Reply reply{};
    // An address is taken as it is, at once; only a name is looked up.
    look_up(host, service, AI_NUMERICHOST, &reply);
    if (reply.error != EAI_NONAME || stop_fd < 0) {
        if (reply.error == EAI_NONAME) look_up(host, service, 0, &reply);
        return from_reply(reply);
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return failed(errno);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return failed(err);
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        child(parent, pipe_fds[1], host, service);
    }
    close(pipe_fds[1]);
    const int answer_fd = pipe_fds[0];
    // The answer is read until the child closes the pipe; a stop signal ends the wait first.
    size_t got = 0;
    bool stopped = false, broken = false;
    for (;;) {
        pollfd p[2] = {{stop_fd, POLLIN, 0}, {answer_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            broken = true;
            break;
        }
        if (p[0].revents & POLLIN) {
            stopped = true;
            break;
        }
        if (p[1].revents == 0) continue;
        if (got == sizeof reply) {   // a child that says more than a reply holds is not believed
            broken = true;
            break;
        }
        const ssize_t n = read(answer_fd, reinterpret_cast<char*>(&reply) + got, sizeof reply - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    close(answer_fd);
    end_child(pid, stopped || broken);
    if (stopped) {
        NameLookup result;
        result.error = EAI_CANCELED;
        return result;
    }
    if (broken || got < REPLY_HEAD || reply.count > NAME_LOOKUP_MOST ||
        got != REPLY_HEAD + reply.count * sizeof(NameAddress))
        return failed(EIO);
    return from_reply(reply);
}
