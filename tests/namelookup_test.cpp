// Name look-up: the answer a child process gives is the one this process would have found, a
// stop ends the wait with the child gone, and an address given as digits needs no look-up.
#include "pc/linux/namelookup.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace
