// The FlexROUTE mixer and router: what the hardware output, the route buses
// and the clients' capture rings receive for the routes, flags and masks set.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "EngineHarness.h"

namespace {

using namespace enginetest;

// Each test gets a new fixture: 48000 Hz, 64-frame periods, buses allocated, and the mixer
// attached to the default settings and to the status block.
class FlexRouteMixerTest : public EngineFixture {};

// Hardware output left is the sum of WDM playback channel 0 and ASIO playback channel 0. The sum
// is clamped at both ends instead of wrapping. For example, 0x60000000 + 0x60000000 = 0xC0000000
// exceeds INT32_MAX and gives INT32_MAX. Two 0xA0000000 values (-0x60000000 each) sum below
// INT32_MIN and give INT32_MIN. INT32_MIN + INT32_MAX = -1 is in range and passes unchanged.
TEST_F(FlexRouteMixerTest, SumsOnTheHardwareOutputSaturateBothWays)
{
    struct Case {
        int32_t a, b, expected;
    };
    const Case cases[] = {
        {0x60000000, 0x60000000, INT32_MAX},
        {int32_t(0xA0000000), int32_t(0xA0000000), INT32_MIN},
        {0x60000000, -0x20000000, 0x40000000},
        {INT32_MIN, INT32_MAX, -1},
    };
    // The WDM ring holds four periods, so one period pushed per case always fits, and the loop
    // never depends on wrapping.
    WdmRing wdm(2, 256);
    AsioRing asio;
    // Only channel 0 of the WDM group has this ring. The right-hand samples (5) must therefore
    // stay out of hardware output right.
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, 0, &wdm.header));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, asio.header, asio.Extent()));
    Start(WdmGroup, DirectionPlayback, 0);
    Start(AsioGroup, DirectionPlayback, 0);
    // Every case pushes exactly one period into each source and mixes once. Both rings must be
    // empty again afterwards, so no case leaves samples for the next one.
    for (const Case& c : cases) {
        wdm.Push(Stereo(Constant(Period, c.a), Constant(Period, 5)));
        asio.Push(Constant(Period, c.b));
        mixer.MixPlaybackPeriod();
        auto [left, right] = TakeMixedPeriod();
        EXPECT_EQ(left, Constant(Period, c.expected)) << c.a << " + " << c.b;
        EXPECT_EQ(right, Constant(Period, 0)) << "sample 1 of the WDM frames is channel 1's";
        EXPECT_EQ(wdm.Fill(), 0);
        EXPECT_EQ(asio.Fill(), 0);
    }
}

// WDM channels 2 and 3, alt-group channel 2 and ASIO channel 4 all lie outside the hardware pair.
// Each fold flag only adds its pair of channels onto the output.
TEST_F(FlexRouteMixerTest, FoldFlagsMakeVirtualPairsAudible)
{
    // A WDM stereo stream on slot 1 occupies channels 2 and 3 and registers one ring for both.
    WdmRing slot1(2, 256), alt(2, 256);
    // ASIO channel 4 is the first channel of the pair that FoldChannels5And6 adds. Its 30 shows up
    // on the left only once that flag is set.
    AsioRing asio4;
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, 2, &slot1.header));
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, 3, &slot1.header));
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmAltGroup, DirectionPlayback, 2, &alt.header));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 4, asio4.header, asio4.Extent()));
    for (uint32_t c : {2u, 3u})
        Start(WdmGroup, DirectionPlayback, c);
    Start(WdmAltGroup, DirectionPlayback, 2);
    Start(AsioGroup, DirectionPlayback, 4);

    // Each call pushes one period into every source, mixes it and returns the committed output
    // period. The same input therefore gives the same output unless a flag changed in between.
    auto play = [&] {
        slot1.Push(Stereo(Constant(Period, 1000), Constant(Period, 2000)));
        alt.Push(Stereo(Constant(Period, 1 << 20), Constant(Period, 1 << 20)));
        asio4.Push(Constant(Period, 30));
        mixer.MixPlaybackPeriod();
        return TakeMixedPeriod();
    };
    // With no fold flag set, nothing registered here is a hardware channel, so the output is
    // silent even though every source holds a period.
    auto [left, right] = play();
    EXPECT_EQ(left, Constant(Period, 0));
    EXPECT_EQ(right, Constant(Period, 0));
    EXPECT_EQ(slot1.Fill(), 0) << "a ring shared by two channels advances once per period";

    // The fold adds WDM channels 2 and 3 to left and right: 1000 and 2000. The alt group's 1 << 20
    // on its channel 2 still does not appear.
    settings.FoldChannels3And4 = 1;
    std::tie(left, right) = play();
    EXPECT_EQ(left, Constant(Period, 1000));
    EXPECT_EQ(right, Constant(Period, 2000)) << "group 1 is never folded";
    EXPECT_EQ(slot1.Fill(), 0);

    // The second fold adds ASIO channel 4's 30 to the left, giving 1000 + 30 = 1030. Nothing runs
    // on ASIO channel 5, so the right stays 2000.
    settings.FoldChannels5And6 = 1;
    std::tie(left, right) = play();
    EXPECT_EQ(left, Constant(Period, 1030));
    EXPECT_EQ(right, Constant(Period, 2000));
    // PlaybackMeters[0] stays 0 while the folded output is nonzero. This shows the meters see only
    // the unfolded hardware pair.
    EXPECT_EQ(status.PlaybackMeters[0], 0) << "the meters are taken before the folds";
}

