// The virtual device's descriptors, as the hardware answers GET_DESCRIPTOR:
// identity, the one configuration with its audio function, and the strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pelgar::usb {

// Identity: hardware ID "USB\VID_5A45&PID_0160".
constexpr uint16_t VendorId = 0x5A45;
constexpr uint16_t ProductId = 0x0160;
constexpr uint8_t ConfigurationValue = 1;

// Interfaces and endpoints of the audio function.
constexpr uint8_t ControlInterface = 0;
constexpr uint8_t PlaybackInterface = 1;
constexpr uint8_t CaptureInterface = 2;
constexpr uint8_t InterfaceCount = 3;
constexpr uint8_t IdleAlternateSetting = 0;
constexpr uint8_t StreamingAlternateSetting = 1;
constexpr uint8_t PlaybackEndpoint = 0x01; // isochronous OUT, adaptive
constexpr uint8_t CaptureEndpoint = 0x82;  // isochronous IN, asynchronous
constexpr uint16_t StreamingMaxPacket = 200;

// Entities of the audio control interface. The topology:
//   IT 1 (USB playback) -> FU 9 (output) ---------> MU 11 -> OT 3 (line out)
//   IT 2 (line in) ------> FU 13 (monitor) -------^
//   IT 2 (line in) ------> FU 10 (input) -> OT 4 (USB capture)
constexpr uint8_t PlaybackTerminal = 1;  // input terminal, USB streaming
constexpr uint8_t LineInTerminal = 2;    // input terminal, line connector
constexpr uint8_t LineOutTerminal = 3;   // output terminal, line connector
constexpr uint8_t CaptureTerminal = 4;   // output terminal, USB streaming
constexpr uint8_t OutputUnit = 9;        // feature unit: playback level to the output
constexpr uint8_t InputUnit = 10;        // feature unit: input level to the capture stream
constexpr uint8_t MonitorMixer = 11;     // mixer unit: output = playback + monitor
constexpr uint8_t MonitorUnit = 13;      // feature unit: input level into the output

constexpr uint32_t SupportedRates[2] = {44100, 48000};
constexpr uint32_t Channels = 2;
constexpr uint32_t BytesPerSample = 2;
constexpr uint32_t BytesPerFrame = Channels * BytesPerSample;

// String indexes.
constexpr uint8_t LanguageStringIndex = 0;
constexpr uint8_t ManufacturerStringIndex = 1;
constexpr uint8_t ProductStringIndex = 2;
constexpr uint8_t SerialStringIndex = 3;
constexpr uint16_t EnglishUnitedStates = 0x0409;

// The 18-byte device descriptor.
std::span<const uint8_t> deviceDescriptorBytes();
// The configuration descriptor with everything wTotalLength covers.
std::span<const uint8_t> configurationDescriptorBytes();
// String descriptor `index` (0: the language list); empty when there is none.
std::span<const uint8_t> stringDescriptorBytes(uint8_t index);

} // namespace pelgar::usb
