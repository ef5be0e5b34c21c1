// Connecting to a host that has several addresses: nonblocking attempts in the order given, the
// next one NETLINE_ATTEMPT_DELAY_MS after the one before while the earlier ones are still under
// way (at once when one fails), all within one time limit; the first to connect wins.
#pragma once
#include <cstddef>
#include <vector>

#include "pc/linux/net/namelookup.h"

// netconnect_first's answer when a stop signal came first.
constexpr int NETCONNECT_STOPPED = -2;

// The delay from one connection attempt to the next while the earlier ones are pending (RFC
// 8305's default).
constexpr int NETLINE_ATTEMPT_DELAY_MS = 250;

// Connects to the first of `addresses` to answer within `timeout_ms` for them all: the
// connected socket (nonblocking, close-on-exec), the others closed; -1 with the last reason in
// *err (ETIMEDOUT when the time was up); NETCONNECT_STOPPED as soon as `stop_fd` is readable.
// The first address is always tried; no other starts once the time is up. *tried: how many of
// the addresses were tried.
int netconnect_first(const std::vector<NameAddress>& addresses, int timeout_ms, int stop_fd, int* err, size_t* tried);
