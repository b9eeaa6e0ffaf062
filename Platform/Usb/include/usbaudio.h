// USB Audio Class 1.0 definitions: interface subclasses, class-specific
// descriptor types and subtypes, the class request codes, control selectors,
// terminal types and the layouts of the fixed-size class descriptors. Shared by
// the driver side and the virtual device.
//
// Class requests travel on the default pipe with bmRequestType type "class":
//   to an entity (unit or terminal) of the audio control interface:
//     recipient interface, wIndex = entity ID << 8 | interface number,
//     wValue = control selector << 8 | channel number (0 = master channel);
//   to an isochronous endpoint:
//     recipient endpoint, wIndex = endpoint address,
//     wValue = control selector << 8 (low byte 0).
#pragma once

#include "usbspec.h"

// ---- Interface class, subclasses, protocol ---------------------------------
#define USB_AUDIO_INTERFACE_CLASS            0x01
#define USB_AUDIO_SUBCLASS_UNDEFINED         0x00
#define USB_AUDIO_SUBCLASS_AUDIOCONTROL      0x01
#define USB_AUDIO_SUBCLASS_AUDIOSTREAMING    0x02
#define USB_AUDIO_SUBCLASS_MIDISTREAMING     0x03
#define USB_AUDIO_PROTOCOL_UNDEFINED         0x00

// ---- Class-specific descriptor types ---------------------------------------
#define USB_AUDIO_CS_UNDEFINED               0x20
#define USB_AUDIO_CS_DEVICE                  0x21
#define USB_AUDIO_CS_CONFIGURATION           0x22
#define USB_AUDIO_CS_STRING                  0x23
#define USB_AUDIO_CS_INTERFACE               0x24
#define USB_AUDIO_CS_ENDPOINT                0x25

// Subtypes of CS_INTERFACE in the audio control interface.
#define USB_AUDIO_AC_DESCRIPTOR_UNDEFINED    0x00
#define USB_AUDIO_AC_HEADER                  0x01
#define USB_AUDIO_AC_INPUT_TERMINAL          0x02
#define USB_AUDIO_AC_OUTPUT_TERMINAL         0x03
#define USB_AUDIO_AC_MIXER_UNIT              0x04
#define USB_AUDIO_AC_SELECTOR_UNIT           0x05
#define USB_AUDIO_AC_FEATURE_UNIT            0x06
#define USB_AUDIO_AC_PROCESSING_UNIT         0x07
#define USB_AUDIO_AC_EXTENSION_UNIT          0x08

// Subtypes of CS_INTERFACE in an audio streaming interface.
#define USB_AUDIO_AS_DESCRIPTOR_UNDEFINED    0x00
#define USB_AUDIO_AS_GENERAL                 0x01
#define USB_AUDIO_AS_FORMAT_TYPE             0x02
#define USB_AUDIO_AS_FORMAT_SPECIFIC         0x03

// Subtype of CS_ENDPOINT.
#define USB_AUDIO_EP_GENERAL                 0x01

// ---- Class request codes (bRequest); bit 7 set: a GET ----------------------
#define USB_AUDIO_REQUEST_CODE_UNDEFINED     0x00
#define USB_AUDIO_SET_CUR                    0x01
#define USB_AUDIO_SET_MIN                    0x02
#define USB_AUDIO_SET_MAX                    0x03
#define USB_AUDIO_SET_RES                    0x04
#define USB_AUDIO_SET_MEM                    0x05
#define USB_AUDIO_GET_CUR                    0x81
#define USB_AUDIO_GET_MIN                    0x82
#define USB_AUDIO_GET_MAX                    0x83
#define USB_AUDIO_GET_RES                    0x84
#define USB_AUDIO_GET_MEM                    0x85
#define USB_AUDIO_GET_STAT                   0xFF

// ---- Feature unit control selectors (high byte of wValue) ------------------
#define USB_AUDIO_FU_CONTROL_UNDEFINED       0x00
#define USB_AUDIO_MUTE_CONTROL               0x01 // 1 byte: 0 off, 1 on
#define USB_AUDIO_VOLUME_CONTROL             0x02 // 2 bytes: 1/256 dB, signed
#define USB_AUDIO_BASS_CONTROL               0x03
#define USB_AUDIO_MID_CONTROL                0x04
#define USB_AUDIO_TREBLE_CONTROL             0x05
#define USB_AUDIO_GRAPHIC_EQUALIZER_CONTROL  0x06
#define USB_AUDIO_AUTOMATIC_GAIN_CONTROL     0x07
#define USB_AUDIO_DELAY_CONTROL              0x08
#define USB_AUDIO_BASS_BOOST_CONTROL         0x09
#define USB_AUDIO_LOUDNESS_CONTROL           0x0A

