// The look schedule.
#include "pc/schedule.h"

void look_start(LookSchedule* s) {
    s->next_due = s->next_look = 0;
    s->idle = false;
    s->drained = s->woken = false;
    s->behind = false;
}

bool look_due(const LookSchedule* s, pc_time_ns now) { return !s->idle && now >= s->next_look; }

size_t look_ask(LookSchedule* s, pc_time_ns now, size_t most) {
    const pc_time_ns lag = s->behind ? LOOK_CATCH_UP_NS : LOOK_INTERVAL_NS;
    if (s->next_due < now - lag) s->next_due = now - lag;
    const int64_t due = (now - s->next_due) / s->char_time + 1;
    return due > int64_t(most) ? most : size_t(due);
}

void look_taken(LookSchedule* s, pc_time_ns now, size_t asked, size_t got) {
    s->next_due += pc_time_ns(got) * s->char_time;
    s->idle = got == 0;
    s->behind = got == asked;
    s->drained = got < asked && !s->woken;
    s->woken = false;
    s->next_look = now + LOOK_INTERVAL_NS;
}

void look_readable(LookSchedule* s) {
    s->woken = !s->idle;   // an idle line's look is its first after the silence, not an early one
    s->next_look = 0;
    s->idle = false;
    s->drained = false;
}

void look_sent(LookSchedule* s) { s->drained = true; }

bool look_watches_descriptor(const LookSchedule* s) { return s->idle || s->drained; }

pc_time_ns look_deadline(const LookSchedule* s) { return s->idle ? INT64_MAX : s->next_look; }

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
        s->idle_halt = s->idle_halt * 2 < LONGEST_IDLE_HALT_NS ? s->idle_halt * 2 : LONGEST_IDLE_HALT_NS;
    }
    return s->idle_halt;
}
