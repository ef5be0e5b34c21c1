// Connecting a network line to a name with many addresses: the order they are tried in, a dead
// first address giving way to a live one after the attempt delay, a name with more addresses
// than the old reply held, every address failing, and a stop during the attempts. The cases
// with names run in a private network (tests/support/netsandbox.h) whose /etc/hosts is the
// test's, where a listener with a full accept queue stands for an address that drops SYNs.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pc/linux/net/namelookup.h"
#include "pc/linux/net/netline.h"
#include "tests/support/netsandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t PORT = 2323;   // in the sandbox's own network every port is free

// The steady clock can't be set back, so the spans are real; fractions are cut, so 249.9 ms counts
// as 249.
long ms_since(Clock::time_point start) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Counts directory entries, so "." and ".." and the descriptor opendir itself holds are in the
// number. That surplus is the same on each call, so only the difference between two counts means
// anything.
int open_descriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

// ---- The order ----------------------------------------------------------------------------------

// "6a": an IPv6 address, "4b": an IPv4 one; the letter tells addresses of a family apart.
NameAddress named(const std::string& token) {
    // length and protocol keep their defaults: names_of reads back nothing but family and port.
    NameAddress a;
    a.family = token[0] == '6' ? AF_INET6 : AF_INET;
    a.socktype = SOCK_STREAM;
    a.address.ss_family = sa_family_t(a.family);
    // The letter travels as the port number: "6a" gives AF_INET6 and port 97, which names_of turns
    // back into "6a".
    reinterpret_cast<sockaddr_in&>(a.address).sin_port = htons(uint16_t(token[1]));   // same place in both
    return a;
}

// The reverse of addresses_of, so an order can be compared as one readable string.
std::string names_of(const std::vector<NameAddress>& addresses) {
    std::string text;
    for (const NameAddress& a : addresses) {
        if (!text.empty()) text += ' ';
        text += a.family == AF_INET6 ? '6' : '4';
        text += char(ntohs(reinterpret_cast<const sockaddr_in&>(a.address).sin_port));
    }
    return text;
}

std::vector<NameAddress> addresses_of(const std::string& names) {
    std::vector<NameAddress> addresses;
    // Each token is two characters and a space, hence the step of 3: "6a 4b" is cut at 0 and 3.
    // Adding to `at` rather than subtracting from size() keeps the empty string from wrapping
    // round, so it gives no addresses.
    for (size_t at = 0; at + 1 < names.size(); at += 3) addresses.push_back(named(names.substr(at, 2)));
    return addresses;
}

