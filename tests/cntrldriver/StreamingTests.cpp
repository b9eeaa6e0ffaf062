// The driver started by the PnP manager on the virtual device: both streams
// run from start, every bus frame, without allocating on the completion path;
// audio written into a client ring reaches the analog output exactly and the
// analog input reaches a capture ring; errors, cancellation and unplugging
// are told apart.
#include "DriverFixture.h"
#include "EngineHarness.h"

#include "CntrlDriver/DirectCall.h"
#include "Shared/DirectCallInterface.h"

#include <cmath>
#include <atomic>
#include <thread>

namespace cntrl::test {
namespace {

using enginetest::AsioRing;
using pelgar::kernel::Verifier;
using pelgar::usb::Direction;

class StreamingTest : public DriverFixture {};

TEST_F(StreamingTest, BothStreamsRunEveryFrameFromStartWithSilentOutputs)
{
    auto left = device_->setOutputCaptureBuffer(0, 48000);
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    EXPECT_EQ(logLines("[CNTRL Built version - ").size(), 1u);
    EXPECT_EQ(device_->configuration(), 1);
    EXPECT_EQ(device_->alternateSetting(1), 1);
    EXPECT_EQ(device_->alternateSetting(2), 1);
    EXPECT_EQ(device_->sampleRate(), 48000u);
    EXPECT_EQ(status().SampleRate, 48000u);
    EXPECT_EQ(status().FramesPerPeriod, 256u);
    EXPECT_EQ(status().PlaybackTransferCount, 4u);
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u);
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 4u);

    UsbTestBus::takeFrames();
    Verifier::resetDispatchAllocations();
    UsbTestBus::runFrames(1000);
    EXPECT_EQ(Verifier::dispatchAllocations(), 0u) << "the completion path allocates nothing";
    auto frames = UsbTestBus::takeFrames();
    ASSERT_EQ(frames.size(), 1000u);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].playbackBytes, 48u * 4) << "frame " << i;
        ASSERT_TRUE(frames[i].captureServed) << "frame " << i;
    }
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u) << "every transfer was resubmitted";
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 4u);
    ASSERT_GT(left->size(), 40000u);
    for (float sample : left->samples())
        ASSERT_EQ(sample, 0.0f);
}

TEST_F(StreamingTest, At44100EveryTenthPacketCarries45Frames)
{
    SettingsRecord record{};
    record.SampleRate = 44100;
    record.FramesPerPeriod = 32;
    record.PlaybackTransferCount = 4;
    storeSettings(&record, sizeof(record));
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    EXPECT_EQ(device_->sampleRate(), 44100u);
    UsbTestBus::takeFrames();
    Verifier::resetDispatchAllocations();
    UsbTestBus::runFrames(400);
    EXPECT_EQ(Verifier::dispatchAllocations(), 0u);
    auto frames = UsbTestBus::takeFrames();
    uint32_t total = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(frames[i].playbackBytes == 44 * 4 || frames[i].playbackBytes == 45 * 4) << i;
        total += frames[i].playbackBytes / 4;
    }
    for (size_t start = 20; start + 10 <= frames.size(); start += 10) {
        int longPackets = 0;
        for (size_t i = start; i < start + 10; ++i)
            longPackets += frames[i].playbackBytes == 45 * 4;
        ASSERT_EQ(longPackets, 1) << "frames " << start << "..";
    }
    EXPECT_NEAR(total, 400 * 44.1, 1.0);
}