// A route with Exclusive exactly 1 sends its source to the bus only. Exclusive 0 or 2 sends it to
// both the bus and the output. A disabled route sends nothing to the bus, and the source is still
// heard directly.
TEST_F(FlexRouteMixerTest, ExclusiveRoutesLeaveTheHardwareOutputOnlyWhenExactlyOne)
{
    struct Case {
        int32_t enabled, exclusive;
        bool heard, inBus;
    };
    // Each row is Enabled, Exclusive, then whether the output hears 777 and whether the bus slot
    // receives it.
    const Case cases[] = {{1, 1, false, true}, {1, 0, true, true}, {1, 2, true, true}, {0, 1, true, false}};
    AsioRing asio;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, asio.header, asio.Extent()));
    Start(AsioGroup, DirectionPlayback, 0);
    // Without a started capture channel reading bus (0, 4) with RecordFromBus, the bus would not
    // be fed, and the inBus expectations could not hold (see
    // ABusIsFedOnlyWhileItsCaptureChannelReadsIt).
    Route(WdmGroup, 4).RecordFromBus = 1; // bus (0, 4) has a reader
    Start(WdmGroup, DirectionCapture, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Enabled " << c.enabled << " Exclusive " << c.exclusive);
        Feed(AsioGroup, 0, WdmGroup, 4, c.exclusive);
        Route(AsioGroup, 0).Enabled = c.enabled;
        // The write index is read before the mix because the period lands in that slot, and the
        // index then moves on.
        const uint32_t slot = mixer.Bus(WdmGroup, 4).WriteIndex();
        asio.Push(Constant(Period, 777));
        mixer.MixPlaybackPeriod();
        EXPECT_EQ(TakeMixedPeriod().first, Constant(Period, c.heard ? 777 : 0));
        EXPECT_EQ(BusSlot(WdmGroup, 4, slot), Constant(Period, c.inBus ? 777 : 0));
        // The bus has ten slots, so the write index wraps: a write at slot 9 moves it to 0. When
        // the bus is not fed, the index stays put.
        EXPECT_EQ(mixer.Bus(WdmGroup, 4).WriteIndex(), c.inBus ? (slot + 1) % 10 : slot);
    }
}

// WDM capture channels 2 and 3 share one stereo ring. They receive samples only from buses (0, 2)
// and (0, 3), and only once RecordFromBus is set and the buses are fed. They never take the
// hardware input's 5 and 6.
TEST_F(FlexRouteMixerTest, WdmCaptureOnSlot1RecordsOnlyFromItsFedBuses)
{
    // The WDM capture stream on slot 1: channels 2 and 3 of group 0, one ring.
    WdmRing capture(2, 256);
    AsioRing source0, source1;
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionCapture, 2, &capture.header));
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionCapture, 3, &capture.header));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, source0.header, source0.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 1, source1.header, source1.Extent()));
    for (uint32_t c : {2u, 3u})
        Start(WdmGroup, DirectionCapture, c);
    Start(AsioGroup, DirectionPlayback, 0);
    Start(AsioGroup, DirectionPlayback, 1);

    // The playback mix runs first so the bus has a published period when the capture side reads
    // it. The result is peeked uncommitted because these channels never commit the ring.
    auto cycle = [&] {
        source0.Push(Constant(Period, 11));
        source1.Push(Constant(Period, 22));
        mixer.MixPlaybackPeriod();
        Capture(Constant(Period, 5), Constant(Period, 6));
        return capture.PeekUncommitted(Period);
    };
    // Without RecordFromBus the capture channels write silence, not the hardware input, into their
    // frames.
    EXPECT_EQ(cycle(), Stereo(Constant(Period, 0), Constant(Period, 0))) << "nothing without a route";

    Route(WdmGroup, 2).RecordFromBus = 1;
    Route(WdmGroup, 3).RecordFromBus = 1;
    EXPECT_EQ(cycle(), Stereo(Constant(Period, 0), Constant(Period, 0))) << "nothing feeds the buses yet";

    // ASIO playback 0 feeds bus (0, 2) and playback 1 feeds bus (0, 3). The capture ring's left
    // and right therefore hold 11 and 22.
    Feed(AsioGroup, 0, WdmGroup, 2);
    Feed(AsioGroup, 1, WdmGroup, 3);
    EXPECT_EQ(cycle(), Stereo(Constant(Period, 11), Constant(Period, 22)));
    EXPECT_EQ(capture.Fill(), 0) << "channels 2 and 3 write but never commit; the WDM side does";
    // A used slot is not cleared, but the next period through it is its own.
    for (int i = 0; i < 9; ++i)
        cycle();
    // Nine further fed cycles after the first bring the ten-slot read index round to 0. The next
    // cycle reuses the slot already read, and it must hold only the new period.
    EXPECT_EQ(mixer.Bus(WdmGroup, 2).ReadIndex(), 0u) << "ten periods later the same slot";
    EXPECT_EQ(cycle(), Stereo(Constant(Period, 11), Constant(Period, 22)));
}

// WDM capture channels 0 and 1 sharing one ring make up the slot-0 stream. Unlike slot 1, it
// commits its period: the fill rises by 64 per capture.
TEST_F(FlexRouteMixerTest, SlotZeroCaptureStreamIsCommittedOncePerPeriod)
{
    // Placing the empty ring at 100 means the 64-frame period fills indices 100 to 127 and then 0
    // to 35. Both parts must arrive in order.
    WdmRing capture(2, 128);
    capture.PlaceAt(100); // the period wraps at element 128
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionCapture, 0, &capture.header));
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionCapture, 1, &capture.header));
    Start(WdmGroup, DirectionCapture, 0);
    Start(WdmGroup, DirectionCapture, 1);
    const auto left = Ramp(Period, 1, 1), right = Ramp(Period, -1, -1);
    Capture(left, right);
    EXPECT_EQ(capture.Fill(), int32_t(Period));
    EXPECT_EQ(capture.Peek(Period), Stereo(left, right));
    // A peak of 64 reads as 0 on the meter. The meter test shows the scale: 0x10000000 reads as
    // 0x10.
    EXPECT_EQ(status.CaptureMeters[0], 0);
    // A ring without room for a whole period receives nothing.
    Capture(left, right);
    EXPECT_EQ(capture.Fill(), int32_t(2 * Period));
    Capture(left, right);
    EXPECT_EQ(capture.Fill(), int32_t(2 * Period));
}

