// I/O request conformance: completion routines against each invoke flag and
// outcome, unwinding that stops at STATUS_MORE_PROCESSING_REQUIRED, pending
// propagation, caller status and event filled only at completion, and
// cancellation of a queued request.
#include "KernelTestSupport.h"

#include <pelgar/kernel/Irql.h>

#include <string>
#include <vector>

namespace pelgar::kernel::test {
namespace {

// A buffered control code, so input and output pass through one system buffer and output is copied
// back to the caller on completion.
constexpr ULONG TestCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);

// How the middle device passes a request down: Skip reuses its own stack location for the bottom,
// CopyWithoutRoutine gives the bottom a copy with no completion routine, and HoldInRoutine adds
// MiddleRoutine, which halts completion.
enum class Middle { Skip, CopyWithoutRoutine, HoldInRoutine };

// The fields up to markCancelled steer the drivers; the fields after them record what the
// completion routines saw. Each test resets or sets the inputs before send().
struct Scenario {
    bool topSetsRoutine = true;
    bool onSuccess = true, onError = true, onCancel = true;
    Middle middle = Middle::Skip;
    bool bottomPends = false;
    bool bottomQueuesCancellable = false;
    NTSTATUS bottomStatus = STATUS_SUCCESS;
    // When set, the bottom sets the request's Cancel flag before completing it, so the on-cancel
    // flag decides whether the top routine runs.
    bool markCancelled = false;

    int topRoutineCalls = 0;
    bool topSawPending = false;
    PDEVICE_OBJECT topRoutineDevice = nullptr;
    std::vector<std::string> order;
    PIRP held = nullptr; // held by the bottom (pending) or the middle (more processing)
    KIRQL topRoutineIrql = PASSIVE_LEVEL;
};

// The dispatch and completion routines receive no pointer to the fixture, so they reach the
// scenario through this global, which SetUp sets and TearDown clears.
Scenario* g_s = nullptr;
PDEVICE_OBJECT g_top = nullptr, g_middle = nullptr, g_bottom = nullptr;

NTSTATUS TopRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID)
{
    ++g_s->topRoutineCalls;
    // Records whether pending was marked by the layers below, which shows whether pending
    // propagated up to this location.
    g_s->topSawPending = irp->PendingReturned;
    g_s->topRoutineDevice = device;
    g_s->topRoutineIrql = KeGetCurrentIrql();
    g_s->order.push_back("top-routine");
    // Returning STATUS_SUCCESS lets completion go on to the locations above and finish the
    // request.
    return STATUS_SUCCESS;
}

// Keeps the request and returns STATUS_MORE_PROCESSING_REQUIRED, which halts completion here; the
// test must call IoCompleteRequest again to resume it.
NTSTATUS MiddleRoutine(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    g_s->order.push_back("middle-routine");
    g_s->held = irp;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The top and middle devices belong to the same driver, so this one dispatch tells them apart by
// the device it is called for.
NTSTATUS UpperDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    if (device == g_top) {
        // The completion routine is set on the next location, so the stack location has to be
        // copied first or the routine would land in a location the middle then overwrites.
        IoCopyCurrentIrpStackLocationToNext(irp);
        if (g_s->topSetsRoutine)
            IoSetCompletionRoutine(irp, TopRoutine, nullptr, g_s->onSuccess, g_s->onError, g_s->onCancel);
        return IoCallDriver(g_middle, irp);
    }
    switch (g_s->middle) {
    case Middle::Skip:
        IoSkipCurrentIrpStackLocation(irp);
        break;
    case Middle::CopyWithoutRoutine:
        IoCopyCurrentIrpStackLocationToNext(irp);
        break;
    case Middle::HoldInRoutine:
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, MiddleRoutine, nullptr, TRUE, TRUE, TRUE);
        break;
    }
    return IoCallDriver(g_bottom, irp);
}

