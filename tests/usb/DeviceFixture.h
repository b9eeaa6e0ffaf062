// Drives the virtual device the way the bus will: setup packets on the
// default pipe and one packet per 1 ms frame.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Device/VirtualAudioDevice.h"
#include "usbaudio.h"

namespace pelgar::usb::test {

// Zeroes every field of the setup packet, then fills the five fields, using the byte and word
// members of their unions.
inline USB_DEFAULT_PIPE_SETUP_PACKET setupPacket(uint8_t requestType, uint8_t request, uint16_t value,
                                                 uint16_t index, uint16_t length)
{
    USB_DEFAULT_PIPE_SETUP_PACKET s{};
    s.bmRequestType.B = requestType;
    s.bRequest = request;
    s.wValue.W = value;
    s.wIndex.W = index;
    s.wLength = length;
    return s;
}

// bmRequestType values.
constexpr uint8_t StdInDevice = 0x80;
constexpr uint8_t StdOutDevice = 0x00;
constexpr uint8_t StdOutInterface = 0x01;
constexpr uint8_t StdInInterface = 0x81;
constexpr uint8_t StdOutEndpoint = 0x02;
// Bit 7 is the direction (set for device to host), bits 5-6 the type (0 standard, 1 class), and
// bits 0-4 the recipient (0 device, 1 interface, 2 endpoint). So 0x21 is a class request to an
// interface, and 0xA1 is the same request sent device to host.
constexpr uint8_t ClassOutInterface = 0x21;
constexpr uint8_t ClassInInterface = 0xA1;
constexpr uint8_t ClassOutEndpoint = 0x22;
constexpr uint8_t ClassInEndpoint = 0xA2;

// bytes holds only what the device returned; a stalled request returns no bytes.
struct Reply {
    ControlStatus status;
    std::vector<uint8_t> bytes;
};

class DeviceFixture : public ::testing::Test {
protected:
    VirtualAudioDevice device;

    Reply in(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
    {
        // Filled with 0xEE so that bytes the device did not write stand out, until the resize
        // trims the buffer to r.length.
        std::vector<uint8_t> buffer(length, 0xEE);
        ControlResult r = device.controlRequest(setupPacket(type, request, value, index, length), buffer);
        buffer.resize(r.length);
        return {r.status, buffer};
    }

    ControlStatus out(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                      std::vector<uint8_t> data = {})
    {
        // wLength is taken from the data size, so an OUT request always carries a data stage of
        // exactly that size.
        auto length = static_cast<uint16_t>(data.size());
        return device.controlRequest(setupPacket(type, request, value, index, length), data).status;
    }

    Reply getDescriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t language = 0)
    {
        // The descriptor type goes in the high byte of wValue and the index in the low byte. The
        // language goes in wIndex and is 0 for anything but strings.
        return in(StdInDevice, USB_REQUEST_GET_DESCRIPTOR, USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(type, index),
                  language, length);
    }

    ControlStatus setRate(uint8_t endpoint, uint32_t rate)
    {
        // The rate is sent as three bytes, low byte first, so 44100 becomes 0x44 0xAC 0x00. wValue
        // 0x0100 selects the sampling-frequency control, and wIndex names the endpoint.
        return out(ClassOutEndpoint, USB_AUDIO_SET_CUR, USB_AUDIO_SAMPLING_FREQ_CONTROL << 8, endpoint,
                   {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                    static_cast<uint8_t>(rate >> 16)});
    }

    ControlStatus setVolume(uint8_t unit, uint8_t channel, int16_t code)
    {
        // The volume is sent as two's complement, low byte first: -1541 becomes 0xFB 0xF9.
        auto bits = static_cast<uint16_t>(code);
        return out(ClassOutInterface, USB_AUDIO_SET_CUR, USB_AUDIO_VOLUME_CONTROL << 8 | channel, unit << 8,
                   {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)});
    }

    ControlStatus setMute(uint8_t unit, bool mute)
    {
        // wValue holds channel 0, so mute applies to the master channel.
        return out(ClassOutInterface, USB_AUDIO_SET_CUR, USB_AUDIO_MUTE_CONTROL << 8, unit << 8,
                   {static_cast<uint8_t>(mute ? 1 : 0)});
    }

    // Configuration 1, both streaming interfaces at alternate setting 1, rate on both endpoints.
    void startStreaming(uint32_t rate)
    {
        // The configuration comes first, because without it both the rate requests and
        // SET_INTERFACE stall.
        ASSERT_EQ(out(StdOutDevice, USB_REQUEST_SET_CONFIGURATION, 1, 0), ControlStatus::Ack);
        ASSERT_EQ(setRate(PlaybackEndpoint, rate), ControlStatus::Ack);
        ASSERT_EQ(setRate(CaptureEndpoint, rate), ControlStatus::Ack);
        // Both interfaces move to setting 1 only after the rate is set on both endpoints.
        ASSERT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 1, PlaybackInterface), ControlStatus::Ack);
        ASSERT_EQ(out(StdOutInterface, USB_REQUEST_SET_INTERFACE, 1, CaptureInterface), ControlStatus::Ack);
    }

    // Runs `busFrames` capture frames and returns the interleaved samples received.
    std::vector<int16_t> capture(uint32_t busFrames, std::vector<uint32_t>* frameCounts = nullptr)
    {
        std::vector<int16_t> samples;
        uint8_t packet[StreamingMaxPacket];
        for (uint32_t f = 0; f < busFrames; ++f) {
            PacketResult r = device.captureFrame(packet);
            EXPECT_EQ(r.status, PacketStatus::Ok);
            // Samples are little-endian pairs; the condition i + 1 < r.length drops an odd
            // trailing byte.
            for (uint32_t i = 0; i + 1 < r.length; i += 2)
                samples.push_back(static_cast<int16_t>(packet[i] | packet[i + 1] << 8));
            if (frameCounts)
                frameCounts->push_back(r.length / BytesPerFrame);
        }
        return samples;
    }
};

inline std::vector<uint8_t> encode(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> bytes;
    for (int16_t s : samples) {
        // Each sample goes low byte first, so -2 becomes 0xFE 0xFF.
        auto v = static_cast<uint16_t>(s);
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    return bytes;
}

} // namespace pelgar::usb::test
