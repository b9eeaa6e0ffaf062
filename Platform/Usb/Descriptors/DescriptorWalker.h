// Walking a configuration descriptor set safely: every descriptor is checked
// to lie inside the bytes before it is looked at, so a short, truncated or
// corrupt answer from a device can never lead a reader out of bounds.
//
// findInterface and findDescriptor search the way the USB stack's
// configuration parser does (-1 = any value), so the stack's parse functions
// can be built on them; describeAudioFunction reads an audio class 1.0
// function into plain records for diagnostics and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "usbspec.h"

namespace pelgar::usb {

enum class ConfigurationCheck {
    Valid,
    TooShort,            // fewer than 9 bytes
    NotConfiguration,    // first descriptor is not a configuration header
    BadTotalLength,      // wTotalLength below 9 or beyond the bytes at hand
    BadDescriptorLength, // a descriptor shorter than 2 bytes or crossing the end
};

// Checks the configuration header and that the descriptors inside wTotalLength
// tile it exactly.
ConfigurationCheck checkConfiguration(std::span<const uint8_t> bytes);

// Steps through a run of descriptors. The walk ends at the end of the bytes or
// at the first descriptor that does not fit (bLength < 2 or past the end);
// malformed() tells which.
class DescriptorWalker {
public:
    explicit DescriptorWalker(std::span<const uint8_t> bytes, size_t offset = 0);

    // The descriptor at the cursor, or nullptr when the walk has ended.
    const USB_COMMON_DESCRIPTOR* current() const;
    // Its bytes (bLength of them); empty when the walk has ended.
    std::span<const uint8_t> currentBytes() const;
    size_t offset() const { return offset_; }
    bool next();
    bool malformed() const;

private:
    std::span<const uint8_t> bytes_;
    size_t offset_;
};

// The bytes of a configuration that wTotalLength covers (clipped to what is
// there); empty when the header itself is not readable.
std::span<const uint8_t> configurationSpan(std::span<const uint8_t> bytes);

// The first interface descriptor at or after byte `from` whose fields match
// every argument that is not -1.
const USB_INTERFACE_DESCRIPTOR* findInterface(std::span<const uint8_t> configuration, size_t from,
                                              int interfaceNumber, int alternateSetting,
                                              int interfaceClass, int interfaceSubClass,
                                              int interfaceProtocol);

// The first descriptor of `type` at or after byte `from`.
const USB_COMMON_DESCRIPTOR* findDescriptor(std::span<const uint8_t> configuration, size_t from,
                                            int type);

// ---- Audio class 1.0 function summary -------------------------------------

struct AudioTerminal {
    uint8_t id = 0;
    bool input = false;     // input terminal (else output terminal)
    uint16_t type = 0;      // wTerminalType
    uint8_t channels = 0;   // input terminals only
    uint8_t source = 0;     // output terminals only
};

struct AudioFeatureUnit {
    uint8_t id = 0;
    uint8_t source = 0;
    std::vector<uint32_t> controls; // bmaControls per channel, master channel 0 first
};

struct AudioUnit {              // mixer, selector, processing or extension unit
    uint8_t id = 0;
    uint8_t subtype = 0;
    std::vector<uint8_t> sources;
};

struct AudioEndpoint {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
    uint8_t classControls = 0;  // bmAttributes of the class-specific endpoint descriptor
};

struct AudioStreamingSetting {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t terminalLink = 0;
    uint16_t formatTag = 0;
    uint8_t formatType = 0;
    uint8_t channels = 0;
    uint8_t subframeSize = 0;
    uint8_t bitResolution = 0;
    bool continuousRates = false;   // rates holds the lower and upper bound
    std::vector<uint32_t> rates;
    std::vector<AudioEndpoint> endpoints;
};

struct AudioFunction {
    int controlInterface = -1;
    uint16_t adcRelease = 0;                 // bcdADC
    std::vector<uint8_t> streamingInterfaces; // the header's collection
    std::vector<AudioTerminal> terminals;
    std::vector<AudioFeatureUnit> featureUnits;
    std::vector<AudioUnit> units;
    std::vector<AudioStreamingSetting> settings; // streaming alternate settings with a format

    const AudioFeatureUnit* featureUnit(uint8_t id) const;
    const AudioTerminal* terminal(uint8_t id) const;
    const AudioStreamingSetting* setting(uint8_t interfaceNumber, uint8_t alternate) const;
};

// Reads the first audio function of a configuration; nullopt when the
// configuration fails checkConfiguration, has no audio control interface,
// holds an audio class descriptor too short for its kind, or a streaming
// alternate setting with more than one format type descriptor.
std::optional<AudioFunction> describeAudioFunction(std::span<const uint8_t> configuration);

} // namespace pelgar::usb