// All three rings wrap inside the period. Output out (playback 1) is placed at 100: 28 samples
// before the wrap and 36 after. Input in (capture 0) is placed at 90: 38 and 26. The WDM ring is
// placed at position 255, whose index 255 & 127 is 127.
TEST_F(FlexRouteMixerTest, RingsThatWrapInsideAPeriodAreCopiedInTwoParts)
{
    AsioRing out(128), in(128);
    WdmRing wdm(2, 128);
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 1, out.header, out.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 0, in.header, in.Extent()));
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, 0, &wdm.header));
    // Starting an ASIO channel puts its ring back at position 0 (see
    // StartingAnAsioChannelResetsItsRing). Any placement made before the start would be lost.
    Start(AsioGroup, DirectionPlayback, 1); // starting resets an ASIO ring: place them afterwards
    Start(AsioGroup, DirectionCapture, 0);
    Start(WdmGroup, DirectionPlayback, 0);
    out.PlaceAt(100);
    in.PlaceAt(90);
    wdm.PlaceAt(255); // index 127: one frame before the wrap
    out.Push(Ramp(Period, 1000, 3));
    wdm.Push(Stereo(Ramp(Period, 7, 7), Constant(Period, 9)));
    mixer.MixPlaybackPeriod();
    // WDM group channel 0 goes to hardware left and ASIO playback channel 1 to hardware right. The
    // ramps must come through unbroken across both wraps.
    auto [left, right] = TakeMixedPeriod();
    EXPECT_EQ(left, Ramp(Period, 7, 7));
    EXPECT_EQ(right, Ramp(Period, 1000, 3));

    // Hardware input left reaches ASIO capture channel 0 directly, crossing its wrap at index 127.
    Capture(Ramp(Period, -50, 2), Constant(Period, 0));
    EXPECT_EQ(in.Take(Period), Ramp(Period, -50, 2));
}

// A source with fewer samples than a period is used for what it has and then emptied. The rest of
// the period is silence, both on the output and in the bus it feeds.
TEST_F(FlexRouteMixerTest, AsioShortOfAPeriodContributesWhatItHas)
{
    AsioRing out;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out.header, out.Extent()));
    Start(AsioGroup, DirectionPlayback, 0);
    Feed(AsioGroup, 0, AsioGroup, 5);
    Route(AsioGroup, 5).RecordFromBus = 1; // bus (2, 5) has a reader
    Start(AsioGroup, DirectionCapture, 5);
    // The bus slot holds old samples; a short source is followed by silence there.
    int32_t* slot = mixer.Bus(AsioGroup, 5).WriteSlot();
    std::fill(slot, slot + Period, 99);
    out.Push(Constant(10, 4));
    mixer.MixPlaybackPeriod();
    std::vector<int32_t> expected = Constant(Period, 0);
    std::fill(expected.begin(), expected.begin() + 10, 4);
    EXPECT_EQ(TakeMixedPeriod().first, expected);
    EXPECT_EQ(BusSlot(AsioGroup, 5, 0), expected);
    EXPECT_EQ(out.Fill(), 0);
}

// The hardware input is added into a capture bus one capture later than it arrives. If the
// playback side has published a period, the input joins it. If not, the input is delivered alone.
TEST_F(FlexRouteMixerTest, HardwareInputFeedsReachTheSlotTheCaptureChannelReadsNext)
{
    AsioRing in4, out0;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 4, in4.header, in4.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out0.header, out0.Extent()));
    Feed(InputGroup, 0, AsioGroup, 4); // hardware input left -> bus (2, 4)
    Feed(AsioGroup, 0, AsioGroup, 4);  // ASIO playback 0 -> bus (2, 4) as well
    Route(AsioGroup, 4).RecordFromBus = 1;
    Start(AsioGroup, DirectionCapture, 4);
    Start(AsioGroup, DirectionPlayback, 0);

    // No playback period is published yet, so the 100 is held, and capture channel 4 receives
    // silence this time.
    Capture(Constant(Period, 100), Constant(Period, 0)); // the bus holds no period: the input waits
    EXPECT_EQ(in4.Take(Period), Constant(Period, 0));
    out0.Push(Constant(Period, 20));
    mixer.MixPlaybackPeriod(); // publishes a period with the playback feed
    // The held 100 joins the published playback period of 20, giving 120. The new input of 300 is
    // held in turn.
    Capture(Constant(Period, 300), Constant(Period, 0));
    EXPECT_EQ(in4.Take(Period), Constant(Period, 120)) << "the waiting input joins the published period";
    // No mix this time: the input of the last period arrives alone.
    Capture(Constant(Period, 500), Constant(Period, 0));
    EXPECT_EQ(in4.Take(Period), Constant(Period, 300));
    // Both inputs into one bus: added.
    Feed(InputGroup, 1, AsioGroup, 4);
    Capture(Constant(Period, 1), Constant(Period, 2));
    Capture(Constant(Period, 0), Constant(Period, 0));
    EXPECT_EQ(in4.Take(Period), Constant(Period, 500));
    EXPECT_EQ(in4.Take(Period), Constant(Period, 3));
}