// Runs with the cancel spin lock held, so it releases the lock first at the level stored in
// CancelIrql, then forgets the held request and completes it as cancelled.
void CancelQueued(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g_s->order.push_back("cancel-routine");
    g_s->held = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Either holds the request as pending, optionally cancelable, or completes it at once with the
// scenario's status and four bytes of output.
NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp)
{
    if (g_s->bottomPends || g_s->bottomQueuesCancellable) {
        // The request must be marked pending before STATUS_PENDING is returned, so that
        // PendingReturned reaches the routines above.
        IoMarkIrpPending(irp);
        g_s->held = irp;
        if (g_s->bottomQueuesCancellable)
            IoSetCancelRoutine(irp, CancelQueued);
        return STATUS_PENDING;
    }
    irp->Cancel = g_s->markCancelled;
    irp->IoStatus.Status = g_s->bottomStatus;
    // Reports four bytes, so on success the first four bytes of the system buffer are copied to
    // the caller.
    irp->IoStatus.Information = 4;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the same status it completed with, as the caller checks against send().
    return g_s->bottomStatus;
}

NTSTATUS UpperEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = UpperDispatch;
    return STATUS_SUCCESS;
}

NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = LowerDispatch;
    return STATUS_SUCCESS;
}

class IrpTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        DriverImage* upper = nullptr;
        DriverImage* lower = nullptr;
        ASSERT_EQ(machine_->drivers().loadBuiltin("upper", UpperEntry, &upper), STATUS_SUCCESS);
        ASSERT_EQ(machine_->drivers().loadBuiltin("lower", LowerEntry, &lower), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(lower->object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_bottom), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(upper->object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_middle), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(upper->object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_top), STATUS_SUCCESS);
        // Each attach answers the device it was placed on: the middle goes on the bottom, and the
        // top then goes on the current top of that stack, the middle.
        ASSERT_EQ(IoAttachDeviceToDeviceStack(g_middle, g_bottom), g_bottom);
        ASSERT_EQ(IoAttachDeviceToDeviceStack(g_top, g_bottom), g_middle);
        // Each attach makes the device one location deeper than the device below it, so bottom 1,
        // middle 2 and top 3.
        ASSERT_EQ(g_top->StackSize, 3);
        g_s = &scenario_;
    }
    void TearDown() override
    {
        // IoDetachDevice detaches what sits on the given device, so this removes the top from the
        // middle and the next call the middle from the bottom before any device is deleted.
        IoDetachDevice(g_middle);
        IoDetachDevice(g_bottom);
        IoDeleteDevice(g_top);
        IoDeleteDevice(g_middle);
        IoDeleteDevice(g_bottom);
        g_s = nullptr;
        KernelTest::TearDown();
    }

    // Sends a built device-control request to the top of the stack.
    NTSTATUS send()
    {
        // The event is reset and the status block filled with sentinel values on each send, so a
        // test can tell whether completion has written them yet.
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        iosb_.Status = 0x12345678;
        iosb_.Information = 77;
        // The I/O manager signals done_ and fills iosb_ only when the request completes, not when
        // IoCallDriver returns.
        PIRP irp = IoBuildDeviceIoControlRequest(TestCode, g_top, input_, sizeof input_, output_, sizeof output_,
                                                 FALSE, &done_, &iosb_);
        // Answers whatever the top's dispatch returns, which is STATUS_PENDING when the bottom
        // holds the request.
        return IoCallDriver(g_top, irp);
    }

    Scenario scenario_;
    KEVENT done_;
    IO_STATUS_BLOCK iosb_;
    char input_[8] = "abcdefg";
    char output_[8] = {};
};

struct RoutineCase {
    const char* name;
    bool onSuccess, onError, onCancel;
    NTSTATUS status;
    bool cancelled;
    bool expectCalled;
};

