// A wait's bound on a thread of its own (see watchdog.h).
#include "tests/support/watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

// One thread sleeps until the destructor sets dismissed_ or the limit passes, whichever comes
// first. Both flags are guarded by mutex_, and the destructor's join keeps the members alive until
// the thread ends.
Watchdog::Watchdog(std::chrono::milliseconds limit, std::function<void()> rescue)
    : thread_([this, limit, rescue = std::move(rescue)] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The predicate catches a dismissal made before the wait began and ignores spurious
          // wake-ups.
          if (dismissed_changed_.wait_for(lock, limit, [this] { return dismissed_; })) return;
          fired_ = true;
          // Released first, so that the rescue can call fired(), which takes the same mutex.
          lock.unlock();
          rescue();
      }) {}

Watchdog::Watchdog(std::chrono::milliseconds limit, const std::string& what)
    : Watchdog(limit, [limit, what] {
          std::fprintf(stderr, "watchdog: %s still waiting after %lld ms\n", what.c_str(),
                       static_cast<long long>(limit.count()));
          std::abort();
      }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dismissed_ = true;
    }
    dismissed_changed_.notify_all();
    thread_.join();
}

bool Watchdog::fired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
}