// A ramp played through ASIO playback channel 0 leaves analog output left
// and comes back (the loopback cable, monitor muted) into ASIO capture channel
// 0, sample for sample with nothing missing or repeated, at both rates, with
// periods shorter than a packet, longer than many, and with clients that
// announce 24-bit samples; the channels start while the engine runs, and a
// client's request to clear the pending flags in the middle changes nothing.
// The device's playback buffer never runs dry.
TEST_F(StreamingTest, PlaybackAndCaptureAreSampleExactAtEveryRateAndPeriod)
{
    struct Case {
        uint32_t rate, frames, bits;
    };
    const Case cases[] = {{44100, 32, 16},   {44100, 40, 16},   {44100, 2048, 16}, {48000, 32, 16},
                          {48000, 40, 16},   {48000, 2048, 16}, {44100, 256, 16},  {48000, 256, 24}};
    constexpr uint32_t Ramp = 8000; // samples 1 .. 8000
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    SettingsRecord record = engine().Settings();
    record.Feature[2].Mute = 1; // unit 13, the monitor
    engine().ApplySettings(record);
    ASSERT_TRUE(device_->setInputLoopback(0));
    FlexRouteMixer& mixer = engine().Mixer();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames, " << c.bits << " bits");
        const uint64_t underruns = device_->counters().playbackUnderruns;
        ASSERT_EQ(engine().SetSampleRate(c.rate, 0, true), STATUS_SUCCESS);
        ASSERT_EQ(engine().SetFramesPerPeriod(c.frames), STATUS_SUCCESS);
        if (c.bits != 16) {
            WdmFormatMessage format{0, c.rate, 2, c.bits, 0, uint32_t(WdmFormatKind::Both), -1};
            MessageDispatch(context(), uint32_t(WdmMessage::SetFormat), &format);
            ASSERT_EQ(format.Status, 0);
        }
        UsbTestBus::runFrames(20);
        auto heard = device_->setOutputCaptureBuffer(0, 30000);
        AsioRing out, in;
        ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out.header, out.Extent()));
        ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 0, in.header, in.Extent()));
        mixer.StartStopChannel(AsioGroup, DirectionCapture, 0, true);
        mixer.StartStopChannel(AsioGroup, DirectionPlayback, 0, true);
        out.Push(enginetest::Ramp(Ramp, 1 << 16, 1 << 16));
        std::vector<int32_t> captured;
        for (int step = 0; step < 10; ++step) {
            UsbTestBus::runFrames(50);
            if (step == 3) {
                WdmChannelMessage clear{WdmClearPendingDirection, 0, 0, 2};
                MessageDispatch(context(), uint32_t(WdmMessage::StopChannels), &clear);
            }
            const std::vector<int32_t> taken = in.Take(uint32_t(in.Fill()));
            captured.insert(captured.end(), taken.begin(), taken.end());
        }
        mixer.StartStopChannel(AsioGroup, DirectionPlayback, 0, false);
        mixer.StartStopChannel(AsioGroup, DirectionCapture, 0, false);
        ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, nullptr, 0));
        ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 0, nullptr, 0));
        EXPECT_EQ(device_->counters().playbackUnderruns, underruns)
            << "the device was due frames not sent (counted from before the restarts)";

        auto expectRamp = [&](const std::vector<int32_t>& samples, const char* where) {
            size_t first = 0;
            while (first < samples.size() && samples[first] == 0)
                ++first;
            ASSERT_GE(samples.size(), first + Ramp) << where << ": the ramp is cut short";
            for (uint32_t i = 0; i < Ramp; ++i)
                ASSERT_EQ(samples[first + i], int32_t(i + 1)) << where << " sample " << i;
        };
        std::vector<int32_t> output;
        for (float sample : heard->samples())
            output.push_back(int32_t(std::lrint(sample * 32768.0f)));
        expectRamp(output, "analog output");
        for (int32_t& sample : captured)
            sample >>= 16;
        expectRamp(captured, "capture ring");
    }
}

