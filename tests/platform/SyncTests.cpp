// Kernel mutexes, fast mutexes, critical regions and delays (this program
// also runs under the thread sanitizer), and the rules the verifier keeps
// for them.
#include "KernelTestSupport.h"

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Verifier.h>

#include <atomic>
#include <functional>
#include <thread>

namespace pelgar::kernel::test {
namespace {

using SyncTest = KernelTest;
using SyncDeathTest = KernelTest;

// Relative time is negative and counted in 100-nanosecond units. For example, 5 ms gives -50000.
LARGE_INTEGER Relative(int64_t milliseconds)
{
    LARGE_INTEGER t;
    t.QuadPart = -milliseconds * 10000;
    return t;
}

TEST_F(SyncTest, KernelMutexIsRecursiveForItsOwnerAndHoldsACriticalRegion)
{
    KMUTEX mutex;
    // A fresh mutex reads state 1, meaning free.
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_FALSE(KeAreApcsDisabled());
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(KeAreApcsDisabled()) << "the owner runs in a critical region";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "a kernel mutex does not raise the IRQL";
    // The owner's second wait succeeds at once. Each acquisition lowers the state, from 1 to 0 to
    // -1.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);

    // Another thread finds it owned until the last release.
    std::atomic<bool> owned{false};
    // A zero time-out only polls, so it times out while the main thread holds the mutex. The
    // untimed wait then blocks until the last release.
    std::thread other([&] {
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        owned = true;
        KeReleaseMutex(&mutex, FALSE);
    });
    // KeReleaseMutex returns the state from before the release: -1 here, and 0 on the final
    // release.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_TRUE(KeAreApcsDisabled()) << "still owned once";
    // A real 5 ms pause gives the other thread time to take the mutex wrongly; owned still being
    // false shows it is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(owned);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_FALSE(KeAreApcsDisabled());
    other.join();
    EXPECT_TRUE(owned);
    // The other thread released its acquisition, so the state is back to 1.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(SyncTest, FastMutexRunsItsOwnerAtApcLevelAndExcludesOthers)
{
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    int inside = 0;
    int most = 0;
    // inside and most are plain ints touched only under the mutex. most stays 1 only if no two
    // threads ever overlapped, and the thread sanitizer would flag any unordered access.
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            ExAcquireFastMutex(&mutex);
            EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
            EXPECT_TRUE(KeAreApcsDisabled());
            most = std::max(most, ++inside);
            --inside;
            ExReleaseFastMutex(&mutex);
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(most, 1);
    ExAcquireFastMutex(&mutex);
    // While this thread holds the mutex, a try from another thread fails. After the release, the
    // try succeeds.
    std::thread other([&] { EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex)); });
    other.join();
    ExReleaseFastMutex(&mutex);
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);
}

TEST_F(SyncTest, CriticalRegionsNest)
{
    EXPECT_FALSE(KeAreApcsDisabled());
    KeEnterCriticalRegion();
    KeEnterCriticalRegion();
    // Enters are counted: after two enters and one leave, APCs stay disabled until the second
    // leave.
    KeLeaveCriticalRegion();
    EXPECT_TRUE(KeAreApcsDisabled());
    KeLeaveCriticalRegion();
    EXPECT_FALSE(KeAreApcsDisabled());
}

TEST_F(SyncTest, TimedWaitForAMutexOwnedElsewhereEndsWithManualTime)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The main thread owns the mutex, so the waiter can only end by its time-out.
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS result = STATUS_PENDING;
    std::thread waiter([&] {
        LARGE_INTEGER timeout = Relative(10);
        result = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &timeout);
        // A mutex wait that timed out must not leave the thread in a critical region.
        EXPECT_FALSE(KeAreApcsDisabled()) << "a wait that timed out owns nothing";
    });
    // Waits until the waiter has registered its deadline on the manual clock; otherwise the 10 ms
    // advance could happen before the deadline exists.
    machine_->clock().waitForTimedWaiters(1);
    machine_->clock().advance(std::chrono::milliseconds(10));
    waiter.join();
    EXPECT_EQ(result, STATUS_TIMEOUT);
    KeReleaseMutex(&mutex, FALSE);
}

// On the manual clock a delay moves time on by itself (nobody else has to),
// waking the timed waits it passes; it never busies the processor.
TEST_F(SyncTest, DelayMovesTheManualClockToItsEnd)
{
    KEVENT never;
    // The event is never signalled, so the waiter can only wake through the clock passing its 3 ms
    // deadline.
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    NTSTATUS waited = STATUS_PENDING;
    std::thread waiter([&] {
        LARGE_INTEGER timeout = Relative(3);
        waited = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
    });
    machine_->clock().waitForTimedWaiters(1);
    const auto before = machine_->clock().now();
    LARGE_INTEGER delay = Relative(5);
    // The 5 ms delay moves the clock past the waiter's 3 ms deadline, which is why the waiter
    // wakes with a time-out.
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &delay), STATUS_SUCCESS);
    EXPECT_EQ(machine_->clock().now() - before, std::chrono::milliseconds(5));
    waiter.join();
    EXPECT_EQ(waited, STATUS_TIMEOUT);
}

TEST_F(SyncDeathTest, BrokenLockingRulesStopTheProcess)
{
    // The threadsafe style re-runs the test binary for each death case, which gtest advises when
    // the process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* rule;
        std::function<void()> act;
    } cases[] = {
        {"fast mutex acquired recursively",
         [] {
             FAST_MUTEX mutex;
             ExInitializeFastMutex(&mutex);
             ExAcquireFastMutex(&mutex);
             // The owner acquires the same fast mutex a second time.
             ExAcquireFastMutex(&mutex);
         }},
        {"fast mutex acquired above APC_LEVEL",
         [] {
             FAST_MUTEX mutex;
             ExInitializeFastMutex(&mutex);
             // The scope raises this thread to DISPATCH_LEVEL, as the expected rule text shows.
             DispatchLevelScope dispatch;
             ExAcquireFastMutex(&mutex);
         }},
        {"fast mutex released by a thread that does not own it",
         [] {
             FAST_MUTEX mutex;
             ExInitializeFastMutex(&mutex);
             KIRQL old;
             // The thread is raised to APC_LEVEL first, so the release trips the ownership rule
             // rather than an IRQL rule. The mutex was never acquired.
             KeRaiseIrql(APC_LEVEL, &old);
             ExReleaseFastMutex(&mutex);
         }},
        {"mutex released by a thread that does not own it",
         [] {
             KMUTEX mutex;
             KeInitializeMutex(&mutex, 0);
             KeReleaseMutex(&mutex, FALSE);
         }},
        {"wait with a non-zero time-out at DISPATCH_LEVEL",
         [] {
             KMUTEX mutex;
             KeInitializeMutex(&mutex, 0);
             DispatchLevelScope dispatch;
             // A null time-out is an unbounded wait, so it counts as a non-zero time-out.
             KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
         }},
        {"wait with a non-zero time-out at DISPATCH_LEVEL",
         [] {
             DispatchLevelScope dispatch;
             LARGE_INTEGER delay = Relative(1);
             // A delay is checked as a wait and reported under the same rule text.
             KeDelayExecutionThread(KernelMode, FALSE, &delay);
         }},
        {"KeLeaveCriticalRegion without a critical region", [] { KeLeaveCriticalRegion(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Each case dies in its own child process, so one case's state cannot leak into the next.
        // The rule text must follow the verifier prefix in the output.
        EXPECT_DEATH(c.act(), std::string("pelgar verifier: ") + c.rule);
    }
}

} // namespace
} // namespace pelgar::kernel::test
