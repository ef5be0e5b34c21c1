// Name look-up: the answer a child process gives is the one this process would have found (for
// a name with many addresses too), a stop ends the wait with the child gone, an address given
// as digits needs no look-up, and the child's reply is read whole, cut or refused by its size.
#include "pc/linux/net/namelookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/netsandbox.h"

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

// ---- The reply as the child gives it --------------------------------------------------------

NameAddress ipv4(uint8_t last, uint16_t port = 23) {
    NameAddress a;
    a.family = AF_INET;
    a.socktype = SOCK_STREAM;
    a.protocol = IPPROTO_TCP;
    a.length = sizeof(sockaddr_in);
    auto& in = reinterpret_cast<sockaddr_in&>(a.address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(0x7F000000u | last);
    return a;
}

std::string reply_of(int error, uint32_t count, const std::vector<NameAddress>& records) {
    NameReplyHead head{error, 0, count};
    std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
    for (const NameAddress& a : records) bytes.append(reinterpret_cast<const char*>(&a), sizeof a);
    return bytes;
}

NameLookup read_reply(const std::string& bytes) {
    return name_lookup_read_reply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(NameLookupReply, IsTakenWholeCutWhenItCountsTooManyAndRefusedWhenItsSizeIsWrong) {
    std::vector<NameAddress> most;
    for (size_t i = 0; i < NAME_LOOKUP_MOST + 3; ++i) most.push_back(ipv4(uint8_t(i + 1)));
    const std::vector<NameAddress> full(most.begin(), most.begin() + NAME_LOOKUP_MOST);
    const std::string whole = reply_of(0, NAME_LOOKUP_MOST, full);
    ASSERT_EQ(whole.size(), NAME_LOOKUP_REPLY_MOST);
    const struct {
        const char* what;
        std::string bytes;
        size_t addresses;   // taken, the first ones of `most` in order; SIZE_MAX: refused as EIO
    } cases[] = {
        {"no addresses", reply_of(0, 0, {}), 0},
        {"one", reply_of(0, 1, {most[0]}), 1},
        {"as many as are kept, filling the bound", whole, NAME_LOOKUP_MOST},
        {"counting more than are kept, cut at the bound", reply_of(0, 1000, full), NAME_LOOKUP_MOST},
        {"counting more, and more records than are kept", reply_of(0, 1000, most), NAME_LOOKUP_MOST},
        {"counting more than are kept, ending before the bound", reply_of(0, 1000, {most[0]}), SIZE_MAX},
        {"a record short", reply_of(0, 3, {most[0], most[1]}), SIZE_MAX},
        {"a byte short", whole.substr(0, whole.size() - 1), SIZE_MAX},
        {"a byte beyond its records", reply_of(0, 1, {most[0]}) + "x", SIZE_MAX},
        {"a record beyond its count", reply_of(0, 1, {most[0], most[1]}), SIZE_MAX},
        {"a head cut", whole.substr(0, sizeof(NameReplyHead) - 1), SIZE_MAX},
        {"nothing", "", SIZE_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const NameLookup r = read_reply(c.bytes);
        if (c.addresses == SIZE_MAX) {
            EXPECT_EQ(r.error, EAI_SYSTEM);
            EXPECT_EQ(r.system_error, EIO);
            EXPECT_TRUE(r.addresses.empty());
            continue;
        }
        EXPECT_EQ(r.error, 0);
        ASSERT_EQ(r.addresses.size(), c.addresses);
        for (size_t i = 0; i < c.addresses; ++i) EXPECT_TRUE(same(r.addresses[i], most[i])) << "address " << i;
    }
}

TEST(NameLookupReply, LeavesOutRecordsThatAreNoStreamAddressAndKeepsAnError) {
    NameAddress v6;
    v6.family = AF_INET6;
    v6.socktype = SOCK_STREAM;
    v6.length = sizeof(sockaddr_in6);
    v6.address.ss_family = AF_INET6;
    std::vector<NameAddress> bad(6, ipv4(9));
    bad[0].family = AF_UNIX;
    bad[1].length = sizeof(sockaddr_in6);    // an IPv4 address the size of an IPv6 one
    bad[2].address.ss_family = AF_INET6;     // says one family, holds another
    bad[3].socktype = SOCK_DGRAM;
    bad[4].protocol = IPPROTO_UDP;
    bad[5].length = 100000;
    std::vector<NameAddress> records = bad;
    records.insert(records.begin() + 3, ipv4(7));
    records.push_back(v6);
    const NameLookup r = read_reply(reply_of(0, uint32_t(records.size()), records));
    EXPECT_EQ(r.error, 0);
    ASSERT_EQ(r.addresses.size(), 2u);
    EXPECT_TRUE(same(r.addresses[0], ipv4(7)));
    EXPECT_TRUE(same(r.addresses[1], v6));

    const NameLookup failed = read_reply(reply_of(EAI_NONAME, 1, {ipv4(1)}));
    EXPECT_EQ(failed.error, EAI_NONAME);
    EXPECT_TRUE(failed.addresses.empty());
}

// ---- In a network of the test's own ------------------------------------------------------------

// A hosts file naming `name` `count` times, for 127.0.0.1 up.
std::string hosts_with(const std::string& name, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += "127.0." + std::to_string((i + 1) / 256) + "." + std::to_string((i + 1) % 256) + " " + name + "\n";
    }
    return text;
}

// The name that has `n` addresses (built by appending: g++ 12's -Wrestrict misreads the
// operator+ chain at -O2).
std::string many_name(size_t n) {
    std::string name = "n";
    name += std::to_string(n);
    name += ".varnox.test";
    return name;
}

TEST(NameLookupSandbox, ANameWithManyAddressesGivesThemAllUpToTheBound) {
    const size_t counts[] = {31, 32, 33, 40, NAME_LOOKUP_MOST, 100};
    std::string hosts;
    for (const size_t n : counts) hosts += hosts_with(many_name(n), n);
    const SandboxRun run = sandbox_run({{"/etc/hosts", hosts}}, [&] {
        const int never = eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(never, 0);
        for (const size_t n : counts) {
            const std::string name = many_name(n);
            SCOPED_TRACE(name);
            const NameLookup here = name_lookup(name, 23, -1);
            const NameLookup child = name_lookup(name, 23, never);
            ASSERT_EQ(child.error, 0) << gai_strerror(child.error) << " " << std::strerror(child.system_error);
            EXPECT_EQ(child.addresses.size(), std::min(n, NAME_LOOKUP_MOST));
            ASSERT_EQ(child.addresses.size(), here.addresses.size());
            for (size_t i = 0; i < here.addresses.size(); ++i) {
                EXPECT_TRUE(same(child.addresses[i], here.addresses[i])) << "address " << i;
            }
            EXPECT_TRUE(no_children());
        }
        close(never);
    });
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_TRUE(run.passed) << run.why;
}

// A loopback UDP socket on port 53 takes queries and never answers, the only name server of
// /etc/resolv.conf. A name the hosts file does not know is then asked of it, and glibc waits
// seconds for the answer: a stop signal 300 ms in must end the wait.
TEST(NameLookupSandbox, AStopEndsTheWaitForANameServerThatNeverAnswers) {
    const SandboxRun run = sandbox_run(
        {{"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"}}, [] {
            const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(53);
            server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(udp, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0) << std::strerror(errno);
            const int stop = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
            itimerspec in_300_ms{};
            in_300_ms.it_value.tv_nsec = 300 * 1000 * 1000;
            ASSERT_EQ(timerfd_settime(stop, 0, &in_300_ms, nullptr), 0);
            const NameLookup stopped = name_lookup("slow.varnox.test", 23, stop);
            EXPECT_EQ(stopped.error, EAI_CANCELED);
            EXPECT_TRUE(stopped.addresses.empty());
            char query[512];
            EXPECT_GT(recv(udp, query, sizeof query, MSG_DONTWAIT), 0) << "the query never reached the server";
            EXPECT_TRUE(no_children());
        });
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_TRUE(run.passed) << run.why;
}

}  // namespace
