// Playback and capture completions on two threads at once, as two processors
// run them: the mix, the capture distribution and a route bus between them,
// the notification counts and the resubmissions share the engine without a
// lock. Run under ThreadSanitizer.
#include "DriverFixture.h"
#include "EngineHarness.h"

#include "CntrlDriver/EventSlots.h"
#include "CntrlDriver/SharedMemoryTable.h"
#include "CntrlDriver/StatusRules.h"
#include "Shared/CommandBlock.h"

#include <pelgar/kernel/LocalProcess.h>
#include <pelgar/kernel/Objects.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <thread>

namespace cntrl::test {
namespace {

using enginetest::AsioRing;
using pelgar::kernel::LocalProcess;
using pelgar::kernel::Verifier;
using pelgar::usb::Direction;

class StreamingConcurrencyTest : public DriverFixture {
protected:
    // Runs both directions' completions on two threads, a few bus frames at a
    // time and in step, until Finish.
    void StartBusThreads()
    {
        auto side = [this](Direction direction) {
            for (;;) {
                UsbTestBus::runFrames(direction, 4);
                window_.arrive_and_wait();
                if (finishing_)
                    return;
            }
        };
        playback_ = std::thread(side, Direction::Playback);
        capture_ = std::thread(side, Direction::Capture);
    }
    void FinishBusThreads()
    {
        finish_ = true;
        playback_.join();
        capture_.join();
    }

private:
    std::atomic<bool> finish_{false};
    bool finishing_ = false; // latched between two windows, the same for both threads
    std::barrier<std::function<void()>> window_{2, [this] { finishing_ = finish_.load(); }};
    std::thread playback_, capture_;
};

TEST_F(StreamingConcurrencyTest, CompletionsOfBothDirectionsRunConcurrently)
{
    device_->setInputSine(0, 440.0, -12.0);
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    // ASIO playback channel 0 also feeds bus (ASIO, 0); ASIO capture 0 records from it.
    SettingsRecord record = engine().Settings();
    record.Routes[AsioGroup][0].Enabled = 1;
    record.Routes[AsioGroup][0].BusGroup = AsioGroup;
    record.Routes[AsioGroup][0].BusChannel = 0;
    record.Routes[AsioGroup][0].RecordFromBus = 1;
    record.Routes[AsioGroup][1].RecordFromBus = 0;
    engine().ApplySettings(record);
    AsioRing out, in0, in1;
    FlexRouteMixer& mixer = engine().Mixer();
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out.header, out.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 0, in0.header, in0.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 1, in1.header, in1.Extent()));
    mixer.StartStopChannel(AsioGroup, DirectionPlayback, 0, true);
    mixer.StartStopChannel(AsioGroup, DirectionCapture, 0, true);
    mixer.StartStopChannel(AsioGroup, DirectionCapture, 1, true);
    out.Push(std::vector<int32_t>(256 * 8, 0x10000000));

    Verifier::resetDispatchAllocations();
    // Both sides keep to the same bus clock, a few frames apart at most (a
    // playback side whole bus rings ahead of the capture side is an overrun
    // the buses do not guard against).
    std::barrier frameWindow(2);
    auto side = [&frameWindow](Direction direction) {
        for (int window = 0; window < 750; ++window) {
            UsbTestBus::runFrames(direction, 4);
            frameWindow.arrive_and_wait();
        }
    };
    std::thread playback(side, Direction::Playback);
    std::thread capture(side, Direction::Capture);
    playback.join();
    capture.join();
    EXPECT_EQ(Verifier::dispatchAllocations(), 0u);
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 4u);
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u);
    EXPECT_GT(in1.Fill(), 0) << "the hardware input reached capture channel 1";
}

