// The bus with the real-time clock: frames at absolute 1 ms deadlines on the
// frame thread, capture and playback completions on their own threads.
// Rates are checked by counting frames against the steady clock; the checks
// do not depend on how fast the machine is, only on the frame thread being
// scheduled now and then.
#include <chrono>
#include <thread>

#include "BusFixture.h"

namespace pelgar::usb::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class RealTimeBus : public BusFixture {
protected:
    BusClock clockMode() const override { return BusClock::RealTime; }

    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::seconds limit = 20s)
    {
        auto end = SteadyClock::now() + limit;
        while (!pred()) {
            if (SteadyClock::now() > end)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The steady time right after the bus moved to a new frame, with that frame.
    std::pair<SteadyClock::time_point, uint64_t> frameEdge()
    {
        uint64_t f = bus->frameNumber();
        while (bus->frameNumber() == f)
            std::this_thread::yield();
        return {SteadyClock::now(), bus->frameNumber()};
    }
};

TEST_F(RealTimeBus, RunsAThousandFramesPerSecondWithCompletionsOnTwoThreads)
{
    openStreaming(48000);
    IsoStream& capture = stream(true, 10, 48000);
    IsoStream& playback = stream(false, 4, 48000);
    ASSERT_EQ(capture.start(), STATUS_SUCCESS);
    ASSERT_EQ(playback.start(), STATUS_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return capture.completions() >= 50 && playback.completions() >= 50; }));

    // Two seconds of bus frames against the steady clock. A loaded machine
    // may hold the frame thread back at either edge of a window; the bus
    // catches up after, so a window spoiled that way is measured again.
    double best = 1.0;
    for (int attempt = 0; attempt < 3 && best > 0.001; ++attempt) {
        auto [t0, f0] = frameEdge();
        uint64_t c0 = capture.frames();
        std::this_thread::sleep_until(t0 + 2s);
        auto [t1, f1] = frameEdge();
        uint64_t c1 = capture.frames();
        double seconds = std::chrono::duration<double>(t1 - t0).count();
        double framesPerSecond = double(f1 - f0) / seconds;
        best = std::min(best, std::abs(framesPerSecond - 1000.0) / 1000.0);
        // The capture stream kept up with the bus, 48 frames per packet.
        // Frames the bus runs in a burst to catch up can outrun the ten
        // transfers in flight (their packets are lost, as on hardware), so
        // this is only a bound.
        EXPECT_LE(double(c1 - c0), 48.0 * double(f1 - f0 + 12));
        EXPECT_GE(double(c1 - c0), 0.9 * 48.0 * double(f1 - f0));
    }
    EXPECT_LT(best, 0.001);

    capture.stop();
    playback.stop();
    std::vector<uint16_t> h = capture.history();
    ASSERT_GT(h.size(), 20u);
    for (size_t i = 20; i < h.size(); ++i) // past the start-up
        ASSERT_EQ(h[i], 48) << i;
    EXPECT_EQ(capture.packetErrors(), 0u);
    EXPECT_EQ(playback.packetErrors(), 0u);
    // Completions ran on two threads of the bus, neither of them this one.
    EXPECT_NE(capture.completionThread(), playback.completionThread());
    EXPECT_NE(capture.completionThread(), std::this_thread::get_id());
    EXPECT_NE(playback.completionThread(), std::this_thread::get_id());
    EXPECT_NE(capture.completionThread(), std::thread::id());
    EXPECT_EQ(kernel::Verifier::dispatchAllocations(), 0u);
}

TEST_F(RealTimeBus, AbortFromAnotherThreadWhileFramesRun)
{
    openStreaming(44100);
    IsoStream& capture = stream(true, 10, 44100);
    ASSERT_EQ(capture.start(), STATUS_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return capture.completions() >= 100; }));
    capture.stop();
    EXPECT_EQ(capture.inFlight(), 0u);
    EXPECT_EQ(bus->pendingTransfers(pdo), 0u);
    // 44100 Hz: 44 or 45 frames per packet, a 45 in every tenth. (A frame
    // the bus runs in a catch-up burst may find no transfer queued, so the
    // pattern is counted, not matched window by window.)
    // The first packets after the rate was set are left out (start-up).
    std::vector<uint16_t> h = capture.history();
    ASSERT_GE(h.size(), 100u);
    size_t large = 0;
    for (size_t i = 20; i < h.size(); ++i) {
        ASSERT_TRUE(h[i] == 44 || h[i] == 45) << h[i] << " at " << i;
        large += h[i] == 45;
    }
    EXPECT_NEAR(double(large) / double(h.size() - 20), 0.1, 0.03);
}

} // namespace
} // namespace pelgar::usb::test
