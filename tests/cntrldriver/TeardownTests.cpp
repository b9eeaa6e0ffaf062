// Starting and tearing the device down under pressure: pool that runs out at
// every allocation of a device start, a second start, the failure paths of
// the Plug and Play handlers, and WDM period callbacks being replaced while
// the completions call them.
#include "DriverFixture.h"

#include "CntrlDriver/DirectCall.h"
#include "CntrlDriver/DriverDispatch.h"
#include "Shared/ClientGroup.h"
#include "Shared/DirectCallInterface.h"

#include <pelgar/kernel/DriverLoader.h>
#include <pelgar/kernel/PnpManager.h>
#include <pelgar/kernel/Verifier.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace cntrl::test {
namespace {

using pelgar::kernel::AllocationFailurePlan;
using pelgar::kernel::DriverImage;
using pelgar::kernel::SendPnpRequest;

class TeardownTest : public DriverFixture {};

SettingsRecord StoredRecord()
{
    SettingsRecord record{};
    record.SampleRate = 44100;
    record.FramesPerPeriod = 512;
    record.PlaybackTransferCount = 4;
    record.Feature[0].VolumeLeft = -1536;
    return record;
}

// After a start: the device works as a started device must (interface,
// child, both streams full, route buses), whatever went wrong on the way.
void ExpectFullyStarted(DriverFixture& fixture, pelgar::kernel::Machine& machine, DeviceContext* context)
{
    (void)fixture;
    ASSERT_NE(context, nullptr);
    EXPECT_FALSE(machine.interfaces().enabledLinks(ControlInterfaceGuid).empty());
    EXPECT_TRUE(context->Engine().Mixer().HasBuses());
    UsbTestBus::runFrames(8);
    EXPECT_EQ(context->Engine().TransfersInFlight(DirectionCapture), 10u);
    EXPECT_EQ(context->Engine().TransfersInFlight(DirectionPlayback), 4u);
}

// For N = 1, 2, ... the Nth pool allocation the driver makes from the moment
// the device arrives fails (AddDevice, start, the engine's first start).
// Each such start is refused and leaves nothing (the module is unloaded,
// leak-checked, and its stored settings are what they were), or, where the
// failure hit a request to the device that a start may do without (a class
// request the device could as well have refused), the device works fully.
// The first N whose allocation never comes is a plain working start.
TEST_F(TeardownTest, AnAllocationFailingAnywhereInDeviceStartFailsTheStartCleanly)
{
    useModule_ = true;
    const SettingsRecord stored = StoredRecord();
    storeSettings(&stored, sizeof stored);
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        DriverImage* image = nullptr;
        ASSERT_EQ(machine_->drivers().load("pelGaroToneDrv", PELGAR_CNTRL_DRIVER_MODULE, &image), STATUS_SUCCESS);
        AllocationFailurePlan plan;
        plan.nth = n;
        plan.callerBegin = image->codeBegin;
        plan.callerEnd = image->codeEnd;
        machine_->pool().injectFailures(plan);
        const NTSTATUS status = plugIn();
        const bool failed = machine_->pool().failuresInjected() != 0;
        SCOPED_TRACE("failed: " + machine_->pool().lastInjectedFailure());
        machine_->pool().clearInjectedFailures();
        if (NT_SUCCESS(status)) {
            ExpectFullyStarted(*this, *machine_, context());
            EXPECT_EQ(context()->Status().SampleRate, 44100u) << "the stored settings were loaded";
            if (!failed) {
                EXPECT_GT(n, 20u) << "a start makes more allocations than that";
                break;
            }
        } else {
            EXPECT_TRUE(failed);
            EXPECT_TRUE(machine_->interfaces().enabledLinks(ControlInterfaceGuid).empty());
            EXPECT_EQ(machine_->drivers().find("pelGaroToneDrv"), nullptr) << "unloaded after the failed start";
        }
        SettingsRecord after{};
        ASSERT_TRUE(storedSettings(&after));
        EXPECT_TRUE(after.SampleRate == stored.SampleRate && after.FramesPerPeriod == stored.FramesPerPeriod &&
                    after.Feature[0].VolumeLeft == stored.Feature[0].VolumeLeft)
            << "the start lost the stored settings";
        if (HasFailure())
            break;
        restartMachine();
    }
}

