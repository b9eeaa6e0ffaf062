// The device's descriptors as a host reads them, and what a walker finds in them.
#include <cstring>
#include <random>
#include <string>

#include "Descriptors/DescriptorWalker.h"
#include "DeviceFixture.h"

namespace pelgar::usb::test {
namespace {

using DescriptorReads = DeviceFixture;

// Reads the device descriptor over the default pipe and checks each field a host would use.
TEST_F(DescriptorReads, DeviceDescriptorNamesTheHardware)
{
    Reply r = getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18);
    ASSERT_EQ(r.status, ControlStatus::Ack);
    ASSERT_EQ(r.bytes.size(), 18u);
    USB_DEVICE_DESCRIPTOR d;
    // sizeof d is the descriptor's 18 bytes, which the size assertion above guarantees are
    // present.
    std::memcpy(&d, r.bytes.data(), sizeof d);
    EXPECT_EQ(d.bLength, 18);
    EXPECT_EQ(d.bDescriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
    // The unary plus reads each packed 16-bit field by value. EXPECT_EQ takes its arguments by
    // reference, and a reference cannot bind to a packed member.
    EXPECT_EQ(+d.idVendor, 0x5A45);
    EXPECT_EQ(+d.idProduct, 0x0160);
    EXPECT_EQ(+d.bcdUSB, 0x0110); // full speed
    // Endpoint 0 takes up to 64 bytes per packet. There is one configuration, which is why
    // configuration index 1 stalls further down.
    EXPECT_EQ(d.bMaxPacketSize0, 64);
    EXPECT_EQ(d.bNumConfigurations, 1);
}

TEST_F(DescriptorReads, ConfigurationReadsShortThenWhole)
{
    // The header alone first, as a host does, then the length it names.
    Reply head = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9);
    ASSERT_EQ(head.status, ControlStatus::Ack);
    ASSERT_EQ(head.bytes.size(), 9u);
    // wTotalLength sits in bytes 2 and 3, low byte first, and gives the size of the whole
    // configuration set.
    const uint16_t total = static_cast<uint16_t>(head.bytes[2] | head.bytes[3] << 8);
    EXPECT_EQ(total, 223);
    EXPECT_EQ(head.bytes[4], 3); // interfaces

    // The second read asks for exactly that total and receives all of it.
    Reply whole = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, total);
    ASSERT_EQ(whole.bytes.size(), total);
    // The first nine bytes of the whole set are the header already read.
    EXPECT_TRUE(std::equal(head.bytes.begin(), head.bytes.end(), whole.bytes.begin()));

    // Asking for more than there is yields a short answer of the whole set.
    Reply more = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 1024);
    // The device stops at the end of the set instead of padding: 1024 bytes asked, 223 returned.
    EXPECT_EQ(more.bytes, whole.bytes);
    // An odd cut is honoured byte for byte.
    Reply cut = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 100);
    // A request for 100 bytes returns exactly the first 100 bytes of the set.
    EXPECT_TRUE(std::equal(cut.bytes.begin(), cut.bytes.end(), whole.bytes.begin()));
    EXPECT_EQ(cut.bytes.size(), 100u);
}

TEST_F(DescriptorReads, StringsAreUtf16)
{
    // String index 0 lists the language IDs: bLength 4, type 3, then the single ID 0x0409, low
    // byte first.
    Reply languages = getDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 255);
    ASSERT_EQ(languages.status, ControlStatus::Ack);
    EXPECT_EQ(languages.bytes, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));

    // The language ID goes in wIndex, so the product string is read in the listed language.
    Reply product = getDescriptor(USB_STRING_DESCRIPTOR_TYPE, ProductStringIndex, 255, 0x0409);
    ASSERT_EQ(product.status, ControlStatus::Ack);
    // bLength equals the reply size, so the whole string fits within the 255 bytes asked for.
    ASSERT_EQ(product.bytes[0], product.bytes.size());
    std::string text;
    // Characters start at byte 2, two bytes each. Every high byte must be zero, so the low bytes
    // alone spell the text.
    for (size_t i = 2; i + 1 < product.bytes.size(); i += 2) {
        EXPECT_EQ(product.bytes[i + 1], 0);
        text += static_cast<char>(product.bytes[i]);
    }
    EXPECT_EQ(text, "pelGar oTone");

    // No string has index 9, and the product string is not offered under language 0x0407; both
    // reads stall.
    EXPECT_EQ(getDescriptor(USB_STRING_DESCRIPTOR_TYPE, 9, 255, 0x0409).status, ControlStatus::Stall);
    EXPECT_EQ(getDescriptor(USB_STRING_DESCRIPTOR_TYPE, ProductStringIndex, 255, 0x0407).status,
              ControlStatus::Stall);
}

