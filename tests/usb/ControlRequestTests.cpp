// Standard and class requests on the default pipe, as the driver sends them.
#include <random>

#include "DeviceFixture.h"

namespace pelgar::usb::test {
namespace {

// Every test here starts from configuration 1, so class requests and SET_INTERFACE are accepted;
// tests that need the unconfigured state send SET_CONFIGURATION 0 themselves.
class ControlRequests : public DeviceFixture {
protected:
    void SetUp() override
    {
        ASSERT_EQ(out(StdOutDevice, USB_REQUEST_SET_CONFIGURATION, 1, 0), ControlStatus::Ack);
    }
};

TEST_F(ControlRequests, ConfigurationAndInterfaces)
{
    // GET_CONFIGURATION answers with one byte, the value that SetUp selected.
    EXPECT_EQ(in(StdInDevice, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1).bytes, std::vector<uint8_t>{1});
    EXPECT_EQ(device.alternateSetting(1), 0);
    // wValue carries the alternate setting and wIndex the interface number, so this puts interface
    // 2 at setting 1.
    EXPECT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 1, 2), ControlStatus::Ack);
    EXPECT_EQ(device.alternateSetting(2), 1);
    EXPECT_EQ(in(StdInInterface, USB_REQUEST_GET_INTERFACE, 0, 2, 1).bytes, std::vector<uint8_t>{1});

    // Settings and interfaces the device does not have.
    EXPECT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 2, 1), ControlStatus::Stall);
    // Interface 0 has only setting 0, and the next request names interface 5, which does not
    // exist.
    EXPECT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 1, 0), ControlStatus::Stall);
    EXPECT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 0, 5), ControlStatus::Stall);
    // The device descriptor reports one configuration, so value 2 stalls and the current
    // configuration stays at 1.
    EXPECT_EQ(out(StdOutDevice, USB_REQUEST_SET_CONFIGURATION, 2, 0), ControlStatus::Stall);
    EXPECT_EQ(device.configuration(), 1);

    // Unconfiguring returns every interface to alternate setting 0 and forgets the rates.
    EXPECT_EQ(setRate(CaptureEndpoint, 48000), ControlStatus::Ack);
    // With interface 2 at setting 1 from above and a rate now set, capture counts as streaming.
    EXPECT_TRUE(device.streaming(Direction::Capture));
    EXPECT_EQ(out(StdOutDevice, USB_REQUEST_SET_CONFIGURATION, 0, 0), ControlStatus::Ack);
    EXPECT_EQ(device.configuration(), 0);
    EXPECT_EQ(device.alternateSetting(2), 0);
    EXPECT_FALSE(device.streaming(Direction::Capture));
    // With no configuration, SET_INTERFACE stalls even for a setting that exists.
    EXPECT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 1, 2), ControlStatus::Stall);
}

TEST_F(ControlRequests, SamplingFrequencyOnBothEndpoints)
{
    // 44100 travels as 0x44 0xAC 0x00.
    EXPECT_EQ(out(ClassOutEndpoint, USB_AUDIO_SET_CUR, 0x0100, 0x01, {0x44, 0xAC, 0x00}), ControlStatus::Ack);
    EXPECT_EQ(device.sampleRate(), 44100u);
    // The rate was set through endpoint 0x01 but is read back through 0x82. The device keeps a
    // single rate, which the next SET_CUR on the capture endpoint replaces.
    Reply cur = in(ClassInEndpoint, USB_AUDIO_GET_CUR, 0x0100, 0x82, 3);
    EXPECT_EQ(cur.status, ControlStatus::Ack);
    EXPECT_EQ(cur.bytes, (std::vector<uint8_t>{0x44, 0xAC, 0x00}));
    EXPECT_EQ(setRate(CaptureEndpoint, 48000), ControlStatus::Ack);
    EXPECT_EQ(device.sampleRate(), 48000u);

    // Each refused request must stall and leave the 48000 rate untouched. The loop checks both
    // after every case.
    struct Case {
        const char* what;
        uint8_t request;
        uint16_t value, index;
        std::vector<uint8_t> data;
    } const refused[] = {
        {"unsupported rate", USB_AUDIO_SET_CUR, 0x0100, 0x01, {0x00, 0x77, 0x01}}, // 96000
        {"rate zero", USB_AUDIO_SET_CUR, 0x0100, 0x82, {0, 0, 0}},
        {"two bytes", USB_AUDIO_SET_CUR, 0x0100, 0x01, {0x44, 0xAC}},
        {"pitch control", USB_AUDIO_SET_CUR, 0x0200, 0x01, {1}},
        {"other endpoint", USB_AUDIO_SET_CUR, 0x0100, 0x81, {0x44, 0xAC, 0x00}},
        {"SET_RES", USB_AUDIO_SET_RES, 0x0100, 0x01, {0x44, 0xAC, 0x00}},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(out(ClassOutEndpoint, c.request, c.value, c.index, c.data), ControlStatus::Stall) << c.what;
        EXPECT_EQ(device.sampleRate(), 48000u) << c.what;
    }
    // A range query such as GET_MIN on the sampling-frequency control stalls.
    EXPECT_EQ(in(ClassInEndpoint, USB_AUDIO_GET_MIN, 0x0100, 0x01, 3).status, ControlStatus::Stall);
}

