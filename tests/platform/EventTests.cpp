// Events, waits and time-outs against the manual clock; signalling from
// other threads (this program also runs under the thread sanitizer).
#include "KernelTestSupport.h"

#include "drivers/TestDriverShared.h"

#include <pelgar/kernel/IoManager.h>
#include <pelgar/kernel/Objects.h>

#include <thread>

namespace pelgar::kernel::test {
namespace {

using EventTest = KernelTest;

// Converts milliseconds to the negative count of 100-nanosecond units that the wait calls read as
// a time-out relative to now. For example, 10 ms becomes -100000.
LARGE_INTEGER Relative(int64_t milliseconds)
{
    LARGE_INTEGER t;
    t.QuadPart = -milliseconds * 10000;
    return t;
}

// A notification event stays signalled after a wait it satisfies, while a synchronization event is
// reset by that wait; stateAfterWait holds the state each type must show.
TEST_F(EventTest, SignalStateFollowsTheEventType)
{
    struct Case {
        EVENT_TYPE type;
        LONG stateAfterWait;
    } cases[] = {{NotificationEvent, 1}, {SynchronizationEvent, 0}};
    for (const auto& c : cases) {
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        // A zero time-out turns the wait into a poll, so the unsignalled event answers
        // STATUS_TIMEOUT at once instead of blocking.
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
        // KeSetEvent answers the state before the set, which is 0 here because the event was
        // initialized unsignalled.
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&event), c.stateAfterWait);
        // KeResetEvent also answers the previous state, so it repeats the state the wait left
        // behind before clearing it.
        EXPECT_EQ(KeResetEvent(&event), c.stateAfterWait);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
}

TEST_F(EventTest, TimedWaitEndsWhenManualTimeReachesItsDeadline)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    NTSTATUS result = STATUS_PENDING;
    // result is written by the waiter and read only after join, so no lock is needed.
    std::thread waiter([&] {
        LARGE_INTEGER timeout = Relative(10);
        result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    // Blocks until the waiter is counted as a timed waiter, so the advances below cannot run
    // before the wait has its deadline.
    machine_->clock().waitForTimedWaiters(1);
    // Nine of the ten milliseconds have passed, so the deadline is not yet reached.
    machine_->clock().advance(std::chrono::milliseconds(9));
    EXPECT_EQ(machine_->clock().timedWaiters(), 1); // still waiting
    // The last millisecond reaches the deadline exactly, which ends the wait with STATUS_TIMEOUT
    // and lets join return.
    machine_->clock().advance(std::chrono::milliseconds(1));
    waiter.join();
    EXPECT_EQ(result, STATUS_TIMEOUT);
}

TEST_F(EventTest, SignalFromAnotherThreadEndsATimedWait)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    NTSTATUS result = STATUS_PENDING;
    std::thread waiter([&] {
        // The clock is never advanced here, so the 1000 ms time-out cannot fire and only the
        // signal can end the wait.
        LARGE_INTEGER timeout = Relative(1000);
        result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    machine_->clock().waitForTimedWaiters(1);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 0); // consumed by the waiter
}

TEST_F(EventTest, OneSynchronizationSignalReleasesOneWaiter)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    // Atomic because both waiter threads may increment it.
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            LARGE_INTEGER timeout = Relative(50);
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS)
                ++released;
        });
    // Both threads must be waiting before the signal; otherwise a late waiter could find the event
    // already consumed and the count of released threads would vary.
    machine_->clock().waitForTimedWaiters(2);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // After the one signal, one thread must still be counted as waiting.
    machine_->clock().waitForTimedWaiters(1); // one left waiting
    // Moving past the 50 ms deadline times out the remaining waiter, so both joins return.
    machine_->clock().advance(std::chrono::milliseconds(50));
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 1);
}

// The stall moves the manual clock by 250 microseconds. At a frequency of 10000000 that is 2500
// counter ticks, and the system time, in 100-nanosecond units, also moves by 2500.
TEST_F(EventTest, StallAndCountersFollowTheManualClock)
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER before = KeQueryPerformanceCounter(&frequency);
    LARGE_INTEGER systemBefore;
    KeQuerySystemTime(&systemBefore);
    KeStallExecutionProcessor(250);
    // The frequency output is optional; it was already read on the first call.
    LARGE_INTEGER after = KeQueryPerformanceCounter(nullptr);
    LARGE_INTEGER systemAfter;
    KeQuerySystemTime(&systemAfter);
    EXPECT_EQ(frequency.QuadPart, 10000000);
    EXPECT_EQ(after.QuadPart - before.QuadPart, 2500);
    EXPECT_EQ(systemAfter.QuadPart - systemBefore.QuadPart, 2500);
}

