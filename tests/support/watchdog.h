// A bound on a wait that has none of its own: a thread that, unless the watchdog is dismissed
// (destroyed) within the limit, runs a rescue (a key pushed, a stop signalled) or ends the
// whole process with a message, so that a broken wait fails the test instead of hanging it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
public:
    // Runs `rescue` on the watchdog's thread once `limit` has passed.
    Watchdog(std::chrono::milliseconds limit, std::function<void()> rescue);
    // Aborts the process, saying "watchdog: WHAT still waiting after N ms", once `limit` has passed.
    Watchdog(std::chrono::milliseconds limit, const std::string& what);
    // Dismisses it, or waits for the rescue to have run if it already began.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The limit passed and the rescue ran (or runs now).
    bool fired() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable dismissed_changed_;
    bool dismissed_ = false;
    bool fired_ = false;
    std::thread thread_;   // last: it starts once the rest is made
};