// The same for the allocations of an engine restart (streams, transfers,
// URBs, rings): a restart that runs out of pool fails and frees what it
// built, or (a device request it may do without) streams fully; the next
// restart streams.
TEST_F(TeardownTest, AnAllocationFailingAnywhereInAnEngineRestartFailsItCleanly)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    const size_t blocksWhileRunning = driverPoolBlocks();
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        engine().Stop();
        AllocationFailurePlan plan;
        plan.tag = DriverTags::Engine;
        plan.nth = n;
        machine_->pool().injectFailures(plan);
        const NTSTATUS status = engine().Start();
        const bool failed = machine_->pool().failuresInjected() != 0;
        SCOPED_TRACE("failed: " + machine_->pool().lastInjectedFailure());
        machine_->pool().clearInjectedFailures();
        if (NT_SUCCESS(status))
            ExpectFullyStarted(*this, *machine_, context());
        if (!failed)
            break;
        engine().Stop();
        EXPECT_LE(driverPoolBlocks(), blocksWhileRunning) << "a failed restart keeps nothing";
        ASSERT_EQ(engine().Start(), STATUS_SUCCESS) << "the next restart streams";
        ExpectFullyStarted(*this, *machine_, context());
        if (HasFailure())
            break;
    }
}

// A start for a device that is started already (new resources) keeps the
// context, its engine and its clients' state.
TEST_F(TeardownTest, ASecondStartKeepsTheRunningContext)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    DeviceContext* before = context();
    const size_t blocks = driverPoolBlocks();
    ASSERT_EQ(SendPnpRequest(pdo_, IRP_MN_START_DEVICE, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(context(), before);
    EXPECT_EQ(driverPoolBlocks(), blocks);
    UsbTestBus::runFrames(4);
    EXPECT_EQ(engine().TransfersInFlight(DirectionCapture), 10u);
}

// A restart whose interface registration fails is refused as a whole.
TEST_F(TeardownTest, ARestartWhoseInterfaceCannotBeRegisteredFails)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    ASSERT_EQ(machine_->pnp().stopDevice(pdo_), STATUS_SUCCESS);
    AllocationFailurePlan plan;
    plan.tag = 0x4C6E6B53u; // "LnkS", the symbolic link name handed to the driver
    machine_->pool().injectFailures(plan);
    EXPECT_FALSE(NT_SUCCESS(machine_->pnp().restartDevice(pdo_)));
    machine_->pool().clearInjectedFailures();
    EXPECT_EQ(context(), nullptr);
    EXPECT_TRUE(machine_->interfaces().enabledLinks(ControlInterfaceGuid).empty());
    EXPECT_EQ(driverPoolBlocks(), 0u);
}

// Bus relations that cannot be allocated: the request fails, and the list a
// filter above passed down (with its references) is let go, not leaked.
TEST_F(TeardownTest, BusRelationsWithoutMemoryReleaseTheListFromAbove)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    PDEVICE_OBJECT child = function()->Children[0];
    auto* above = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 'Flt1'));
    above->Count = 1;
    above->Objects[0] = child;
    ObReferenceObject(child);
    AllocationFailurePlan plan;
    plan.tag = DriverTags::PnpPower;
    machine_->pool().injectFailures(plan);
    // The request as a filter above passes it down: its list in Information.
    PDEVICE_OBJECT self = function()->Self;
    PIRP irp = IoAllocateIrp(self->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(above);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    next->Parameters.QueryDeviceRelations.Type = BusRelations;
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE,
        TRUE, TRUE);
    IoCallDriver(self, irp); // the driver fails it at once
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    machine_->pool().clearInjectedFailures();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(machine_->pool().usage('Flt1').liveBlocks, 0u) << "the list from above leaked";
}

