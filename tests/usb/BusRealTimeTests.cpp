// The bus with the real-time clock: frames at absolute 1 ms deadlines,
// capture and playback completions on their own threads, which wake when a
// transfer is due rather than every frame.
// Rates are checked by counting frames against the steady clock; the checks
// do not depend on how fast the machine is, only on the frame thread being
// scheduled now and then.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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

};

TEST_F(RealTimeBus, RunsAThousandFramesPerSecondWithCompletionsOnTwoThreads)
{
    openStreaming(48000);
    IsoStream& capture = stream(true, 10, 48000);
    IsoStream& playback = stream(false, 4, 48000);
    ASSERT_EQ(capture.start(), STATUS_SUCCESS);
    ASSERT_EQ(playback.start(), STATUS_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return capture.completions() >= 50 && playback.completions() >= 50; }));

    // Two seconds of bus frames against the steady clock: the frame number is
    // sampled every few milliseconds and the rate is the slope of the line
    // through the samples, so the delays a loaded machine puts on any one
    // sample (of this thread or the frame thread) average out. A window
    // spoiled all the same (a long stall of either thread) is measured again;
    // one good window out of eight passes, and the report lists them all.
    bool good = false;
    std::string windows;
    for (int attempt = 0; attempt < 8 && !good; ++attempt) {
        std::vector<std::pair<double, double>> samples; // (seconds, frame)
        const auto t0 = SteadyClock::now();
        const uint64_t f0 = bus->frameNumber();
        const uint64_t c0 = capture.frames();
        while (SteadyClock::now() < t0 + 2s) {
            samples.emplace_back(std::chrono::duration<double>(SteadyClock::now() - t0).count(),
                                 double(bus->frameNumber() - f0));
            std::this_thread::sleep_for(3ms);
        }
        const uint64_t f1 = bus->frameNumber();
        const uint64_t c1 = capture.frames();
        double mt = 0, mf = 0;
        for (auto [t, f] : samples) {
            mt += t;
            mf += f;
        }
        mt /= double(samples.size());
        mf /= double(samples.size());
        double cov = 0, var = 0;
        for (auto [t, f] : samples) {
            cov += (t - mt) * (f - mf);
            var += (t - mt) * (t - mt);
        }
        double framesPerSecond = cov / var;
        // The capture stream followed the bus, 48 frames per packet. Frames
        // the bus catches up after a long stall can outrun the ten transfers
        // in flight (their packets are lost, as on hardware), so the lower
        // bound only says that the stream kept running.
        double captured = double(c1 - c0), busFrames = double(f1 - f0);
        good = std::abs(framesPerSecond - 1000.0) / 1000.0 < 0.001 && captured <= 48.0 * (busFrames + 12) &&
               captured >= 0.75 * 48.0 * busFrames;
        windows += "\n  " + std::to_string(framesPerSecond) + " frames/s, " + std::to_string(c1 - c0) +
                   " capture frames for " + std::to_string(f1 - f0) + " bus frames";
    }
    EXPECT_TRUE(good) << "no window within 0.1 % of 1000 frames/s with the capture stream following:" << windows;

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

// Voluntary context switches of every thread of this process but the caller.
uint64_t OtherThreadsSleeps()
{
    const std::string self = std::to_string(syscall(SYS_gettid));
    uint64_t sum = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self)
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sum += std::stoull(line.substr(line.find(':') + 1));
    }
    return sum;
}

TEST_F(RealTimeBus, WithNothingQueuedTheBusWakesForIdleTicksNotForEveryFrame)
{
    openStreaming(48000); // streaming settings selected, no transfer queued
    const auto analog = device->counters().analogFrames;
    const uint64_t frames = bus->frameNumber();
    const uint64_t sleeps = OtherThreadsSleeps();
    std::this_thread::sleep_for(1s);
    const uint64_t woken = OtherThreadsSleeps() - sleeps;
    // About 100 idle ticks (every UsbBus::IdleFrames frames) in a second,
    // where a clock waking every frame would sleep a thousand times.
    EXPECT_LT(woken, 300u);
    // The frames ran all the same, in batches: the device's analog side
    // kept its clock.
    EXPECT_GE(bus->frameNumber() - frames, 900u);
    EXPECT_GE(device->counters().analogFrames - analog, 900u * 48);
}

} // namespace
} // namespace pelgar::usb::test
