// The walker on configurations of other 2-in/2-out audio class 1.0 devices,
// written after the layout of public `lsusb -v` listings: a synthesizer with
// an audio function and a MIDI interface, and a 16-bit USB codec chip with a
// HID interface (the usual shape of such codecs: feature units, a selector, a
// mono microphone, several alternate settings). Each has something our own device
// lacks: no feature units, a cleared bus-powered bit, 24-bit subframes,
// class-specific MIDI descriptors, a selector unit, a HID descriptor,
// synchronous capture, several formats per interface.
#include <vector>

#include "Descriptors/DescriptorWalker.h"
#include "usbaudio.h"

#include <gtest/gtest.h>

namespace pelgar::usb {
namespace {

// clang-format off
const std::vector<uint8_t> SynthesizerConfiguration = {
    // configuration: 248 bytes, 4 interfaces, value 1, self powered (bit 7 missing), 0 mA
    9, 0x02, 248, 0, 4, 1, 0, 0x40, 0,
    // interface 0: audio control
    9, 0x04, 0, 0, 0, 0x01, 0x01, 0, 0,
    // AC header: ADC 1.00, total 52, streaming interfaces 1 and 2
    10, 0x24, 0x01, 0x00, 0x01, 52, 0, 2, 1, 2,
    // IT 1: USB streaming, 2 channels, left + right
    12, 0x24, 0x02, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0,
    // OT 3: speaker, from IT 1
    9, 0x24, 0x03, 3, 0x01, 0x03, 0, 1, 0,
    // IT 4: line connector, 2 channels, no spatial locations
    12, 0x24, 0x02, 4, 0x03, 0x06, 0, 2, 0x00, 0x00, 0, 0,
    // OT 7: USB streaming, from IT 4
    9, 0x24, 0x03, 7, 0x01, 0x01, 0, 4, 0,
    // interface 1 alternate 0: playback idle
    9, 0x04, 1, 0, 0, 0x01, 0x02, 0, 0,
    // interface 1 alternate 1: playback
    9, 0x04, 1, 1, 1, 0x01, 0x02, 0, 0,
    7, 0x24, 0x01, 1, 1, 0x01, 0x00,                 // AS general: link IT 1, delay 1, PCM
    11, 0x24, 0x02, 1, 2, 3, 24, 1, 0x44, 0xAC, 0x00, // type I, 2 ch, 3-byte subframes, 24 bit, 44100
    9, 0x05, 0x01, 0x09, 0x26, 0x01, 1, 0, 0,         // EP 1 OUT iso adaptive, 294 bytes
    7, 0x25, 0x01, 0x00, 0, 0, 0,                     // EP general: no controls
    // interface 2 alternate 0: capture idle
    9, 0x04, 2, 0, 0, 0x01, 0x02, 0, 0,
    // interface 2 alternate 1: capture
    9, 0x04, 2, 1, 1, 0x01, 0x02, 0, 0,
    7, 0x24, 0x01, 7, 1, 0x01, 0x00,                 // AS general: link OT 7
    11, 0x24, 0x02, 1, 2, 3, 24, 1, 0x44, 0xAC, 0x00,
    9, 0x05, 0x82, 0x05, 0x26, 0x01, 1, 0, 0,         // EP 2 IN iso asynchronous, 294 bytes
    7, 0x25, 0x01, 0x00, 0, 0, 0,
    // interface 3: MIDI streaming
    9, 0x04, 3, 0, 2, 0x01, 0x03, 0, 0,
    7, 0x24, 0x01, 0x00, 0x01, 65, 0,                // MS header, total 65
    6, 0x24, 0x02, 0x01, 1, 0,                       // MIDI IN jack, embedded
    6, 0x24, 0x02, 0x02, 2, 0,                       // MIDI IN jack, external
    9, 0x24, 0x03, 0x01, 3, 1, 2, 1, 0,              // MIDI OUT jack, embedded
    9, 0x24, 0x03, 0x02, 4, 1, 1, 1, 0,              // MIDI OUT jack, external
    9, 0x05, 0x03, 0x02, 0x40, 0x00, 0, 0, 0,        // EP 3 OUT bulk
    5, 0x25, 0x01, 1, 1,                             // MS endpoint: jack 1
    9, 0x05, 0x84, 0x02, 0x40, 0x00, 0, 0, 0,        // EP 4 IN bulk
    5, 0x25, 0x01, 1, 3,                             // MS endpoint: jack 3
};

const std::vector<uint8_t> CodecConfiguration = {
    // configuration: 298 bytes, 4 interfaces, value 1, bus powered, 100 mA
    9, 0x02, 0x2A, 0x01, 4, 1, 0, 0x80, 50,
    // interface 0: audio control
    9, 0x04, 0, 0, 0, 0x01, 0x01, 0, 0,
    10, 0x24, 0x01, 0x00, 0x01, 78, 0, 2, 1, 2,      // header, total 78
    12, 0x24, 0x02, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0, // IT 1 USB streaming, stereo
    10, 0x24, 0x06, 2, 1, 1, 0x01, 0x02, 0x02, 0,    // FU 2 from IT 1: master mute, L/R volume
    9, 0x24, 0x03, 3, 0x01, 0x03, 0, 2, 0,           // OT 3 speaker from FU 2
    12, 0x24, 0x02, 4, 0x01, 0x02, 0, 1, 0x01, 0x00, 0, 0, // IT 4 microphone, mono
    9, 0x24, 0x06, 5, 4, 1, 0x03, 0x00, 0,           // FU 5 from IT 4: master mute + volume
    7, 0x24, 0x05, 6, 1, 5, 0,                       // SU 6: one input, FU 5
    9, 0x24, 0x03, 7, 0x01, 0x01, 0, 6, 0,           // OT 7 USB streaming from SU 6
    // interface 1: playback, idle + stereo 16 bit + mono 16 bit
    9, 0x04, 1, 0, 0, 0x01, 0x02, 0, 0,
    9, 0x04, 1, 1, 1, 0x01, 0x02, 0, 0,
    7, 0x24, 0x01, 1, 1, 0x01, 0x00,
    17, 0x24, 0x02, 1, 2, 2, 16, 3, 0x00, 0x7D, 0x00, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00,
    9, 0x05, 0x01, 0x09, 0xC0, 0x00, 1, 0, 0,         // EP 1 OUT adaptive, 192 bytes
    7, 0x25, 0x01, 0x01, 1, 1, 0,                     // sampling frequency control, lock delay 1 ms
    9, 0x04, 1, 2, 1, 0x01, 0x02, 0, 0,
    7, 0x24, 0x01, 1, 1, 0x01, 0x00,
    17, 0x24, 0x02, 1, 1, 2, 16, 3, 0x00, 0x7D, 0x00, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00,
    9, 0x05, 0x01, 0x09, 0x60, 0x00, 1, 0, 0,         // 96 bytes
    7, 0x25, 0x01, 0x01, 1, 1, 0,
    // interface 2: capture, idle + mono 16 bit at seven rates
    9, 0x04, 2, 0, 0, 0x01, 0x02, 0, 0,
    9, 0x04, 2, 1, 1, 0x01, 0x02, 0, 0,
    7, 0x24, 0x01, 7, 1, 0x01, 0x00,
    29, 0x24, 0x02, 1, 1, 2, 16, 7,
        0x40, 0x1F, 0x00, 0x11, 0x2B, 0x00, 0x80, 0x3E, 0x00, 0x22, 0x56, 0x00,
        0x00, 0x7D, 0x00, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00,
    9, 0x05, 0x82, 0x0D, 0x60, 0x00, 1, 0, 0,         // EP 2 IN synchronous, 96 bytes
    7, 0x25, 0x01, 0x01, 0, 0, 0,
    // interface 3: HID with one interrupt endpoint
    9, 0x04, 3, 0, 1, 0x03, 0x00, 0x00, 0,
    9, 0x21, 0x00, 0x01, 0, 1, 0x22, 0x21, 0x00,
    7, 0x05, 0x85, 0x03, 0x01, 0x00, 32,
};
// clang-format on

TEST(OtherDevices, SynthesizerAudioFunction)
{
    ASSERT_EQ(SynthesizerConfiguration.size(), 248u);
    ASSERT_EQ(checkConfiguration(SynthesizerConfiguration), ConfigurationCheck::Valid);
    auto f = describeAudioFunction(SynthesizerConfiguration);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->controlInterface, 0);
    EXPECT_TRUE(f->featureUnits.empty());
    EXPECT_TRUE(f->units.empty());
    ASSERT_EQ(f->terminals.size(), 4u);
    EXPECT_EQ(f->terminal(3)->type, USB_AUDIO_TERMINAL_SPEAKER);
    EXPECT_EQ(f->terminal(3)->source, 1);
    EXPECT_EQ(f->terminal(4)->type, USB_AUDIO_TERMINAL_LINE_CONNECTOR);
    EXPECT_EQ(f->terminal(4)->channels, 2);
    EXPECT_EQ(f->terminal(7)->source, 4);

