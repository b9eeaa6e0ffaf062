// The isochronous packet paths: when the device streams, what it does with
// odd packets, the playback buffer, and injected packet faults.
#include "DeviceFixture.h"

namespace pelgar::usb::test {
namespace {

using Streaming = DeviceFixture;

TEST_F(Streaming, OnlyAtAlternateSetting1WithARate)
{
    uint8_t packet[StreamingMaxPacket] = {};
    auto both = [&] {
        return std::pair{device.playbackFrame(std::span<const uint8_t>(packet, 192)).status,
                         device.captureFrame(packet).status};
    };
    const auto idle = std::pair{PacketStatus::NotStreaming, PacketStatus::NotStreaming};

    EXPECT_EQ(both(), idle); // unconfigured
    ASSERT_EQ(out(StdOutDevice, USB_REQUEST_SET_CONFIGURATION, 1, 0), ControlStatus::Ack);
    EXPECT_EQ(both(), idle); // alternate setting 0, no rate
    ASSERT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 1, PlaybackInterface), ControlStatus::Ack);
    ASSERT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 1, CaptureInterface), ControlStatus::Ack);
    EXPECT_EQ(both(), idle); // no rate yet
    ASSERT_EQ(setRate(CaptureEndpoint, 48000), ControlStatus::Ack);
    EXPECT_EQ(both(), std::pair(PacketStatus::NotStreaming, PacketStatus::Ok));
    ASSERT_EQ(setRate(PlaybackEndpoint, 48000), ControlStatus::Ack);
    EXPECT_EQ(both(), std::pair(PacketStatus::Ok, PacketStatus::Ok));
    ASSERT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 0, CaptureInterface), ControlStatus::Ack);
    EXPECT_EQ(both(), std::pair(PacketStatus::Ok, PacketStatus::NotStreaming));

    // The converters ran in every capture frame, streaming or not.
    EXPECT_EQ(device.counters().analogFrames, 6u * 48);
}

TEST_F(Streaming, OddPacketsAndBuffers)
{
    startStreaming(48000);
    uint8_t big[256] = {};
    PacketResult r = device.playbackFrame(big);
    EXPECT_EQ(r.status, PacketStatus::DataOverrun);
    EXPECT_EQ(r.length, StreamingMaxPacket);

    uint8_t small[100];
    r = device.captureFrame(small);
    EXPECT_EQ(r.status, PacketStatus::DataOverrun);
    EXPECT_EQ(r.length, 100u);

    r = device.captureFrame({});
    EXPECT_EQ(r.status, PacketStatus::Ok); // no transfer posted this frame
    EXPECT_EQ(r.length, 0u);

    r = device.playbackFrame({});
    EXPECT_EQ(r.status, PacketStatus::Ok);
    EXPECT_EQ(r.length, 0u);
}

TEST_F(Streaming, PacketFaultsForAsManyPacketsAsAsked)
{
    startStreaming(44100);
    uint8_t packet[StreamingMaxPacket] = {};
    struct Case {
        Direction direction;
        PacketStatus status;
    } const cases[] = {
        {Direction::Capture, PacketStatus::CrcError},        {Direction::Capture, PacketStatus::TransactionError},
        {Direction::Capture, PacketStatus::Dropped},         {Direction::Playback, PacketStatus::CrcError},
        {Direction::Playback, PacketStatus::Dropped},        {Direction::Playback, PacketStatus::NotResponding},
    };
    for (auto [direction, status] : cases) {
        device.setPacketFault(direction, status, 2);
        auto send = [&] {
            return direction == Direction::Capture ? device.captureFrame(packet)
                                                   : device.playbackFrame(std::span<const uint8_t>(packet, 176));
        };
        for (int i = 0; i < 2; ++i) {
            PacketResult r = send();
            EXPECT_EQ(r.status, status);
            EXPECT_EQ(r.length, 0u);
        }
        EXPECT_EQ(send().status, PacketStatus::Ok);
    }
    device.setPacketFault(Direction::Capture, PacketStatus::CrcError);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(device.captureFrame(packet).status, PacketStatus::CrcError);
    device.setPacketFault(Direction::Capture, PacketStatus::Ok);
    EXPECT_EQ(device.captureFrame(packet).status, PacketStatus::Ok);
}

