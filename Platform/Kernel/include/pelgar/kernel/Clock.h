// The machine's time: a real clock, or a manual one that moves only when a
// test (or a stall) moves it. Kernel waits with a time-out, the performance
// counter and the system time all read this clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pelgar::kernel {

enum class ClockMode { RealTime, Manual };

class Clock {
public:
    using Duration = std::chrono::nanoseconds;

    explicit Clock(ClockMode mode);

    ClockMode mode() const { return mode_; }

    // Time since the machine booted.
    Duration now() const;

    // Manual mode: moves time forward and wakes every wait whose deadline
    // has passed. Real-time mode: not allowed.
    void advance(Duration d);
    // Manual mode: moves time forward to `when` (nothing if it is there
    // already). Real-time mode: not allowed.
    void advanceTo(Duration when);

    // Busy-waits (real time) or moves manual time forward.
    void stall(Duration d);

    // Manual mode: the number of threads blocked in a wait with a deadline;
    // waitForTimedWaiters blocks until at least n are.
    int timedWaiters() const;
    void waitForTimedWaiters(int n) const;

    // The dispatcher lock every kernel wait and signal goes through, and the
    // condition it is told on. Both are for the kernel's own use.
    std::mutex& dispatcherLock() const { return lock_; }
    void notifyAll() const { cv_.notify_all(); }

    // Waits on the dispatcher condition until pred() holds or the deadline
    // (machine time) passes; the lock is held by the caller. Returns pred().
    template <typename Pred>
    bool waitUntil(std::unique_lock<std::mutex>& held, Duration deadline, Pred pred) const;
    template <typename Pred>
    void wait(std::unique_lock<std::mutex>& held, Pred pred) const { cv_.wait(held, pred); }

private:
    Duration nowLocked() const;

    ClockMode mode_;
    std::chrono::steady_clock::time_point start_;
    mutable std::mutex lock_;
    mutable std::condition_variable cv_;
    Duration manualNow_{0};
    mutable int timedWaiters_ = 0;
};

template <typename Pred>
bool Clock::waitUntil(std::unique_lock<std::mutex>& held, Duration deadline, Pred pred) const
{
    if (mode_ == ClockMode::RealTime)
        return cv_.wait_until(held, start_ + deadline, pred);
    ++timedWaiters_;
    cv_.notify_all();
    cv_.wait(held, [&] { return pred() || manualNow_ >= deadline; });
    --timedWaiters_;
    return pred();
}

} // namespace pelgar::kernel