// The bus has ten slots and a reader that has not read yet. Fifteen playback periods fill slots 0
// to 8 and stop at the write index 9, one short of the read slot 0. Periods 10 to 15 are all
// written into slot 9.
TEST_F(FlexRouteMixerTest, FullBusDropsNewestPeriodsAndCaptureNeverPassesTheWriteIndex)
{
    AsioRing out0, in3;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out0.header, out0.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 3, in3.header, in3.Extent()));
    Feed(AsioGroup, 0, AsioGroup, 3);
    Route(AsioGroup, 3).RecordFromBus = 1;
    Start(AsioGroup, DirectionCapture, 3);
    Start(AsioGroup, DirectionPlayback, 0);
    // The playback clock runs fifteen periods ahead of the capture clock.
    for (int32_t p = 1; p <= 15; ++p) {
        out0.Push(Constant(Period, p));
        mixer.MixPlaybackPeriod();
        TakeMixedPeriod();
    }
    RouteBus& bus = mixer.Bus(AsioGroup, 3);
    // The playback side stops one slot short of the read slot, which may be
    // in use on the capture side; periods 10 to 15 went into the write slot.
    EXPECT_EQ(bus.WriteIndex(), 9u);
    EXPECT_EQ(bus.ReadIndex(), 0u);
    EXPECT_EQ(BusSlot(AsioGroup, 3, 0), Constant(Period, 1));

    // Slots 0 to 8 hold periods 1 to 9; at the write index the capture side
    // stops and receives silence (the slot there belongs to the playback side).
    const int32_t expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0};
    for (int32_t value : expected) {
        Capture(Constant(Period, 1), Constant(Period, 1));
        EXPECT_EQ(in3.Take(Period), Constant(Period, value));
    }
    EXPECT_EQ(bus.ReadIndex(), 9u);
}

// Each dropped period must replace the contents of write slot 9, not add to them. Six dropped
// periods of 1000 must leave 1000 there, not 6000.
TEST_F(FlexRouteMixerTest, FullHardwareInputBusStartsEachDroppedPeriodAfresh)
{
    // Bus (2, 3) is fed by hardware input left and by playback channel 0; a
    // dropped period must not pile up in the write slot.
    AsioRing out0, in3;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out0.header, out0.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 3, in3.header, in3.Extent()));
    Feed(AsioGroup, 0, AsioGroup, 3);
    Feed(InputGroup, 0, AsioGroup, 3);
    Route(AsioGroup, 3).RecordFromBus = 1;
    Start(AsioGroup, DirectionCapture, 3);
    Start(AsioGroup, DirectionPlayback, 0);
    for (int32_t p = 1; p <= 15; ++p) {
        out0.Push(Constant(Period, 1000));
        mixer.MixPlaybackPeriod();
        TakeMixedPeriod();
    }
    EXPECT_EQ(BusSlot(AsioGroup, 3, 9), Constant(Period, 1000)) << "the dropped periods did not add up";
    // A further dropped period of 7 again overwrites slot 9 completely, so nothing remains from
    // the earlier 1000.
    out0.Push(Constant(Period, 7));
    mixer.MixPlaybackPeriod();
    EXPECT_EQ(BusSlot(AsioGroup, 3, 9), Constant(Period, 7));
}

// Nothing piles up in a bus nobody reads: its feeds wait for a reader, and a
// reader that starts (its channel, or its RecordFromBus) begins with what is
// fed from then on.
TEST_F(FlexRouteMixerTest, ABusIsFedOnlyWhileItsCaptureChannelReadsIt)
{
    AsioRing out0, in3;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out0.header, out0.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 3, in3.header, in3.Extent()));
    Feed(InputGroup, 0, AsioGroup, 3); // hardware input left -> bus (2, 3)
    Feed(AsioGroup, 0, AsioGroup, 3);  // ASIO playback 0 -> bus (2, 3)
    Route(AsioGroup, 3).RecordFromBus = 1;
    Start(AsioGroup, DirectionPlayback, 0);
    RouteBus& bus = mixer.Bus(AsioGroup, 3);
    // Each cycle plays one period into the bus and then captures one input period. The input is
    // held for one capture before it joins the bus.
    auto cycle = [&](int32_t played, int32_t input) {
        out0.Push(Constant(Period, played));
        mixer.MixPlaybackPeriod();
        TakeMixedPeriod();
        Capture(Constant(Period, input), Constant(Period, 0));
    };
    // Fifty cycles run with RecordFromBus set but capture channel 3 not started. Afterwards the
    // read index must equal the write index, with nothing queued.
    for (int i = 0; i < 50; ++i)
        cycle(0x100, 0x01000000);
    EXPECT_EQ(bus.ReadIndex(), bus.WriteIndex()) << "no backlog while nobody reads";

    Start(AsioGroup, DirectionCapture, 3);
    // The first capture after the start finds no fed period. Its input of 0x01000000 is held and
    // the channel gets silence.
    Capture(Constant(Period, 0x01000000), Constant(Period, 0)); // nothing fed yet: the input waits
    EXPECT_EQ(in3.Take(Period), Constant(Period, 0));
    // The cycle publishes 0x200, and the held 0x01000000 joins it: 0x01000200. This is one period,
    // not fifty periods piled up.
    cycle(0x200, 0x02000000);
    EXPECT_EQ(in3.Take(Period), Constant(Period, 0x01000200)) << "one period, never the sum of fifty";

    // Three periods wait when the reader turns RecordFromBus off; they are
    // dropped, not heard when it turns it on again.
    for (int32_t p = 1; p <= 3; ++p) {
        out0.Push(Constant(Period, p));
        mixer.MixPlaybackPeriod();
        TakeMixedPeriod();
    }
    // Turning RecordFromBus off drops both the waiting periods and the held input 7. After turning
    // it on again, the held 5 has nothing to join. The next cycle gives 0x300 + 5 = 0x305.
    Route(AsioGroup, 3).RecordFromBus = 0;
    Capture(Constant(Period, 7), Constant(Period, 0));
    in3.Take(Period);
    Route(AsioGroup, 3).RecordFromBus = 1;
    Capture(Constant(Period, 5), Constant(Period, 0));
    EXPECT_EQ(in3.Take(Period), Constant(Period, 0));
    cycle(0x300, 0);
    EXPECT_EQ(in3.Take(Period), Constant(Period, 0x305));
}