// Bits of a feature unit's bmaControls entry: which controls a channel has.
#define USB_AUDIO_FU_MUTE_PRESENT            0x0001
#define USB_AUDIO_FU_VOLUME_PRESENT          0x0002
#define USB_AUDIO_FU_BASS_PRESENT            0x0004
#define USB_AUDIO_FU_MID_PRESENT             0x0008
#define USB_AUDIO_FU_TREBLE_PRESENT          0x0010
#define USB_AUDIO_FU_GRAPHIC_EQ_PRESENT      0x0020
#define USB_AUDIO_FU_AGC_PRESENT             0x0040
#define USB_AUDIO_FU_DELAY_PRESENT           0x0080
#define USB_AUDIO_FU_BASS_BOOST_PRESENT      0x0100
#define USB_AUDIO_FU_LOUDNESS_PRESENT        0x0200

// Volume code: two's complement 16-bit in 1/256 dB; this one value means
// minus infinity (silence) and is valid only as a current setting.
#define USB_AUDIO_VOLUME_SILENCE             ((USHORT)0x8000)

// ---- Endpoint control selectors ---------------------------------------------
#define USB_AUDIO_EP_CONTROL_UNDEFINED       0x00
#define USB_AUDIO_SAMPLING_FREQ_CONTROL      0x01 // 3 bytes: Hz, low byte first
#define USB_AUDIO_PITCH_CONTROL              0x02

// bmAttributes of the class-specific endpoint descriptor.
#define USB_AUDIO_EP_SAMPLING_FREQ_CONTROL   0x01
#define USB_AUDIO_EP_PITCH_CONTROL           0x02
#define USB_AUDIO_EP_MAX_PACKETS_ONLY        0x80

// ---- Terminal types (wTerminalType) -----------------------------------------
#define USB_AUDIO_TERMINAL_USB_UNDEFINED     0x0100
#define USB_AUDIO_TERMINAL_USB_STREAMING     0x0101
#define USB_AUDIO_TERMINAL_USB_VENDOR        0x01FF
#define USB_AUDIO_TERMINAL_INPUT_UNDEFINED   0x0200
#define USB_AUDIO_TERMINAL_MICROPHONE        0x0201
#define USB_AUDIO_TERMINAL_OUTPUT_UNDEFINED  0x0300
#define USB_AUDIO_TERMINAL_SPEAKER           0x0301
#define USB_AUDIO_TERMINAL_HEADPHONES        0x0302
#define USB_AUDIO_TERMINAL_EXTERNAL_UNDEFINED 0x0600
#define USB_AUDIO_TERMINAL_ANALOG_CONNECTOR  0x0601
#define USB_AUDIO_TERMINAL_DIGITAL_INTERFACE 0x0602
#define USB_AUDIO_TERMINAL_LINE_CONNECTOR    0x0603

// Spatial locations in wChannelConfig.
#define USB_AUDIO_CHANNEL_LEFT_FRONT         0x0001
#define USB_AUDIO_CHANNEL_RIGHT_FRONT        0x0002
#define USB_AUDIO_CHANNEL_CENTER_FRONT       0x0004

// ---- Formats -------------------------------------------------------------------
#define USB_AUDIO_FORMAT_TYPE_UNDEFINED      0x00
#define USB_AUDIO_FORMAT_TYPE_I              0x01
#define USB_AUDIO_FORMAT_TYPE_II             0x02
#define USB_AUDIO_FORMAT_TYPE_III            0x03
#define USB_AUDIO_FORMAT_PCM                 0x0001 // wFormatTag, type I
#define USB_AUDIO_FORMAT_PCM8                0x0002
#define USB_AUDIO_FORMAT_IEEE_FLOAT          0x0003

#pragma pack(push, 1)

// Head of the class-specific audio control descriptors; wTotalLength covers
// this header and every unit and terminal descriptor after it. baInterfaceNr
// (bInCollection bytes) lists the streaming interfaces of this function.
typedef struct _USB_AUDIO_AC_HEADER_DESCRIPTOR {
    UCHAR bLength;            // 8 + bInCollection
    UCHAR bDescriptorType;    // USB_AUDIO_CS_INTERFACE
    UCHAR bDescriptorSubtype; // USB_AUDIO_AC_HEADER
    USHORT bcdADC;            // 0x0100
    USHORT wTotalLength;
    UCHAR bInCollection;
    UCHAR baInterfaceNr[1];
} USB_AUDIO_AC_HEADER_DESCRIPTOR;

typedef struct _USB_AUDIO_INPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength;            // 12
    UCHAR bDescriptorType;    // USB_AUDIO_CS_INTERFACE
    UCHAR bDescriptorSubtype; // USB_AUDIO_AC_INPUT_TERMINAL
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bNrChannels;
    USHORT wChannelConfig;
    UCHAR iChannelNames;
    UCHAR iTerminal;
} USB_AUDIO_INPUT_TERMINAL_DESCRIPTOR;