TEST_F(ControlRequests, FeatureUnitsAnswerAsADeviceWould)
{
    struct Case {
        uint8_t unit;
        int16_t min, max;
    } const units[] = {{9, -0x4000, 0x0000}, {10, -0x4000, 0x2200}, {13, -0x4000, 0x1600}};
    // Each feature unit has its own limits: min is the same for all three and max differs. The
    // checks below run for channels 1 and 2 of each unit.
    for (auto [unit, min, max] : units) {
        for (uint8_t channel : {1, 2}) {
            // The control selector goes in the high byte and the channel in the low byte, so
            // volume on channel 1 is 0x0201.
            const uint16_t value = USB_AUDIO_VOLUME_CONTROL << 8 | channel;
            // The unit ID goes in the high byte of wIndex and interface 0 in the low byte, so unit
            // 9 gives 0x0900.
            const uint16_t index = unit << 8;
            auto read = [&](uint8_t request) {
                Reply r = in(ClassInInterface, request, value, index, 2);
                EXPECT_EQ(r.status, ControlStatus::Ack);
                // Reassembles the two-byte reply, low byte first. A reply of any other size yields
                // 0 rather than reading past the bytes.
                return r.bytes.size() == 2 ? static_cast<int16_t>(r.bytes[0] | r.bytes[1] << 8) : int16_t{0};
            };
            EXPECT_EQ(read(USB_AUDIO_GET_MIN), min);
            EXPECT_EQ(read(USB_AUDIO_GET_MAX), max);
            EXPECT_EQ(read(USB_AUDIO_GET_RES), 1);

            // In range: kept; out of range: clamped; 0x8000: silence, kept.
            EXPECT_EQ(setVolume(unit, channel, -1541), ControlStatus::Ack);
            EXPECT_EQ(read(USB_AUDIO_GET_CUR), -1541);
            EXPECT_EQ(device.featureUnit(unit)->volume(channel), -1541);
            // 0x7F00 is above every unit's max, so the stored value is clamped to max rather than
            // refused, and the request still acks.
            EXPECT_EQ(setVolume(unit, channel, 0x7F00), ControlStatus::Ack);
            EXPECT_EQ(read(USB_AUDIO_GET_CUR), max);
            EXPECT_EQ(setVolume(unit, channel, -0x7F00), ControlStatus::Ack);
            EXPECT_EQ(read(USB_AUDIO_GET_CUR), min);
            // INT16_MIN (0x8000) is kept as sent rather than clamped to min, and it maps to a gain
            // of exactly 0.
            EXPECT_EQ(setVolume(unit, channel, INT16_MIN), ControlStatus::Ack);
            EXPECT_EQ(read(USB_AUDIO_GET_CUR), INT16_MIN);
            // gain takes a zero-based channel index, while volume and the request take the
            // one-based channel number.
            EXPECT_EQ(device.featureUnit(unit)->gain(channel - 1), 0.0f);
        }
        // Mute uses channel 0 (wValue 0x0100), and GET_CUR returns it as a single byte, 1 or 0.
        EXPECT_EQ(setMute(unit, true), ControlStatus::Ack);
        EXPECT_EQ(in(ClassInInterface, USB_AUDIO_GET_CUR, 0x0100, unit << 8, 1).bytes, std::vector<uint8_t>{1});
        EXPECT_EQ(setMute(unit, false), ControlStatus::Ack);
        EXPECT_EQ(in(ClassInInterface, USB_AUDIO_GET_CUR, 0x0100, unit << 8, 1).bytes, std::vector<uint8_t>{0});
    }
}

