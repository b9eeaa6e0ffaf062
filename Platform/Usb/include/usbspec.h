// USB 2.0 framework definitions (chapter 9 of the bus standard): standard
// descriptors, the setup packet of the default control pipe, request codes,
// descriptor types and feature selectors. Used by the driver side (URBs, the
// descriptor parser) and by the virtual device alike.
//
// Every multi-byte field travels little-endian on the wire; the structures are
// packed so that they overlay descriptor bytes exactly (the machines we run on
// are little-endian, checked below).
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "descriptor structures overlay little-endian wire bytes");

// Byte and word types of the descriptor fields (redefinition with the same
// type elsewhere in the platform is harmless).
typedef unsigned char UCHAR;
typedef unsigned short USHORT;

// ---- Descriptor types (high byte of wValue in GET_DESCRIPTOR) -------------
#define USB_DEVICE_DESCRIPTOR_TYPE                    0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE             0x02
#define USB_STRING_DESCRIPTOR_TYPE                    0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE                 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE                  0x05
#define USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE          0x06
#define USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE 0x07
#define USB_INTERFACE_POWER_DESCRIPTOR_TYPE           0x08
#define USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE     0x0B

// wValue of GET_DESCRIPTOR / SET_DESCRIPTOR: type in the high byte, index low.
#define USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(type, index) \
    ((USHORT)((USHORT)(type) << 8 | (UCHAR)(index)))

// ---- Standard request codes (bRequest) -------------------------------------
#define USB_REQUEST_GET_STATUS        0x00
#define USB_REQUEST_CLEAR_FEATURE     0x01
#define USB_REQUEST_SET_FEATURE       0x03
#define USB_REQUEST_SET_ADDRESS       0x05
#define USB_REQUEST_GET_DESCRIPTOR    0x06
#define USB_REQUEST_SET_DESCRIPTOR    0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE     0x0A
#define USB_REQUEST_SET_INTERFACE     0x0B
#define USB_REQUEST_SYNC_FRAME        0x0C

// ---- Feature selectors (wValue of SET_FEATURE / CLEAR_FEATURE) -------------
#define USB_FEATURE_ENDPOINT_STALL  0x0000 // recipient endpoint: ENDPOINT_HALT
#define USB_FEATURE_REMOTE_WAKEUP   0x0001 // recipient device
#define USB_FEATURE_TEST_MODE       0x0002 // recipient device

// ---- bmRequestType fields ---------------------------------------------------
// bit 7: direction of the data stage
#define BMREQUEST_HOST_TO_DEVICE 0
#define BMREQUEST_DEVICE_TO_HOST 1
// bits 6..5: type
#define BMREQUEST_STANDARD 0
#define BMREQUEST_CLASS    1
#define BMREQUEST_VENDOR   2
// bits 4..0: recipient
#define BMREQUEST_TO_DEVICE    0
#define BMREQUEST_TO_INTERFACE 1
#define BMREQUEST_TO_ENDPOINT  2
#define BMREQUEST_TO_OTHER     3

// ---- Endpoint address and attributes ---------------------------------------
#define USB_ENDPOINT_DIRECTION_MASK 0x80 // set: IN (device to host)
#define USB_ENDPOINT_ADDRESS_MASK   0x0F
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr)  ((addr) & USB_ENDPOINT_DIRECTION_MASK)

#define USB_ENDPOINT_TYPE_MASK        0x03
#define USB_ENDPOINT_TYPE_CONTROL     0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK        0x02
#define USB_ENDPOINT_TYPE_INTERRUPT   0x03

// Isochronous synchronisation type, bits 3..2 of bmAttributes.
#define USB_ENDPOINT_SYNC_TYPE_MASK          0x0C
#define USB_ENDPOINT_SYNC_TYPE_NONE          0x00
#define USB_ENDPOINT_SYNC_TYPE_ASYNCHRONOUS  0x04
#define USB_ENDPOINT_SYNC_TYPE_ADAPTIVE      0x08
#define USB_ENDPOINT_SYNC_TYPE_SYNCHRONOUS   0x0C
// Isochronous usage type, bits 5..4.
#define USB_ENDPOINT_USAGE_TYPE_MASK         0x30
#define USB_ENDPOINT_USAGE_TYPE_DATA         0x00
#define USB_ENDPOINT_USAGE_TYPE_FEEDBACK     0x10
#define USB_ENDPOINT_USAGE_TYPE_IMPLICIT     0x20

