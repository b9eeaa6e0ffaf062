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
#include "OtherDeviceConfigurations.h"
#include "usbaudio.h"

#include <gtest/gtest.h>

namespace pelgar::usb {
namespace {

using test::SynthesizerConfiguration;
using test::CodecConfiguration;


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
