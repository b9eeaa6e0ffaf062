// The WDM driver's direct-call path: the child's QUERY_INTERFACE answers,
// the reference count's veto, and MessageDispatch's messages.
#include "DriverFixture.h"

#include "CntrlDriver/StatusRules.h"
#include "Shared/ClientGroup.h"
#include "Shared/DirectCallInterface.h"
#include "Shared/Interfaces.h"

#include <cstring>

namespace cntrl::test {
namespace {

// Each test starts with the device plugged in and a function device that has exactly one child, so
// the helpers can always address function()->Children[0].
class DirectCallTest : public DriverFixture {
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        // If plugging in fails or the child count differs, the test stops here, before any body
        // indexes Children[0].
        ASSERT_EQ(plugIn(), STATUS_SUCCESS);
        ASSERT_EQ(function()->ChildCount, 1u);
    }

    // Sends IRP_MN_QUERY_INTERFACE to the child as the WDM driver does.
    NTSTATUS queryInterface(const GUID& type, USHORT version, USHORT size, void* buffer)
    {
        PDEVICE_OBJECT child = function()->Children[0];
        PIRP irp = IoAllocateIrp(child->StackSize, FALSE);
        // The IRP starts with STATUS_NOT_SUPPORTED. If the child does not handle the request it
        // completes the IRP with that status unchanged, which is what the version-0 case expects.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &type;
        next->Parameters.QueryInterface.Version = version;
        next->Parameters.QueryInterface.Size = size;
        next->Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(buffer);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // Returning STATUS_MORE_PROCESSING_REQUIRED keeps the IRP owned by this method, so
        // IoStatus can still be read and the IRP freed with IoFreeIrp. The three TRUE flags make
        // the routine run on success, on error and on cancel.
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
                KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &done, TRUE, TRUE, TRUE);
        // The wait is needed only for a pending result. Otherwise the completion routine has
        // already signalled before IoCallDriver returned.
        if (IoCallDriver(child, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        return status;
    }

    // A successful query leaves one interface reference held. Every test that calls acquire
    // releases it with InterfaceDereference, because a held reference blocks removal.
    DirectCallInterface acquire()
    {
        DirectCallInterface direct{};
        EXPECT_EQ(queryInterface(ControlInterfaceGuid, 1, sizeof direct, &direct), STATUS_SUCCESS);
        return direct;
    }

    // The dispatch writes its answers back into the same message, so the caller reads the result
    // from the struct it passed.
    template <typename Message>
    void send(const DirectCallInterface& direct, WdmMessage type, Message& message)
    {
        direct.MessageDispatch(direct.DeviceContext, static_cast<uint32_t>(type), &message);
    }

    LONG references() const { return function()->DirectCallReferences; }
};

TEST_F(DirectCallTest, QueryInterfaceGrantsVersionOneToBuffersLargeEnough)
{
    struct Case {
        USHORT version;
        USHORT size;
        NTSTATUS status;
        bool filled;
    };
    // Version 2 is accepted like version 1. A 32-byte buffer is refused because the interface is
    // 0x40 bytes. Version 0 is not answered at all.
    const Case cases[] = {
        {2, 64, STATUS_SUCCESS, true},
        {1, 64, STATUS_SUCCESS, true},
        {1, 32, STATUS_INVALID_PARAMETER, false},
        {0, 64, STATUS_NOT_SUPPORTED, false}, // completed with the status it came with
    };
    for (const Case& c : cases) {
        DirectCallInterface direct;
        // The 0xCC fill makes unwritten bytes visible. Reserved48 must still hold the fill after a
        // grant, and a refused query must leave Size at 0xCCCC.
        std::memset(&direct, 0xCC, sizeof direct);
        LONG before = references();
        EXPECT_EQ(queryInterface(ControlInterfaceGuid, c.version, c.size, &direct), c.status) << c.version << "/" << c.size;
        if (c.filled) {
            EXPECT_EQ(direct.Size, 0x40);
            EXPECT_EQ(direct.Version, 1);
            EXPECT_EQ(direct.Context, function());
            EXPECT_EQ(direct.DeviceContext, context());
            EXPECT_EQ(direct.ChildNumber, 1u);
            EXPECT_EQ(direct.StartRate, function()->StartRate);
            EXPECT_EQ(direct.Reserved48, 0xCCCCCCCCCCCCCCCCull) << "not written";
            // The query itself takes one reference. One more InterfaceReference makes two, and the
            // two dereferences return the count to where it started.
            EXPECT_EQ(references(), before + 1);
            direct.InterfaceReference(direct.Context);
            EXPECT_EQ(references(), before + 2);
            direct.InterfaceDereference(direct.Context);
            direct.InterfaceDereference(direct.Context);
        } else {
            EXPECT_EQ(direct.Size, 0xCCCC);
        }
        EXPECT_EQ(references(), before);
    }
    // Never below zero.
    DirectCallInterface direct = acquire();
    direct.InterfaceDereference(direct.Context);
    direct.InterfaceDereference(direct.Context);
    EXPECT_EQ(references(), 0);
}

TEST_F(DirectCallTest, AHeldInterfaceVetoesRemovalUntilReleased)
{
    DirectCallInterface direct = acquire();
    // While the reference is held, removal fails and the device context survives. After the
    // dereference, the same removal succeeds.
    EXPECT_NE(machine_->pnp().removeDevice(pdo_), STATUS_SUCCESS);
    ASSERT_NE(context(), nullptr);
    direct.InterfaceDereference(direct.Context);
    EXPECT_EQ(machine_->pnp().removeDevice(pdo_), STATUS_SUCCESS);
}

TEST_F(DirectCallTest, BusInterfaceHandsOutTheEmulatedDmaAdapter)
{
    BUS_INTERFACE_STANDARD bus;
    std::memset(&bus, 0, sizeof bus);
    ASSERT_EQ(queryInterface(GUID_BUS_INTERFACE_STANDARD, 1, sizeof bus, &bus), STATUS_SUCCESS);
    EXPECT_EQ(bus.Size, 0x40);
    // For the bus interface the context is the child device object itself, not the function
    // extension.
    EXPECT_EQ(bus.Context, function()->Children[0]);
    bus.InterfaceReference(bus.Context);
    bus.InterfaceDereference(bus.Context);
    ULONG registers = 0;
    PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, nullptr, &registers);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->Version, 1);
    EXPECT_EQ(adapter->Size, 16);
    PDMA_OPERATIONS ops = adapter->DmaOperations;
    EXPECT_EQ(ops->Reserved[0], nullptr);

