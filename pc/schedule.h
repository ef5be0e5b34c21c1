// The look schedule: when the machine looks at a paced line for its received bytes, how many it
// takes at a look (one character time each at the UART's rate), and how long an idle CPU
// halts. Plain functions over two small records, given the time: nothing here reads a clock,
// so a test drives them from a clock of its own.
//
// When a line is looked at: while bytes keep coming, every LOOK_INTERVAL_NS, and once more
// half-way between two such looks (LOOK_HALF_WAY_NS after the first), never two of these closer
// than that; as soon as its descriptor is readable once the program has sent something (the
// answer to a round trip is taken the moment it arrives) or once a look has found nothing, such
// a look counting as one on the interval. So the last bytes of a prompt wait at most
// LOOK_HALF_WAY_NS once they have arrived and fallen due, and a host trickling its bytes costs at
// most two looks an interval that find any, each maybe after one that found the line silent.
#pragma once
#include <cstddef>
#include <cstdint>
#include "pc/clock.h"

// How long a paced line's bytes may wait in the kernel before the machine looks for them while
// the line is busy: one look delivers every byte that fell due since the last.
constexpr pc_time_ns LOOK_INTERVAL_NS = 16000000;
// The look half-way between two on the interval, and the least time between two looks while
// bytes keep coming: bytes that stop coming at any time wait at most this long.
constexpr pc_time_ns LOOK_HALF_WAY_NS = LOOK_INTERVAL_NS / 2;
// How far the clock may lag behind the time at a look: one interval once a look has caught up
// with the line (took less than it asked for: the kernel held no more), so that a burst after a
// pause never runs faster than the line would have; LOOK_CATCH_UP_NS while the host is ahead
// (the last look took all it asked for), so that a look that comes late costs the line nothing.
constexpr pc_time_ns LOOK_CATCH_UP_NS = 4 * LOOK_INTERVAL_NS;

// One paced line's schedule, a record of its card.
struct LookSchedule {
    pc_time_ns char_time = 1;     // one character at the UART's divisor and framing
    pc_time_ns next_due = 0;      // when the next byte from the line falls due
    pc_time_ns next_look = 0;     // when the line is next looked at on the interval
    pc_time_ns half_way_at = 0;   // when the look half-way comes, while one is to come
    bool half_way = false;        // the look half-way is still to come
    // The program has sent something: the line is looked at as soon as its descriptor is
    // readable, until a look made for that.
    bool answer = false;
    bool woken = false;   // the next look comes at once: the answer's or the first after a silence
    bool idle = false;    // the last look found nothing: looked at only when readable
    bool behind = false;  // the last look took all it asked for: the line may hold more
};

// The line is taken over: what waited in the kernel before is looked for at once.
void look_start(LookSchedule* s);
// Whether a look is due at `now` (an idle line waits for its descriptor).
bool look_due(const LookSchedule* s, pc_time_ns now);
// The bytes to ask the line for at a look at `now`, at most `most`: every one due by then, the
// clock's lag bounded as LOOK_CATCH_UP_NS says. Moves the clock on as needed; look_taken must
// follow.
size_t look_ask(LookSchedule* s, pc_time_ns now, size_t most);
// The look at `now` asked for `asked` bytes and got `got`.
void look_taken(LookSchedule* s, pc_time_ns now, size_t asked, size_t got);
// The halt saw the line's descriptor readable (it watches it only for an idle line or an
// answer): the next look comes at once.
void look_readable(LookSchedule* s);
// The program sent a byte: its answer is looked for as soon as it arrives.
void look_sent(LookSchedule* s);
// While the card waits to take bytes: whether the halt should watch the descriptor, and the
// deadline of the next look (INT64_MAX for an idle line; in the past when one is due at once).
bool look_watches_descriptor(const LookSchedule* s);
pc_time_ns look_deadline(const LookSchedule* s);

// Empty polls of pc_idle before the CPU halts.
constexpr int IDLE_POLLS_BEFORE_HALT = 32;
// The longest halt of an idle poll: the shortest right after traffic on the line (a byte
// received or a register written), doubled at every idle halt while the silence lasts, up to
// the longest. A program that polls a silent line a bounded number of times still goes on.
constexpr pc_time_ns SHORTEST_IDLE_HALT_NS = 25000000;
constexpr pc_time_ns LONGEST_IDLE_HALT_NS = 1000000000;

// How an idle CPU halts, a record of the CPU.
struct HaltSchedule {
    int idle_polls = 0;                            // empty polls since the last halt or work
    pc_time_ns idle_halt = SHORTEST_IDLE_HALT_NS;  // the longest halt of the next idle poll
    pc_time_ns traffic_seen = 0;                   // the board's last traffic at that halt
};

// One more empty poll: true when it is the one that halts (the count starts again).
bool halt_poll(HaltSchedule* s);
// Work was done: the empty polls start again.
inline void halt_worked(HaltSchedule* s) { s->idle_polls = 0; }
// The longest halt for a wait with nothing to bound it, given the board's last traffic: the
// shortest after new traffic, else twice the last, up to the longest.
pc_time_ns halt_next(HaltSchedule* s, pc_time_ns last_traffic);
