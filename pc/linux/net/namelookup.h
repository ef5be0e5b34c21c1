// A network host's name looked up without holding the machine: the resolver runs in a child
// process, as a name server runs outside the machine, while the main line waits for its answer
// or a stop signal. An address given as digits is taken at once.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t NAME_LOOKUP_MOST = 32;   // addresses kept of one name, in the resolver's order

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
    std::vector<NameAddress> addresses;
};

// The stream addresses of `host` at `port`. stop_fd -1: nothing ends the wait early, and a name
// is looked up in this process.
NameLookup name_lookup(const std::string& host, uint16_t port, int stop_fd);