TEST_F(EventTest, UserEventSignalledByTheKernelWakesTheProcess)
{
    auto process = machine_->createProcess("client");
    HANDLE handle = process->createEvent(false, false);
    PKEVENT event = nullptr;
    {
        // The scope makes the client the current process, so the handle is looked up for that
        // process with a user-mode access check.
        ProcessScope scope(process.get());
        PVOID object = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
                  STATUS_SUCCESS);
        // The reference taken by the lookup is held until ObDereferenceObject at the end of the
        // test.
        event = static_cast<PKEVENT>(object);
    }
    // Signals the event from another thread while the process thread waits on its handle.
    std::thread signaller([&] { KeSetEvent(event, IO_NO_INCREMENT, FALSE); });
    EXPECT_TRUE(process->waitEvent(handle, std::chrono::nanoseconds(-1)));
    signaller.join();
    // The process closes its handle; the kernel's reference keeps the event alive.
    EXPECT_EQ(process->closeHandle(handle), STATUS_SUCCESS);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    // Drops the reference taken by ObReferenceObjectByHandle above.
    ObDereferenceObject(event);
}

TEST_F(EventTest, DeviceControlPendedByTheDriverReturnsWhenAnotherThreadCompletesIt)
{
    // Binds only this one hardware ID to the test function driver; any other ID finds no driver.
    machine_->pnp().setBindingLookup([](const std::wstring& id) -> std::optional<DriverBinding> {
        if (id == L"USB\\VID_5A45&PID_0160")
            return DriverBinding{"testfn", FunctionDriverModule()};
        return std::nullopt;
    });
    PDEVICE_OBJECT pdo = TestBus::createDevice(L"USB\\VID_5A45&PID_0160");
    ASSERT_EQ(machine_->pnp().deviceArrived(pdo), STATUS_SUCCESS);
    // front() requires the started device to have enabled at least one link of the test interface.
    std::wstring link = machine_->interfaces().enabledLinks(TestInterfaceGuid).front();
    auto process = machine_->createProcess("client");
    HANDLE file = nullptr;
    ASSERT_EQ(process->openDevice(link, &file), STATUS_SUCCESS);

    char answer[8] = {};
    ULONG_PTR returned = 0;
    NTSTATUS status = STATUS_PENDING;
    // This call blocks until the driver completes the pended request, so it runs on a thread of
    // its own.
    std::thread caller([&] {
        status = process->deviceIoControl(file, IOCTL_TEST_PEND, nullptr, 0, answer, sizeof answer, &returned);
    });
    // Waits for the driver to log that it holds the request, so the completing control cannot
    // arrive before there is a request to complete.
    while (!machine_->debugLog().contains("fn: pended"))
        std::this_thread::yield();
    ULONG_PTR ignored = 0;
    EXPECT_EQ(process->deviceIoControl(file, IOCTL_TEST_COMPLETE_PENDED, nullptr, 0, nullptr, 0, &ignored),
              STATUS_SUCCESS);
    caller.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The completed request answers four bytes, which must reach the caller's buffer as the text
    // checked next.
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(std::string(answer, 4), "done");
    // Destroys the process, and with it the open handle, before the fixture tears the machine
    // down.
    process.reset();
}

TEST_F(EventTest, CancellingADyingProcessesRequestsEndsThoseItsDriverHolds)
{
    machine_->pnp().setBindingLookup([](const std::wstring& id) -> std::optional<DriverBinding> {
        if (id == L"USB\\VID_5A45&PID_0160")
            return DriverBinding{"testfn", FunctionDriverModule()};
        return std::nullopt;
    });
    PDEVICE_OBJECT pdo = TestBus::createDevice(L"USB\\VID_5A45&PID_0160");
    ASSERT_EQ(machine_->pnp().deviceArrived(pdo), STATUS_SUCCESS);
    std::wstring link = machine_->interfaces().enabledLinks(TestInterfaceGuid).front();
    auto process = machine_->createProcess("client");
    // A second process whose cancellation must leave the client's request alone.
    auto other = machine_->createProcess("other");
    HANDLE file = nullptr;
    ASSERT_EQ(process->openDevice(link, &file), STATUS_SUCCESS);

    // Nothing outstanding: nothing to cancel.
    EXPECT_EQ(CancelProcessRequests(*process), 0u);

    char answer[8] = {};
    ULONG_PTR returned = 0;
    NTSTATUS status = STATUS_PENDING;
    std::thread caller([&] {
        status = process->deviceIoControl(file, IOCTL_TEST_PEND_CANCELABLE, nullptr, 0, answer, sizeof answer,
                                          &returned);
    });
    while (!machine_->debugLog().contains("fn: pended cancelable"))
        std::this_thread::yield();
    // Another process's cancellation does not touch it.
    EXPECT_EQ(CancelProcessRequests(*other), 0u);
    EXPECT_FALSE(machine_->debugLog().contains("fn: cancelled"));
    // Cancelling the client's requests ends exactly the one the driver holds, and the blocked
    // caller then returns STATUS_CANCELLED with no bytes.
    EXPECT_EQ(CancelProcessRequests(*process), 1u);
    caller.join();
    EXPECT_EQ(status, STATUS_CANCELLED);
    EXPECT_EQ(returned, 0u);
    // The cancelled request is gone, so a second cancellation finds nothing.
    EXPECT_EQ(CancelProcessRequests(*process), 0u);
    process.reset(); // closes the handle: cleanup and close reach the driver
    other.reset();
}

} // namespace
} // namespace pelgar::kernel::test