    ASSERT_EQ(f->settings.size(), 2u); // the MIDI interface is not an audio stream
    for (auto [iface, link, address] : {std::tuple{1, 1, 0x01}, std::tuple{2, 7, 0x82}}) {
        const AudioStreamingSetting* s = f->setting(static_cast<uint8_t>(iface), 1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->terminalLink, link);
        EXPECT_EQ(s->subframeSize, 3);
        EXPECT_EQ(s->bitResolution, 24);
        EXPECT_EQ(s->rates, std::vector<uint32_t>{44100});
        ASSERT_EQ(s->endpoints.size(), 1u);
        EXPECT_EQ(s->endpoints[0].address, address);
        EXPECT_EQ(s->endpoints[0].maxPacketSize, 294);
        EXPECT_EQ(s->endpoints[0].classControls, 0);
    }

    // The stack-style search finds the MIDI interface and its bulk endpoints.
    const auto* midi = findInterface(SynthesizerConfiguration, 0, -1, -1, USB_AUDIO_INTERFACE_CLASS,
                                     USB_AUDIO_SUBCLASS_MIDISTREAMING, -1);
    ASSERT_NE(midi, nullptr);
    EXPECT_EQ(midi->bInterfaceNumber, 3);
    size_t at = static_cast<size_t>(reinterpret_cast<const uint8_t*>(midi) - SynthesizerConfiguration.data());
    const auto* ep = findDescriptor(SynthesizerConfiguration, at, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(ep)->bmAttributes & USB_ENDPOINT_TYPE_MASK,
              USB_ENDPOINT_TYPE_BULK);
}

TEST(OtherDevices, CodecAudioFunction)
{
    ASSERT_EQ(CodecConfiguration.size(), 298u);
    ASSERT_EQ(checkConfiguration(CodecConfiguration), ConfigurationCheck::Valid);
    auto f = describeAudioFunction(CodecConfiguration);
    ASSERT_TRUE(f.has_value());

    ASSERT_EQ(f->featureUnits.size(), 2u);
    EXPECT_EQ(f->featureUnit(2)->source, 1);
    EXPECT_EQ(f->featureUnit(2)->controls, (std::vector<uint32_t>{0x01, 0x02, 0x02}));
    EXPECT_EQ(f->featureUnit(5)->source, 4);
    EXPECT_EQ(f->featureUnit(5)->controls, (std::vector<uint32_t>{0x03, 0x00}));
    ASSERT_EQ(f->units.size(), 1u);
    EXPECT_EQ(f->units[0].subtype, USB_AUDIO_AC_SELECTOR_UNIT);
    EXPECT_EQ(f->units[0].sources, std::vector<uint8_t>{5});
    EXPECT_EQ(f->terminal(4)->type, USB_AUDIO_TERMINAL_MICROPHONE);
    EXPECT_EQ(f->terminal(4)->channels, 1);

    ASSERT_EQ(f->settings.size(), 3u);
    EXPECT_EQ(f->setting(1, 1)->channels, 2);
    EXPECT_EQ(f->setting(1, 2)->channels, 1);
    EXPECT_EQ(f->setting(1, 2)->endpoints[0].maxPacketSize, 96);
    EXPECT_EQ(f->setting(1, 1)->rates, (std::vector<uint32_t>{32000, 44100, 48000}));
    const AudioStreamingSetting* capture = f->setting(2, 1);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->rates,
              (std::vector<uint32_t>{8000, 11025, 16000, 22050, 32000, 44100, 48000}));
    EXPECT_EQ(capture->endpoints[0].attributes & USB_ENDPOINT_SYNC_TYPE_MASK,
              USB_ENDPOINT_SYNC_TYPE_SYNCHRONOUS);

    // The HID interface is found by class, and its interrupt endpoint is not an audio endpoint.
    const auto* hid = findInterface(CodecConfiguration, 0, -1, -1, 0x03, -1, -1);
    ASSERT_NE(hid, nullptr);
    EXPECT_EQ(hid->bInterfaceNumber, 3);
    for (const auto& s : f->settings)
        for (const auto& e : s.endpoints)
            EXPECT_NE(e.address, 0x85);
}

TEST(OtherDevices, TruncatedDumpsAreRejected)
{
    for (const auto* config : {&SynthesizerConfiguration, &CodecConfiguration}) {
        for (size_t cut : {size_t{8}, size_t{9}, config->size() / 2, config->size() - 1}) {
            std::vector<uint8_t> part(config->begin(), config->begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_NE(checkConfiguration(part), ConfigurationCheck::Valid) << cut;
            EXPECT_FALSE(describeAudioFunction(part).has_value()) << cut;
        }
    }
}

} // namespace
} // namespace pelgar::usb