    PHYSICAL_ADDRESS logical;
    // The logical address is preset to 77 to prove the allocation overwrites it; the emulated
    // adapter reports 0. Each common buffer is one live 'Ze11' block, and a zero-length request
    // gets nothing.
    logical.QuadPart = 77;
    void* buffer = ops->AllocateCommonBuffer(adapter, 8192, &logical, TRUE);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(logical.QuadPart, 0);
    EXPECT_EQ(machine_->pool().usage('Ze11').liveBlocks, 1u);
    EXPECT_EQ(ops->AllocateCommonBuffer(adapter, 0, &logical, TRUE), nullptr);
    ops->FreeCommonBuffer(adapter, 8192, logical, buffer, TRUE);
    EXPECT_EQ(machine_->pool().usage('Ze11').liveBlocks, 0u);

    // The lambda captures nothing, so it can convert to the execution routine's function pointer.
    // That is why it reports the map register base through a static variable.
    static void* seenBase;
    auto execute = [](PDEVICE_OBJECT, PIRP, PVOID base, PVOID) -> IO_ALLOCATION_ACTION {
        seenBase = base;
        return KeepObject;
    };
    // Asking for zero map registers fails. Two registers allocate one 'Ze22' block, and its
    // address is passed to the routine as the base that FreeMapRegisters later releases.
    EXPECT_EQ(ops->AllocateAdapterChannel(adapter, function()->Children[0], 0, execute, nullptr), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(ops->AllocateAdapterChannel(adapter, function()->Children[0], 2, execute, nullptr), STATUS_SUCCESS);
    ASSERT_NE(seenBase, nullptr);
    EXPECT_EQ(machine_->pool().usage('Ze22').liveBlocks, 1u);
    ops->FreeMapRegisters(adapter, seenBase, 2);
    EXPECT_EQ(machine_->pool().usage('Ze22').liveBlocks, 0u);
    EXPECT_TRUE(ops->FlushAdapterBuffers(adapter, nullptr, nullptr, nullptr, 0, TRUE));
    EXPECT_EQ(ops->GetDmaAlignment(adapter), 0u);
}

TEST_F(DirectCallTest, FixedAnswersStartedFlagAndUnknownMessages)
{
    DirectCallInterface direct = acquire();
    WdmWordMessage word{};
    // Taking the flag clears it: the first read returns 1 and the second returns 0.
    send(direct, WdmMessage::TakeStartedFlag, word);
    EXPECT_EQ(word.Value, 1u);
    send(direct, WdmMessage::TakeStartedFlag, word);
    EXPECT_EQ(word.Value, 0u);

    WdmPairMessage pair{};
    send(direct, WdmMessage::GetChannelCounts, pair);
    EXPECT_EQ(pair.First, 2u);
    EXPECT_EQ(pair.Second, 2u);
    send(direct, WdmMessage::GetSampleBits, pair);
    EXPECT_EQ(pair.First, 32u);
    WdmRateMessage rate{};
    send(direct, WdmMessage::GetSampleRate, rate);
    EXPECT_EQ(rate.Rate, status().SampleRate);
    send(direct, WdmMessage::GetFramesPerPeriod, word);
    EXPECT_EQ(word.Value, status().FramesPerPeriod);

    uint8_t untouched[64];
    std::memset(untouched, 0x5A, sizeof untouched);
    // An unknown type only produces the log line. The buffer keeps its 0x5A bytes.
    direct.MessageDispatch(direct.DeviceContext, 9, untouched);
    EXPECT_EQ(logLines("No address in MessageDisPatch 9").size(), 1u);
    EXPECT_EQ(untouched[0], 0x5A);

    // Out-of-range notification entries are ignored.
    WdmNotificationMessage notify{2, 0, 0, 0, [](uint32_t, uint32_t, void*) {}, &word};
    // One message has 2 in its first field, the next has 16 in its second. Neither may store a
    // context in any entry of any side or device.
    send(direct, WdmMessage::RegisterNotification, notify);
    notify = {0, 16, 0, 0, notify.Callback, &word};
    send(direct, WdmMessage::RegisterNotification, notify);
    for (const auto& side : context()->Notifications().Entries)
        for (const auto& device : side)
            for (const NotifyEntry& entry : device)
                EXPECT_EQ(entry.Context, nullptr);
    direct.InterfaceDereference(direct.Context);
}

TEST_F(DirectCallTest, StreamsStartOnTheirChannelsAndARateChangeIsRefusedWhileAnythingRuns)
{
    DirectCallInterface direct = acquire();
    WdmChannelMessage start{DirectionPlayback, 1, 0, 2};
    // Starting two playback channels from 0 shows up as mask 0b1100 in WdmGroup. The capture
    // message with 9 in its second field lands in WdmAltGroup instead.
    send(direct, WdmMessage::StartChannels, start);
    EXPECT_EQ(engine().Mixer().StreamMask(WdmGroup, DirectionPlayback), 0b1100u);
    WdmChannelMessage alt{DirectionCapture, 9, 0, 1};
    send(direct, WdmMessage::StartChannels, alt);
    EXPECT_EQ(engine().Mixer().StreamMask(WdmAltGroup, DirectionCapture), 1u);

    uint32_t live = status().SampleRate;
    // The requested rate always differs from the live one: 44100 when live is 48000, otherwise
    // 48000. With streams running it is refused, counted once in RateChangeRefused, and the rate
    // stays as it was.
    WdmFormatMessage format{0, live == 48000 ? 44100u : 48000u, 2, 16, 0, 0, 99};
    send(direct, WdmMessage::SetFormat, format);
    EXPECT_EQ(format.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(status().RateChangeRefused, 1u);
    EXPECT_EQ(status().SampleRate, live);

    // The same rate is accepted and only sets the width.
    format = {0, live, 2, 24, 0, 0, 99};
    send(direct, WdmMessage::SetFormat, format);
    EXPECT_EQ(format.Status, 0);

    // Both started streams are stopped, playback and capture, so nothing is running when the rate
    // is changed again.
    WdmChannelMessage stop{DirectionPlayback, 1, 0, 2};
    send(direct, WdmMessage::StopChannels, stop);
    stop = {DirectionCapture, 9, 0, 1};
    send(direct, WdmMessage::StopChannels, stop);
    EXPECT_EQ(engine().Mixer().StreamMask(WdmGroup, DirectionPlayback), 0u);

    // Idle: the rate changes.
    format = {0, live == 48000 ? 44100u : 48000u, 2, 16, 0, 3, 99};
    send(direct, WdmMessage::SetFormat, format);
    EXPECT_EQ(format.Status, 0);
    // Once idle, the same request succeeds and the status block carries the new rate.
    EXPECT_EQ(status().SampleRate, format.Rate);
    direct.InterfaceDereference(direct.Context);
}

} // namespace
} // namespace cntrl::test