// KeepAlive counts down by one per capture period and stops at zero. When it reaches zero, the
// playback side silences every ASIO playback ring, even those of channels that are not started,
// before its next period.
TEST_F(FlexRouteMixerTest, KeepAliveExpirySilencesAsioOutputs)
{
    AsioRing out0, out1, in0;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out0.header, out0.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 1, out1.header, out1.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 0, in0.header, in0.Extent()));
    Start(AsioGroup, DirectionPlayback, 0);
    Start(AsioGroup, DirectionCapture, 0);
    out0.Push(Constant(4 * Period, 0x1000));
    out1.Push(Constant(4 * Period, 0x2000));
    // Starting from 3, two captures leave 2 and then 1, and the third reaches 0. AsioAlive reports
    // the same value each time.
    status.KeepAlive = 3;
    for (uint32_t alive : {2u, 1u}) {
        CaptureSilence();
        EXPECT_EQ(status.KeepAlive, alive);
        EXPECT_EQ(mixer.AsioAlive(), alive);
    }
    const uint32_t writeBefore = out0.header->WritePosition;
    CaptureSilence();
    EXPECT_EQ(mixer.AsioAlive(), 0u);
    // The playback side silences its rings before its next period.
    ASSERT_TRUE(mixer.BeginPeriodWork(DirectionPlayback));
    EXPECT_EQ(out0.header->WritePosition, writeBefore + 1);
    EXPECT_EQ(out1.Take(4 * Period), Constant(4 * Period, 0));
    mixer.MixPlaybackPeriod();
    mixer.EndPeriodWork(DirectionPlayback);
    auto [left, right] = TakeMixedPeriod();
    EXPECT_EQ(left, Constant(Period, 0)) << "a hung ASIO client falls silent";
    EXPECT_EQ(right, Constant(Period, 0));
    CaptureSilence();
    // A further capture at zero must leave KeepAlive at 0. It must not wrap to the largest
    // unsigned value.
    EXPECT_EQ(status.KeepAlive, 0u) << "no wrap below zero";
}

// FramesElapsed grows by one period (256 frames here) per capture, and the period event is
// signalled. This happens only while ASIO playback runs and no ASIO capture channel runs.
TEST_F(FlexRouteMixerTest, FramesElapsedCountsOnlyForOutputOnlyAsio)
{
    Prepare(48000, 256);
    AsioRing out0, in0;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out0.header, out0.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 0, in0.header, in0.Extent()));
    CaptureSilence();
    EXPECT_EQ(status.FramesElapsed, 0u);
    EXPECT_EQ(owner.asioEvents, 0);

    Start(AsioGroup, DirectionPlayback, 0);
    // Starting the channel signals the event once. Each of the three captures signals once more,
    // giving 4.
    EXPECT_EQ(owner.asioEvents, 1) << "starting an ASIO channel signals the period event";
    for (uint32_t n = 1; n <= 3; ++n) {
        CaptureSilence();
        EXPECT_EQ(status.FramesElapsed, 256 * n);
    }
    EXPECT_EQ(owner.asioEvents, 4);
    status.FramesElapsed = 0; // the ASIO driver reads and clears it
    CaptureSilence();
    EXPECT_EQ(status.FramesElapsed, 256u);

    // Starting an ASIO capture channel clears FramesElapsed and ends the counting.
    Start(AsioGroup, DirectionCapture, 0);
    EXPECT_EQ(status.FramesElapsed, 0u);
    CaptureSilence();
    EXPECT_EQ(status.FramesElapsed, 0u) << "with inputs running the ASIO driver counts itself";
}