// An ASIO client process starts and stops its channels, frees and
// reallocates its shared memory and dies, while both directions stream on
// the bus threads: the rings it registered are reset at period boundaries
// and its buffers are freed only once no completion can read them; its
// death stops the channels it ran and empties its event slots while the
// capture completions signal its period event, whose reference is dropped
// only once no signal can reach it.
TEST_F(StreamingConcurrencyTest, AsioClientsComeAndGoWhileBothDirectionsStream)
{
    device_->setInputSine(0, 440.0, -6.0);
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    auto links = machine_->interfaces().enabledLinks(ControlInterfaceGuid);
    ASSERT_FALSE(links.empty());
    auto send = [](LocalProcess& process, HANDLE file, CommandBlock& block) {
        ULONG_PTR bytes = 0;
        return process.deviceIoControl(file, IOCTL_CONTROL_COMMAND, &block, CommandBlockSize, &block,
                                       CommandBlockSize, &bytes);
    };
    auto switchChannels = [&](LocalProcess& process, HANDLE file, bool start) {
        CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::SwitchAsioChannels);
        AsioField::PlaybackMask::Write(block, 0b11);
        AsioField::CaptureMask::Write(block, 0b11);
        AsioField::StartFlag::Write(block, start ? 1 : 0);
        return send(process, file, block);
    };
    constexpr uint32_t Count = 1024;
    constexpr uint32_t RingBytes = AsioRingDataOffset + Count * AsioRingElementSize;
    constexpr uint64_t Key = 0xA5A5;

    auto setEvent = [&](LocalProcess& process, HANDLE file, CommandFamily family, uint32_t command, HANDLE event) {
        CommandBlock block = MakeCommandBlock(family, command);
        if (family == CommandFamily::Asio)
            AsioField::EventHandle::Write(block, reinterpret_cast<uintptr_t>(event));
        else
            MixerField::EventHandle::Write(block, reinterpret_cast<uintptr_t>(event));
        return send(process, file, block);
    };
    const size_t eventsBefore = pelgar::kernel::LiveKernelObjects().events;

    Verifier::resetDispatchAllocations();
    StartBusThreads();
    int notReset = 0, neverCaptured = 0, stillRunning = 0, slotsKept = 0;
    for (int round = 0; round < 24; ++round) {
        auto asio = machine_->createProcess("asio host");
        HANDLE file = nullptr;
        ASSERT_EQ(asio->openDevice(links.front(), &file), STATUS_SUCCESS);
        HANDLE period = asio->createEvent(false, false);
        ASSERT_EQ(setEvent(*asio, file, CommandFamily::Asio, uint32_t(AsioCommand::SetAsioEvent), period),
                  STATUS_SUCCESS);
        ASSERT_EQ(setEvent(*asio, file, CommandFamily::Mixer, uint32_t(MixerCommand::SetChangeEvent),
                           asio->createEvent(false, false)),
                  STATUS_SUCCESS);
        for (int allocation = 0; allocation < 2; ++allocation) {
            // A new allocation for the key frees the buffers it had.
            uint64_t address = 0;
            CommandBlock alloc = MakeCommandBlock(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
            AsioField::SharedSize::Write(alloc, 4 * RingBytes);
            AsioField::Key::Write(alloc, Key);
            AsioField::SharedPointerAddress::Write(alloc, reinterpret_cast<uintptr_t>(&address));
            ASSERT_EQ(send(*asio, file, alloc), STATUS_SUCCESS);
            ASSERT_NE(address, 0u);
            for (uint32_t ring = 0; ring < 4; ++ring) {
                auto* header = reinterpret_cast<InlineRing*>(address + ring * RingBytes);
                ASSERT_EQ(RingInitialize(header, AsioRingElementSize, Count, AsioRingDataOffset, address), 0);
                CommandBlock reg = MakeCommandBlock(CommandFamily::Asio, AsioCommand::RegisterAsioRing);
                AsioField::RingDirection::Write(reg, ring / 2);
                AsioField::RingChannel::Write(reg, ring % 2);
                AsioField::RingAddress::Write(reg, reinterpret_cast<uintptr_t>(header));
                AsioField::Key::Write(reg, Key);
                ASSERT_EQ(send(*asio, file, reg), STATUS_SUCCESS);
            }
            auto* out = reinterpret_cast<InlineRing*>(address);
            auto* in = reinterpret_cast<InlineRing*>(address + 2 * RingBytes);
            RingAdvanceWrite(out, Count / 2); // half a ring of silence to play
            in->ReadPosition = 7;             // as if the client had read
            ASSERT_EQ(switchChannels(*asio, file, true), STATUS_SUCCESS);
            // Started: the ring was reset at a period boundary before it ran.
            if (__atomic_load_n(&in->ReadPosition, __ATOMIC_ACQUIRE) != 0)
                ++notReset;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (RingFill(in) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (RingFill(in) == 0)
                ++neverCaptured;
            // Odd rounds leave the channels running while the memory goes.
            if (round % 2 == 0) {
                ASSERT_EQ(switchChannels(*asio, file, false), STATUS_SUCCESS);
            }
        }
        if (round % 3 == 0) {
            CommandBlock free = MakeCommandBlock(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
            AsioField::SharedSize::Write(free, 0);
            ASSERT_EQ(send(*asio, file, free), STATUS_SUCCESS);
        }
        // The process dies: its handle closes, its channels stop, its memory
        // goes and its slots are emptied.
        asio.reset();
        stillRunning += engine().Mixer().AsioRuns();
        slotsKept += context()->Events().Holds(AsioPeriodEventSlot) + context()->Events().Holds(ChangeEventSlot);
    }
    FinishBusThreads();
    EXPECT_EQ(notReset, 0);
    EXPECT_EQ(neverCaptured, 0);
    EXPECT_EQ(stillRunning, 0);
    EXPECT_EQ(slotsKept, 0);
    EXPECT_EQ(pelgar::kernel::LiveKernelObjects().events, eventsBefore);
    EXPECT_EQ(SharedMemoryTable::Count(), 0u);
    EXPECT_EQ(Verifier::dispatchAllocations(), 0u);
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 4u);
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u);
}