// Within a family the resolver's order has to survive, and once one family runs out the rest of
// the other follows unbroken: "6a 4a 4b 4c 6b" becomes "6a 4a 6b 4b" and then "4c".
TEST(NetLineConnectOrder, TakesTheFamiliesByTurnsTheFirstAddressesFamilyFirst) {
    const struct {
        const char* resolver;
        const char* tried;
    } cases[] = {
        {"", ""},
        {"4a", "4a"},
        {"6a 6b 4a 4b", "6a 4a 6b 4b"},
        {"4a 4b 6a 6b", "4a 6a 4b 6b"},
        {"6a 6b 6c 4a", "6a 4a 6b 6c"},
        {"4a 6a 6b 6c", "4a 6a 6b 6c"},
        {"6a 4a 4b 4c 6b", "6a 4a 6b 4b 4c"},
        {"6a 4a 6b 4b", "6a 4a 6b 4b"},
        {"4a 4b 4c", "4a 4b 4c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolver);
        EXPECT_EQ(names_of(name_lookup_interleave(addresses_of(c.resolver))), c.tried);
    }
}

// ---- In the sandbox -----------------------------------------------------------------------------

sockaddr_storage address_at(const std::string& digits, socklen_t* length) {
    sockaddr_storage ss{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // Both pointers view the same storage, so the text is tried as IPv4 first and as IPv6 only if
    // that fails. Text that is neither leaves the family at 0 and `*length` untouched, so callers
    // set the length beforehand.
    if (inet_pton(AF_INET, digits.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(PORT);
        *length = sizeof *v4;
    } else if (inet_pton(AF_INET6, digits.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(PORT);
        *length = sizeof *v6;
    }
    return ss;
}

// A listener at `digits`, PORT; -1 when it cannot be made.
int listen_at(const std::string& digits, int backlog = 8) {
    socklen_t length = 0;
    const sockaddr_storage ss = address_at(digits, &length);
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);   // a case before may have used it
    // listen runs only once bind has succeeded, and a failure of either closes the socket, so -1
    // never leaves a descriptor behind. An address this network lacks, such as ::1 without IPv6,
    // ends here or at socket().
    if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), length) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// An address that takes no connection and refuses none: a listener with a backlog of 0 whose
// accept queue holds one connection of its own, never accepted, so that it drops every SYN.
struct DeadAddress {
    // -1 here means the dead address could not be set up, which ok() reports; test that before
    // relying on the object.
    int listener = -1;
    int filler = -1;
    explicit DeadAddress(const std::string& digits) {
        // Linux lets one connection into the accept queue even with a backlog of 0, so the single
        // filler below is enough to fill it.
        listener = listen_at(digits, 0);
        if (listener < 0) return;
        socklen_t length = 0;
        const sockaddr_storage ss = address_at(digits, &length);
        // Non-blocking, so connect may return before the handshake is done. Its result is ignored,
        // and the poll and SO_ERROR below tell how it ended.
        filler = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(filler, reinterpret_cast<const sockaddr*>(&ss), length);
        pollfd p{filler, POLLOUT, 0};
        int err = -1;
        socklen_t len = sizeof err;
        // A failed connect makes the socket ready too, so readiness alone proves nothing and
        // SO_ERROR must be 0 as well. On failure the listener is closed and set to -1, which makes
        // ok() false and keeps the destructor from closing it again; the filler is left to the
        // destructor.
        if (poll(&p, 1, 2000) != 1 || getsockopt(filler, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(listener);
            listener = -1;
        }
    }
    ~DeadAddress() {
        if (filler >= 0) close(filler);
        if (listener >= 0) close(listener);
    }
    bool ok() const { return listener >= 0; }
};

// True when a connection comes to `listener` within the time-out; it is taken and closed.
bool takes_connection(int listener, int timeout_ms = 2000) {
    pollfd p{listener, POLLIN, 0};
    // The kernel finishes handshakes without accept, so a connection can be waiting before this is
    // called. A time-out of 0 only asks whether one is there now.
    if (poll(&p, 1, timeout_ms) != 1) return false;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

NetWiring wiring_for(const std::string& host) {
    NetWiring w;
    w.host = host;
    w.port = PORT;
    return w;
}

std::string hosts_line(const std::string& digits, const std::string& name) { return digits + " " + name + "\n"; }

// The order the sandbox's resolver gives `name`'s addresses in, as digits.
std::string resolved(const std::string& name) {
    // A failed look-up has no addresses and so gives an empty string, which no expected order
    // matches.
    const NameLookup found = name_lookup(name, PORT, -1);
    std::string text;
    for (const NameAddress& a : found.addresses) {
        char digits[INET6_ADDRSTRLEN] = "";
        // Unlike the port, the address lies at a different offset in the two structures, so the
        // family has to choose the view.
        const void* at = a.family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a.address).sin_addr)
                                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a.address).sin6_addr);
        inet_ntop(a.family, at, digits, sizeof digits);
        text += std::string(text.empty() ? "" : " ") + digits;
    }
    return text;
}

