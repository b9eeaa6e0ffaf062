/*
 * Keeps kernel time as a duration since construction: RealTime mode reads steady_clock, while
 * Manual mode holds a value that only advance, advanceTo and stall move forward. manualNow_ and
 * timedWaiters_ are guarded by lock_, and each manual step notifies cv_ so threads blocked in
 * waitForTimedWaiters recheck their condition.
 */
#include <pelgar/kernel/Clock.h>

#include <pelgar/kernel/Verifier.h>

#include <thread>

namespace pelgar::kernel {

Clock::Clock(ClockMode mode) : mode_(mode), start_(std::chrono::steady_clock::now()) {}

Clock::Duration Clock::now() const
{
    if (mode_ == ClockMode::RealTime)
        return std::chrono::steady_clock::now() - start_;
    std::lock_guard<std::mutex> held(lock_);
    return manualNow_;
}

// Gives the same reading as now() without taking lock_, for callers already holding it; locking
// here would deadlock on the non-recursive std::mutex.
Clock::Duration Clock::nowLocked() const
{
    if (mode_ == ClockMode::RealTime)
        return std::chrono::steady_clock::now() - start_;
    return manualNow_;
}

void Clock::advance(Duration d)
{
    if (mode_ != ClockMode::Manual)
        Verifier::fail("clock", "advance() on a real-time clock", __builtin_return_address(0));
    {
        std::lock_guard<std::mutex> held(lock_);
        manualNow_ += d;
    }
    cv_.notify_all();
}

void Clock::advanceTo(Duration when)
{
    if (mode_ != ClockMode::Manual)
        Verifier::fail("clock", "advanceTo() on a real-time clock", __builtin_return_address(0));
    {
        std::lock_guard<std::mutex> held(lock_);
        // A target at or before the current time is ignored, so manual time never moves backwards
        // and no waiter is woken.
        if (manualNow_ >= when)
            return;
        manualNow_ = when;
    }
    cv_.notify_all();
}

void Clock::stall(Duration d)
{
    if (mode_ == ClockMode::Manual) {
        advance(d);
        return;
    }
    // Real-time stall spins with yield rather than sleeping.
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

int Clock::timedWaiters() const
{
    std::lock_guard<std::mutex> held(lock_);
    return timedWaiters_;
}

void Clock::waitForTimedWaiters(int n) const
{
    std::unique_lock<std::mutex> held(lock_);
    cv_.wait(held, [&] { return timedWaiters_ >= n; });
}

} // namespace pelgar::kernel
