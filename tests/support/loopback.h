// A TCP server on a loopback port for testing network lines without a network: accepts one
// connection at a time and reads and writes it with bounded waits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "pc/line.h"
#include "pc/linux/net/netline.h"

class LoopbackServer {
public:
    // Listens on 127.0.0.1 (or ::1 with `ipv6`) on a free port; `backlog` as listen() takes it.
    explicit LoopbackServer(bool ipv6 = false, int backlog = 4);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    int listen_fd() const { return listen_fd_; }
    // Accepts the next connection (closing the previous one); false at the time-out.
    bool accept_one(int timeout_ms = 5000);
    int fd() const { return conn_fd_; }
    bool send(const std::string& bytes);
    // Exactly `n` bytes, or what came before the time-out or the end of the connection.
    std::string read_exactly(size_t n, int timeout_ms = 5000);
    // Whatever arrives within `ms` of quiet.
    std::string read_for(int ms);
    // Reads until the client closes (true) or the time-out; what came meanwhile is in *got.
    bool wait_closed(int timeout_ms, std::string* got = nullptr);
    void close_connection();

private:
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (connections to it are refused).
uint16_t loopback_unused_port();

// The wiring of a network line to a loopback port: raw TCP, or telnet with `telnet`.
NetWiring loopback_wiring(bool telnet, uint16_t port);

// A listener on a loopback port whose queue is full (a backlog of 0, taken by two connections
// of its own that it never accepts): it drops every new connection's SYN, so a connection to it
// is neither made nor refused, and only a time-out or a stop ends the wait.
struct FullListener {
    LoopbackServer server{false, 0};
    NetLine first{loopback_wiring(false, server.port()), 300};
    NetLine second{loopback_wiring(false, server.port()), 300};
    FullListener() {
        std::string ignored;
        first.open(&ignored);
        second.open(&ignored);
    }
    bool ok() const { return server.ok(); }
    uint16_t port() const { return server.port(); }
};

// What `line` gives until it holds `n` bytes, is lost or `timeout_ms` have passed, asking for at
// most `max` bytes at a time and never for more than are still wanted, and waiting on its
// descriptor in between as the machine's halt does. A receive() that gives more than it was
// asked for fails the test.
std::string loopback_receive_n(Line& line, size_t n, int timeout_ms = 5000, size_t max = 512);
// Waits, as the machine's halt does, up to `timeout_ms` for what `line` waits for (its wait()
// record): true at once when it is ready now, true when its descriptor came ready, false at the
// time-out or when it waits on no descriptor.
bool loopback_wait(Line& line, int timeout_ms);