// ASIO channels 0 and 1 stand for any client: a ramp written into their rings
// comes out of the analog outputs sample for sample.
TEST_F(StreamingTest, PlaybackRingReachesTheAnalogOutputExactly)
{
    auto left = device_->setOutputCaptureBuffer(0, 20000);
    auto right = device_->setOutputCaptureBuffer(1, 20000);
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    AsioRing ringLeft, ringRight;
    FlexRouteMixer& mixer = engine().Mixer();
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, ringLeft.header, ringLeft.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 1, ringRight.header, ringRight.Extent()));
    constexpr uint32_t Frames = 256 * 40;
    std::vector<int32_t> tone(Frames), other(Frames);
    for (uint32_t i = 0; i < Frames; ++i) {
        int16_t l = int16_t(std::lrint(12000.0 * std::sin(2 * M_PI * 1000.0 * i / 48000.0)));
        tone[i] = int32_t(l) * 65536;
        other[i] = -tone[i];
    }
    // Starting an ASIO channel empties its ring: the client writes afterwards.
    mixer.StartStopChannel(AsioGroup, DirectionPlayback, 0, true);
    mixer.StartStopChannel(AsioGroup, DirectionPlayback, 1, true);
    ringLeft.Push(tone);
    ringRight.Push(other);
    UsbTestBus::runFrames(300);

    auto heard = left->samples();
    auto heardRight = right->samples();
    size_t first = 0;
    while (first < heard.size() && heard[first] == 0.0f)
        ++first;
    ASSERT_LT(first, heard.size()) << "the tone never reached the output";
    // The tone starts with sample 0 = 0, so find it from its first non-zero sample.
    size_t offset = first - 1;
    size_t compared = 0;
    for (size_t i = 0; i + offset < heard.size() && i < 256 * 30; ++i, ++compared) {
        ASSERT_EQ(std::lrint(heard[i + offset] * 32768.0f), tone[i] >> 16) << "left sample " << i;
        ASSERT_EQ(std::lrint(heardRight[i + offset] * 32768.0f), other[i] >> 16) << "right sample " << i;
    }
    EXPECT_GT(compared, 256u * 20);
}

TEST_F(StreamingTest, AnalogInputReachesACaptureRing)
{
    device_->setInputSine(0, 1000.0, -6.0);
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    AsioRing ring;
    FlexRouteMixer& mixer = engine().Mixer();
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 0, ring.header, ring.Extent()));
    mixer.StartStopChannel(AsioGroup, DirectionCapture, 0, true);
    UsbTestBus::runFrames(100);
    ASSERT_GE(ring.Fill(), 256 * 10);
    int32_t peak = 0;
    for (int32_t s : ring.Take(uint32_t(ring.Fill())))
        peak = std::max(peak, std::abs(s));
    // -6 dBFS: about half of full scale, left-justified in 32 bits.
    EXPECT_NEAR(double(peak) / 2147483648.0, 0.5, 0.02);
}

// The WDM period callbacks: the first playback transfer after a start
// notifies at once, then one notification per 256 frames in each direction.
TEST_F(StreamingTest, PeriodNotificationsFollowTheFramesExchanged)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    struct Counts {
        std::atomic<int> calls[2][8] = {};
    } counts;
    auto callback = [](uint32_t direction, uint32_t pin, void* context) {
        static_cast<Counts*>(context)->calls[direction][pin]++;
    };
    for (uint32_t pin : {0u, 6u})
        context()->SetNotification(DirectionPlayback, 1, pin, callback, &counts);
    context()->SetNotification(DirectionCapture, 0, 2, callback, &counts);
    context()->SetNotification(DirectionCapture, 5, 2, callback, &counts); // devices above 2 are not called

    engine().Stop();
    ASSERT_EQ(engine().Start(), STATUS_SUCCESS);
    UsbTestBus::runFrames(1);
    EXPECT_EQ(counts.calls[DirectionPlayback][0], 1) << "the first playback transfer notifies";
    EXPECT_EQ(counts.calls[DirectionPlayback][6], 1);
    EXPECT_EQ(counts.calls[DirectionCapture][2], 0);
    UsbTestBus::runFrames(1279); // 1280 frames of 48: 240 periods of 256
    EXPECT_EQ(counts.calls[DirectionPlayback][0], 241) << "the first one came on top";
    EXPECT_EQ(counts.calls[DirectionCapture][2], 240);
}

// A transfer that failed in the stack is processed and resubmitted; one that
// the device did not answer, or that was cancelled, retires for good.
TEST_F(StreamingTest, CompletionStatusesAreToldApart)
{
    struct Case {
        const char* what;
        Direction direction;
        InjectedCompletion completion;
        bool retires;
    };
    const Case cases[] = {
        {"isochronous request failed", Direction::Capture,
         {STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_CRC}, false},
        {"late packet", Direction::Playback,
         {STATUS_UNSUCCESSFUL, USBD_STATUS_CANCELED, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW}, false},
        {"capture packet not answered", Direction::Capture,
         {STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_DEV_NOT_RESPONDING}, true},
        {"capture transaction error", Direction::Capture,
         {STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_XACT_ERROR}, true},
        {"playback device gone", Direction::Playback,
         {STATUS_SUCCESS, USBD_STATUS_DEVICE_GONE, USBD_STATUS_SUCCESS}, true},
        {"cancelled", Direction::Playback, {STATUS_CANCELLED, USBD_STATUS_CANCELED, USBD_STATUS_SUCCESS}, true},
        {"not connected", Direction::Capture,
         {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_SUCCESS}, true},
    };
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        size_t before = UsbTestBus::queued(c.direction);
        UsbTestBus::inject(c.direction, c.completion);
        UsbTestBus::runFrames(20);
        EXPECT_EQ(UsbTestBus::queued(c.direction), c.retires ? before - 1 : before) << c.what;
        uint32_t direction = c.direction == Direction::Playback ? DirectionPlayback : DirectionCapture;
        EXPECT_EQ(engine().TransfersInFlight(direction), UsbTestBus::queued(c.direction)) << c.what;
    }
}