// True when the sandbox's loopback has ::1 (a kernel without IPv6 has none).
bool have_ipv6() {
    // Tries a real bind instead of asking for the kernel's settings. It has to run inside the
    // sandbox, whose loopback is the one that counts, and closes the socket so that a case can
    // take ::1 on the same port.
    const int fd = listen_at("::1");
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A colon appears in every IPv6 address written as digits and in no IPv4 one.
bool is_ipv6(const std::string& digits) { return digits.find(':') != std::string::npos; }

// GTEST_SKIP returns from this function and not from the test that called it, so each test makes
// this call its last statement.
void expect_sandbox(const SandboxRun& run) {
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_TRUE(run.passed) << run.why;
}

// The dead address is listed first and never answers, so the line can open only if a second
// attempt starts while the first still waits. The time taken is bounded from both sides to show
// this.
TEST(NetLineConnect, ADeadFirstAddressGivesWayToTheNextAfterTheAttemptDelay) {
    const struct {
        const char* name;
        const char* dead;
        const char* live;
    } cases[] = {
        {"dual.varnox.test", "::1", "127.0.0.2"},   // a host whose IPv6 is broken
        {"two.varnox.test", "127.0.0.2", "127.0.0.3"},
    };
    std::string hosts;
    for (const auto& c : cases) hosts += hosts_line(c.dead, c.name) + hosts_line(c.live, c.name);
    expect_sandbox(sandbox_run({{"/etc/hosts", hosts}}, [&] {
        const int never = eventfd(0, EFD_CLOEXEC);
        const bool ipv6 = have_ipv6();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (is_ipv6(c.dead) && !ipv6) {
                std::printf("%s left out: no IPv6 loopback here\n", c.name);
                continue;
            }
            DeadAddress dead(c.dead);
            const int live = listen_at(c.live);
            ASSERT_TRUE(dead.ok() && live >= 0) << "no listeners at " << c.dead << " and " << c.live;
            // The lower time bound below holds only if the dead address is tried first, so a
            // resolver that sorts them otherwise must stop the case here.
            ASSERT_EQ(resolved(c.name), std::string(c.dead) + " " + c.live) << "the resolver's order is not the hosts file's";
            // Taken with the listeners already open. The inner block then destroys the line before
            // the second count, so a difference can come only from what the line left behind.
            const int before = open_descriptors();
            {
                NetLine line(wiring_for(c.name), NETLINE_CONNECT_TIMEOUT_MS, NetStop{never, nullptr});
                std::string problem;
                const auto start = Clock::now();
                ASSERT_TRUE(line.open(&problem)) << problem;
                const long took = ms_since(start);
                // 10 ms are allowed for timer and rounding error, as ms_since rounds down.
                EXPECT_GE(took, NETLINE_ATTEMPT_DELAY_MS - 10);
                EXPECT_LT(took, NETLINE_CONNECT_TIMEOUT_MS / 2) << "the live address was not tried while the dead one waited";
                EXPECT_TRUE(takes_connection(live));
            }
            EXPECT_EQ(open_descriptors(), before) << "an attempt's socket was left open";
            close(live);
        }
        close(never);
    }));
}

TEST(NetLineConnect, ANameWithMoreAddressesThanAReplyOnceHeldConnects) {
    // 48 addresses: the first refuse, the last two answer.
    std::vector<std::string> digits;
    for (int i = 1; i <= 48; ++i) digits.push_back("127.0.1." + std::to_string(i));
    std::string hosts;
    for (const std::string& d : digits) hosts += hosts_line(d, "many.varnox.test");
    expect_sandbox(sandbox_run({{"/etc/hosts", hosts}}, [&] {
        const int first_live = listen_at(digits[46]);
        const int second_live = listen_at(digits[47]);
        ASSERT_TRUE(first_live >= 0 && second_live >= 0);
        const int never = eventfd(0, EFD_CLOEXEC);
        NetLine line(wiring_for("many.varnox.test"), NETLINE_CONNECT_TIMEOUT_MS, NetStop{never, nullptr});
        std::string problem;
        const auto start = Clock::now();
        ASSERT_TRUE(line.open(&problem)) << problem;
        // At 250 ms an attempt, 46 refusals that each waited out the delay would take 11.5 s.
        EXPECT_LT(ms_since(start), NETLINE_CONNECT_TIMEOUT_MS / 2) << "refusals waited for the attempt delay";
        // Either live address may be the one connected. The time-out of 0 avoids spending two
        // seconds on the one that got nothing.
        EXPECT_TRUE(takes_connection(first_live, 0) || takes_connection(second_live, 0));
        close(never);
    }));
}

