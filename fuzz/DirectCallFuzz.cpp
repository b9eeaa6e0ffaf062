// The WDM direct-call messages as the WDM audio driver sends them: an
// in-process machine with the virtual device and pelGaroToneDrv (built in,
// from the driver tests' fixture); the harness fetches the child's
// DirectCallInterface with QUERY_INTERFACE and sends MessageDispatch a
// sequence of messages whose type and fields come from the input, with bus
// frames in between. Callback and ring pointers name the harness's own
// callbacks and rings (kernel memory of a trusted caller), everything else
// is arbitrary. Invariants: a message writes nothing but its answer; a
// period callback runs only for an entry that holds its context (never after
// message 0 replaced it) with that entry's direction and pin; the engine
// still streams at the end; teardown leaves nothing (the fixture's checks).
#include "DriverFuzzInitialize.h"
#include "FuzzCheck.h"

#include "DriverFixture.h"

#include "CntrlDriver/DeviceContext.h"
#include "Shared/ClientGroup.h"
#include "Shared/DirectCallInterface.h"
#include "Shared/Interfaces.h"
#include "Shared/Rings.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

constexpr uint32_t MessageBytes = 64;
constexpr uint32_t Contexts = 4;
constexpr uint32_t Rings = 3;

// A callback context of the harness: where it is registered, and whether a
// message 0 has taken it out of that entry since.
struct CallbackTarget {
    bool registered = false;
    uint32_t direction = 0;
    uint32_t device = 0;
    uint32_t pin = 0;
    uint64_t calls = 0;
};

void PeriodCalled(uint32_t direction, uint32_t pin, void* context)
{
    auto* target = static_cast<CallbackTarget*>(context);
    FUZZ_CHECK(target->registered);
    FUZZ_CHECK(target->direction == direction && target->pin == pin);
    ++target->calls;
}

// A second callback, so that replacing an entry changes the routine too.
void OtherPeriodCalled(uint32_t direction, uint32_t pin, void* context) { PeriodCalled(direction, pin, context); }

struct HarnessRing {
    ExternalRing header{};
    std::vector<int32_t> data;
};

class Machine : public cntrl::test::DriverFixture {
public:
    Machine()
    {
        SetUp();
        FUZZ_CHECK(plugIn() == STATUS_SUCCESS);
        FUZZ_CHECK(function() && function()->ChildCount == 1);
    }
    void TestBody() override {}
    using DriverFixture::TearDown;

    // QUERY_INTERFACE on the child, as the WDM driver sends it.
    DirectCallInterface Acquire()
    {
        DirectCallInterface direct{};
        GUID type = ControlInterfaceGuid;
        PDEVICE_OBJECT child = function()->Children[0];
        PIRP irp = IoAllocateIrp(child->StackSize, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &type;
        next->Parameters.QueryInterface.Version = 1;
        next->Parameters.QueryInterface.Size = sizeof direct;
        next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&direct);
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
            TRUE, TRUE, TRUE);
        IoCallDriver(child, irp); // answered at once
        FUZZ_CHECK(irp->IoStatus.Status == STATUS_SUCCESS);
        IoFreeIrp(irp);
        return direct;
    }

    void RunFrames(uint32_t count) { cntrl::test::UsbTestBus::runFrames(count); }
    StreamEngine& Engine() { return engine(); }
    StatusBlock& Status() { return status(); }
};

// The bytes a message type answers in: [begin, end) of the message.
struct Answer {
    uint32_t begin;
    uint32_t end;
};
Answer AnswerOf(uint32_t type)
{
    switch (static_cast<WdmMessage>(type)) {
    case WdmMessage::SetFormat: return {24, 28};
    case WdmMessage::GetSampleRate: return {4, 8};
    case WdmMessage::GetFramesPerPeriod: return {0, 4};
    case WdmMessage::QueryReserved: return {8, 12};
    case WdmMessage::GetChannelCounts:
    case WdmMessage::GetSampleBits: return {0, 8};
    case WdmMessage::TakeStartedFlag: return {0, 4};
    default: return {0, 0};
    }
}

class Session {
public:
    Session(Machine& machine, FuzzedDataProvider& input) : machine_(machine), in_(input)
    {
        direct_ = machine_.Acquire();
        for (HarnessRing& ring : rings_) {
            const uint32_t channels = in_.ConsumeIntegralInRange<uint32_t>(1, 6);
            const uint32_t count = 1u << in_.ConsumeIntegralInRange(1, 12);
            ring.data.assign(size_t(channels) * count, 0);
            RingInitialize(&ring.header, channels * 4, count, ring.data.data(), channels, 4);
        }
    }

