// Name look-up in a child process. getaddrinfo() cannot be interrupted and may wait on a name
// server for many seconds; run here it would hold the machine's only CPU past a stop signal.
// The child writes its answer to a pipe, a head and the records it counts, and exits; the
// parent reads it to the end, bounded, checks it, and on a stop kills the child and reaps it.
#include "pc/linux/net/namelookup.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <type_traits>

#include "pc/linux/common/fdio.h"

namespace {

static_assert(std::is_trivially_copyable_v<NameAddress>, "the reply crosses the pipe as bytes");

// A reply being made: the head, then the records, as they cross the pipe.
struct Reply {
    uint8_t bytes[NAME_LOOKUP_REPLY_MOST];
    size_t size = sizeof(NameReplyHead);
};

addrinfo stream_hints(int extra_flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | extra_flags;
    return hints;
}

// Runs getaddrinfo() and puts what it found into *reply: at most NAME_LOOKUP_MOST addresses.
void look_up(const std::string& host, const std::string& service, int flags, Reply* reply) {
    const addrinfo hints = stream_hints(flags);
    addrinfo* found = nullptr;
    NameReplyHead head{};
    head.error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    head.system_error = errno;
    reply->size = sizeof head;
    if (head.error == 0) {
        for (addrinfo* a = found; a != nullptr && head.count < NAME_LOOKUP_MOST; a = a->ai_next) {
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            NameAddress to{};
            to.family = a->ai_family;
            to.socktype = a->ai_socktype;
            to.protocol = a->ai_protocol;
            to.length = a->ai_addrlen;
            std::memcpy(&to.address, a->ai_addr, a->ai_addrlen);
            std::memcpy(reply->bytes + reply->size, &to, sizeof to);
            reply->size += sizeof to;
            ++head.count;
        }
        freeaddrinfo(found);
    }
    std::memcpy(reply->bytes, &head, sizeof head);
}

NameLookup failed(int system_error) {
    NameLookup result;
    result.error = EAI_SYSTEM;
    result.system_error = system_error;
    return result;
}

bool sound(const NameAddress& a) {
    const bool sized = (a.family == AF_INET && a.length == sizeof(sockaddr_in)) ||
                       (a.family == AF_INET6 && a.length == sizeof(sockaddr_in6));
    return sized && a.address.ss_family == a.family && a.socktype == SOCK_STREAM &&
           (a.protocol == 0 || a.protocol == IPPROTO_TCP);
}

// The child's whole life: look up, answer, exit without running the parent's exit handlers.
// It holds none of the parent's descriptors (a device kept open by it would outlive the run)
// and dies with the parent.
[[noreturn]] void child(pid_t parent, int answer_fd, const std::string& host, const std::string& service) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);   // the parent is gone already
    if (answer_fd > STDERR_FILENO + 1) close_range(STDERR_FILENO + 1, unsigned(answer_fd) - 1, 0);
    close_range(unsigned(answer_fd) + 1, ~0U, 0);
    Reply reply;
    look_up(host, service, 0, &reply);
    size_t done = 0;
    _exit(fd_write_all(answer_fd, reply.bytes, reply.size, &done) == 0 ? 0 : 1);
}

void end_child(pid_t pid, bool kill_it) {
    if (kill_it) kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

NameLookup name_lookup_read_reply(const uint8_t* bytes, size_t size) {
    NameReplyHead head;
    if (size < sizeof head) return failed(EIO);
    std::memcpy(&head, bytes, sizeof head);
    const size_t room = (size - sizeof head) / sizeof(NameAddress);
    const size_t count = head.count;
    if (count > NAME_LOOKUP_MOST ? room < NAME_LOOKUP_MOST : size != sizeof head + count * sizeof(NameAddress))
        return failed(EIO);
    NameLookup result;
    result.error = head.error;
    result.system_error = head.system_error;
    if (result.error != 0) return result;
    const size_t taken = count < NAME_LOOKUP_MOST ? count : NAME_LOOKUP_MOST;
    for (size_t i = 0; i < taken; ++i) {
        NameAddress a;
        std::memcpy(&a, bytes + sizeof head + i * sizeof a, sizeof a);
        if (sound(a)) result.addresses.push_back(a);
    }
    return result;
}

std::vector<NameAddress> name_lookup_interleave(const std::vector<NameAddress>& addresses) {
    std::vector<NameAddress> first, other;
    for (const NameAddress& a : addresses) (a.family == addresses.front().family ? first : other).push_back(a);
    std::vector<NameAddress> order;
    order.reserve(addresses.size());
    for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < other.size()) order.push_back(other[i]);
    }
    return order;
}

NameLookup name_lookup(const std::string& host, uint16_t port, int stop_fd) {
    const std::string service = std::to_string(port);
    Reply reply;
    // An address is taken as it is, at once; only a name is looked up.
    look_up(host, service, AI_NUMERICHOST, &reply);
    NameReplyHead head;
    std::memcpy(&head, reply.bytes, sizeof head);
    if (head.error != EAI_NONAME || stop_fd < 0) {
        if (head.error == EAI_NONAME) look_up(host, service, 0, &reply);
        return name_lookup_read_reply(reply.bytes, reply.size);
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
    // The answer is read until the child closes the pipe, or as far as a reply can go (what a
    // child says beyond that is not read); a stop signal ends the wait first.
    size_t got = 0;
    bool stopped = false, broken = false, ended = false;
    while (got < sizeof reply.bytes) {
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
        const ssize_t n = read(answer_fd, reply.bytes + got, sizeof reply.bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) broken = true;
        if (n <= 0) {
            ended = true;
            break;
        }
        got += size_t(n);
    }
    close(answer_fd);
    end_child(pid, !ended);
    if (stopped) {
        NameLookup result;
        result.error = EAI_CANCELED;
        return result;
    }
    if (broken) return failed(EIO);
    return name_lookup_read_reply(reply.bytes, got);
}