// A warning status such as STATUS_BUFFER_OVERFLOW counts as an error, and a request with Cancel
// set selects only the on-cancel flag, even when its status is STATUS_SUCCESS.
TEST_F(IrpTest, CompletionRoutineRunsExactlyWhenItsInvokeFlagMatchesTheOutcome)
{
    const RoutineCase cases[] = {
        {"success, on-success", true, false, false, STATUS_SUCCESS, false, true},
        {"error, on-success only", true, false, false, STATUS_UNSUCCESSFUL, false, false},
        {"error, on-error", false, true, false, STATUS_UNSUCCESSFUL, false, true},
        {"success, on-error only", false, true, false, STATUS_SUCCESS, false, false},
        {"warning counts as error", false, true, false, STATUS_BUFFER_OVERFLOW, false, true},
        {"cancelled, on-cancel", false, false, true, STATUS_CANCELLED, true, true},
        {"cancelled error, on-success only", true, false, false, STATUS_CANCELLED, true, false},
        {"cancelled with success status, on-cancel", false, false, true, STATUS_SUCCESS, true, true},
        {"no flags", false, false, false, STATUS_SUCCESS, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh scenario, so the routine call count does not carry over
        // from the previous case.
        scenario_ = Scenario{};
        scenario_.onSuccess = c.onSuccess;
        scenario_.onError = c.onError;
        scenario_.onCancel = c.onCancel;
        scenario_.bottomStatus = c.status;
        scenario_.markCancelled = c.cancelled;
        EXPECT_EQ(send(), c.status);
        EXPECT_EQ(scenario_.topRoutineCalls, c.expectCalled ? 1 : 0);
        if (c.expectCalled) {
            EXPECT_EQ(scenario_.topRoutineDevice, g_top);
        }
        EXPECT_EQ(iosb_.Status, c.status);
        // The caller's event is signalled in every case, whether or not the completion routine
        // ran.
        EXPECT_EQ(KeReadStateEvent(&done_), 1);
    }
}

TEST_F(IrpTest, BufferedOutputReachesTheCallerOnlyForSuccess)
{
    scenario_.topSetsRoutine = false;
    EXPECT_EQ(send(), STATUS_SUCCESS);
    EXPECT_EQ(iosb_.Information, 4u);
    EXPECT_EQ(std::string(output_, 4), "abcd"); // the system buffer held the input, 4 bytes answered

    // Clears the caller's buffer so that the failing request below can be seen to copy nothing
    // back.
    std::memset(output_, 0, sizeof output_);
    scenario_.bottomStatus = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(send(), STATUS_INVALID_PARAMETER);
    // The status is an error, so the four reported bytes are not copied to the caller.
    EXPECT_EQ(output_[0], 0);
}

TEST_F(IrpTest, MoreProcessingRequiredStopsUnwindingUntilTheHolderCompletesAgain)
{
    scenario_.middle = Middle::HoldInRoutine;
    // send() answers the bottom's status even though completion stopped in the middle's routine.
    EXPECT_EQ(send(), STATUS_SUCCESS);
    ASSERT_NE(scenario_.held, nullptr);
    EXPECT_EQ(scenario_.order, (std::vector<std::string>{"middle-routine"}));
    EXPECT_EQ(scenario_.topRoutineCalls, 0);
    EXPECT_EQ(iosb_.Status, 0x12345678); // not filled yet
    EXPECT_EQ(KeReadStateEvent(&done_), 0);

    PIRP held = scenario_.held;
    held->IoStatus.Status = STATUS_IO_DEVICE_ERROR; // the holder may change the outcome
    // The second completion resumes from the middle's location upward, running the top routine and
    // only then filling the status block and signalling the event.
    IoCompleteRequest(held, IO_NO_INCREMENT);
    EXPECT_EQ(scenario_.order, (std::vector<std::string>{"middle-routine", "top-routine"}));
    EXPECT_EQ(iosb_.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(KeReadStateEvent(&done_), 1);
}

TEST_F(IrpTest, PendingPropagatesUpAndCallerStatusWaitsForCompletion)
{
    struct Case {
        Middle middle;
        bool pends;
        bool expectPendingSeen;
    } cases[] = {
        {Middle::Skip, true, true},
        {Middle::CopyWithoutRoutine, true, true}, // propagated through a location without routine
        {Middle::CopyWithoutRoutine, false, false},
    };
    for (const auto& c : cases) {
        scenario_ = Scenario{};
        scenario_.middle = c.middle;
        scenario_.bottomPends = c.pends;
        NTSTATUS status = send();
        if (c.pends) {
            EXPECT_EQ(status, STATUS_PENDING);
            EXPECT_EQ(iosb_.Status, 0x12345678);
            EXPECT_EQ(KeReadStateEvent(&done_), 0);
            PIRP irp = scenario_.held;
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 2;
            // The test helper completes at DISPATCH_LEVEL; the checks below show the top routine
            // ran at that level and the thread is back at PASSIVE_LEVEL afterwards.
            CompleteRequestAtDispatch(irp);
            EXPECT_EQ(scenario_.topRoutineIrql, DISPATCH_LEVEL);
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        }
        // In the case that does not pend, nothing marks the request pending, so the top routine
        // sees no pending.
        EXPECT_EQ(scenario_.topSawPending, c.expectPendingSeen);
        EXPECT_EQ(iosb_.Status, STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&done_), 1);
    }
}

TEST_F(IrpTest, CancellingAQueuedRequestRunsItsCancelRoutine)
{
    scenario_.bottomQueuesCancellable = true;
    EXPECT_EQ(send(), STATUS_PENDING);
    PIRP irp = scenario_.held;
    ASSERT_NE(irp, nullptr);
    // With a cancel routine set, IoCancelIrp answers TRUE and calls it, and the routine completes
    // the request, so its entry comes before the top routine's.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(scenario_.order, (std::vector<std::string>{"cancel-routine", "top-routine"}));
    EXPECT_EQ(iosb_.Status, STATUS_CANCELLED);
    EXPECT_EQ(KeReadStateEvent(&done_), 1);
}

TEST_F(IrpTest, CancelOfARequestWithoutCancelRoutineOnlyMarksIt)
{
    scenario_.bottomPends = true;
    EXPECT_EQ(send(), STATUS_PENDING);
    PIRP irp = scenario_.held;
    // With no cancel routine, IoCancelIrp only sets Cancel and answers FALSE; the holder still has
    // to complete the request itself.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(scenario_.topRoutineCalls, 1); // on-cancel set by default
    EXPECT_EQ(iosb_.Status, STATUS_CANCELLED);
}

// A driver-allocated request, reused: the pattern of a streaming driver.
TEST_F(IrpTest, DriverAllocatedRequestIsReusedAfterMoreProcessingRequired)
{
    scenario_.topSetsRoutine = false;
    // Sized for the middle's stack only, so the allocator has no location of its own and its
    // routine goes on the first location.
    PIRP irp = IoAllocateIrp(g_middle->StackSize, FALSE);
    int completions = 0;
    for (int round = 0; round < 3; ++round) {
        // Resets the request before each round so the same one can be sent again.
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        // The middle's dispatch is chosen by this major function, so it must be set on the
        // location the middle will receive.
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT device, PIRP, PVOID context) -> NTSTATUS {
                EXPECT_EQ(device, nullptr); // no location of the allocator's own above
                ++*static_cast<int*>(context);
                // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion from finishing the
                // driver-allocated request, which keeps it available for the next round and for
                // IoFreeIrp.
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &completions, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(g_middle, irp), STATUS_SUCCESS);
    }
    // Three rounds, and the routine ran once in each.
    EXPECT_EQ(completions, 3);
    IoFreeIrp(irp);
}

using IrpDeathTest = IrpTest;

TEST_F(IrpDeathTest, DriverAllocatedRequestMustBeStoppedByItsCompletionRoutine)
{
    // The threadsafe style runs each death statement in a freshly started child, which is needed
    // because the machine runs threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scenario_.topSetsRoutine = false;
    scenario_.middle = Middle::CopyWithoutRoutine; // each device uses a location of its own
    // No routine stops completion, so it runs past the request's last location and the process
    // dies.
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(g_middle->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            IoCallDriver(g_middle, irp);
        },
        "request allocated by a driver completed past its last stack location");
    // Taking the only location for the allocator leaves none for the bottom device.
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoSetNextIrpStackLocation(irp); // its only location is taken by its allocator
            IoCallDriver(g_bottom, irp);
        },
        "request has no stack location left for the device");
    // The middle copies its location to a next one that does not exist, so the request needed two
    // locations and had one.
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE); // one location short for the two devices
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            IoCallDriver(g_middle, irp); // the middle copies its location to the next
        },
        "request has no stack location left for the device: the next location of a request with 1");
}

} // namespace
} // namespace pelgar::kernel::test