    // What the WDM driver does before it lets its memory go: every entry it
    // holds disabled, every ring unregistered, then the interface dropped.
    ~Session()
    {
        for (CallbackTarget& target : targets_)
            if (target.registered) {
                WdmNotificationMessage off{target.direction, target.device, target.pin, 0, PeriodCalled, nullptr};
                direct_.MessageDispatch(direct_.DeviceContext, uint32_t(WdmMessage::RegisterNotification), &off);
                target.registered = false;
            }
        for (uint32_t direction = 0; direction < DirectionCount; ++direction)
            for (uint32_t slot : {0u, 1u, 2u, WdmAltStreamSlot}) {
                WdmRingMessage none{direction, slot, 0, ChannelSlotCount, nullptr};
                direct_.MessageDispatch(direct_.DeviceContext, uint32_t(WdmMessage::RegisterRing), &none);
            }
        direct_.InterfaceDereference(direct_.Context);
    }

    void Run()
    {
        while (in_.remaining_bytes() > 0) {
            SendOne();
            if (in_.ConsumeBool())
                machine_.RunFrames(in_.ConsumeIntegralInRange<uint32_t>(1, 64));
            if (in_.ConsumeIntegralInRange(0, 7) == 0) {
                // The WDM driver moves its positions (within the ring's range).
                HarnessRing& ring = rings_[in_.ConsumeIntegralInRange<uint32_t>(0, Rings - 1)];
                ring.header.WritePosition = in_.ConsumeIntegral<uint32_t>() & ring.header.PositionMask;
                ring.header.ReadPosition = in_.ConsumeIntegral<uint32_t>() & ring.header.PositionMask;
            }
        }
    }

    // The engine streams on whatever the messages did.
    void CheckStreaming()
    {
        machine_.RunFrames(16);
        FUZZ_CHECK(machine_.Engine().TransfersInFlight(DirectionCapture) == StreamEngine::CaptureTransfers);
        FUZZ_CHECK(machine_.Engine().TransfersInFlight(DirectionPlayback) ==
                   machine_.Status().PlaybackTransferCount);
    }

private:
    void SendOne()
    {
        uint8_t message[MessageBytes];
        std::vector<uint8_t> bytes = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 28));
        std::memset(message, 0, sizeof message);
        if (!bytes.empty())
            std::memcpy(message, bytes.data(), bytes.size());
        uint32_t type = in_.ConsumeIntegralInRange<uint32_t>(0, 26);
        if (in_.ConsumeIntegralInRange(0, 31) == 0)
            type = in_.ConsumeIntegral<uint32_t>();

        CallbackTarget* registering = nullptr;
        if (type == uint32_t(WdmMessage::RegisterNotification)) {
            auto& m = *reinterpret_cast<WdmNotificationMessage*>(message);
            m.Direction = in_.ConsumeBool() ? m.Direction % 2 : m.Direction;
            m.DeviceNumber = in_.ConsumeBool() ? m.DeviceNumber % 4 : m.DeviceNumber;
            m.Pin = in_.ConsumeBool() ? (in_.ConsumeBool() ? 6 : m.Pin % 4) : m.Pin;
            m.Callback = in_.ConsumeBool() ? PeriodCalled : OtherPeriodCalled;
            const uint32_t pick = in_.ConsumeIntegralInRange<uint32_t>(0, Contexts);
            registering = pick < Contexts ? &targets_[pick] : nullptr;
            m.CallbackContext = registering;
            if (registering && registering->registered)
                registering = nullptr; // one entry per context: the harness keeps it where it is
            if (!registering)
                m.CallbackContext = nullptr;
        } else if (type == uint32_t(WdmMessage::RegisterRing)) {
            auto& m = *reinterpret_cast<WdmRingMessage*>(message);
            const uint32_t pick = in_.ConsumeIntegralInRange<uint32_t>(0, Rings);
            m.Ring = pick < Rings ? &rings_[pick].header : nullptr;
        }
        uint8_t sent[MessageBytes];
        std::memcpy(sent, message, sizeof message);

        direct_.MessageDispatch(direct_.DeviceContext, type, message);

        const Answer answer = AnswerOf(type);
        FUZZ_CHECK(std::memcmp(message, sent, answer.begin) == 0);
        FUZZ_CHECK(std::memcmp(message + answer.end, sent + answer.end, sizeof message - answer.end) == 0);

        if (type == uint32_t(WdmMessage::RegisterNotification)) {
            const auto& m = *reinterpret_cast<const WdmNotificationMessage*>(sent);
            if (m.Direction < DirectionCount && m.DeviceNumber < NotifyDeviceCount && m.Pin < NotifyPinCount) {
                // Whatever held that entry before is out of it now.
                for (CallbackTarget& target : targets_)
                    if (target.registered && target.direction == m.Direction && target.device == m.DeviceNumber &&
                        target.pin == m.Pin)
                        target.registered = false;
                if (registering)
                    *registering = {true, m.Direction, m.DeviceNumber, m.Pin, registering->calls};
            }
        }
    }

    Machine& machine_;
    FuzzedDataProvider& in_;
    DirectCallInterface direct_{};
    CallbackTarget targets_[Contexts];
    HarnessRing rings_[Rings];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Machine machine; // fresh per input: no input depends on an earlier one
    FuzzedDataProvider input(data, size);
    {
        Session session(machine, input);
        session.Run();
        session.CheckStreaming();
    } // the WDM side lets go first, as on the system
    machine.TearDown();
    return 0;
}
