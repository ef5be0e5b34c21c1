// Name look-up: the answer a child process gives is the one this process would have found, a
// stop ends the wait with the child gone, and an address given as digits needs no look-up.
#include "pc/linux/net/namelookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

uint16_t port_of(const NameAddress& a) {
    if (a.family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a.address).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6&>(a.address).sin6_port);
}

bool same(const NameAddress& a, const NameAddress& b) {
    return a.family == b.family && a.socktype == b.socktype && a.protocol == b.protocol && a.length == b.length &&
           std::memcmp(&a.address, &b.address, a.length) == 0;
}

// True when this process has no child left, running or dead and unreaped.
bool no_children() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

class NameLookupTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(never_, 0); }
    void TearDown() override { close(never_); }
    const int never_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);   // a stop that never comes
};

TEST_F(NameLookupTest, TheChildFindsWhatThisProcessFindsByteForByte) {
    const struct {
        const char* host;
        int family;   // of the first address; 0: the name has none
    } cases[] = {
        {"127.0.0.1", AF_INET},
        {"::1", AF_INET6},
        {"localhost", -1},          // loopback, in whichever family the hosts file puts first
        {"no..such.invalid", 0},    // an empty label: refused before any name server is asked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const NameLookup here = name_lookup(c.host, 2217, -1);
        const NameLookup child = name_lookup(c.host, 2217, never_);
        EXPECT_EQ(child.error, here.error);
        ASSERT_EQ(child.addresses.size(), here.addresses.size());
        for (size_t i = 0; i < here.addresses.size(); ++i) {
            EXPECT_TRUE(same(child.addresses[i], here.addresses[i])) << "address " << i;
            EXPECT_EQ(port_of(child.addresses[i]), 2217);
            EXPECT_EQ(child.addresses[i].socktype, SOCK_STREAM);
        }
        if (c.family == 0) {
            EXPECT_NE(child.error, 0);
            EXPECT_TRUE(child.addresses.empty());
        } else {
            EXPECT_EQ(child.error, 0);
            ASSERT_FALSE(child.addresses.empty());
            if (c.family > 0) {
                EXPECT_EQ(child.addresses[0].family, c.family);
            }
        }
        EXPECT_TRUE(no_children());
    }
}

TEST_F(NameLookupTest, AStopThatHasComeEndsTheLookUpAndLeavesNoChild) {
    const int stop = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(stop, 0);
    const NameLookup stopped = name_lookup("localhost", 23, stop);
    EXPECT_EQ(stopped.error, EAI_CANCELED);
    EXPECT_TRUE(stopped.addresses.empty());
    EXPECT_TRUE(no_children());
    // Digits need no look-up, so nothing waits and the stop does not apply.
    const NameLookup digits = name_lookup("127.0.0.1", 23, stop);
    EXPECT_EQ(digits.error, 0);
    EXPECT_EQ(digits.addresses.size(), 1u);
    close(stop);
}

// ---- A name server that never answers ---------------------------------------------------------

// Exit statuses of the child that runs the slow look-up.
constexpr int SLOW_STOPPED = 0;       // the stop ended the wait, the query had gone out, no child left
constexpr int SLOW_NO_SANDBOX = 77;   // no user, mount and network namespaces to be had here
constexpr int SLOW_WRONG = 1;

bool write_text(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// In namespaces of its own, so that it needs no root and touches nothing outside: a loopback
// interface where a UDP socket on port 53 takes queries and never answers, and that address as
// the only name server of /etc/resolv.conf. A name the hosts file does not know is then asked
// of it, and glibc waits seconds for the answer: a stop signal 300 ms in must end the wait.
[[noreturn]] void look_up_from_a_silent_server() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(SLOW_NO_SANDBOX);
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        _exit(SLOW_NO_SANDBOX);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(SLOW_NO_SANDBOX);
    char conf[] = "/tmp/varnox-resolv-XXXXXX";
    const int conf_fd = mkstemp(conf);
    const std::string servers = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    if (conf_fd < 0 || write(conf_fd, servers.data(), servers.size()) != ssize_t(servers.size())) _exit(SLOW_WRONG);
    close(conf_fd);
    const bool bound = mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(conf);
    if (!bound) _exit(SLOW_NO_SANDBOX);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    if (udp < 0 || ioctl(udp, SIOCGIFFLAGS, &lo) != 0) _exit(SLOW_NO_SANDBOX);
    lo.ifr_flags = short(lo.ifr_flags | IFF_UP);
    if (ioctl(udp, SIOCSIFFLAGS, &lo) != 0) _exit(SLOW_NO_SANDBOX);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(udp, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) _exit(SLOW_NO_SANDBOX);

    const int stop = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec in_300_ms{};
    in_300_ms.it_value.tv_nsec = 300 * 1000 * 1000;
    if (stop < 0 || timerfd_settime(stop, 0, &in_300_ms, nullptr) != 0) _exit(SLOW_WRONG);
    const NameLookup stopped = name_lookup("slow.varnox.test", 23, stop);
    char query[512];
    const bool asked = recv(udp, query, sizeof query, MSG_DONTWAIT) > 0;
    _exit(stopped.error == EAI_CANCELED && stopped.addresses.empty() && asked && no_children() ? SLOW_STOPPED
                                                                                                 : SLOW_WRONG);
}

TEST(NameLookupStop, AStopEndsTheWaitForANameServerThatNeverAnswers) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) look_up_from_a_silent_server();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == SLOW_NO_SANDBOX) {
        GTEST_SKIP() << "no user, mount and network namespaces here (kernel.unprivileged_userns_clone?)";
    }
    EXPECT_EQ(WEXITSTATUS(status), SLOW_STOPPED)
        << "the look-up did not end as stopped, its query never reached the server, or its child was left";
}

}  // namespace
