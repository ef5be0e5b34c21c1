// A network host's name looked up without holding the machine: the resolver runs in a child
// process, as a name server runs outside the machine, while the main line waits for its answer
// or a stop signal. An address given as digits is taken at once.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The most addresses kept of one name: the first the resolver gives, in its order. A name with
// more is cut to these; it is not refused.
constexpr size_t NAME_LOOKUP_MOST = 64;

struct NameAddress {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    socklen_t length = 0;
    sockaddr_storage address{};
};

struct NameLookup {
    int error = 0;          // 0, a getaddrinfo() error, or EAI_CANCELED when a stop came first
    int system_error = 0;   // errno, for EAI_SYSTEM
    std::vector<NameAddress> addresses;   // IPv4 and IPv6 stream addresses only
};

// The stream addresses of `host` at `port`. stop_fd -1: nothing ends the wait early, and a name
// is looked up in this process. The look-up has no time limit of its own: it ends when the
// resolver gives up (as /etc/resolv.conf sets it) or, with a stop_fd, at a stop.
NameLookup name_lookup(const std::string& host, uint16_t port, int stop_fd);

// The look-up child's reply as it crosses the pipe: this head, then `count` NameAddress records
// as bytes. The parent reads it to the end, at most NAME_LOOKUP_REPLY_MOST bytes.
struct NameReplyHead {
    int32_t error;
    int32_t system_error;
    uint32_t count;
};
constexpr size_t NAME_LOOKUP_REPLY_MOST = sizeof(NameReplyHead) + NAME_LOOKUP_MOST * sizeof(NameAddress);

// What the `size` bytes of a reply at `bytes` say. A reply is whole when it holds the head and
// exactly the records it counts; one that counts more than NAME_LOOKUP_MOST is taken cut to
// that many. A shorter one, or one with bytes beyond its records, is a broken child: EAI_SYSTEM
// with EIO. Records that are not a sound IPv4 or IPv6 stream address are left out.
NameLookup name_lookup_read_reply(const uint8_t* bytes, size_t size);

// The order to try `addresses` in when connecting: the first address's family first, then the
// other family, alternating, each family in the order given; once one family has no more, the
// rest of the other (RFC 8305's interleaving, one address of the first family at a time).
std::vector<NameAddress> name_lookup_interleave(const std::vector<NameAddress>& addresses);