// Each row is a group, a direction and the expected answer. The started WDM playback channel 2
// lies outside the hardware pair and adds nothing to the WDM group's answer.
TEST_F(FlexRouteMixerTest, QueryStreamsCountsOnlyTheHardwarePair)
{
    struct Case {
        uint32_t group;
        int32_t direction;
        uint32_t answer;
    };
    Start(AsioGroup, DirectionCapture, 1);
    Start(WdmGroup, DirectionPlayback, 2);
    const Case cases[] = {
        {4, -1, 3}, {7, 0, 3}, {AsioGroup, -1, 1}, {AsioGroup, 0, 0}, {AsioGroup, 1, 1},
        {AsioGroup, 5, 1}, {WdmGroup, -1, 0}, {WdmAltGroup, 1, 0}, {InputGroup, -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mixer.QueryStreams(c.group, c.direction), c.answer) << c.group << " " << c.direction;
    // Starting alt-group playback channel 0 changes the answer for (4, 0) from 3 to 2. Clearing
    // the stream masks brings it to 0.
    Start(WdmAltGroup, DirectionPlayback, 0);
    EXPECT_EQ(mixer.QueryStreams(4, 0), 2u);
    mixer.ClearStreamMasks();
    EXPECT_EQ(mixer.QueryStreams(4, 0), 0u);
}

// The owner records calls. Starting a channel while the engine is stopped sends the live rate and
// starts the engine once.
TEST_F(FlexRouteMixerTest, StartingTheFirstChannelStartsTheEngineAndADropoutRestartsIt)
{
    owner.running = false;
    Start(WdmGroup, DirectionPlayback, 0);
    EXPECT_EQ(owner.rateSends, 1);
    EXPECT_EQ(owner.starts, 1);
    EXPECT_EQ(mixer.StreamMask(WdmGroup, DirectionPlayback), 1u);

    Start(WdmGroup, DirectionPlayback, 1); // something already runs: nothing to start
    EXPECT_EQ(owner.starts, 1);
    EXPECT_EQ(mixer.StreamMask(WdmGroup, DirectionPlayback), 3u);

    // After a start, 10 capture transfers are in flight. Reporting 9 makes the next channel start
    // stop and restart the engine. The owner's stop clears every stream mask, so only the new
    // channel's bit remains: bit 2, the value 4.
    owner.inFlight[DirectionCapture] = 9; // a capture transfer dropped out
    Start(AsioGroup, DirectionCapture, 2);
    EXPECT_EQ(owner.stops, 1);
    EXPECT_EQ(owner.starts, 2);
    EXPECT_EQ(mixer.StreamMask(WdmGroup, DirectionPlayback), 0u) << "the stop clears every mask";
    EXPECT_EQ(mixer.StreamMask(AsioGroup, DirectionCapture), 4u);

    // If the engine does not come up, the channel's bit is removed again. The mask stays 0.
    mixer.ClearStreamMasks();
    owner.running = false;
    owner.startSucceeds = false;
    Start(AsioGroup, DirectionPlayback, 0);
    EXPECT_EQ(mixer.StreamMask(AsioGroup, DirectionPlayback), 0u) << "the bit is cleared when the engine will not run";

    // ASIO channel 6, group 4 and direction 2 lie outside the mixer's ranges. None of them sets a
    // bit.
    Start(AsioGroup, DirectionPlayback, 6);
    Start(4, DirectionPlayback, 0);
    Start(AsioGroup, 2, 0);
    EXPECT_FALSE(mixer.AnyChannelRuns()) << "out-of-range channels, groups and directions are ignored";
}

// Starting an ASIO channel empties its ring. The 100 samples pushed before are gone, the first
// sample is zeroed, and FramesElapsed is cleared.
TEST_F(FlexRouteMixerTest, StartingAnAsioChannelResetsItsRing)
{
    AsioRing in2;
    in2.Push(Constant(100, 3));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 2, in2.header, in2.Extent()));
    status.FramesElapsed = 1234;
    Start(AsioGroup, DirectionCapture, 2);
    EXPECT_EQ(in2.header->WritePosition, 0u);
    EXPECT_EQ(in2.header->ReadPosition, 0u);
    EXPECT_EQ(RingData(in2.header)[0], 0);
    EXPECT_EQ(status.FramesElapsed, 0u);
}

// While ASIO is alive, stopping a channel keeps the mix ring and the buses. Stopping the last
// running channel goes through the owner's engine stop. That empties the engine's rings and zeroes
// bus slots but keeps the bus indices.
TEST_F(FlexRouteMixerTest, StoppingTheLastChannelResetsEngineRingsAndSilencesBuses)
{
    AsioRing out0;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out0.header, out0.Extent()));
    Feed(AsioGroup, 0, AsioGroup, 5);
    Route(AsioGroup, 5).RecordFromBus = 1;
    Start(AsioGroup, DirectionPlayback, 0);
    Start(AsioGroup, DirectionCapture, 5);
    out0.Push(Constant(Period, 8));
    mixer.MixPlaybackPeriod();
    ASSERT_EQ(RingFill(buffers.PlaybackMixRing()), 1);
    ASSERT_EQ(BusSlot(AsioGroup, 5, 0), Constant(Period, 8));

    // With KeepAlive above zero, stopping only playback channel 0 must leave the queued mix period
    // and bus slot 0 unchanged.
    status.KeepAlive = 20; // ASIO alive: stopping channel 0 keeps the engine's playback ring
    Stop(AsioGroup, DirectionPlayback, 0);
    EXPECT_EQ(RingFill(buffers.PlaybackMixRing()), 1);
    EXPECT_EQ(BusSlot(AsioGroup, 5, 0), Constant(Period, 8));

    Stop(AsioGroup, DirectionCapture, 5); // the last channel
    EXPECT_EQ(RingFill(buffers.PlaybackMixRing()), 0);
    EXPECT_EQ(buffers.QueuedPlaybackFrames(), 0u);
    EXPECT_EQ(BusSlot(AsioGroup, 5, 0), Constant(Period, 0));
    EXPECT_EQ(mixer.Bus(AsioGroup, 5).WriteIndex(), 1u) << "bus indices stay";
}

