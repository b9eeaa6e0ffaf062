#include "Device/DeviceDescriptors.h"

#include <array>

#include "usbaudio.h"

namespace pelgar::usb {
namespace {

constexpr uint8_t lo(uint32_t v) { return static_cast<uint8_t>(v & 0xFF); }
constexpr uint8_t hi(uint32_t v) { return static_cast<uint8_t>((v >> 8) & 0xFF); }
constexpr uint8_t b3(uint32_t v) { return static_cast<uint8_t>((v >> 16) & 0xFF); }

constexpr uint8_t DeviceDescriptor[] = {
    18,                           // bLength
    USB_DEVICE_DESCRIPTOR_TYPE,   // bDescriptorType
    lo(0x0110), hi(0x0110),       // bcdUSB: 1.1, full speed
    USB_DEVICE_CLASS_RESERVED,    // bDeviceClass: given per interface
    0,                            // bDeviceSubClass
    0,                            // bDeviceProtocol
    64,                           // bMaxPacketSize0
    lo(VendorId), hi(VendorId),   // idVendor
    lo(ProductId), hi(ProductId), // idProduct
    lo(0x0100), hi(0x0100),       // bcdDevice: release 1.00
    ManufacturerStringIndex,      // iManufacturer
    ProductStringIndex,           // iProduct
    SerialStringIndex,            // iSerialNumber
    1,                            // bNumConfigurations
};
static_assert(sizeof(DeviceDescriptor) == 18);

// Lengths of the parts, so that every total below is computed, not typed.
constexpr uint32_t AcHeaderLength = 10;          // 8 + two streaming interfaces
constexpr uint32_t InputTerminalLength = 12;
constexpr uint32_t OutputTerminalLength = 9;
constexpr uint32_t FeatureUnitLength = 7 + 3 * 1; // master + 2 channels, 1-byte bitmaps
constexpr uint32_t MixerUnitLength = 10 + 2 + 1;  // 2 input pins, 1-byte control bitmap
constexpr uint32_t AcClassLength = AcHeaderLength + 2 * InputTerminalLength +
                                   3 * FeatureUnitLength + MixerUnitLength +
                                   2 * OutputTerminalLength;
constexpr uint32_t FormatLength = 8 + 3 * 2;      // two discrete rates
constexpr uint32_t StreamingInterfaceLength = 9 + 9 + 7 + FormatLength + 9 + 7;
constexpr uint32_t TotalLength = 9 + 9 + AcClassLength + 2 * StreamingInterfaceLength;

constexpr uint8_t ConfigurationDescriptor[] = {
    // ---- Configuration ----
    9,                                  // bLength
    USB_CONFIGURATION_DESCRIPTOR_TYPE,  // bDescriptorType
    lo(TotalLength), hi(TotalLength),   // wTotalLength
    InterfaceCount,                     // bNumInterfaces
    ConfigurationValue,                 // bConfigurationValue
    0,                                  // iConfiguration
    USB_CONFIG_BUS_POWERED,             // bmAttributes: bus powered, no remote wake-up
    50,                                 // MaxPower: 100 mA

    // ---- Interface 0: audio control ----
    9,                                  // bLength
    USB_INTERFACE_DESCRIPTOR_TYPE,      // bDescriptorType
    ControlInterface,                   // bInterfaceNumber
    0,                                  // bAlternateSetting
    0,                                  // bNumEndpoints: controls travel on endpoint 0
    USB_AUDIO_INTERFACE_CLASS,          // bInterfaceClass
    USB_AUDIO_SUBCLASS_AUDIOCONTROL,    // bInterfaceSubClass
    USB_AUDIO_PROTOCOL_UNDEFINED,       // bInterfaceProtocol
    0,                                  // iInterface

    // Class-specific header
    AcHeaderLength,                     // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AC_HEADER,                // bDescriptorSubtype
    lo(0x0100), hi(0x0100),             // bcdADC: audio class 1.0
    lo(AcClassLength), hi(AcClassLength), // wTotalLength of the class-specific part
    2,                                  // bInCollection
    PlaybackInterface,                  // baInterfaceNr(1)
    CaptureInterface,                   // baInterfaceNr(2)

    // IT 1: the playback stream from the host
    InputTerminalLength,                // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AC_INPUT_TERMINAL,        // bDescriptorSubtype
    PlaybackTerminal,                   // bTerminalID
    lo(USB_AUDIO_TERMINAL_USB_STREAMING), hi(USB_AUDIO_TERMINAL_USB_STREAMING), // wTerminalType
    0,                                  // bAssocTerminal
    Channels,                           // bNrChannels
    lo(0x0003), hi(0x0003),             // wChannelConfig: left front, right front
    0,                                  // iChannelNames
    0,                                  // iTerminal

    // IT 2: the two analog inputs
    InputTerminalLength,                // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AC_INPUT_TERMINAL,        // bDescriptorSubtype
    LineInTerminal,                     // bTerminalID
    lo(USB_AUDIO_TERMINAL_LINE_CONNECTOR), hi(USB_AUDIO_TERMINAL_LINE_CONNECTOR), // wTerminalType
    LineOutTerminal,                    // bAssocTerminal: the jack pair of the outputs
    Channels,                           // bNrChannels
    lo(0x0003), hi(0x0003),             // wChannelConfig: left front, right front
    0,                                  // iChannelNames
    0,                                  // iTerminal

    // FU 9: output level (playback into the output mixer)
    FeatureUnitLength,                  // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AC_FEATURE_UNIT,          // bDescriptorSubtype
    OutputUnit,                         // bUnitID
    PlaybackTerminal,                   // bSourceID
    1,                                  // bControlSize
    USB_AUDIO_FU_MUTE_PRESENT,          // bmaControls(0) master: mute
    USB_AUDIO_FU_VOLUME_PRESENT,        // bmaControls(1) left: volume
    USB_AUDIO_FU_VOLUME_PRESENT,        // bmaControls(2) right: volume
    0,                                  // iFeature

    // FU 13: monitor level (input into the output mixer)
    FeatureUnitLength,                  // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AC_FEATURE_UNIT,          // bDescriptorSubtype
    MonitorUnit,                        // bUnitID
    LineInTerminal,                     // bSourceID
    1,                                  // bControlSize
    USB_AUDIO_FU_MUTE_PRESENT,          // bmaControls(0) master: mute
    USB_AUDIO_FU_VOLUME_PRESENT,        // bmaControls(1) left: volume
    USB_AUDIO_FU_VOLUME_PRESENT,        // bmaControls(2) right: volume
    0,                                  // iFeature

    // MU 11: output = FU 9 + FU 13, fixed unity mix
    MixerUnitLength,                    // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AC_MIXER_UNIT,            // bDescriptorSubtype
    MonitorMixer,                       // bUnitID
    2,                                  // bNrInPins
    OutputUnit,                         // baSourceID(1)
    MonitorUnit,                        // baSourceID(2)
    Channels,                           // bNrChannels
    lo(0x0003), hi(0x0003),             // wChannelConfig: left front, right front
    0,                                  // iChannelNames
    0x00,                               // bmControls: no programmable mixer controls
    0,                                  // iMixer

    // OT 3: the two analog outputs
    OutputTerminalLength,               // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AC_OUTPUT_TERMINAL,       // bDescriptorSubtype
    LineOutTerminal,                    // bTerminalID
    lo(USB_AUDIO_TERMINAL_LINE_CONNECTOR), hi(USB_AUDIO_TERMINAL_LINE_CONNECTOR), // wTerminalType
    LineInTerminal,                     // bAssocTerminal
    MonitorMixer,                       // bSourceID
    0,                                  // iTerminal

    // FU 10: input level (analog inputs into the capture stream)
    FeatureUnitLength,                  // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AC_FEATURE_UNIT,          // bDescriptorSubtype
    InputUnit,                          // bUnitID
    LineInTerminal,                     // bSourceID
    1,                                  // bControlSize
    USB_AUDIO_FU_MUTE_PRESENT,          // bmaControls(0) master: mute
    USB_AUDIO_FU_VOLUME_PRESENT,        // bmaControls(1) left: volume
    USB_AUDIO_FU_VOLUME_PRESENT,        // bmaControls(2) right: volume
    0,                                  // iFeature

    // OT 4: the capture stream to the host
    OutputTerminalLength,               // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AC_OUTPUT_TERMINAL,       // bDescriptorSubtype
    CaptureTerminal,                    // bTerminalID
    lo(USB_AUDIO_TERMINAL_USB_STREAMING), hi(USB_AUDIO_TERMINAL_USB_STREAMING), // wTerminalType
    0,                                  // bAssocTerminal
    InputUnit,                          // bSourceID
    0,                                  // iTerminal

    // ---- Interface 1, alternate 0: playback idle, no bandwidth ----
    9,                                  // bLength
    USB_INTERFACE_DESCRIPTOR_TYPE,      // bDescriptorType
    PlaybackInterface,                  // bInterfaceNumber
    IdleAlternateSetting,               // bAlternateSetting
    0,                                  // bNumEndpoints
    USB_AUDIO_INTERFACE_CLASS,          // bInterfaceClass
    USB_AUDIO_SUBCLASS_AUDIOSTREAMING,  // bInterfaceSubClass
    USB_AUDIO_PROTOCOL_UNDEFINED,       // bInterfaceProtocol
    0,                                  // iInterface

    // ---- Interface 1, alternate 1: playback, 16-bit stereo ----
    9,                                  // bLength
    USB_INTERFACE_DESCRIPTOR_TYPE,      // bDescriptorType
    PlaybackInterface,                  // bInterfaceNumber
    StreamingAlternateSetting,          // bAlternateSetting
    1,                                  // bNumEndpoints
    USB_AUDIO_INTERFACE_CLASS,          // bInterfaceClass
    USB_AUDIO_SUBCLASS_AUDIOSTREAMING,  // bInterfaceSubClass
    USB_AUDIO_PROTOCOL_UNDEFINED,       // bInterfaceProtocol
    0,                                  // iInterface

    7,                                  // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AS_GENERAL,               // bDescriptorSubtype
    PlaybackTerminal,                   // bTerminalLink: feeds IT 1
    1,                                  // bDelay: one frame through the device
    lo(USB_AUDIO_FORMAT_PCM), hi(USB_AUDIO_FORMAT_PCM), // wFormatTag

    FormatLength,                       // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AS_FORMAT_TYPE,           // bDescriptorSubtype
    USB_AUDIO_FORMAT_TYPE_I,            // bFormatType
    Channels,                           // bNrChannels
    BytesPerSample,                     // bSubframeSize
    16,                                 // bBitResolution
    2,                                  // bSamFreqType: two discrete rates
    lo(44100), hi(44100), b3(44100),    // tSamFreq(1)
    lo(48000), hi(48000), b3(48000),    // tSamFreq(2)

    9,                                  // bLength
    USB_ENDPOINT_DESCRIPTOR_TYPE,       // bDescriptorType
    PlaybackEndpoint,                   // bEndpointAddress: 1 OUT
    USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_TYPE_ADAPTIVE, // bmAttributes
    lo(StreamingMaxPacket), hi(StreamingMaxPacket), // wMaxPacketSize
    1,                                  // bInterval: every frame
    0,                                  // bRefresh
    0,                                  // bSynchAddress

    7,                                  // bLength
    USB_AUDIO_CS_ENDPOINT,              // bDescriptorType
    USB_AUDIO_EP_GENERAL,               // bDescriptorSubtype
    USB_AUDIO_EP_SAMPLING_FREQ_CONTROL, // bmAttributes
    0,                                  // bLockDelayUnits
    0, 0,                               // wLockDelay

    // ---- Interface 2, alternate 0: capture idle, no bandwidth ----
    9,                                  // bLength
    USB_INTERFACE_DESCRIPTOR_TYPE,      // bDescriptorType
    CaptureInterface,                   // bInterfaceNumber
    IdleAlternateSetting,               // bAlternateSetting
    0,                                  // bNumEndpoints
    USB_AUDIO_INTERFACE_CLASS,          // bInterfaceClass
    USB_AUDIO_SUBCLASS_AUDIOSTREAMING,  // bInterfaceSubClass
    USB_AUDIO_PROTOCOL_UNDEFINED,       // bInterfaceProtocol
    0,                                  // iInterface

    // ---- Interface 2, alternate 1: capture, 16-bit stereo ----
    9,                                  // bLength
    USB_INTERFACE_DESCRIPTOR_TYPE,      // bDescriptorType
    CaptureInterface,                   // bInterfaceNumber
    StreamingAlternateSetting,          // bAlternateSetting
    1,                                  // bNumEndpoints
    USB_AUDIO_INTERFACE_CLASS,          // bInterfaceClass
    USB_AUDIO_SUBCLASS_AUDIOSTREAMING,  // bInterfaceSubClass
    USB_AUDIO_PROTOCOL_UNDEFINED,       // bInterfaceProtocol
    0,                                  // iInterface

    7,                                  // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AS_GENERAL,               // bDescriptorSubtype
    CaptureTerminal,                    // bTerminalLink: drains OT 4
    1,                                  // bDelay
    lo(USB_AUDIO_FORMAT_PCM), hi(USB_AUDIO_FORMAT_PCM), // wFormatTag

    FormatLength,                       // bLength
    USB_AUDIO_CS_INTERFACE,             // bDescriptorType
    USB_AUDIO_AS_FORMAT_TYPE,           // bDescriptorSubtype
    USB_AUDIO_FORMAT_TYPE_I,            // bFormatType
    Channels,                           // bNrChannels
    BytesPerSample,                     // bSubframeSize
    16,                                 // bBitResolution
    2,                                  // bSamFreqType: two discrete rates
    lo(44100), hi(44100), b3(44100),    // tSamFreq(1)
    lo(48000), hi(48000), b3(48000),    // tSamFreq(2)

    9,                                  // bLength
    USB_ENDPOINT_DESCRIPTOR_TYPE,       // bDescriptorType
    CaptureEndpoint,                    // bEndpointAddress: 2 IN
    USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_TYPE_ASYNCHRONOUS, // bmAttributes
    lo(StreamingMaxPacket), hi(StreamingMaxPacket), // wMaxPacketSize: 50 frames
    1,                                  // bInterval: every frame
    0,                                  // bRefresh
    0,                                  // bSynchAddress

    7,                                  // bLength
    USB_AUDIO_CS_ENDPOINT,              // bDescriptorType
    USB_AUDIO_EP_GENERAL,               // bDescriptorSubtype
    USB_AUDIO_EP_SAMPLING_FREQ_CONTROL, // bmAttributes
    0,                                  // bLockDelayUnits
    0, 0,                               // wLockDelay
};
static_assert(sizeof(ConfigurationDescriptor) == TotalLength);
static_assert(TotalLength == 223);

// A string descriptor from UTF-16 text (without its terminator).
template <size_t N>
constexpr std::array<uint8_t, 2 + 2 * (N - 1)> makeString(const char16_t (&text)[N])
{
    std::array<uint8_t, 2 + 2 * (N - 1)> out{};
    out[0] = static_cast<uint8_t>(out.size());
    out[1] = USB_STRING_DESCRIPTOR_TYPE;
    for (size_t i = 0; i + 1 < N; ++i) {
        out[2 + 2 * i] = lo(text[i]);
        out[3 + 2 * i] = hi(text[i]);
    }
    return out;
}

constexpr uint8_t LanguageList[] = {
    4,                          // bLength
    USB_STRING_DESCRIPTOR_TYPE, // bDescriptorType
    lo(EnglishUnitedStates), hi(EnglishUnitedStates), // wLANGID(0)
};
constexpr auto Manufacturer = makeString(u"pelGar");
constexpr auto Product = makeString(u"pelGar oTone");
constexpr auto Serial = makeString(u"0001");

} // namespace

std::span<const uint8_t> deviceDescriptorBytes() { return DeviceDescriptor; }

std::span<const uint8_t> configurationDescriptorBytes() { return ConfigurationDescriptor; }

std::span<const uint8_t> stringDescriptorBytes(uint8_t index)
{
    switch (index) {
    case LanguageStringIndex: return LanguageList;
    case ManufacturerStringIndex: return Manufacturer;
    case ProductStringIndex: return Product;
    case SerialStringIndex: return Serial;
    default: return {};
    }
}

} // namespace pelgar::usb
