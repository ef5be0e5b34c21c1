// The pace of the host simulator's output, the same on a pty and on a port: a serial line's
// character rate as credit that accrues with time (a short burst allowed, as a UART's FIFO
// takes), and the wait before a cut (a stall, a hang-up) is made until the far side has taken
// in everything sent before it.
#pragma once
#include <chrono>
#include <cstddef>

class HostPacer {
public:
    using Clock = std::chrono::steady_clock;
    // `bits` per character: start, data, parity and stop bits (10 for 8N1).
    explicit HostPacer(long baud, int bits = 10);
    // A new speed or framing; the credit already earned is kept.
    void set_rate(long baud, int bits);
    // Credit for the time since the last tick.
    void tick(Clock::time_point now);
    // Whole characters that may go now.
    size_t allowance() const;
    void spend(size_t characters);
    // Milliseconds until one more character may go (0: now).
    int wait_ms() const;

private:
    double per_second_ = 0;
    double burst_ = 1;
    double credit_ = 0;
    Clock::time_point last_;
};

class HostPeer;

// One tick of `pacer` at the rate `peer` asks for (its recorded speed and framing), or at
// `baud` 8N1 when it asks for none.
void hostsim_pace_tick(HostPacer& pacer, const HostPeer& peer, long baud, HostPacer::Clock::time_point now);

class HostCutWatch {
public:
    using Clock = std::chrono::steady_clock;
    // `quiet_s`: how long nothing may have been waiting on the line before the cut is made.
    explicit HostCutWatch(double quiet_s) : quiet_s_(quiet_s) {}
    void start(Clock::time_point now);
    // True once nothing sent has been waiting (`unread` bytes now) for the quiet time, or 30 s
    // after the start, whichever comes first.
    bool settled(Clock::time_point now, int unread);

private:
    double quiet_s_;
    bool quiet_ = false;
    Clock::time_point start_{}, quiet_since_{};
};