// WDM message 0 returns only once no period notification still calls the
// entry it replaced: the caller may free the old callback's context then.
TEST_F(TeardownTest, APeriodCallbackNeverRunsAfterMessageZeroReplacedIt)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    struct Target {
        std::atomic<bool> retired{false};
        std::atomic<int> callsAfterRetirement{0};
        std::atomic<int> calls{0};
    };
    auto callback = [](uint32_t, uint32_t, void* context) {
        auto* target = static_cast<Target*>(context);
        // Long enough for a replacement to arrive while it runs.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (target->retired.load())
            target->callsAfterRetirement++;
        target->calls++;
    };
    std::atomic<bool> done{false};
    std::thread frames([&] {
        while (!done)
            UsbTestBus::runFrames(1);
    });
    for (int round = 0; round < 50; ++round) {
        Target target;
        WdmNotificationMessage on{DirectionPlayback, 0, 0, 0, callback, &target};
        MessageDispatch(context(), static_cast<uint32_t>(WdmMessage::RegisterNotification), &on);
        while (target.calls.load() == 0)
            std::this_thread::yield();
        WdmNotificationMessage off{DirectionPlayback, 0, 0, 0, callback, nullptr};
        MessageDispatch(context(), static_cast<uint32_t>(WdmMessage::RegisterNotification), &off);
        target.retired = true;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        ASSERT_EQ(target.callsAfterRetirement.load(), 0) << "round " << round;
    }
    done = true;
    frames.join();
}

// Messages 5 and 23 take only the device's rates: anything else is refused
// and changes nothing (found by the direct-call fuzz target: a rate of
// billions kept the playback completion mixing for ever).
TEST_F(TeardownTest, WdmRateMessagesRefuseRatesTheDeviceDoesNotRun)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    const uint32_t live = context()->Status().SampleRate;
    for (uint32_t rate : {0u, 1u, 96000u, 4000000000u}) {
        SCOPED_TRACE(rate);
        WdmWordMessage set{rate};
        MessageDispatch(context(), static_cast<uint32_t>(WdmMessage::SetSampleRate), &set);
        WdmFormatMessage format{0, rate, 2, 32, 0, uint32_t(WdmFormatKind::Both), 0};
        MessageDispatch(context(), static_cast<uint32_t>(WdmMessage::SetFormat), &format);
        EXPECT_EQ(format.Status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(context()->Status().SampleRate, live);
        UsbTestBus::runFrames(8);
        EXPECT_EQ(engine().TransfersInFlight(DirectionCapture), 10u);
    }
    WdmWordMessage set{44100};
    MessageDispatch(context(), static_cast<uint32_t>(WdmMessage::SetSampleRate), &set);
    EXPECT_EQ(context()->Status().SampleRate, 44100u);
}

// A system power request that arrives while the device is being removed is
// refused, and the removal waits for the request's own hold of the lock.
TEST_F(TeardownTest, APowerRequestMeetingARemovalIsRefusedAndHoldsNothing)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    FunctionExtension& fx = *function();
    ASSERT_EQ(fx.Lock.Acquire(), STATUS_SUCCESS); // the power dispatch routine's own hold
    std::atomic<bool> removed{false};
    std::thread removal([&] {
        ASSERT_EQ(fx.Lock.Acquire(), STATUS_SUCCESS); // the removal request's hold
        fx.Lock.ReleaseAndWait();
        removed = true;
    });
    while (fx.Lock.Acquire() == STATUS_SUCCESS) { // until the removal has begun
        fx.Lock.Release();
        std::this_thread::yield();
    }
    // The request as the power manager hands it to the function device.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(fx.Self->StackSize + 1), FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = IRP_MN_SET_POWER;
    stack->DeviceObject = fx.Self;
    stack->Parameters.Power.Type = SystemPowerState;
    stack->Parameters.Power.State.SystemState = PowerSystemSleeping3;
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE,
        TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    FunctionPower(fx, irp);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_DELETE_PENDING);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(removed) << "the removal went on while the power request still held the lock";
    fx.Lock.Release();
    removal.join();
    EXPECT_TRUE(removed);
    IoFreeIrp(irp);
    // The device's own removal request follows; the lock has drained already.
    fx.Lock.Initialise();
}

} // namespace
} // namespace cntrl::test
