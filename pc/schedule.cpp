// The look schedule.
#include "pc/schedule.h"

namespace {

// When the next look comes by the clock: half-way while that look is armed, else on the interval.
pc_time_ns look_time(const LookSchedule* s) { return s->half_way ? s->half_way_at : s->next_look; }

}  // namespace

// With every time at zero and the line not idle, look_due is true at the first check; look_ask
// then bounds the lag, so the zero next_due does not count as a huge backlog. char_time stays as
// it was.
void look_start(LookSchedule* s) {
    s->next_due = s->next_look = s->half_way_at = 0;
    s->half_way = false;
    s->answer = s->woken = false;
    s->idle = false;
    s->behind = false;
}

bool look_due(const LookSchedule* s, pc_time_ns now) { return s->woken || (!s->idle && now >= look_time(s)); }

size_t look_ask(LookSchedule* s, pc_time_ns now, size_t most) {
    const pc_time_ns lag = s->behind ? LOOK_CATCH_UP_NS : LOOK_INTERVAL_NS;
    if (s->next_due < now - lag) s->next_due = now - lag;
    // The 1 counts the byte due exactly at next_due. With char_time 1 ms and a lag cut to 16 ms,
    // 17 bytes are asked for. char_time must not be 0.
    const int64_t due = (now - s->next_due) / s->char_time + 1;
    return due > int64_t(most) ? most : size_t(due);
}

void look_taken(LookSchedule* s, pc_time_ns now, size_t asked, size_t got) {
    // The look half-way, made before the next on the interval fell due.
    const bool made_half_way = !s->woken && s->half_way && now < s->next_look;
    if (s->woken) s->answer = false;
    // The clock moves by the bytes got, not those asked for, so bytes that did not come stay due,
    // within the lag look_ask allows.
    s->next_due += pc_time_ns(got) * s->char_time;
    s->idle = got == 0;
    s->behind = got == asked;
    s->woken = false;
    if (made_half_way) {
        s->half_way = false;
        // A look at 0 ms arms 8 and 16 ms; if the half-way one comes at 12 ms, the next moves to
        // 20 ms.
        if (s->next_look < now + LOOK_HALF_WAY_NS) s->next_look = now + LOOK_HALF_WAY_NS;
        return;
    }
    s->next_look = now + LOOK_INTERVAL_NS;
    s->half_way_at = now + LOOK_HALF_WAY_NS;
    s->half_way = !s->idle;
}

void look_readable(LookSchedule* s) {
    s->woken = true;
    s->idle = false;
}

void look_sent(LookSchedule* s) { s->answer = true; }

bool look_watches_descriptor(const LookSchedule* s) { return !s->woken && (s->idle || s->answer); }

pc_time_ns look_deadline(const LookSchedule* s) {
    if (s->woken) return 0;
    return s->idle ? INT64_MAX : look_time(s);
}

bool halt_poll(HaltSchedule* s) {
    if (++s->idle_polls < IDLE_POLLS_BEFORE_HALT) return false;
    s->idle_polls = 0;
    return true;
}

pc_time_ns halt_next(HaltSchedule* s, pc_time_ns last_traffic) {
    if (last_traffic != s->traffic_seen) {
        s->traffic_seen = last_traffic;
        s->idle_halt = SHORTEST_IDLE_HALT_NS;
    } else if (s->idle_halt < LONGEST_IDLE_HALT_NS) {
        // A lasting silence gives 25, 50, 100, 200, 400, 800, then 1000 ms, where doubling would
        // pass the longest.
        s->idle_halt = s->idle_halt * 2 < LONGEST_IDLE_HALT_NS ? s->idle_halt * 2 : LONGEST_IDLE_HALT_NS;
    }
    return s->idle_halt;
}
