// What the host simulator's line servers (a pty, a TCP or telnet port) talk to: the scripted
// host, or a transcript being replayed. Bytes from the program in, bytes for it out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class HostPeer {
public:
    virtual ~HostPeer() = default;
    virtual void receive(uint8_t byte) = 0;
    // Up to `max` bytes that may be sent now.
    virtual std::string take_output(size_t max) = 0;
    virtual bool has_output() const = 0;
    // Everything before the cut (a stall, a hang-up) has been taken.
    virtual bool at_cut() const = 0;
    // Progress lines for standard output since the last call.
    virtual std::vector<std::string> take_events() = 0;
    // Milliseconds until output may become due by itself (a recorded pause); -1: never.
    virtual int wake_ms() const { return -1; }
    // The speed and bits per character the output must go at, when the peer knows them.
    virtual bool pace(long* baud, int* bits) const {
        (void)baud;
        (void)bits;
        return false;
    }
    // The server is to stop now (the replay diverged).
    virtual bool finished() const { return false; }
};
