// Channel starts and stops, ring resets and ring unregistration from a client
// thread while the two completion sides run their periods on threads of their
// own, as the bus's completion routines do: what a client then sees (cleared
// rings, positions, silence after the last stop) is right, and (under the
// sanitizers) the passive side never touches or frees what a period is using.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "EngineHarness.h"

namespace {

using namespace enginetest;

// The two completion sides, each running what its completion routine runs
// with the engine for one packet of 48 frames of 16-bit stereo per transfer.
// The sides stay within a few transfers of each other, as the one bus clock
// keeps them.
class CompletionSides {
public:
    static constexpr uint32_t Frames = 48;
    static constexpr uint64_t Window = 8;

    explicit CompletionSides(FlexRouteMixer& mixer) : mixer_(mixer) {}
    ~CompletionSides() { Stop(); }

    void Start()
    {
        running_ = true;
        playback_ = std::thread([this] { Playback(); });
        capture_ = std::thread([this] { Capture(); });
    }
    void Stop()
    {
        running_ = false;
        if (playback_.joinable())
            playback_.join();
        if (capture_.joinable())
            capture_.join();
    }
    // Waits until both sides have completed `count` more transfers.
    void Await(uint64_t count)
    {
        const uint64_t playback = playbackTransfers.load() + count, capture = captureTransfers.load() + count;
        while (playbackTransfers.load() < playback || captureTransfers.load() < capture)
            std::this_thread::yield();
    }

    std::atomic<int16_t> input{0}; // the device sample on both inputs
    std::atomic<uint64_t> playbackTransfers{0};
    std::atomic<uint64_t> captureTransfers{0};
    std::atomic<uint64_t> lastAudibleTransfer{0}; // the last playback transfer not silent

private:
    void Playback()
    {
        std::vector<uint8_t> transfer(TransferBlockLayout::BufferBytes);
        while (running_) {
            const uint64_t index = playbackTransfers.load() + 1;
            mixer_.PlaybackTransfer(transfer.data(), transfer.size(), Frames);
            for (uint32_t i = 0; i < Frames * 4; ++i)
                if (transfer[i] != 0) {
                    lastAudibleTransfer.store(index);
                    break;
                }
            playbackTransfers.store(index);
            while (running_ && index > captureTransfers.load() + Window)
                std::this_thread::yield();
        }
    }
    void Capture()
    {
        std::vector<uint8_t> transfer(TransferBlockLayout::BufferBytes);
        while (running_) {
            const int16_t sample = input.load();
            for (uint32_t i = 0; i < Frames * 2; ++i)
                std::memcpy(&transfer[i * 2], &sample, 2);
            mixer_.CaptureTransfer(transfer.data(), transfer.size(), Frames * 4);
            const uint64_t index = captureTransfers.load() + 1;
            captureTransfers.store(index);
            while (running_ && index > playbackTransfers.load() + Window)
                std::this_thread::yield();
        }
    }

    FlexRouteMixer& mixer_;
    std::atomic<bool> running_{false};
    std::thread playback_, capture_;
};

class ResetConcurrency : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        owner.pauseSleeps = true;
    }
    CompletionSides sides{mixer};
};

TEST_F(ResetConcurrency, ChannelStartsClearRingsAndTheLastStopSilencesTheOutputAtAPeriodBoundary)
{
    AsioRing out, in(1024);
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out.header, out.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 0, in.header, in.Extent()));
    sides.Start();

    int positionsNotReset = 0, staleSamples = 0, silentRounds = 0, audibleAfterStop = 0;
    for (int round = 1; round <= 40; ++round) {
        const int16_t value = int16_t(round * 100);
        // The input changes while the channels are stopped; periods still
        // partly of the old input are distributed before they start.
        sides.input = value;
        sides.Await(3);
        Start(AsioGroup, DirectionPlayback, 0);
        Start(AsioGroup, DirectionCapture, 0);
        // The ring was reset before the channel ran: the client's read
        // position of the previous round is back at 0.
        if (in.header->ReadPosition != 0)
            ++positionsNotReset;
        out.Push(Constant(4 * Period, 0x10000000));
        sides.Await(3 * Period / CompletionSides::Frames + 2);
        const uint64_t audible = sides.lastAudibleTransfer.load();
        // Everything the ring holds came in after the start, with this round's input.
        for (int32_t sample : in.Take(uint32_t(in.Fill())))
            staleSamples += sample != int32_t(uint32_t(uint16_t(value)) << 16);
        Stop(AsioGroup, DirectionCapture, 0);
        Stop(AsioGroup, DirectionPlayback, 0);
        const uint64_t stoppedAt = sides.playbackTransfers.load();
        if (audible == 0)
            ++silentRounds;
        sides.Await(4);
        // The mixed periods waiting in the engine ring went with the last stop.
        if (sides.lastAudibleTransfer.load() > stoppedAt)
            ++audibleAfterStop;
    }
    sides.Stop();
    EXPECT_EQ(positionsNotReset, 0);
    EXPECT_EQ(staleSamples, 0);
    EXPECT_EQ(silentRounds, 0) << "the output ring was heard while the channel ran";
    EXPECT_EQ(audibleAfterStop, 0);
}