// The mix ring is fed two periods beyond its capacity. The extra periods are lost from the output
// only: sources are still consumed and buses still fed.
TEST_F(FlexRouteMixerTest, MetersFollowThePeriodAndAFullMixRingLosesThePeriodOnly)
{
    AsioRing out0;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out0.header, out0.Extent()));
    Start(AsioGroup, DirectionPlayback, 0);
    Feed(AsioGroup, 0, AsioGroup, 1);
    Route(AsioGroup, 1).RecordFromBus = 1; // bus (2, 1) has a reader
    Start(AsioGroup, DirectionCapture, 1);
    const uint32_t elements = buffers.PlaybackMixRing()->Count;
    for (uint32_t n = 0; n < elements + 2; ++n) {
        out0.Push(Constant(Period, INT32_MIN));
        mixer.MixPlaybackPeriod();
    }
    // The ring keeps its count of elements. The extra periods were not written over older ones.
    EXPECT_EQ(RingFill(buffers.PlaybackMixRing()), int32_t(elements));
    EXPECT_EQ(out0.Fill(), 0) << "sources are consumed even when the period is lost";
    EXPECT_EQ(mixer.Bus(AsioGroup, 1).WriteIndex(), elements + 2);
    // The expected meters agree with the top byte of the peak magnitude, with a negative peak
    // counted as its complement. ~INT32_MIN is 0x7FFFFFFF, giving 127. ~(-0x20000000) is
    // 0x1FFFFFFF, giving 0x1F. 0x10000000 gives 0x10.
    EXPECT_EQ(status.PlaybackMeters[0], 127);
    EXPECT_EQ(status.PlaybackMeters[1], 0);

    Capture(Constant(Period, 0x10000000), Constant(Period, -0x20000000));
    EXPECT_EQ(status.CaptureMeters[0], 0x10);
    EXPECT_EQ(status.CaptureMeters[1], 0x1F);
    // With MetersEnabled cleared, a silent capture leaves the old 0x10 in place rather than
    // writing 0.
    status.MetersEnabled = 0;
    CaptureSilence();
    EXPECT_EQ(status.CaptureMeters[0], 0x10) << "meters are computed only while enabled";
}

// Registration checks the header against the channel and the extent given. A refused ASIO ring
// leaves the slot empty, and registering a null WDM ring empties its slot.
TEST_F(FlexRouteMixerTest, UnsoundRingHeadersAreRefused)
{
    AsioRing asio(128);
    // An extent 4 bytes short of the data is refused, and the slot stays empty.
    EXPECT_FALSE(mixer.RegisterAsioRing(DirectionPlayback, 0, asio.header, asio.Extent() - 4));
    EXPECT_EQ(mixer.AsioRing(DirectionPlayback, 0), nullptr);
    EXPECT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, asio.header, asio.Extent()));
    EXPECT_EQ(mixer.AsioRing(DirectionPlayback, 0), asio.header);
    EXPECT_FALSE(mixer.RegisterAsioRing(DirectionPlayback, 6, asio.header, asio.Extent()));

    WdmRing wdm(2, 64);
    // A stereo WDM frame needs 8 bytes, so an element size of 4 is refused. So is a count of 48
    // while the header's masks still describe 64 elements.
    wdm.header.ElementSize = 4;
    EXPECT_FALSE(mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, 0, &wdm.header));
    wdm.header.ElementSize = 8;
    wdm.header.Count = 48;
    EXPECT_FALSE(mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, 0, &wdm.header));
    wdm.header.Count = 64;
    // WDM rings are accepted for the WDM and alt groups but not for the ASIO group.
    EXPECT_FALSE(mixer.RegisterWdmRing(AsioGroup, DirectionPlayback, 0, &wdm.header));
    EXPECT_TRUE(mixer.RegisterWdmRing(WdmAltGroup, DirectionPlayback, 0, &wdm.header));
    EXPECT_TRUE(mixer.RegisterWdmRing(WdmAltGroup, DirectionPlayback, 0, nullptr));
    EXPECT_EQ(mixer.WdmRing(WdmAltGroup, DirectionPlayback, 0), nullptr);
}

// A one-channel WDM ring gives its single sample to whichever channel it is registered for. Here
// that is channel 1, hardware right. The ring is placed at 120, so it wraps after 8 frames.
TEST_F(FlexRouteMixerTest, MonoWdmRingGivesItsOnlySampleToBothChannels)
{
    WdmRing mono(1, 128);
    mono.PlaceAt(120);
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, 1, &mono.header));
    Start(WdmGroup, DirectionPlayback, 1);
    mono.Push(Ramp(Period, 1, 1));
    mixer.MixPlaybackPeriod();
    EXPECT_EQ(TakeMixedPeriod().second, Ramp(Period, 1, 1));
}

} // namespace

namespace {

using namespace enginetest;

// Fixture for tests whose clients write impossible values into their ring headers.
class DamagedRings : public EngineFixture {};

// A client that writes impossible positions into its ring header gets no
// write outside its ring (the address sanitizer build checks the bounds).
TEST_F(DamagedRings, PositionsBeyondTheCountNeverLeadOutsideTheRing)
{
    // A 256-frame period is four times the 64-element rings. Any copy not held to the ring's count
    // would run past the data.
    Prepare(48000, 256);
    AsioRing in(64), out(64);
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 0, in.header, in.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out.header, out.Extent()));
    Start(AsioGroup, DirectionCapture, 0);
    Start(AsioGroup, DirectionPlayback, 0);
    in.header->ReadPosition = 0;
    // Positions span twice the count (mask 127). Read 0 and write 127 claim 127 elements, yet the
    // fill is capped at 64. The ring counts as full.
    in.header->WritePosition = 127; // claims 127 of 64 elements
    out.header->ReadPosition = 1;
    // For out, (0 - 1) & 127 = 127 elements are claimed. At most 64 are taken, so the read
    // position moves from 1 to 65.
    out.header->WritePosition = 0;  // claims 127 as well
    EXPECT_EQ(in.Fill(), 64);
    Capture(Constant(256, 5), Constant(256, 5));
    EXPECT_EQ(in.header->WritePosition, 127u) << "a ring that counts as full receives nothing";
    mixer.MixPlaybackPeriod();
    EXPECT_EQ(out.header->ReadPosition, 65u) << "at most the ring's count is taken";
}

} // namespace