TEST_F(DescriptorReads, UnknownDescriptorsStall)
{
    // A device-qualifier read stalls, as does configuration index 1. Interface and endpoint
    // descriptors cannot be read on their own either.
    EXPECT_EQ(getDescriptor(USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 10).status, ControlStatus::Stall);
    EXPECT_EQ(getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 9).status, ControlStatus::Stall);
    EXPECT_EQ(getDescriptor(USB_INTERFACE_DESCRIPTOR_TYPE, 0, 9).status, ControlStatus::Stall);
    EXPECT_EQ(getDescriptor(USB_ENDPOINT_DESCRIPTOR_TYPE, 0, 9).status, ControlStatus::Stall);
}

// ---- The configuration seen through the walker ----------------------------

TEST(DeviceConfiguration, TilesExactly)
{
    // The configuration bytes are taken directly here, with no control request in between.
    std::span<const uint8_t> config = configurationDescriptorBytes();
    EXPECT_EQ(checkConfiguration(config), ConfigurationCheck::Valid);

    // Every descriptor type appears where a host expects it; count them.
    int interfaces = 0, endpoints = 0, classInterface = 0, classEndpoint = 0;
    DescriptorWalker w(config);
    size_t walked = 0;
    // The loop runs while current() is non-null. malformed() afterwards tells whether the walk
    // ended on bad bytes rather than at the end.
    for (; w.current(); w.next()) {
        walked += w.current()->bLength;
        switch (w.current()->bDescriptorType) {
        case USB_INTERFACE_DESCRIPTOR_TYPE: ++interfaces; break;
        case USB_ENDPOINT_DESCRIPTOR_TYPE: ++endpoints; break;
        case USB_AUDIO_CS_INTERFACE: ++classInterface; break;
        case USB_AUDIO_CS_ENDPOINT: ++classEndpoint; break;
        default: break;
        }
    }
    EXPECT_FALSE(w.malformed());
    // Summing bLength over the walk gives the set's size, so the descriptors leave no gap and no
    // overlap.
    EXPECT_EQ(walked, config.size());
    EXPECT_EQ(interfaces, 5);     // control + 2 x (idle, streaming)
    EXPECT_EQ(endpoints, 2);
    EXPECT_EQ(classInterface, 9 + 4); // header, 2 IT, 3 FU, MU, 2 OT; 2 x (general, format)
    // Two class-specific endpoint descriptors, one for each streaming endpoint.
    EXPECT_EQ(classEndpoint, 2);
}

