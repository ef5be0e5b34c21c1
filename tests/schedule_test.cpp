// The look schedule on a clock of the test's own: when a paced line is looked at, how many bytes
// a look takes (so that they arrive at the UART's rate, whenever the looks come), and how an
// idle CPU's halt grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "pc/schedule.h"
#include "pc/uart8250.h"

namespace {

constexpr pc_time_ns MS = 1000000;
constexpr pc_time_ns T0 = 10000 * MS;   // the fake clock's time at the take-over
constexpr pc_time_ns NONE = INT64_MAX;
constexpr size_t MOST = 2048;           // a card's queue

enum class Event { LOOK, READABLE, SENT };

// One look at the fake time `now`: the host holds `holding` bytes; returns what the look took.
size_t look_at(LookSchedule& s, pc_time_ns now, size_t holding) {
    const size_t asked = look_ask(&s, now, MOST);
    const size_t got = asked < holding ? asked : holding;
    look_taken(&s, now, asked, got);
    return got;
}

TEST(LookSchedule, WhenALineIsLookedAtAndWhenItsDescriptorIsWatched) {
    constexpr size_t ALL = SIZE_MAX;   // the look takes every byte due: the host holds more
    struct Step {
        const char* what;
        Event event;
        pc_time_ns at;        // ms after T0
        size_t holding;       // bytes the host holds, for a look
        bool due_at_once;     // a look is due at the same time
        bool watches;         // the halt watches the descriptor
        pc_time_ns deadline;  // ms after T0 (NONE: no deadline)
    } steps[] = {
        {"a busy line: cut short by the rate, looked at again half-way", Event::LOOK, 0, ALL, false, false, 8},
        {"half-way: the next on the interval", Event::LOOK, 8, ALL, false, false, 16},
        {"on the interval", Event::LOOK, 16, ALL, false, false, 24},
        {"half-way, draining the kernel", Event::LOOK, 24, 3, false, false, 32},
        {"on the interval, drained", Event::LOOK, 32, 4, false, false, 40},
        {"a late look half-way keeps the next half an interval off", Event::LOOK, 45, 1, false, false, 53},
        {"a look that finds nothing: idle", Event::LOOK, 53, 0, false, true, NONE},
        {"readable after the silence: at once", Event::READABLE, 900, 0, true, false, -T0 / MS},
        {"that look counts as one on the interval", Event::LOOK, 900, 5, false, false, 908},
        {"the program sends: the answer is watched for", Event::SENT, 902, 0, false, true, 908},
        {"the answer arrives: at once", Event::READABLE, 903, 0, true, false, -T0 / MS},
        {"the answer, cut short by the rate", Event::LOOK, 903, ALL, false, false, 911},
        {"the program sends while the kernel holds more", Event::SENT, 904, 0, false, true, 911},
        {"readable at once: a look at once", Event::READABLE, 904, 0, true, false, -T0 / MS},
        {"that look drains the kernel", Event::LOOK, 904, 6, false, false, 912},
    };
    LookSchedule s;
    s.char_time = uart_char_time_ns(1, 0x03);   // 115200 8N1
    look_start(&s);
    EXPECT_TRUE(look_due(&s, T0)) << "what waited before the take-over is looked for at once";
    for (const Step& step : steps) {
        const pc_time_ns now = T0 + step.at * MS;
        switch (step.event) {
            case Event::LOOK:
                ASSERT_TRUE(look_due(&s, now)) << step.what;
                look_at(s, now, step.holding);
                break;
            case Event::READABLE: look_readable(&s); break;
            case Event::SENT: look_sent(&s); break;
        }
        EXPECT_EQ(look_due(&s, now), step.due_at_once) << step.what;
        EXPECT_EQ(look_watches_descriptor(&s), step.watches) << step.what;
        EXPECT_EQ(look_deadline(&s), step.deadline == NONE ? NONE : T0 + step.deadline * MS) << step.what;
    }
}

// A host on the fake clock: it writes `bytes` at `at` (ns after T0), into a kernel the card
// looks at as the schedule says, the halt seeing the descriptor readable whenever the kernel
// holds something while it is watched. The program sends at the times in `sends`.
struct HostWrite {
    pc_time_ns at;
    size_t bytes;
};
struct Look {
    pc_time_ns at;   // ns after T0
    size_t got;
};

// The looks made, and the times the halt woke for the line (its deadline, or the descriptor).
struct LineRun {
    std::vector<Look> looks;
    std::vector<Look> wakes;
};

LineRun run_line(const std::vector<HostWrite>& writes, const std::vector<pc_time_ns>& sends, pc_time_ns until) {
    LookSchedule s;
    s.char_time = uart_char_time_ns(1, 0x03);
    look_start(&s);
    LineRun run;
    std::vector<Look>& looks = run.looks;
    size_t held = 0, w = 0, sent = 0;
    pc_time_ns now = 0;
    for (int steps = 0; steps < 1000000; ++steps) {
        for (; w < writes.size() && writes[w].at <= now; ++w) held += writes[w].bytes;
        for (; sent < sends.size() && sends[sent] <= now; ++sent) look_sent(&s);
        if (look_due(&s, T0 + now)) {
            const size_t asked = look_ask(&s, T0 + now, MOST);
            const size_t got = std::min(asked, held);
            held -= got;
            look_taken(&s, T0 + now, asked, got);
            looks.push_back({now, got});
            continue;
        }
        const bool watched = look_watches_descriptor(&s);
        if (held > 0 && watched) {
            look_readable(&s);
            continue;
        }
        const pc_time_ns deadline = look_deadline(&s);
        pc_time_ns next = deadline == NONE ? NONE : deadline - T0;
        if (w < writes.size()) next = std::min(next, writes[w].at);
        if (sent < sends.size()) next = std::min(next, sends[sent]);
        if (next > until) return run;
        if ((deadline != NONE && next == deadline - T0) || (watched && w < writes.size() && next == writes[w].at))
            run.wakes.push_back({next, 0});
        now = std::max(now, next);
    }
    ADD_FAILURE() << "the schedule did not settle";
    return run;
}

// The most looks (or wakes) in any interval's time.
size_t most_looks_an_interval(const std::vector<Look>& looks) {
    size_t most = 0;
    for (size_t i = 0, j = 0; i < looks.size(); ++i) {
        while (looks[i].at - looks[j].at >= LOOK_INTERVAL_NS) ++j;
        most = std::max(most, i - j + 1);
    }
    return most;
}

// A host that trickles its bytes, one at a time at any pace, costs at most two looks an interval
// that find any, and as many that find the line silent (each then idle until it is readable);
// each byte is taken within half an interval of its arrival (the host is slower than the line,
// so every byte is due when it comes).
TEST(LookSchedule, ATricklingHostCostsAtMostTwoLooksAnIntervalThatFindAny) {
    for (pc_time_ns gap_us : {90, 300, 1000, 2500, 5000, 7900, 8100, 12000, 15900, 16100, 20000, 40000}) {
        std::vector<HostWrite> writes;
        for (pc_time_ns t = 50 * MS; t < 2000 * MS; t += gap_us * 1000) writes.push_back({t, 1});
        const std::vector<Look> looks = run_line(writes, {}, 2100 * MS).looks;
        std::vector<Look> finding;
        std::copy_if(looks.begin(), looks.end(), std::back_inserter(finding), [](const Look& l) { return l.got > 0; });
        EXPECT_LE(most_looks_an_interval(finding), 2u) << gap_us << " us between bytes";
        EXPECT_LE(most_looks_an_interval(looks), 4u) << gap_us << " us between bytes";
        size_t taken = 0, l = 0;
        for (const HostWrite& hw : writes) {
            while (l < looks.size() && taken <= size_t(&hw - writes.data())) taken += looks[l++].got;
            ASSERT_GT(taken, size_t(&hw - writes.data())) << gap_us << " us: a byte never taken";
            EXPECT_LE(looks[l - 1].at - hw.at, LOOK_HALF_WAY_NS) << gap_us << " us between bytes, byte at " << hw.at;
        }
    }
}

// A host streaming at the line's rate (a chunk every 1.2 ms, as a paced host writes), a little
// ahead of the line or not, that stops with its prompt at any time: the prompt's last byte is
// taken within half an interval of when it falls due, and the stream costs two looks, and two
// wakes of the halt, an interval. An answer to a byte the program sent is taken at once, its
// rest by the look half-way.
TEST(LookSchedule, APromptAfterAStreamWaitsAtMostHalfAnInterval) {
    const pc_time_ns ct = uart_char_time_ns(1, 0x03);
    for (size_t ahead : {0, 1, 40, 90}) {               // bytes the host is ahead of the line
        for (pc_time_ns stop_us = 100000; stop_us < 132000; stop_us += 700) {
            std::vector<HostWrite> writes{{0, ahead}};
            size_t bytes = ahead;
            for (pc_time_ns t = 0; t < stop_us * 1000; t += 1200 * 1000) {
                const size_t chunk = size_t((t + 1200 * 1000) / ct) - size_t(t / ct);
                writes.push_back({t, chunk});
                bytes += chunk;
            }
            const pc_time_ns last = writes.back().at;
            const LineRun run = run_line(writes, {}, last + 200 * MS);
            const std::vector<Look>& looks = run.looks;
            size_t taken = 0;
            pc_time_ns done = -1;
            for (const Look& l : looks)
                if ((taken += l.got) == bytes && done < 0) done = l.at;
            ASSERT_GE(done, 0) << "ahead " << ahead << ", stop at " << stop_us << " us";
            // The last byte falls due once the line has carried everything written.
            const pc_time_ns falls_due = std::max(last, pc_time_ns(bytes) * ct - LOOK_INTERVAL_NS);
            EXPECT_LE(done - falls_due, LOOK_HALF_WAY_NS + ct) << "ahead " << ahead << ", stop at " << stop_us << " us";
            EXPECT_LE(most_looks_an_interval(looks), 2u) << "ahead " << ahead << ", stop at " << stop_us << " us";
            EXPECT_LE(most_looks_an_interval(run.wakes), 2u) << "ahead " << ahead << ", stop at " << stop_us << " us";
        }
    }
    // The program sends right after a look that drained the kernel and took the line's clock up
    // to now; the host answers with 60 bytes in one write at once, faster than the line carries
    // them: the answer's look takes what is due, the look half-way the rest.
    const std::vector<Look> looks = run_line({{0, 180}, {100000, 60}}, {1000}, 100 * MS).looks;
    ASSERT_GE(looks.size(), 3u);
    EXPECT_EQ(looks[0].got, 180u);
    EXPECT_EQ(looks[1].at, 100000) << "the answer is looked for the moment it arrives";
    EXPECT_LT(looks[1].got, 60u) << "cut short by the line's rate";
    EXPECT_EQ(looks[2].at, looks[1].at + LOOK_HALF_WAY_NS);
    EXPECT_EQ(looks[1].got + looks[2].got, 60u);
}

// Looks every `step_ms` from the take-over on, and one at `until_ms`.
std::vector<pc_time_ns> every(pc_time_ns step_ms, pc_time_ns until_ms) {
    std::vector<pc_time_ns> at;
    for (pc_time_ns t = 0; t < until_ms; t += step_ms) at.push_back(t);
    at.push_back(until_ms);
    return at;
}

// Looks at uneven times, never more than an interval apart, up to `until_ms`: early ones (the
// descriptor became readable) among those on the interval.
std::vector<pc_time_ns> uneven(pc_time_ns until_ms) {
    const pc_time_ns gaps[] = {1, 7, 16, 3, 12, 16, 16, 2};
    std::vector<pc_time_ns> at{0};
    for (size_t i = 0; at.back() < until_ms; ++i) at.push_back(std::min(until_ms, at.back() + gaps[i % std::size(gaps)]));
    return at;
}

// A host that always has more to send: the bytes taken by a given time are those due at the
// UART's rate, one interval's worth of backlog at the take-over included, however the looks
// fall (on the interval, early, or late after the program was busy).
TEST(LookSchedule, ReceivedBytesArriveAtTheUartsRate) {
    constexpr size_t MORE = SIZE_MAX;   // the host always has more than is due
    struct Case {
        const char* what;
        uint16_t divisor;                   // 1: 115200 8N1, 86805 ns a byte; 12: 9600, 1041666 ns
        std::vector<pc_time_ns> looks_ms;   // after T0
        size_t first_holding;               // what the host holds at the first look
        size_t taken;                       // in all, by the last look
    } cases[] = {
        {"115200, the take-over's look", 1, {0}, MORE, 185},
        {"115200, a second on the interval", 1, every(16, 1000), MORE, 11705},
        {"115200, two seconds of uneven looks", 1, uneven(2000), MORE, 23225},
        {"9600, a second on the interval", 12, every(16, 1000), MORE, 976},
        // Looks that come late while the host is ahead lose nothing of the line's time.
        {"115200, every look 5 ms late", 1, every(21, 1000), MORE, 11705},
        // A look late after a pause makes up at most LOOK_CATCH_UP_NS while the host was ahead,
        // one interval once a look had caught up with the line: never the whole pause.
        {"115200, a pause of a second while the host was ahead", 1, {0, 1000}, MORE, 185 + 738},
        {"115200, a pause of a second after a look caught up", 1, {0, 1000}, 184, 184 + 185},
    };
    for (const Case& c : cases) {
        LookSchedule s;
        s.char_time = uart_char_time_ns(c.divisor, 0x03);
        look_start(&s);
        size_t taken = 0;
        for (pc_time_ns t : c.looks_ms) taken += look_at(s, T0 + t * MS, t == 0 ? c.first_holding : MORE);
        EXPECT_EQ(taken, c.taken) << c.what;
    }
}

TEST(HaltSchedule, TheIdleHaltGrowsWhileSilentAndShrinksOnTraffic) {
    // The board's last traffic at each idle halt in turn, and the halt's longest wait in ms.
    struct Step {
        pc_time_ns traffic;
        pc_time_ns halt_ms;
    } steps[] = {
        {5, 25}, {5, 50}, {5, 100}, {5, 200}, {5, 400}, {5, 800}, {5, 1000}, {5, 1000},
        {7, 25}, {7, 50}, {9, 25},  {9, 50},  {9, 100},
    };
    HaltSchedule s;
    for (const Step& step : steps) EXPECT_EQ(halt_next(&s, step.traffic), step.halt_ms * MS) << step.traffic;
}

TEST(HaltSchedule, EveryThirtySecondEmptyPollHaltsUnlessWorkCameBetween) {
    HaltSchedule s;
    std::vector<int> halted_at;
    for (int poll = 1; poll <= 100; ++poll) {
        if (poll == 40) halt_worked(&s);   // a byte came: the count starts again
        if (halt_poll(&s)) halted_at.push_back(poll);
    }
    EXPECT_EQ(halted_at, (std::vector<int>{32, 71}));
}

}  // namespace