namespace {

using namespace enginetest;

// An ASIO ring in a client's buffer with room after its data, all of it the
// ring's extent: the bytes around the data show where the engine wrote.
struct GuardedAsioRing {
    // 128 elements of 4 bytes, followed by 4096 guard bytes of 0x5A. The extent registered covers
    // the guard too, so a damaged shape that still stays inside the extent could land there.
    static constexpr uint32_t Count = 128;
    static constexpr size_t GuardBytes = 4096;
    static constexpr uint8_t GuardByte = 0x5A;
    std::vector<uint8_t> memory = std::vector<uint8_t>(AsioRingDataOffset + Count * 4 + GuardBytes, GuardByte);
    InlineRing* header = reinterpret_cast<InlineRing*>(memory.data());

    GuardedAsioRing() { RingInitialize(header, AsioRingElementSize, Count, AsioRingDataOffset, 0); }
    // Reads the sample at the registered data position straight from memory, so the damaged header
    // fields play no part.
    int32_t Sample(uint32_t index) const
    {
        int32_t sample;
        std::memcpy(&sample, memory.data() + AsioRingDataOffset + index * 4, 4);
        return sample;
    }
    // True while every guard byte still holds 0x5A, meaning nothing was written past the 128
    // registered elements.
    bool GuardIntact() const
    {
        return std::all_of(memory.begin() + AsioRingDataOffset + Count * 4, memory.end(),
                           [](uint8_t b) { return b == GuardByte; });
    }
};

// The engine keeps the shape a ring had when it was registered: a client that
// changes its header afterwards (here between periods; a flip while a period
// runs is the same to the engine) moves no access away from the data.
TEST_F(DamagedRings, AShapeChangedAfterRegistrationIsIgnored)
{
    struct Case {
        const char* name;
        void (*damage)(InlineRing&);
    };
    // Each case damages a single header field after registration. The million-element count comes
    // with matching masks, so the header is consistent but far larger than the memory.
    const Case cases[] = {
        {"data offset 490 bytes on", [](InlineRing& r) { r.DataOffset += 490; }},
        {"data offset onto the header", [](InlineRing& r) { r.DataOffset = 0; }},
        {"count of a million", [](InlineRing& r) { r.Count = 1u << 20, r.IndexMask = (1u << 20) - 1, r.PositionMask = (2u << 20) - 1; }},
        {"index mask all ones", [](InlineRing& r) { r.IndexMask = 0xFFFFFFFF; }},
        {"position mask 0", [](InlineRing& r) { r.PositionMask = 0; }},
        {"element size 4096", [](InlineRing& r) { r.ElementSize = 4096; }},
    };
    // Each case builds new rings and starts both channels. The damage then hits both rings before
    // the period runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedAsioRing in, out;
        ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 0, in.header, in.memory.size()));
        ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out.header, out.memory.size()));
        Start(AsioGroup, DirectionCapture, 0);
        Start(AsioGroup, DirectionPlayback, 0);
        const std::vector<int32_t> tone = Ramp(Period, 3, 1);
        // The tone is written through the header while it is still sound, so the output must be
        // exactly this ramp.
        RingCopyIn(RingWriteRegion(out.header, Period), tone.data(), Period, 4);
        RingAdvanceWrite(out.header, Period);

        c.damage(*in.header);
        c.damage(*out.header);
        mixer.MixPlaybackPeriod();
        EXPECT_EQ(TakeMixedPeriod().first, tone) << "the output ring is read where it was registered";
        // The positions still move by one period under the registered masks, even with the
        // position mask set to 0.
        EXPECT_EQ(out.header->ReadPosition, Period);
        Capture(Constant(Period, 7), Constant(Period, 0));
        EXPECT_EQ(in.header->WritePosition, Period);
        for (uint32_t i = 0; i < Period; ++i)
            ASSERT_EQ(in.Sample(i), 7) << "sample " << i;
        EXPECT_TRUE(in.GuardIntact()) << "nothing written past the registered data";
        EXPECT_TRUE(out.GuardIntact());

        // The channels are stopped and null rings registered before the end of the iteration. The
        // guarded rings are freed there and must not stay registered into the next case.
        Stop(AsioGroup, DirectionCapture, 0);
        Stop(AsioGroup, DirectionPlayback, 0);
        ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 0, nullptr, 0));
        ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, nullptr, 0));
    }
}

// After registration the WDM header is pointed at other memory and claims one channel. Capture
// must still write both channels into the registered data and leave the other memory as it was.
TEST_F(DamagedRings, AWdmRingKeepsItsRegisteredDataAndChannels)
{
    WdmRing ring(2, 128);
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionCapture, 0, &ring.header));
    ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionCapture, 1, &ring.header));
    Start(WdmGroup, DirectionCapture, 0);
    Start(WdmGroup, DirectionCapture, 1);
    std::vector<int32_t> elsewhere(4096, 0x5A5A);
    ring.header.Data = reinterpret_cast<uint8_t*>(elsewhere.data());
    ring.header.Channels = 1;
    Capture(Constant(Period, 7), Constant(Period, 8));
    EXPECT_EQ(ring.header.WritePosition, Period);
    // Data and Channels are restored only so the harness's Peek reads the registered memory. The
    // mixer had already written through the shape it registered.
    ring.header.Data = reinterpret_cast<uint8_t*>(ring.data.data()); // to read it back
    ring.header.Channels = 2;
    EXPECT_EQ(ring.Peek(Period), Stereo(Constant(Period, 7), Constant(Period, 8)));
    EXPECT_EQ(elsewhere, std::vector<int32_t>(4096, 0x5A5A));
}

} // namespace
