/*
 * Reads USB configuration descriptors as a chain of length-prefixed records. DescriptorWalker
 * steps from one descriptor to the next by each descriptor's first byte, and stops at the end or
 * at the first record that cannot be a descriptor. checkConfiguration uses a full walk to validate
 * a configuration, and the find functions search with the same walker. describeAudioFunction walks
 * a validated configuration and assigns each class-specific descriptor to the interface descriptor
 * that precedes it, building an AudioFunction summary.
 */
#include "Descriptors/DescriptorWalker.h"

#include <algorithm>

#include "usbaudio.h"

namespace pelgar::usb {
namespace {

// Little-endian: bytes 0x34 0x12 give 0x1234; the caller keeps at + 1 inside the span.
uint16_t word(std::span<const uint8_t> b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Little-endian 24-bit, as sample rates are stored: 0x44 0xAC 0x00 gives 44100.
uint32_t triple(std::span<const uint8_t> b, size_t at)
{
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16);
}

} // namespace

// The offset is clamped so that a start past the end yields a walker already at its end, neither
// current nor malformed.
DescriptorWalker::DescriptorWalker(std::span<const uint8_t> bytes, size_t offset)
    : bytes_(bytes), offset_(std::min(offset, bytes.size()))
{
}

// Malformed only when bytes remain that cannot start a descriptor: fewer than two bytes, a length
// under two (which would not advance), or a length running past the end. With 3 bytes left and a
// length of 5, it is malformed; landing exactly on the end is not.
bool DescriptorWalker::malformed() const
{
    if (offset_ >= bytes_.size())
        return false;
    size_t left = bytes_.size() - offset_;
    return left < 2 || bytes_[offset_] < 2 || bytes_[offset_] > left;
}

// Null both at the end and at a malformed record, so loops stop at either; malformed() tells
// which.
const USB_COMMON_DESCRIPTOR* DescriptorWalker::current() const
{
    if (offset_ >= bytes_.size() || malformed())
        return nullptr;
    return reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(bytes_.data() + offset_);
}

// The span is exactly the descriptor's length, at least two bytes, so callers may read d[1].
std::span<const uint8_t> DescriptorWalker::currentBytes() const
{
    if (!current())
        return {};
    return bytes_.subspan(offset_, bytes_[offset_]);
}

// On failure the offset stays on the bad record, so malformed() still reports it after the loop.
bool DescriptorWalker::next()
{
    if (!current())
        return false;
    offset_ += bytes_[offset_];
    return current() != nullptr;
}

// wTotalLength at byte 2, clamped to the bytes actually present; too few bytes give an empty span,
// in which no walker finds anything.
std::span<const uint8_t> configurationSpan(std::span<const uint8_t> bytes)
{
    if (bytes.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return {};
    size_t total = word(bytes, 2);
    return bytes.first(std::min(total, bytes.size()));
}

ConfigurationCheck checkConfiguration(std::span<const uint8_t> bytes)
{
    if (bytes.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return ConfigurationCheck::TooShort;
    if (bytes[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return ConfigurationCheck::NotConfiguration;
    size_t total = word(bytes, 2);
    // The total must cover at least the header and no more than the bytes supplied; bytes beyond
    // the total are never walked or checked.
    if (total < bytes[0] || total > bytes.size())
        return ConfigurationCheck::BadTotalLength;
    DescriptorWalker walker(bytes.first(total));
    // Walks to the end or to the first bad record; only the latter fails.
    while (walker.next()) {
    }
    if (walker.malformed())
        return ConfigurationCheck::BadDescriptorLength;
    return ConfigurationCheck::Valid;
}

// Returns the first interface descriptor at or after offset `from` that matches every criterion,
// where -1 matches anything. Interface-typed descriptors shorter than a full interface descriptor
// are skipped, not rejected.
const USB_INTERFACE_DESCRIPTOR* findInterface(std::span<const uint8_t> configuration, size_t from,
                                              int interfaceNumber, int alternateSetting,
                                              int interfaceClass, int interfaceSubClass,
                                              int interfaceProtocol)
{
    // A wanted value outside 0..255 never equals a byte, so it never matches.
    auto matches = [](int want, uint8_t have) { return want == -1 || want == have; };
    std::span<const uint8_t> bytes = configurationSpan(configuration);
    for (DescriptorWalker w(bytes, from); w.current(); w.next()) {
        std::span<const uint8_t> d = w.currentBytes();
        if (d[1] != USB_INTERFACE_DESCRIPTOR_TYPE || d.size() < sizeof(USB_INTERFACE_DESCRIPTOR))
            continue;
        auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d.data());
        if (matches(interfaceNumber, i->bInterfaceNumber) &&
            matches(alternateSetting, i->bAlternateSetting) &&
            matches(interfaceClass, i->bInterfaceClass) &&
            matches(interfaceSubClass, i->bInterfaceSubClass) &&
            matches(interfaceProtocol, i->bInterfaceProtocol))
            return i;
    }
    return nullptr;
}

// With `from` 0, the configuration header itself is a candidate.
const USB_COMMON_DESCRIPTOR* findDescriptor(std::span<const uint8_t> configuration, size_t from,
                                            int type)
{
    std::span<const uint8_t> bytes = configurationSpan(configuration);
    for (DescriptorWalker w(bytes, from); w.current(); w.next()) {
        if (w.current()->bDescriptorType == type)
            return w.current();
    }
    return nullptr;
}

// Linear search returning the first match; the pointer lasts only while the vector is not
// reallocated.
const AudioFeatureUnit* AudioFunction::featureUnit(uint8_t id) const
{
    for (const auto& u : featureUnits)
        if (u.id == id)
            return &u;
    return nullptr;
}

const AudioTerminal* AudioFunction::terminal(uint8_t id) const
{
    for (const auto& t : terminals)
        if (t.id == id)
            return &t;
    return nullptr;
}

const AudioStreamingSetting* AudioFunction::setting(uint8_t interfaceNumber, uint8_t alternate) const
{
    for (const auto& s : settings)
        if (s.interfaceNumber == interfaceNumber && s.alternateSetting == alternate)
            return &s;
    return nullptr;
}

namespace {

// Reads one class-specific audio control descriptor; false when it is too
// short for what it claims to be.
bool readControlDescriptor(std::span<const uint8_t> d, AudioFunction& f)
{
    if (d.size() < 3)
        return false;
    // Byte 2 is the descriptor subtype.
    switch (d[2]) {
    case USB_AUDIO_AC_HEADER: {
        // Byte 7 counts the streaming interface numbers listed from byte 8, so a count of 2 needs
        // 10 bytes.
        if (d.size() < 8 || d.size() < 8u + d[7])
            return false;
        f.adcRelease = word(d, 3);
        f.streamingInterfaces.assign(d.begin() + 8, d.begin() + 8 + d[7]);
        return true;
    }
    case USB_AUDIO_AC_INPUT_TERMINAL:
        if (d.size() < 12)
            return false;
        f.terminals.push_back({d[3], true, word(d, 4), d[7], 0});
        return true;
    case USB_AUDIO_AC_OUTPUT_TERMINAL:
        if (d.size() < 9)
            return false;
        f.terminals.push_back({d[3], false, word(d, 4), 0, d[7]});
        return true;
    case USB_AUDIO_AC_FEATURE_UNIT: {
        // Byte 5 is the size of each channel's control bitmap; zero would divide by zero below.
        if (d.size() < 7 || d[5] == 0)
            return false;
        size_t size = d[5];
        // A 13-byte unit with 2-byte controls gives (13 - 7) / 2 = 3 entries. Only the low four
        // bytes of each bitmap are kept.
        size_t channels = (d.size() - 7) / size; // the last byte is iFeature
        if (channels == 0)
            return false;
        AudioFeatureUnit u{d[3], d[4], {}};
        for (size_t c = 0; c < channels; ++c) {
            uint32_t bits = 0;
            for (size_t k = 0; k < size && k < 4; ++k)
                bits |= static_cast<uint32_t>(d[6 + c * size + k]) << (8 * k);
            u.controls.push_back(bits);
        }
        f.featureUnits.push_back(std::move(u));
        return true;
    }
    case USB_AUDIO_AC_MIXER_UNIT:
    case USB_AUDIO_AC_SELECTOR_UNIT:
    case USB_AUDIO_AC_PROCESSING_UNIT:
    case USB_AUDIO_AC_EXTENSION_UNIT: {
        // Processing and extension units carry a 2-byte type before the pins.
        size_t pinsAt = (d[2] == USB_AUDIO_AC_PROCESSING_UNIT || d[2] == USB_AUDIO_AC_EXTENSION_UNIT) ? 6 : 4;
        // The pin count sits at pinsAt and the source IDs follow it.
        if (d.size() < pinsAt + 1 || d.size() < pinsAt + 1 + d[pinsAt])
            return false;
        AudioUnit u{d[3], d[2], {}};
        u.sources.assign(d.begin() + pinsAt + 1, d.begin() + pinsAt + 1 + d[pinsAt]);
        f.units.push_back(std::move(u));
        return true;
    }
    default:
        // Accepted and left out of the summary, so the walk goes on.
        return true; // unknown subtypes are skipped
    }
}

bool readStreamingDescriptor(std::span<const uint8_t> d, AudioStreamingSetting& s)
{
    if (d.size() < 3)
        return false;
    // Subtypes other than these two are accepted and ignored.
    if (d[2] == USB_AUDIO_AS_GENERAL) {
        if (d.size() < 7)
            return false;
        s.terminalLink = d[3];
        s.formatTag = word(d, 5);
    } else if (d[2] == USB_AUDIO_AS_FORMAT_TYPE) {
        // One format type descriptor per alternate setting: a second one
        // would leave a summary mixing both (rates of one, kind of the other).
        if (d.size() < 8 || !s.rates.empty())
            return false;
        s.formatType = d[3];
        s.channels = d[4];
        s.subframeSize = d[5];
        s.bitResolution = d[6];
        // A count of 0 means a continuous range given as two rates (lower and upper bound);
        // otherwise that many discrete rates follow from byte 8. Three rates need 8 + 9 = 17
        // bytes.
        size_t count = d[7] == 0 ? 2 : d[7];
        if (d.size() < 8 + 3 * count)
            return false;
        s.continuousRates = d[7] == 0;
        for (size_t i = 0; i < count; ++i)
            s.rates.push_back(triple(d, 8 + 3 * i));
    }
    return true;
}

} // namespace

std::optional<AudioFunction> describeAudioFunction(std::span<const uint8_t> configuration)
{
    // Validation first, so the walk below reads well-formed descriptors throughout.
    if (checkConfiguration(configuration) != ConfigurationCheck::Valid)
        return std::nullopt;
    std::span<const uint8_t> bytes = configurationSpan(configuration);

    AudioFunction f;
    enum class In { Other, Control, Streaming } in = In::Other;
    // Points at the last element of f.settings; it is reassigned right after each push_back, so a
    // reallocation never leaves it stale.
    AudioStreamingSetting* setting = nullptr;
    for (DescriptorWalker w(bytes); w.current(); w.next()) {
        std::span<const uint8_t> d = w.currentBytes();
        switch (d[1]) {
        case USB_INTERFACE_DESCRIPTOR_TYPE: {
            if (d.size() < sizeof(USB_INTERFACE_DESCRIPTOR))
                return std::nullopt;
            // Every interface descriptor resets the state, so class-specific descriptors under
            // non-audio interfaces are ignored.
            setting = nullptr;
            in = In::Other;
            if (d[5] != USB_AUDIO_INTERFACE_CLASS)
                break;
            // Only the first audio control interface is used; a later one leaves the state Other
            // and its descriptors are skipped.
            if (d[6] == USB_AUDIO_SUBCLASS_AUDIOCONTROL && f.controlInterface < 0) {
                f.controlInterface = d[2];
                in = In::Control;
            } else if (d[6] == USB_AUDIO_SUBCLASS_AUDIOSTREAMING) {
                in = In::Streaming;
                f.settings.push_back({});
                setting = &f.settings.back();
                setting->interfaceNumber = d[2];
                setting->alternateSetting = d[3];
            }
            break;
        }
        case USB_AUDIO_CS_INTERFACE:
            if (in == In::Control && !readControlDescriptor(d, f))
                return std::nullopt;
            if (in == In::Streaming && setting && !readStreamingDescriptor(d, *setting))
                return std::nullopt;
            break;
        case USB_ENDPOINT_DESCRIPTOR_TYPE:
            if (d.size() < sizeof(USB_ENDPOINT_DESCRIPTOR))
                return std::nullopt;
            if (setting)
                setting->endpoints.push_back({d[2], d[3], word(d, 4), d[6], 0});
            break;
        case USB_AUDIO_CS_ENDPOINT:
            if (d.size() < 4)
                return std::nullopt;
            // Applies to the most recent endpoint of the current streaming setting; without one it
            // is ignored.
            if (setting && !setting->endpoints.empty())
                setting->endpoints.back().classControls = d[3];
            break;
        default:
            break;
        }
    }
    // A configuration without an audio control interface is not an audio function.
    if (f.controlInterface < 0)
        return std::nullopt;
    // Idle settings (no format) are left out.
    std::erase_if(f.settings, [](const AudioStreamingSetting& s) { return s.formatType == 0; });
    return f;
}

} // namespace pelgar::usb