TEST(DeviceConfiguration, AudioFunctionIsConsistent)
{
    // describeAudioFunction summarises the whole audio function. The fault tests below show it
    // returns no value when the bytes are corrupt.
    auto f = describeAudioFunction(configurationDescriptorBytes());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->controlInterface, 0);
    EXPECT_EQ(f->adcRelease, 0x0100);
    EXPECT_EQ(f->streamingInterfaces, (std::vector<uint8_t>{1, 2}));

    // The class-specific header's total covers exactly the unit and terminal descriptors.
    std::span<const uint8_t> config = configurationDescriptorBytes();
    // The first class-specific interface descriptor from offset 0 is the audio-control header.
    const auto* header = findDescriptor(config, 0, USB_AUDIO_CS_INTERFACE);
    ASSERT_NE(header, nullptr);
    const auto* ac = reinterpret_cast<const USB_AUDIO_AC_HEADER_DESCRIPTOR*>(header);
    // -1 is a wildcard. This finds interface 1 at alternate setting 0, whatever its class,
    // subclass and protocol.
    const auto* firstStreaming = findInterface(config, 0, 1, 0, -1, -1, -1);
    ASSERT_NE(firstStreaming, nullptr);
    // The header's wTotalLength runs from the header itself up to the first streaming interface.
    // It covers the header plus every unit and terminal descriptor.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(firstStreaming) - reinterpret_cast<const uint8_t*>(header),
              +ac->wTotalLength); // a packed field: read by value

    // Every unit's and output terminal's source exists.
    auto exists = [&](uint8_t id) {
        if (f->terminal(id) || f->featureUnit(id))
            return true;
        for (const auto& u : f->units)
            if (u.id == id)
                return true;
        return false;
    };
    for (const auto& u : f->featureUnits)
        EXPECT_TRUE(exists(u.source)) << "unit " << int(u.id);
    for (const auto& u : f->units)
        for (uint8_t s : u.sources)
            EXPECT_TRUE(exists(s)) << "unit " << int(u.id);
    // Only output terminals are checked for a source; input terminals are skipped.
    for (const auto& t : f->terminals) {
        if (!t.input) {
            EXPECT_TRUE(exists(t.source)) << "terminal " << int(t.id);
        }
    }

    // The three feature units: master mute, volume on both channels, and where they sit.
    struct Expect {
        uint8_t id, source;
    } const units[] = {{9, 1}, {10, 2}, {13, 2}};
    // Units 9, 10 and 13 each list three control words: index 0 is the master channel with mute,
    // and 1 and 2 are the two channels with volume.
    for (auto [id, source] : units) {
        const AudioFeatureUnit* u = f->featureUnit(id);
        ASSERT_NE(u, nullptr) << int(id);
        EXPECT_EQ(u->source, source);
        EXPECT_EQ(u->controls, (std::vector<uint32_t>{USB_AUDIO_FU_MUTE_PRESENT, USB_AUDIO_FU_VOLUME_PRESENT,
                                                       USB_AUDIO_FU_VOLUME_PRESENT}));
    }
    // There is exactly one unit besides the feature units, and it takes feature units 9 and 13 as
    // its sources.
    ASSERT_EQ(f->units.size(), 1u);
    EXPECT_EQ(f->units[0].sources, (std::vector<uint8_t>{9, 13}));
    // Output terminal 3 is fed by unit 11, and output terminal 4 by feature unit 10.
    EXPECT_EQ(f->terminal(3)->source, 11);
    EXPECT_EQ(f->terminal(4)->source, 10);

    // Streaming settings: one each, 16-bit stereo at two rates, the endpoints as the driver expects.
    ASSERT_EQ(f->settings.size(), 2u);
    struct Stream {
        uint8_t iface, link, address, attributes;
    } const streams[] = {{1, 1, 0x01, 0x09}, {2, 4, 0x82, 0x05}};
    for (auto [iface, link, address, attributes] : streams) {
        const AudioStreamingSetting* s = f->setting(iface, 1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->terminalLink, link);
        EXPECT_EQ(s->formatTag, USB_AUDIO_FORMAT_PCM);
        EXPECT_EQ(s->formatType, USB_AUDIO_FORMAT_TYPE_I);
        EXPECT_EQ(s->channels, 2);
        EXPECT_EQ(s->subframeSize, 2);
        EXPECT_EQ(s->bitResolution, 16);
        // The rates are discrete, so rates lists each supported value rather than two bounds.
        EXPECT_FALSE(s->continuousRates);
        EXPECT_EQ(s->rates, (std::vector<uint32_t>{44100, 48000}));
        ASSERT_EQ(s->endpoints.size(), 1u);
        EXPECT_EQ(s->endpoints[0].address, address);
        EXPECT_EQ(s->endpoints[0].attributes, attributes);
        // Both endpoints allow up to 200 bytes per packet at interval 1. Both accept the
        // sampling-frequency control that the SET_CUR tests use.
        EXPECT_EQ(s->endpoints[0].maxPacketSize, 200);
        EXPECT_EQ(s->endpoints[0].interval, 1);
        EXPECT_EQ(s->endpoints[0].classControls, USB_AUDIO_EP_SAMPLING_FREQ_CONTROL);
    }
    // Alternate setting 0 of both streaming interfaces has no endpoint.
    for (uint8_t iface : {1, 2}) {
        // Setting 0 of each streaming interface must be found as an audio-streaming interface with
        // no endpoints.
        const auto* idle = findInterface(config, 0, iface, 0, USB_AUDIO_INTERFACE_CLASS,
                                         USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1);
        ASSERT_NE(idle, nullptr);
        EXPECT_EQ(idle->bNumEndpoints, 0);
    }
}