TEST_F(ControlRequests, UnknownAndMalformedRequestsStall)
{
    // Each case carries its own bmRequestType and wLength. That lets a case pair a request with
    // the wrong direction, or with a length that does not fit the control.
    struct Case {
        const char* what;
        uint8_t type, request;
        uint16_t value, index;
        uint16_t length;
    } const cases[] = {
        {"mute on channel 1", ClassOutInterface, USB_AUDIO_SET_CUR, 0x0101, 0x0900, 1},
        {"volume on master", ClassOutInterface, USB_AUDIO_SET_CUR, 0x0200, 0x0900, 2},
        {"volume on channel 3", ClassOutInterface, USB_AUDIO_SET_CUR, 0x0203, 0x0900, 2},
        {"volume with one byte", ClassOutInterface, USB_AUDIO_SET_CUR, 0x0201, 0x0900, 1},
        {"bass control", ClassOutInterface, USB_AUDIO_SET_CUR, 0x0301, 0x0900, 1},
        {"mute range", ClassInInterface, USB_AUDIO_GET_MIN, 0x0100, 0x0900, 1},
        {"SET_MIN", ClassOutInterface, USB_AUDIO_SET_MIN, 0x0201, 0x0900, 2},
        {"terminal has no controls", ClassOutInterface, USB_AUDIO_SET_CUR, 0x0100, 0x0100, 1},
        {"mixer has no controls", ClassInInterface, USB_AUDIO_GET_CUR, 0x0100, 0x0B00, 1},
        {"unknown unit", ClassOutInterface, USB_AUDIO_SET_CUR, 0x0100, 0x0C00, 1},
        {"streaming interface", ClassOutInterface, USB_AUDIO_SET_CUR, 0x0100, 0x0901, 1},
        {"GET sent host to device", ClassOutInterface, USB_AUDIO_GET_CUR, 0x0201, 0x0900, 2},
        {"SET sent device to host", ClassInInterface, USB_AUDIO_SET_CUR, 0x0201, 0x0900, 2},
        {"GET_STAT", ClassInInterface, USB_AUDIO_GET_STAT, 0x0000, 0x0900, 1},
        {"no data stage", ClassOutInterface, USB_AUDIO_SET_CUR, 0x0100, 0x0900, 0},
        {"vendor request", 0x40, 0x01, 0, 0, 0},
        {"SET_FEATURE halt on iso endpoint", StdOutEndpoint, USB_REQUEST_SET_FEATURE, 0, 0x01, 0},
        {"remote wake-up", StdOutDevice, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0, 0},
        {"SYNC_FRAME", 0x82, USB_REQUEST_SYNC_FRAME, 0, 0x01, 2},
        {"SET_DESCRIPTOR", StdOutDevice, USB_REQUEST_SET_DESCRIPTOR, 0x0100, 0, 18},
        {"GET_DESCRIPTOR host to device", StdOutDevice, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 18},
    };
    for (const auto& c : cases) {
        // The buffer always matches wLength, so the device sees a data stage of exactly the
        // declared size.
        std::vector<uint8_t> data(c.length, 0);
        // Calls controlRequest directly so that one path serves both directions with each case's
        // raw setup fields.
        EXPECT_EQ(device.controlRequest(setupPacket(c.type, c.request, c.value, c.index, c.length), data).status,
                  ControlStatus::Stall)
            << c.what;
    }
    // Nothing changed on the way.
    EXPECT_FALSE(device.featureUnit(9)->muted());
    // Volume starts at 0 here, so none of the malformed SET_CUR cases reached the unit.
    EXPECT_EQ(device.featureUnit(9)->volume(1), 0);
    // Each case counts as exactly one stall. The SET_CONFIGURATION from SetUp acked and adds
    // nothing.
    EXPECT_EQ(device.counters().stalls, std::size(cases));
}

TEST_F(ControlRequests, ClassRequestsNeedAConfiguration)
{
    // Dropping back to configuration 0 makes both interface and endpoint class requests stall.
    ASSERT_EQ(out(StdOutDevice, USB_REQUEST_SET_CONFIGURATION, 0, 0), ControlStatus::Ack);
    EXPECT_EQ(setMute(9, true), ControlStatus::Stall);
    EXPECT_EQ(setRate(PlaybackEndpoint, 44100), ControlStatus::Stall);
}

TEST_F(ControlRequests, ClearEndpointHalt)
{
    // Endpoint 0, the OUT streaming endpoint and the IN streaming endpoint all accept
    // CLEAR_FEATURE(ENDPOINT_HALT). 0x03 stalls.
    for (uint16_t ep : {0x00, 0x01, 0x82})
        EXPECT_EQ(out(StdOutEndpoint, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, ep), ControlStatus::Ack);
    EXPECT_EQ(out(StdOutEndpoint, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x03), ControlStatus::Stall);
    // Only two clears are counted: the one on endpoint 0 acks without being counted.
    EXPECT_EQ(device.counters().endpointHaltClears, 2u);
    // 0x82 as bmRequestType is a standard IN request to an endpoint. Two zero bytes report that
    // endpoint 0x82 is not halted.
    Reply status = in(0x82, USB_REQUEST_GET_STATUS, 0, 0x82, 2);
    EXPECT_EQ(status.bytes, (std::vector<uint8_t>{0, 0}));
}