TEST_F(ResetConcurrency, ClientRingResetsAndEngineResetsWhileOtherChannelsRun)
{
    // ASIO capture 2 records from its bus, fed by ASIO playback 1; WDM
    // capture 0/1 takes the hardware input. Resets of one channel's ring
    // happen while the other channels run.
    Feed(AsioGroup, 1, AsioGroup, 2);
    Route(AsioGroup, 2).RecordFromBus = 1;
    AsioRing out1, in2(1024);
    WdmRing wdmIn(2, 512);
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 1, out1.header, out1.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 2, in2.header, in2.Extent()));
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionCapture, 0, &wdmIn.header));
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionCapture, 1, &wdmIn.header));
    sides.input = 0x0100;
    Start(AsioGroup, DirectionPlayback, 1);
    Start(AsioGroup, DirectionCapture, 2);
    Start(WdmGroup, DirectionCapture, 0);
    Start(WdmGroup, DirectionCapture, 1);
    sides.Start();

    const int32_t hardware = 0x0100 << 16;
    int notCleared = 0, wrongWdmSamples = 0, wrongBusSamples = 0;
    for (int round = 0; round < 40; ++round) {
        out1.Push(Constant(2 * Period, 0x00200000));
        sides.Await(4);
        // The client has read part of its WDM capture ring; after a reset
        // its read position is back at 0 and every frame the ring holds is a
        // whole period of the hardware input (none half cleared).
        RingAdvanceRead(&wdmIn.header, uint32_t(wdmIn.Fill() / 2));
        mixer.ResetClientRing(WdmGroup, DirectionCapture, 0);
        if (wdmIn.header.ReadPosition != 0)
            ++notCleared;
        for (int32_t sample : wdmIn.Peek(uint32_t(wdmIn.Fill())))
            wrongWdmSamples += sample != hardware;
        // A stop of a hardware-pair channel while others run resets the
        // engine ring of its direction; the bus keeps flowing.
        Stop(WdmGroup, DirectionCapture, 1);
        Start(WdmGroup, DirectionCapture, 1);
        for (int32_t sample : in2.Take(uint32_t(in2.Fill())))
            wrongBusSamples += sample != 0 && sample != 0x00200000;
        mixer.ResetEngineRingsAndBuses();
    }
    sides.Stop();
    EXPECT_EQ(notCleared, 0);
    EXPECT_EQ(wrongWdmSamples, 0);
    EXPECT_EQ(wrongBusSamples, 0) << "a bus period is the playback channel's or silence, never torn";
}

TEST_F(ResetConcurrency, UnregisteredRingsAreFreedOnlyAfterThePeriodsReadingThem)
{
    Start(AsioGroup, DirectionPlayback, 1);
    Start(AsioGroup, DirectionCapture, 1);
    Start(WdmGroup, DirectionPlayback, 0);
    Start(WdmGroup, DirectionPlayback, 1);
    Start(WdmGroup, DirectionCapture, 0);
    Start(WdmGroup, DirectionCapture, 1);
    sides.input = 0x0200;
    sides.Start();
    for (int round = 0; round < 200; ++round) {
        // Heap memory, as a client's buffers are: freed at once after the
        // unregistration returns (the sanitizers see any later access).
        auto out = std::make_unique<AsioRing>(1024);
        auto in = std::make_unique<AsioRing>(1024);
        auto wdmOut = std::make_unique<WdmRing>(2, 512);
        auto wdmIn = std::make_unique<WdmRing>(2, 512);
        ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 1, out->header, out->Extent()));
        ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 1, in->header, in->Extent()));
        for (uint32_t c : {0u, 1u}) {
            ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, c, &wdmOut->header));
            ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionCapture, c, &wdmIn->header));
        }
        out->Push(Constant(2 * Period, 0x01000000));
        wdmOut->Push(Constant(4 * Period, 0x01000000));
        if (round % 2 == 0)
            sides.Await(2);
        mixer.RegisterAsioRing(DirectionPlayback, 1, nullptr, 0);
        mixer.RegisterAsioRing(DirectionCapture, 1, nullptr, 0);
        for (uint32_t c : {0u, 1u}) {
            mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, c, nullptr);
            mixer.RegisterWdmRing(WdmGroup, DirectionCapture, c, nullptr);
        }
    }
    sides.Stop();
    EXPECT_GT(sides.captureTransfers.load(), 0u);
}

} // namespace
