// Playback and capture completions on two threads at once, as two processors
// run them: the mix, the capture distribution and a route bus between them,
// the notification counts and the resubmissions share the engine without a
// lock. Run under ThreadSanitizer.
#include "DriverFixture.h"
#include "EngineHarness.h"

#include <barrier>
#include <thread>

namespace cntrl::test {
namespace {

using enginetest::AsioRing;
using pelgar::kernel::Verifier;
using pelgar::usb::Direction;

class StreamingConcurrencyTest : public DriverFixture {};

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

} // namespace
} // namespace cntrl::test