// Events leave their slots while another thread keeps signalling them, as
// the capture completion signals the ASIO period while a client's handle
// closes: each slot holds the event's only reference, so an event released
// while a signal still holds it would be signalled after it is freed (the
// stand-in's signal calls the event's hook once its state is set).
TEST_F(StreamingConcurrencyTest, EventsLeaveTheirSlotsOnlyWhenNoSignalCanReachThem)
{
    const size_t eventsBefore = pelgar::kernel::LiveKernelObjects().events;
    std::atomic<uint64_t> hooked{0};
    auto hook = [](PKEVENT, void* context) { static_cast<std::atomic<uint64_t>*>(context)->fetch_add(1); };
    auto owner = reinterpret_cast<PFILE_OBJECT>(uintptr_t{0x1000});
    auto other = reinterpret_cast<PFILE_OBJECT>(uintptr_t{0x2000});
    {
        EventSlots slots;
        std::atomic<bool> done{false};
        std::thread signaller([&] {
            while (!done.load())
                for (ULONG slot : {ChangeEventSlot, AsioPeriodEventSlot, ShutdownEventSlot})
                    slots.Signal(slot);
        });
        // As many rounds again while the signaller has not been heard much.
        for (int round = 0; round < 3000 || hooked.load() < 3000; ++round) {
            for (ULONG slot : {ChangeEventSlot, AsioPeriodEventSlot, ShutdownEventSlot})
                slots.Set(slot, pelgar::kernel::CreateEventObject(SynchronizationEvent, false, hook, &hooked),
                          round % 2 == 0 ? owner : other);
            // Replaced, released by owner, emptied: each drops references.
            switch (round % 3) {
            case 0:
                slots.Set(AsioPeriodEventSlot, nullptr, owner);
                break;
            case 1:
                slots.ReleaseOwner(round % 2 == 0 ? owner : other);
                break;
            default:
                slots.Empty(0, EventSlotCount - 1);
                break;
            }
        }
        done = true;
        signaller.join();
    } // the slots still held go with them
    EXPECT_EQ(pelgar::kernel::LiveKernelObjects().events, eventsBefore);
}

} // namespace
} // namespace cntrl::test