TEST_F(Streaming, SilentOrRemovedDeviceAnswersNoPacket)
{
    startStreaming(48000);
    uint8_t packet[StreamingMaxPacket] = {};
    device.setResponding(false);
    EXPECT_EQ(device.captureFrame(packet).status, PacketStatus::NotResponding);
    EXPECT_EQ(device.playbackFrame(std::span<const uint8_t>(packet, 192)).status, PacketStatus::NotResponding);
    device.setResponding(true);
    EXPECT_EQ(device.captureFrame(packet).status, PacketStatus::Ok);
    device.surpriseRemove();
    EXPECT_EQ(device.captureFrame(packet).status, PacketStatus::NotResponding);
    EXPECT_EQ(device.playbackFrame(std::span<const uint8_t>(packet, 192)).status, PacketStatus::NotResponding);
}

TEST_F(Streaming, PlaybackBufferLatencyAndUnderruns)
{
    startStreaming(48000);
    auto output = device.setOutputCaptureBuffer(0, 48 * 10);
    std::vector<int16_t> frame(96);
    for (int i = 0; i < 48; ++i)
        frame[2 * i] = static_cast<int16_t>(1000 + i);
    std::vector<uint8_t> bytes = encode(frame);

    // Capture frame first: the first bus frame plays silence (an underrun),
    // the packet sent in it plays in the next one.
    uint8_t packet[StreamingMaxPacket];
    device.captureFrame(packet);
    device.playbackFrame(bytes);
    device.captureFrame(packet);
    ASSERT_EQ(output->size(), 96u);
    EXPECT_EQ(output->samples()[47], 0.0f);
    EXPECT_EQ(output->samples()[48], 1000 / 32768.0f);
    EXPECT_EQ(output->samples()[95], 1047 / 32768.0f);
    EXPECT_EQ(device.counters().playbackUnderruns, 48u);

    // Leaving the streaming setting empties the buffer.
    device.playbackFrame(bytes);
    ASSERT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 0, PlaybackInterface), ControlStatus::Ack);
    device.captureFrame(packet);
    EXPECT_EQ(output->samples()[96], 0.0f);
    EXPECT_EQ(device.counters().playbackUnderruns, 48u); // not streaming: silence is no underrun
}

TEST_F(Streaming, BusFramesWithoutAPacketCountAsMissedOnceADirectionHasBegun)
{
    startStreaming(48000);
    std::vector<uint8_t> outPacket(192);
    uint8_t in[StreamingMaxPacket];
    // Before the first packet of a direction nothing is missed: the host
    // has not begun.
    device.captureFrame({});
    device.captureFrame({});
    EXPECT_EQ(device.counters().playbackMissed, 0u);
    EXPECT_EQ(device.counters().captureMissed, 0u);
    // Frames in which both packets came, then frames in which one did not.
    for (int frame = 0; frame < 5; ++frame) {
        device.playbackFrame(outPacket);
        device.captureFrame(in);
    }
    device.captureFrame(in);               // no OUT packet
    device.playbackFrame(outPacket);
    device.captureFrame({});               // no IN transfer posted
    device.captureFrame({});               // neither
    EXPECT_EQ(device.counters().playbackMissed, 2u);
    EXPECT_EQ(device.counters().captureMissed, 2u);
    // A direction that stops streaming begins again from nothing.
    ASSERT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 0, PlaybackInterface), ControlStatus::Ack);
    device.captureFrame(in);
    ASSERT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 1, PlaybackInterface), ControlStatus::Ack);
    ASSERT_EQ(setRate(PlaybackEndpoint, 48000), ControlStatus::Ack);
    device.captureFrame(in);
    EXPECT_EQ(device.counters().playbackMissed, 2u);
}

TEST_F(Streaming, BufferStaysShortWhenTheDeviceClockIsSlow)
{
    // The host sends 48 frames every millisecond; the device takes 48 * (1 - 500e-6).
    startStreaming(48000);
    device.setClockDriftPpm(-500);
    std::vector<uint8_t> bytes(48 * 4, 0);
    uint8_t packet[StreamingMaxPacket];
    for (int i = 0; i < 20000; ++i) {
        device.playbackFrame(bytes);
        device.captureFrame(packet);
    }
    DeviceCounters c = device.counters();
    EXPECT_EQ(c.playbackOverflows, 0u);
    // 480 frames too many arrive over 20 s; all but the few kept are slipped.
    EXPECT_GE(c.playbackSlips, 480u - 4 * 49);
    EXPECT_LE(c.playbackSlips, 480u);
    EXPECT_EQ(c.playbackUnderruns, 0u);
}

} // namespace
} // namespace pelgar::usb::test
