// The host's side of a line transcript (VARNOX_LOG), for hostsim --replay: the transcript read
// into steps (what the program must send, what the host sends back after it, with the pause
// before it and the line's pace, where the host hung up), and the session that plays them on a
// line, waiting for each chunk the program sends and reporting the first byte that differs.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/hostsim_peer.h"

struct ReplayStep {
    enum Kind { expect, expect_count, send, hang_up } kind;
    std::string bytes;             // expect: what the program sends; send: what the host sends
    std::vector<uint32_t> lines;   // expect: the transcript line of each byte
    size_t count = 0;              // expect_count: bytes of the log-in, matched by length only
    uint32_t line = 0;             // the transcript line the step begins on
    int64_t pause_ns = 0;          // send: the pause before it, as recorded
    long baud = 0;                 // send: the line's speed then (0: not recorded)
    int bits = 10;                 // send: bits per character then
};

// The newest transcript format the replay reads (format 1, the first, has its own header); a
// run in any other is refused, its format named.
constexpr int REPLAY_FORMAT_NEWEST = 2;

struct ReplayScript {
    std::vector<ReplayStep> steps;
    int runs = 0;          // runs in the file
    int run = 0;           // the one taken (1-based)
    int format = 0;        // its format: 1 has no times, 2 has
    uint32_t end_line = 0; // the line after its last
};

// Reads run `run` of a transcript (1-based; 0: the last). False, with the reason (and the line
// it is on), for a file that is not a transcript or has no such run.
bool replay_parse(const std::string& text, int run, ReplayScript* script, std::string* error);

// The transcript played on a line. Sends paced at the recorded speed (or `baud` where the
// transcript has none), after the recorded pauses when it has times, timed by `now` (the
// steady clock unless a test gives one).
class ReplaySession : public HostPeer {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    ReplaySession(const ReplayScript& script, long baud, Now now = Clock::now);
    void receive(uint8_t byte) override;
    std::string take_output(size_t max) override;
    bool has_output() const override;
    bool at_cut() const override;
    std::vector<std::string> take_events() override;
    int wake_ms() const override;
    bool pace(long* baud, int* bits) const override;
    bool finished() const override { return diverged_; }
    // The line was closed by the program: whole when every step was played.
    void line_closed();
    int exit_status() const { return diverged_ || !whole_ ? 1 : 0; }
    bool whole() const { return whole_; }

private:
    void advance();
    void diverge(const std::string& what);

    const ReplayScript& script_;
    long baud_;
    Now now_;
    size_t step_ = 0;
    size_t offset_ = 0;               // bytes of the step done
    bool diverged_ = false, whole_ = false, closed_noted_ = false;
    Clock::time_point last_event_;    // when the step before ended
    std::vector<std::string> events_;
    std::string received_;            // the program's bytes not yet matched (after a divergence:
                                      // the ones from the diverging byte on, for its message)
    std::string divergence_;          // the divergence's message up to those bytes
    bool divergence_told_ = false;
};