// ---- Configuration attributes ----------------------------------------------
#define USB_CONFIG_POWERED_MASK   0xC0
#define USB_CONFIG_BUS_POWERED    0x80 // must always be set
#define USB_CONFIG_SELF_POWERED   0x40
#define USB_CONFIG_REMOTE_WAKEUP  0x20

// ---- Device classes seen here -----------------------------------------------
#define USB_DEVICE_CLASS_RESERVED        0x00 // class given per interface
#define USB_DEVICE_CLASS_AUDIO           0x01
#define USB_DEVICE_CLASS_VENDOR_SPECIFIC 0xFF

// ---- GET_STATUS answer bits --------------------------------------------------
#define USB_GETSTATUS_SELF_POWERED         0x01
#define USB_GETSTATUS_REMOTE_WAKEUP_ENABLED 0x02

#pragma pack(push, 1)

// Every descriptor starts with its length and its type.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;            // 18
    UCHAR bDescriptorType;    // USB_DEVICE_DESCRIPTOR_TYPE
    USHORT bcdUSB;            // bus release in binary-coded decimal (0x0110, 0x0200)
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;    // control endpoint packet size: 8, 16, 32 or 64
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;         // device release
    UCHAR iManufacturer;      // string indexes, 0 = none
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

// Heads the configuration; wTotalLength covers everything that follows it
// (interfaces, endpoints, class-specific descriptors).
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;            // 9
    UCHAR bDescriptorType;    // USB_CONFIGURATION_DESCRIPTOR_TYPE
    USHORT wTotalLength;
    UCHAR bNumInterfaces;     // interfaces, not counting alternate settings
    UCHAR bConfigurationValue;// argument of SET_CONFIGURATION
    UCHAR iConfiguration;
    UCHAR bmAttributes;       // USB_CONFIG_*
    UCHAR MaxPower;           // in units of 2 mA
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;            // 9
    UCHAR bDescriptorType;    // USB_INTERFACE_DESCRIPTOR_TYPE
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;      // not counting endpoint 0
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

// The standard endpoint descriptor (7 bytes). Audio-class endpoints append
// two bytes (bRefresh, bSynchAddress), so their bLength is 9; walk by bLength.
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;    // USB_ENDPOINT_DESCRIPTOR_TYPE
    UCHAR bEndpointAddress;   // number in bits 3..0, direction in bit 7
    UCHAR bmAttributes;       // transfer type, sync and usage type
    USHORT wMaxPacketSize;    // bits 10..0: bytes per packet
    UCHAR bInterval;          // polling interval (isochronous full speed: 1 = every frame)
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// String descriptor: UTF-16LE text without terminator. Index 0 holds the
// supported language IDs instead of text.
typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;    // USB_STRING_DESCRIPTOR_TYPE
    char16_t bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

// The eight bytes of the setup stage of every control transfer.
typedef union _BM_REQUEST_TYPE {
    struct _BM {
        UCHAR Recipient : 2;  // BMREQUEST_TO_* (bits 1..0)
        UCHAR Reserved : 3;   // bits 4..2
        UCHAR Type : 2;       // BMREQUEST_STANDARD / CLASS / VENDOR
        UCHAR Dir : 1;        // BMREQUEST_HOST_TO_DEVICE / DEVICE_TO_HOST
    } s;
    UCHAR B;
} BM_REQUEST_TYPE, *PBM_REQUEST_TYPE;

typedef struct _USB_DEFAULT_PIPE_SETUP_PACKET {
    BM_REQUEST_TYPE bmRequestType;
    UCHAR bRequest;
    union _wValue {
        struct {
            UCHAR LowByte;
            UCHAR HiByte;
        };
        USHORT W;
    } wValue;
    union _wIndex {
        struct {
            UCHAR LowByte;
            UCHAR HiByte;
        };
        USHORT W;
    } wIndex;
    USHORT wLength;           // bytes of the data stage (0: none)
} USB_DEFAULT_PIPE_SETUP_PACKET, *PUSB_DEFAULT_PIPE_SETUP_PACKET;

#pragma pack(pop)

static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idProduct) == 10);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bNumConfigurations) == 17);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, MaxPower) == 8);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4);
static_assert(offsetof(USB_STRING_DESCRIPTOR, bString) == 2);
static_assert(sizeof(BM_REQUEST_TYPE) == 1);
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);
static_assert(offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wValue) == 2);
static_assert(offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wIndex) == 4);
static_assert(offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wLength) == 6);