TEST_F(ControlRequests, InjectedClassFailuresStallThenStop)
{
    // The next two class requests stall whatever they contain, and neither of them changes the
    // device.
    device.setClassRequestFailures(2);
    EXPECT_EQ(setRate(PlaybackEndpoint, 44100), ControlStatus::Stall);
    EXPECT_EQ(setVolume(10, 1, -256), ControlStatus::Stall);
    // 48000 is the rate from before the failed SET_CUR, so the stalled request left it alone.
    EXPECT_EQ(device.sampleRate(), 48000u);
    EXPECT_EQ(device.featureUnit(10)->volume(1), 0);
    // The failure count is used up, so the same request now acks.
    EXPECT_EQ(setVolume(10, 1, -256), ControlStatus::Ack);
    // Standard requests are not class requests.
    device.setClassRequestFailures();
    EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).status, ControlStatus::Ack);
    EXPECT_EQ(setMute(9, true), ControlStatus::Stall);
    // A count of 0 turns class-request failures off.
    device.setClassRequestFailures(0);
    EXPECT_EQ(setMute(9, true), ControlStatus::Ack);
}

TEST_F(ControlRequests, ASilentDeviceAnswersNothing)
{
    // Unlike a stall, a silent device gives NoResponse to standard and class requests alike, and
    // the mute request is not applied.
    device.setResponding(false);
    EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).status, ControlStatus::NoResponse);
    EXPECT_EQ(setMute(9, true), ControlStatus::NoResponse);
    EXPECT_FALSE(device.featureUnit(9)->muted());
    device.setResponding(true);
    EXPECT_EQ(setMute(9, true), ControlStatus::Ack);

    // After a surprise removal the device gives NoResponse even to a standard request.
    device.surpriseRemove();
    EXPECT_TRUE(device.removed());
    EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).status, ControlStatus::NoResponse);
}

TEST_F(ControlRequests, BusResetUnconfigures)
{
    ASSERT_EQ(setVolume(9, 1, -512), ControlStatus::Ack);
    // A bus reset drops the device to configuration 0 but keeps feature-unit settings, such as the
    // volume set above.
    device.busReset();
    EXPECT_EQ(device.configuration(), 0);
    EXPECT_EQ(device.featureUnit(9)->volume(1), -512);
}

TEST_F(ControlRequests, RandomSetupPacketsNeverOverrunTheDataStage)
{
    // The fixed seed makes every round reproducible, and a failing assertion streams the round
    // number to locate it.
    std::mt19937 random(160);
    for (int round = 0; round < 50000; ++round) {
        // Bias towards the request types and codes the device knows.
        static constexpr uint8_t types[] = {0x00, 0x80, 0x01, 0x81, 0x02, 0x82, 0x21, 0xA1, 0x22, 0xA2, 0x40};
        // Request codes are half 0-12 and half 0x80-0x85. wValue and wIndex are mostly kept small,
        // otherwise fully random; wIndex below 0x0E00 reaches unit IDs up to 13 in its high byte.
        // wLength stays below 300.
        USB_DEFAULT_PIPE_SETUP_PACKET s = setupPacket(
            types[random() % std::size(types)],
            static_cast<uint8_t>(random() % 2 ? random() % 13 : 0x80 | random() % 6),
            static_cast<uint16_t>(random() % 3 ? random() % 0x400 : random()),
            static_cast<uint16_t>(random() % 3 ? random() % 0x0E00 : random()),
            static_cast<uint16_t>(random() % 300));
        // The data stage is random bytes of the declared length, so OUT requests carry arbitrary
        // payloads.
        std::vector<uint8_t> data(s.wLength, 0);
        for (auto& b : data)
            b = static_cast<uint8_t>(random());
        ControlResult r = device.controlRequest(s, data);
        // The device may answer short but never with more than wLength.
        ASSERT_LE(r.length, s.wLength) << round;
        // A stall or a missing answer carries no data at all.
        if (r.status != ControlStatus::Ack) {
            ASSERT_EQ(r.length, 0u);
        }
    }
    // Whatever was accepted, the device still answers and streams at a supported rate.
    EXPECT_TRUE(device.sampleRate() == 44100 || device.sampleRate() == 48000);
    // After all rounds the device still returns a full 18-byte device descriptor.
    EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).bytes.size(), 18u);
}

} // namespace
} // namespace pelgar::usb::test