// A dropped-out transfer is noticed when a client channel starts: the engine
// restarts with its full set of transfers.
TEST_F(StreamingTest, ChannelStartAfterADropoutRestartsTheEngine)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    UsbTestBus::inject(Direction::Playback, {STATUS_SUCCESS, USBD_STATUS_DEVICE_GONE, USBD_STATUS_SUCCESS});
    UsbTestBus::runFrames(10);
    ASSERT_EQ(UsbTestBus::queued(Direction::Playback), 3u);
    AsioRing ring;
    ASSERT_TRUE(engine().Mixer().RegisterAsioRing(DirectionPlayback, 0, ring.header, ring.Extent()));
    engine().Mixer().StartStopChannel(AsioGroup, DirectionPlayback, 0, true);
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 4u);
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u);
    EXPECT_TRUE(engine().IsRunning());
    EXPECT_NE(engine().Mixer().StreamMask(AsioGroup, DirectionPlayback) & 1u, 0u);
    UsbTestBus::runFrames(10);
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 4u);
}

// Unplugged while streaming: every transfer retires, the removal that follows
// does not wait out the 4-second limit, and nothing is left behind.
TEST_F(StreamingTest, SurpriseRemovalMidStreamRetiresEverythingAndLeavesNoPool)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    UsbTestBus::runFrames(50);
    DeviceContext* live = context();
    UsbTestBus::unplug();
    EXPECT_EQ(live->Engine().TransfersInFlight(DirectionPlayback), 0u);
    EXPECT_EQ(live->Engine().TransfersInFlight(DirectionCapture), 0u);
    auto before = machine_->clock().now();
    machine_->pnp().surpriseRemove(pdo_);
    auto waited = machine_->clock().now() - before;
    EXPECT_LT(waited, std::chrono::milliseconds(100)) << "the stop waited for transfers that had retired";
    EXPECT_EQ(driverPoolBlocks(), 0u);
    EXPECT_TRUE(machine_->pnp().devices().empty());
    pdo_ = nullptr; // deleted with the removal
}

// A stack that does not give cancelled transfers back: the stop gives up after
// its 4-second wait, the transfers keep their memory until they complete, and
// the engine restarts with fresh requests meanwhile.
TEST_F(StreamingTest, TransfersStillInTheStackAfterTheStopWaitKeepTheirMemory)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    UsbTestBus::runFrames(20);
    UsbTestBus::setIgnoreCancel(true);
    std::atomic<bool> stopped{false};
    auto began = machine_->clock().now();
    std::thread stopper([&] {
        engine().Stop();
        stopped = true;
    });
    // The stop waits in steps of 100 ms, at most 40 per direction.
    while (!stopped) {
        machine_->clock().advance(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stopper.join();
    EXPECT_GE(machine_->clock().now() - began, std::chrono::seconds(8)) << "4 s per direction";
    EXPECT_FALSE(engine().IsRunning());
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u) << "still in the stack";
    UsbTestBus::setIgnoreCancel(false);

    // Started again while the old transfers are still out.
    ASSERT_EQ(engine().Start(), STATUS_SUCCESS);
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 20u);
    // The old ones complete (and retire), the new ones stream on.
    UsbTestBus::runFrames(30);
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u);
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 4u);
    EXPECT_EQ(engine().TransfersInFlight(DirectionCapture), 10u);
}

} // namespace
} // namespace cntrl::test
