// Pacing credit and the cut's wait (see hostsim_pace.h).
#include "tools/hostsim_pace.h"

#include <algorithm>
#include <cmath>

#include "tools/hostsim_peer.h"

namespace {

constexpr double BURST_S = 0.02;          // credit never exceeds this much line time
constexpr double CUT_LIMIT_S = 30;        // a far side that never reads does not hold the cut

double seconds_between(HostPacer::Clock::time_point a, HostPacer::Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

// Credit starts at zero and accrues from construction, so the first character has to be waited
// for.
HostPacer::HostPacer(long baud, int bits) : last_(Clock::now()) { set_rate(baud, bits); }

void HostPacer::set_rate(long baud, int bits) {
    per_second_ = static_cast<double>(baud) / static_cast<double>(std::max(bits, 1));
    // At 115200 baud and 10 bits, 11520 characters a second allow a burst of 230.4. At 300 baud
    // the product is 0.6, raised to 1, as a whole character could otherwise never be earned.
    burst_ = std::max(1.0, per_second_ * BURST_S);
    credit_ = std::min(credit_, burst_);
}

void HostPacer::tick(Clock::time_point now) {
    credit_ = std::min(burst_, credit_ + seconds_between(last_, now) * per_second_);
    last_ = now;
}

// The fraction stays in credit_ and counts towards the next character.
size_t HostPacer::allowance() const { return credit_ >= 1 ? static_cast<size_t>(credit_) : 0; }

void HostPacer::spend(size_t characters) { credit_ -= static_cast<double>(characters); }

int HostPacer::wait_ms() const {
    if (credit_ >= 1) return 0;
    // Rounded up so that the caller does not wake too early: at 30 characters a second with credit
    // 0.25, 0.75 / 30 gives 25 ms.
    return std::max(1, static_cast<int>(std::ceil((1 - credit_) / per_second_ * 1000)));
}

void HostCutWatch::start(Clock::time_point now) {
    quiet_ = false;
    start_ = now;
}

bool HostCutWatch::settled(Clock::time_point now, int unread) {
    // Any waiting byte restarts the quiet time.
    if (unread > 0) {
        quiet_ = false;
    } else if (!quiet_) {
        quiet_ = true;
        quiet_since_ = now;
    }
    return (quiet_ && seconds_between(quiet_since_, now) >= quiet_s_) || seconds_between(start_, now) > CUT_LIMIT_S;
}

void hostsim_pace_tick(HostPacer& pacer, const HostPeer& peer, long baud, HostPacer::Clock::time_point now) {
    long recorded = baud;
    int bits = 10;
    if (peer.pace(&recorded, &bits)) pacer.set_rate(recorded, bits);
    else pacer.set_rate(baud, 10);
    pacer.tick(now);
}