TEST(DeviceConfiguration, SearchesHonourWildcardsAndStart)
{
    std::span<const uint8_t> config = configurationDescriptorBytes();
    // The first audio-streaming interface in the set is interface 1 at setting 0.
    const auto* first = findInterface(config, 0, -1, -1, USB_AUDIO_INTERFACE_CLASS,
                                      USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bInterfaceNumber, 1);
    EXPECT_EQ(first->bAlternateSetting, 0);
    // The offset just past the found descriptor, so the next search cannot return the same one.
    size_t after = static_cast<size_t>(reinterpret_cast<const uint8_t*>(first) - config.data()) + first->bLength;
    const auto* next = findInterface(config, after, -1, -1, USB_AUDIO_INTERFACE_CLASS,
                                     USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->bAlternateSetting, 1);
    // There is no interface 5 and no setting 2 of interface 1. A start offset past the end returns
    // null rather than reading.
    EXPECT_EQ(findInterface(config, 0, 5, 0, -1, -1, -1), nullptr);
    EXPECT_EQ(findInterface(config, 0, 1, 2, -1, -1, -1), nullptr);
    EXPECT_EQ(findInterface(config, config.size() + 10, -1, -1, -1, -1, -1), nullptr);
}

// ---- Faulty answers ------------------------------------------------------------

TEST_F(DescriptorReads, ShortAnswersForAsManyReadsAsAsked)
{
    // The next three device-descriptor reads each lose their last byte; the fourth read is whole
    // again.
    device.setDescriptorFault(DescriptorFault::ShortAnswer, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).bytes.size(), 17u);
    EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).bytes.size(), 18u);
}

TEST_F(DescriptorReads, CorruptConfigurationsAreCaughtByTheWalker)
{
    // Each fault is armed for one configuration read. checkConfiguration must classify it, and
    // describeAudioFunction must refuse it.
    struct Case {
        DescriptorFault fault;
        ConfigurationCheck check;
    } const cases[] = {
        {DescriptorFault::WrongType, ConfigurationCheck::NotConfiguration},
        {DescriptorFault::BadTotalLength, ConfigurationCheck::BadTotalLength},
        {DescriptorFault::CorruptLength, ConfigurationCheck::BadDescriptorLength},
        {DescriptorFault::ShortAnswer, ConfigurationCheck::BadTotalLength},
    };
    for (auto [fault, check] : cases) {
        device.setDescriptorFault(fault, 1);
        // 223 bytes are asked for, so a read with no fault returns the full set.
        Reply bad = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 223);
        EXPECT_EQ(bad.status, ControlStatus::Ack);
        // A short answer drops bytes, so the header's total exceeds the bytes received and is
        // reported as BadTotalLength.
        EXPECT_EQ(checkConfiguration(bad.bytes), check) << int(fault);
        EXPECT_FALSE(describeAudioFunction(bad.bytes).has_value()) << int(fault);
        // The fault was for one read only.
        Reply good = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 223);
        EXPECT_EQ(checkConfiguration(good.bytes), ConfigurationCheck::Valid);
    }
}

TEST_F(DescriptorReads, ConfigurationOnlyFaultsLeaveOtherReadsAlone)
{
    // The fault is armed for one read. The device-descriptor read passes untouched, and the fault
    // lands on the configuration header read after it.
    device.setDescriptorFault(DescriptorFault::BadTotalLength, 1);
    EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).bytes.size(), 18u);
    Reply head = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9);
    // The header's total reads 8, which is less than the header's own nine bytes.
    EXPECT_EQ(head.bytes[2], 8);
    EXPECT_EQ(head.bytes[3], 0);
}

