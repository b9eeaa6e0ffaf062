// The playback mix and the capture distribution running at once on two
// threads, sharing route buses as the two completion routines do: every
// published period arrives whole and in order, and (under ThreadSanitizer)
// the two sides never touch the same samples unordered.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EngineHarness.h"

namespace {

using namespace enginetest;

class BusConcurrency : public EngineFixture {};

TEST_F(BusConcurrency, PlaybackAndCaptureSidesShareBusesWithoutALock)
{
    constexpr int Periods = 3000;
    AsioRing out0, out1, in3, in4;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out0.header, out0.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 1, out1.header, out1.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 3, in3.header, in3.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 4, in4.header, in4.Extent()));
    Feed(AsioGroup, 0, AsioGroup, 3);  // playback channel 0 -> bus (2, 3)
    Feed(AsioGroup, 1, AsioGroup, 4);  // playback channel 1 -> bus (2, 4)
    Feed(InputGroup, 0, AsioGroup, 4); // hardware input left -> bus (2, 4) as well
    Route(AsioGroup, 3).RecordFromBus = 1;
    Route(AsioGroup, 4).RecordFromBus = 1;
    for (uint32_t c : {0u, 1u})
        Start(AsioGroup, DirectionPlayback, c);
    for (uint32_t c : {3u, 4u})
        Start(AsioGroup, DirectionCapture, c);

    std::atomic<int> mixed{0}, captured{0};
    ExternalRing* mixRing = buffers.PlaybackMixRing();
    std::thread playback([&] {
        for (int p = 1; p <= Periods; ++p) {
            while (p - captured.load(std::memory_order_acquire) > 6) // stay within the ten slots
                std::this_thread::yield();
            out0.Push(Constant(Period, p));
            out1.Push(Constant(Period, 1 << 20));
            mixer.MixPlaybackPeriod();
            RingAdvanceRead(mixRing, 1);
            mixed.store(p, std::memory_order_release);
        }
    });

    int wrongBus3 = 0, tornBus4 = 0, silentBus4 = 0;
    for (int p = 1; p <= Periods; ++p) {
        while (mixed.load(std::memory_order_acquire) < p)
            std::this_thread::yield();
        Capture(Constant(Period, 5), Constant(Period, 0));
        const std::vector<int32_t> three = in3.Take(Period), four = in4.Take(Period);
        if (three != Constant(Period, p))
            ++wrongBus3;
        // Period p of bus (2, 4): playback channel 1, plus the input of the
        // period before once there was one.
        if (four != Constant(Period, p == 1 ? (1 << 20) : (1 << 20) + 5))
            ++(four == Constant(Period, 0) ? silentBus4 : tornBus4);
        captured.store(p, std::memory_order_release);
    }
    playback.join();
    EXPECT_EQ(wrongBus3, 0) << "every published period arrives whole and in order";
    EXPECT_EQ(tornBus4, 0);
    EXPECT_EQ(silentBus4, 0);
}

} // namespace