typedef struct _USB_AUDIO_OUTPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength;            // 9
    UCHAR bDescriptorType;    // USB_AUDIO_CS_INTERFACE
    UCHAR bDescriptorSubtype; // USB_AUDIO_AC_OUTPUT_TERMINAL
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bSourceID;
    UCHAR iTerminal;
} USB_AUDIO_OUTPUT_TERMINAL_DESCRIPTOR;

// Feature unit: bLength = 7 + (channels + 1) * bControlSize. bmaControls holds
// one bControlSize-byte bitmap per channel, master channel 0 first, followed
// by the string index iFeature.
typedef struct _USB_AUDIO_FEATURE_UNIT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;    // USB_AUDIO_CS_INTERFACE
    UCHAR bDescriptorSubtype; // USB_AUDIO_AC_FEATURE_UNIT
    UCHAR bUnitID;
    UCHAR bSourceID;
    UCHAR bControlSize;
    UCHAR bmaControls[1];
} USB_AUDIO_FEATURE_UNIT_DESCRIPTOR;

// Streaming interface: which terminal it feeds or drains, and its format tag.
typedef struct _USB_AUDIO_AS_GENERAL_DESCRIPTOR {
    UCHAR bLength;            // 7
    UCHAR bDescriptorType;    // USB_AUDIO_CS_INTERFACE
    UCHAR bDescriptorSubtype; // USB_AUDIO_AS_GENERAL
    UCHAR bTerminalLink;
    UCHAR bDelay;             // frames of delay through the function
    USHORT wFormatTag;
} USB_AUDIO_AS_GENERAL_DESCRIPTOR;

// Type I format: bLength = 8 + 3 * n for n discrete rates (n = bSamFreqType),
// or 8 + 6 for a continuous range (bSamFreqType 0: lower and upper bound).
// Each rate is 3 bytes, low byte first.
typedef struct _USB_AUDIO_TYPE_I_FORMAT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;    // USB_AUDIO_CS_INTERFACE
    UCHAR bDescriptorSubtype; // USB_AUDIO_AS_FORMAT_TYPE
    UCHAR bFormatType;        // USB_AUDIO_FORMAT_TYPE_I
    UCHAR bNrChannels;
    UCHAR bSubframeSize;      // bytes per sample in a frame
    UCHAR bBitResolution;     // significant bits
    UCHAR bSamFreqType;
    UCHAR tSamFreq[1][3];
} USB_AUDIO_TYPE_I_FORMAT_DESCRIPTOR;

// Standard endpoint descriptor as the audio class extends it (9 bytes).
typedef struct _USB_AUDIO_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;            // 9
    UCHAR bDescriptorType;    // USB_ENDPOINT_DESCRIPTOR_TYPE
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
    UCHAR bRefresh;           // feedback endpoints only, else 0
    UCHAR bSynchAddress;      // address of the synchronisation endpoint, else 0
} USB_AUDIO_ENDPOINT_DESCRIPTOR;

typedef struct _USB_AUDIO_CS_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;            // 7
    UCHAR bDescriptorType;    // USB_AUDIO_CS_ENDPOINT
    UCHAR bDescriptorSubtype; // USB_AUDIO_EP_GENERAL
    UCHAR bmAttributes;       // USB_AUDIO_EP_* controls present
    UCHAR bLockDelayUnits;    // 1 ms, 2 decoded samples, 0 undefined
    USHORT wLockDelay;
} USB_AUDIO_CS_ENDPOINT_DESCRIPTOR;

#pragma pack(pop)

static_assert(sizeof(USB_AUDIO_AC_HEADER_DESCRIPTOR) == 9);
static_assert(offsetof(USB_AUDIO_AC_HEADER_DESCRIPTOR, wTotalLength) == 5);
static_assert(sizeof(USB_AUDIO_INPUT_TERMINAL_DESCRIPTOR) == 12);
static_assert(offsetof(USB_AUDIO_INPUT_TERMINAL_DESCRIPTOR, wChannelConfig) == 8);
static_assert(sizeof(USB_AUDIO_OUTPUT_TERMINAL_DESCRIPTOR) == 9);
static_assert(sizeof(USB_AUDIO_FEATURE_UNIT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_AUDIO_AS_GENERAL_DESCRIPTOR) == 7);
static_assert(offsetof(USB_AUDIO_AS_GENERAL_DESCRIPTOR, wFormatTag) == 5);
static_assert(sizeof(USB_AUDIO_TYPE_I_FORMAT_DESCRIPTOR) == 11);
static_assert(sizeof(USB_AUDIO_ENDPOINT_DESCRIPTOR) == 9);
static_assert(sizeof(USB_AUDIO_CS_ENDPOINT_DESCRIPTOR) == 7);