TEST(DescriptorWalking, NeverLeavesTheBytes)
{
    // Truncations and zero lengths at every position of the real configuration.
    std::span<const uint8_t> config = configurationDescriptorBytes();
    // Every strict prefix, from empty up to one byte short, must fail the check and yield no
    // summary.
    for (size_t cut = 0; cut < config.size(); ++cut) {
        std::vector<uint8_t> bytes(config.begin(), config.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_NE(checkConfiguration(bytes), ConfigurationCheck::Valid) << cut;
        EXPECT_FALSE(describeAudioFunction(bytes).has_value());
        // The search results are ignored; these calls only have to stay within the bytes.
        findInterface(bytes, 0, -1, -1, -1, -1, -1);
        findDescriptor(bytes, 0, 0x42);
    }
    // Starting at 9 leaves the configuration header intact. Each later byte is set to 0 and then
    // to 0xFF.
    for (size_t at = 9; at < config.size(); ++at) {
        std::vector<uint8_t> bytes(config.begin(), config.end());
        bytes[at] = 0;
        // Either it is not a length byte, or the walk stops there; nothing is read past the end.
        auto f = describeAudioFunction(bytes);
        (void)f;
        bytes[at] = 0xFF;
        f = describeAudioFunction(bytes);
        (void)f;
    }
}

TEST(DescriptorWalking, SecondFormatTypeInOneSettingIsRefused)
{
    // A discrete-rate format type descriptor followed by a continuous one in
    // the same alternate setting: no summary may mix the two.
    std::span<const uint8_t> config = configurationDescriptorBytes();
    std::vector<uint8_t> bytes(config.begin(), config.end());
    size_t formatAt = 0;
    bool streaming = false;
    // Stops at the first format-type descriptor inside an audio-streaming interface. A match is
    // never at offset 0, because the configuration header sits there.
    for (DescriptorWalker w(bytes); w.current() && formatAt == 0; w.next()) {
        std::span<const uint8_t> d = w.currentBytes();
        // Bytes 5 and 6 of an interface descriptor are class and subclass, and 0x01/0x02 marks
        // audio streaming. Within such an interface, type 0x24 with subtype 0x02 is a format-type
        // descriptor.
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE)
            streaming = d[5] == 0x01 && d[6] == 0x02;
        else if (streaming && d[1] == 0x24 && d[2] == 0x02)
            formatAt = w.offset();
    }
    ASSERT_NE(formatAt, 0u);
    const uint8_t length = bytes[formatAt];
    std::vector<uint8_t> second(bytes.begin() + std::ptrdiff_t(formatAt), bytes.begin() + std::ptrdiff_t(formatAt + length));
    // Byte 7 is the number of discrete rates; setting it to 0 makes the copy describe a continuous
    // range.
    second[7] = 0; // continuous: the first two rates are the bounds
    // The copy goes right after the original, inside the same alternate setting.
    bytes.insert(bytes.begin() + std::ptrdiff_t(formatAt + length), second.begin(), second.end());
    const auto total = static_cast<uint16_t>(bytes.size());
    // wTotalLength is rewritten to the grown size so the set still checks valid.
    std::memcpy(&bytes[2], &total, 2);
    // The set is well formed, so the refusal below comes only from the two format types in one
    // setting.
    ASSERT_EQ(checkConfiguration(bytes), ConfigurationCheck::Valid);
    EXPECT_FALSE(describeAudioFunction(bytes).has_value());
    // The untouched set is still accepted.
    EXPECT_TRUE(describeAudioFunction(config).has_value());
}

TEST(DescriptorWalking, SurvivesRandomCorruption)
{
    // Deterministic mutations of the real configuration: whatever the bytes,
    // a configuration that checks valid is tiled exactly, and nothing reads
    // outside the bytes (the sanitizer build watches).
    std::span<const uint8_t> config = configurationDescriptorBytes();
    // The fixed seed lets a failing round be replayed by its number.
    std::mt19937 random(20261212);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> bytes(config.begin(), config.end());
        // One to four random bytes are overwritten, and in about a quarter of rounds the set is
        // also cut to a random shorter length.
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e)
            bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        if (random() % 4 == 0)
            bytes.resize(random() % bytes.size());
        if (checkConfiguration(bytes) == ConfigurationCheck::Valid) {
            size_t walked = 0;
            // configurationSpan gives the bytes the configuration covers, and a valid set must be
            // tiled by its descriptors exactly.
            for (DescriptorWalker w(configurationSpan(bytes)); w.current(); w.next())
                walked += w.current()->bLength;
            ASSERT_EQ(walked, configurationSpan(bytes).size()) << round;
        }
        (void)describeAudioFunction(bytes);
        // Visits every interface the search finds. Each search starts just past the previous
        // result, so the loop always moves forward.
        for (const USB_INTERFACE_DESCRIPTOR* i = findInterface(bytes, 0, -1, -1, -1, -1, -1); i;
             i = findInterface(bytes, static_cast<size_t>(reinterpret_cast<const uint8_t*>(i) - bytes.data()) + i->bLength,
                               -1, -1, -1, -1, -1)) {
        }
    }
}

} // namespace
} // namespace pelgar::usb::test