TEST(NetLineConnect, WhenEveryAddressFailsItSaysHowManyWereTriedAndTheLastReason) {
    std::vector<std::string> late;
    for (int i = 10; i < 18; ++i) late.push_back("127.0.0." + std::to_string(i));
    const struct {
        const char* name;
        // Nothing is made for a refusing address, as a port without a listener refuses by itself;
        // each dead one gets a DeadAddress.
        std::vector<std::string> refusing, dead;
        // The time for all attempts together, not for each. The message gives it in whole seconds
        // rounded up: 1000 ms reads as 1 s and 1125 ms as 2 s.
        int budget_ms;
        const char* says;
        LineError kind;
        // Lower bounds sit 10 ms under the budget, 990 for 1000, where the wait must run to its
        // end. A case that only refuses has no least time.
        long at_least_ms, below_ms;
    } cases[] = {
        // Each refusal lets the next start at once: far sooner than five attempt delays.
        {"refused.varnox.test", {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"}, {},
         5000, "6 addresses tried, the last: Connection refused", LineError::REFUSED, 0, 2 * NETLINE_ATTEMPT_DELAY_MS},
        {"dead.varnox.test", {}, {"127.0.0.2", "127.0.0.3"}, 1000,
         "2 addresses tried, the last: no answer within 1 s", LineError::UNREACHABLE, 990, 2500},
        {"dead-and-refused.varnox.test", {"127.0.0.3"}, {"::1"}, 1000,   // a refusal ends no wait
         "2 addresses tried, the last: no answer within 1 s", LineError::UNREACHABLE, 990, 2500},
        // Attempts start at 0, 250, 500, 750 and 1000 ms: at 1125 ms three are left untried.
        {"late.varnox.test", {}, late, 1125,
         "5 of 8 addresses tried, the last: no answer within 2 s", LineError::UNREACHABLE, 1115, 2700},
    };
    std::string hosts;
    for (const auto& c : cases) {
        for (const std::string& d : c.refusing) hosts += hosts_line(d, c.name);
        for (const std::string& d : c.dead) hosts += hosts_line(d, c.name);
    }
    expect_sandbox(sandbox_run({{"/etc/hosts", hosts}}, [&] {
        const int never = eventfd(0, EFD_CLOEXEC);
        const bool ipv6 = have_ipv6();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (!ipv6 && std::any_of(c.dead.begin(), c.dead.end(), is_ipv6)) {
                std::printf("%s left out: no IPv6 loopback here\n", c.name);
                continue;
            }
            // Held by pointer because a copied DeadAddress would close its two descriptors twice.
            // They live until the end of the case, so the addresses stay dead through open() and
            // both descriptor counts.
            std::vector<std::unique_ptr<DeadAddress>> dead;
            for (const std::string& d : c.dead) {
                dead.push_back(std::make_unique<DeadAddress>(d));
                ASSERT_TRUE(dead.back()->ok()) << "no listener at " << d;
            }
            const int before = open_descriptors();
            {
                NetLine line(wiring_for(c.name), c.budget_ms, NetStop{never, nullptr});
                std::string problem;
                const auto start = Clock::now();
                EXPECT_FALSE(line.open(&problem));
                const long took = ms_since(start);
                // The whole text is compared, so a change of wording in the line's message has to
                // be made here too.
                EXPECT_EQ(problem, "cannot connect to " + std::string(c.name) + " port " + std::to_string(PORT) + ": " + c.says);
                EXPECT_EQ(line.open_error(), c.kind);
                EXPECT_GE(took, c.at_least_ms);
                EXPECT_LT(took, c.below_ms);
            }
            EXPECT_EQ(open_descriptors(), before) << "an attempt's socket was left open";
        }
        close(never);
    }));
}

// Stays true once set and nothing resets it, so a second test using take_stop would have to clear
// it first.
bool stop_taken = false;
void take_stop() { stop_taken = true; }

TEST(NetLineConnect, AStopDuringTheAttemptsEndsTheWaitAndClosesThemAll) {
    const std::string hosts = hosts_line("127.0.0.2", "dead.varnox.test") + hosts_line("127.0.0.3", "dead.varnox.test");
    expect_sandbox(sandbox_run({{"/etc/hosts", hosts}}, [&] {
        // With both addresses dead no attempt can succeed or be refused, so an early end can come
        // only from the stop.
        DeadAddress first("127.0.0.2"), second("127.0.0.3");
        ASSERT_TRUE(first.ok() && second.ok());
        // The stop comes 400 ms in, with both attempts under way.
        const int stop = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        // The interval stays zero, so the timer fires once; its descriptor then stays readable
        // until it is read. By 400 ms the second attempt, due at 250 ms, has begun.
        itimerspec in_400_ms{};
        in_400_ms.it_value.tv_nsec = 400 * 1000 * 1000;
        ASSERT_EQ(timerfd_settime(stop, 0, &in_400_ms, nullptr), 0);
        // Counted after the timer is made, so the stop's own descriptor is in both numbers.
        const int before = open_descriptors();
        {
            NetLine line(wiring_for("dead.varnox.test"), NETLINE_CONNECT_TIMEOUT_MS, NetStop{stop, take_stop});
            std::string problem;
            const auto start = Clock::now();
            EXPECT_FALSE(line.open(&problem));
            const long took = ms_since(start);
            EXPECT_EQ(problem, "cannot connect to dead.varnox.test port " + std::to_string(PORT) + ": stopped");
            // Shows that the line called the function given with the stop, and did not merely give
            // up waiting.
            EXPECT_TRUE(stop_taken);
            EXPECT_GE(took, 390);
            EXPECT_LT(took, NETLINE_CONNECT_TIMEOUT_MS / 2);
        }
        EXPECT_EQ(open_descriptors(), before) << "an attempt's socket was left open";
        close(stop);
    }));
}

}  // namespace
