// How many frames the device's clock puts into each 1 ms bus frame.
#include <numeric>

#include "Device/SampleClock.h"
#include "DeviceFixture.h"

namespace pelgar::usb::test {
namespace {

// At 44100 Hz a bus frame holds 44.1 frames, and the clock carries the fraction forward. Nine
// frames of 44 build up 0.9, and the tenth reaches 45, so the pattern repeats every ten bus frames
// (441 frames per 10 ms).
TEST(SampleClock, At44100NineTimes44ThenOnce45)
{
    SampleClock clock(44100);
    for (int cycle = 0; cycle < 100; ++cycle) {
        for (int i = 0; i < 9; ++i)
            ASSERT_EQ(clock.nextFrameCount(), 44u) << cycle << ":" << i;
        ASSERT_EQ(clock.nextFrameCount(), 45u) << cycle;
    }
}

// 48000 divides evenly by 1000, so no fraction ever builds up.
TEST(SampleClock, At48000Always48)
{
    SampleClock clock(48000);
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(clock.nextFrameCount(), 48u);
}

TEST(SampleClock, DriftShiftsThePatternExactlyOverALongRun)
{
    struct Case {
        uint32_t rate;
        int ppm;
        uint32_t low, high; // the two packet sizes that may occur
    } const cases[] = {
        {44100, 100, 44, 45}, {44100, -250, 44, 45}, {48000, 37, 48, 49},
        {48000, -50, 47, 48}, {44100, 1000, 44, 45},
    };
    for (auto [rate, ppm, low, high] : cases) {
        SampleClock clock(rate);
        clock.setDriftPpm(ppm);
        int64_t total = 0;
        // k * rate * (1'000'000 + ppm) stays in int64: at most 200000 * 48000 * 1001000, about
        // 9.6e15.
        for (int64_t k = 1; k <= 200000; ++k) { // 200 s of bus frames
            uint32_t n = clock.nextFrameCount();
            ASSERT_TRUE(n == low || n == high) << rate << " " << ppm << " frame " << k << ": " << n;
            total += n;
            // The running total must equal floor(k * rate * (1 + ppm/1e6) / 1000) after every
            // frame, so the clock may never deliver a frame early or late. For example, 48000 at
            // -50 ppm is 47.9976 per bus frame, so only 47 or 48 can occur.
            const int64_t expected = k * rate * (1'000'000 + ppm) / 1'000'000'000;
            ASSERT_EQ(total, expected) << rate << " " << ppm << " frame " << k;
        }
    }
}

TEST(SampleClock, DriftIsClampedAndKeepsTheFraction)
{
    SampleClock clock(44100);
    // 5000 ppm lies above the limit and reads back clamped.
    clock.setDriftPpm(5000);
    EXPECT_EQ(clock.driftPpm(), SampleClock::MaxDriftPpm);
    clock.setDriftPpm(0);
    for (int i = 0; i < 5; ++i)
        clock.nextFrameCount(); // fraction now 0.5 frame
    // Setting the drift again must not reset the carried half frame.
    clock.setDriftPpm(0.0);
    uint32_t sum = 0;
    for (int i = 0; i < 5; ++i)
        sum += clock.nextFrameCount();
    EXPECT_EQ(sum, 221u); // 44.1 * 10 = 441, 220 of them in the first five
    clock.setRate(48000); // a new rate starts afresh
    EXPECT_EQ(clock.nextFrameCount(), 48u);
}

using CaptureClock = DeviceFixture;

TEST_F(CaptureClock, CapturePacketsFollowTheClock)
{
    startStreaming(44100);
    std::vector<uint32_t> counts;
    // capture records the frame count of each IN packet, and every tenth one (index 9, 19, ...)
    // holds 45.
    capture(1000, &counts);
    for (size_t i = 0; i < counts.size(); ++i)
        ASSERT_EQ(counts[i], i % 10 == 9 ? 45u : 44u) << i;

    // A rate change on the endpoint restarts the clock at 48 per bus frame.
    ASSERT_EQ(setRate(CaptureEndpoint, 48000), ControlStatus::Ack);
    counts.clear();
    capture(500, &counts);
    for (uint32_t n : counts)
        ASSERT_EQ(n, 48u);

    device.setClockDriftPpm(-50);
    counts.clear();
    capture(100000, &counts);
    uint64_t total = std::accumulate(counts.begin(), counts.end(), uint64_t{0});
    EXPECT_EQ(total, 100000ull * 48000 * 999950 / 1'000'000'000); // 4799760
    // 100000 * 48 - 4799760 = 240, so exactly 240 packets are one frame short.
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 47u), 240);
}

} // namespace
} // namespace pelgar::usb::test
