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
        {"a busy line: on the interval", Event::LOOK, 0, ALL, false, false, 16},
        {"not due before the interval", Event::LOOK, 16, ALL, false, false, 32},
        {"a look that drains the kernel", Event::LOOK, 32, 3, false, true, 48},
        {"readable: the next look at once", Event::READABLE, 35, 0, true, false, -T0 / MS},
        {"the early look does not arm again", Event::LOOK, 35, 2, false, false, 51},
        {"a look that finds nothing: idle", Event::LOOK, 51, 0, false, true, NONE},
        {"readable after the silence", Event::READABLE, 900, 0, true, false, -T0 / MS},
        {"its first look is no early one", Event::LOOK, 900, 5, false, true, 916},
        {"busy again", Event::LOOK, 916, ALL, false, false, 932},
        {"the program sends: the answer is watched for", Event::SENT, 920, 0, false, true, 932},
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
