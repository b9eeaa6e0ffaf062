// USB request blocks (URBs): what a function driver hands the USB stack with
// IOCTL_INTERNAL_USB_SUBMIT_URB. One URB is one operation on the device: a
// descriptor read, selecting a configuration or an alternate setting, a class
// or vendor request, a pipe reset or an isochronous transfer.
//
// Layouts follow the 64-bit system the drivers target (pointer fields are 8
// bytes, checked at the end), so the sizes the drivers compute from them are
// the ones the stack expects. Every URB starts with _URB_HEADER; Hdr.Length
// is the size of the whole block, Hdr.Function says which member of the URB
// union is meant, Hdr.Status carries the USBD status back.
#pragma once

#include <wdm.h>

#include "usbspec.h"

// ---------------------------------------------------------------------------
// USBD status: the stack's own result code, reported in Hdr.Status of every
// URB and in the status of every isochronous packet. Bits 31..30 give the
// state: 00 success, 01 pending, 10 error (the endpoint keeps running),
// 11 error that halted the endpoint.

typedef LONG USBD_STATUS;

#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)

#define USBD_STATUS_SUCCESS                 ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING                 ((USBD_STATUS)0x40000000L)

// Errors seen on the wire (the endpoint halts).
#define USBD_STATUS_CRC                     ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF                 ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH    ((USBD_STATUS)0xC0000003L)
#define USBD_STATUS_STALL_PID               ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING      ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE       ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID          ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN            ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN           ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN          ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN         ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED            ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO                    ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_XACT_ERROR              ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED         ((USBD_STATUS)0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR       ((USBD_STATUS)0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED         ((USBD_STATUS)0xC0000030L)

// Errors of the request itself (nothing reached the device).
#define USBD_STATUS_INVALID_URB_FUNCTION    ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER       ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY              ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE     ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH            ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR       ((USBD_STATUS)0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER    ((USBD_STATUS)0x80000900L)

#define USBD_STATUS_BAD_START_FRAME         ((USBD_STATUS)0xC0000A00L)
// Every packet of an isochronous transfer failed.
#define USBD_STATUS_ISOCH_REQUEST_FAILED    ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_FRAME_CONTROL_OWNED     ((USBD_STATUS)0xC0000C00L)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED ((USBD_STATUS)0xC0000D00L)
#define USBD_STATUS_NOT_SUPPORTED           ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES  ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED       ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL        ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND     ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_INVALID_PIPE_FLAGS      ((USBD_STATUS)0xC0005000L)
#define USBD_STATUS_TIMEOUT                 ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE             ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_STATUS_NOT_MAPPED       ((USBD_STATUS)0xC0008000L)
#define USBD_STATUS_CANCELED                ((USBD_STATUS)0xC0010000L)
// Isochronous packet statuses: the controller never got to the packet
// (cancelled, late or the endpoint not active), or its transfer descriptor failed.
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW  ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR            ((USBD_STATUS)0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT     ((USBD_STATUS)0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE   ((USBD_STATUS)0xC0050000L)
#define USBD_STATUS_BAD_DESCRIPTOR          ((USBD_STATUS)0xC0100000L)

// ---------------------------------------------------------------------------
// URB function codes (Hdr.Function)

#define URB_FUNCTION_SELECT_CONFIGURATION            0x0000
#define URB_FUNCTION_SELECT_INTERFACE                0x0001
#define URB_FUNCTION_ABORT_PIPE                      0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL       0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL    0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH                0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH                0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER        0x0007
#define URB_FUNCTION_CONTROL_TRANSFER                0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER      0x0009
#define URB_FUNCTION_ISOCH_TRANSFER                  0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE        0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE           0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE        0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT         0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE         0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE      0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT       0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE          0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE       0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT        0x0015
#define URB_FUNCTION_VENDOR_DEVICE                   0x0017
#define URB_FUNCTION_VENDOR_INTERFACE                0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT                 0x0019
#define URB_FUNCTION_CLASS_DEVICE                    0x001A
#define URB_FUNCTION_CLASS_INTERFACE                 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT                  0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER                     0x001F
#define URB_FUNCTION_VENDOR_OTHER                    0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER           0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER          0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER            0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT    0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT      0x0025
#define URB_FUNCTION_GET_CONFIGURATION               0x0026
#define URB_FUNCTION_GET_INTERFACE                   0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE   0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE     0x0029
#define URB_FUNCTION_SYNC_RESET_PIPE                 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL                0x0031
// The older name of the combined reset.
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

// ---------------------------------------------------------------------------
// Transfer flags (TransferFlags of the transfer URBs)

#define USBD_TRANSFER_DIRECTION_OUT  0
#define USBD_TRANSFER_DIRECTION_IN   0x00000001 // device to host
#define USBD_SHORT_TRANSFER_OK       0x00000002 // fewer bytes than asked for is no error
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004 // isochronous: the next free frame, StartFrame ignored
#define USBD_DEFAULT_PIPE_TRANSFER   0x00000008 // control transfer on the default pipe
#define USBD_TRANSFER_DIRECTION(flags) ((flags) & USBD_TRANSFER_DIRECTION_IN)

// Largest transfer a pipe takes by default (MaximumTransferSize on input).
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF
// Packets one isochronous URB may carry at full speed.
#define USBD_ISO_MAXIMUM_PACKETS 256

// ---------------------------------------------------------------------------
// Handles the stack gives out. They are opaque: a driver passes them back
// unchanged and never looks inside.

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

// One endpoint of a selected interface. The driver fills MaximumTransferSize
// and PipeFlags before the selection; the stack fills the rest.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;     // wMaxPacketSize of the endpoint
    UCHAR EndpointAddress;        // with the direction bit
    UCHAR Interval;               // bInterval
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;  // for transfer and pipe URBs
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// One interface of a selection, followed by one USBD_PIPE_INFORMATION per
// endpoint of the chosen alternate setting. The driver fills Length,
// InterfaceNumber and AlternateSetting; the stack fills the rest.
typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;                // bytes, pipes included: GET_USBD_INTERFACE_SIZE(pipes)
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// Size of an interface information block with `pipes` pipes (0 allowed).
#define GET_USBD_INTERFACE_SIZE(pipes) \
    ((USHORT)(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + (pipes) * sizeof(USBD_PIPE_INFORMATION)))

// One packet of an isochronous transfer. The driver sets Offset (into the
// transfer buffer); OUT packets also run up to the next packet's offset (the
// last one to the transfer length). The stack sets Length (IN: bytes
// received) and Status.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// ---------------------------------------------------------------------------
// URB structures

struct _URB;

struct _URB_HEADER {
    USHORT Length;          // of the whole URB
    USHORT Function;        // URB_FUNCTION_*
    USBD_STATUS Status;     // set by the stack
    PVOID UsbdDeviceHandle; // stack's use
    ULONG UsbdFlags;        // stack's use
};

// Host controller scratch space inside transfer URBs.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// ConfigurationDescriptor = NULL unconfigures the device (it returns to the
// address state; every pipe handle becomes invalid). Otherwise the block is
// followed by one interface information block per interface of the
// configuration, and the stack answers the configuration handle and, per
// interface, the interface and pipe information.
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface; // first of bNumInterfaces blocks
};

// Selects Interface.AlternateSetting on Interface.InterfaceNumber; the pipe
// handles of that interface's earlier setting become invalid.
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// Pipe operations: abort, reset, clear stall.
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// A control transfer with the setup packet given as bytes. PipeHandle may be
// NULL with USBD_DEFAULT_PIPE_TRANSFER set.
struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength; // in: bytes of the data stage; out: bytes transferred
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;     // used when TransferBuffer is NULL
    struct _URB* UrbLink;       // must be NULL
    struct _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

// GET_DESCRIPTOR / SET_DESCRIPTOR to the device, an interface or an endpoint.
// The stack builds the setup packet (wIndex: LanguageId for string
// descriptors, else the recipient's number taken from LanguageId).
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength; // in: bytes asked for; out: bytes the device sent
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

// Class and vendor requests (URB_FUNCTION_CLASS_* / VENDOR_*). The function
// code gives type and recipient; direction comes from TransferFlags; Request,
// Value and Index are bRequest, wValue and wIndex of the setup packet.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength; // in: wLength; out: bytes transferred
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// SET_FEATURE / CLEAR_FEATURE to a device, interface or endpoint.
struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

// An isochronous transfer of NumberOfPackets packets, one per 1 ms frame.
// With USBD_START_ISO_TRANSFER_ASAP the stack starts in the next free frame
// of the pipe and reports it in StartFrame; otherwise StartFrame is the
// frame number the first packet goes in. On completion ErrorCount counts the
// packets whose Status is an error; Hdr.Status is USBD_STATUS_SUCCESS when at
// least one packet went through, USBD_STATUS_ISOCH_REQUEST_FAILED when none did.
struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength; // out: bytes transferred over all packets
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    };
} URB, *PURB;

// Sizes of the variable-length URBs.
#define GET_ISO_URB_SIZE(packets) \
    (sizeof(struct _URB_ISOCH_TRANSFER) + (packets) * sizeof(USBD_ISO_PACKET_DESCRIPTOR))
#define GET_SELECT_INTERFACE_REQUEST_SIZE(pipes) \
    (offsetof(struct _URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(pipes))
// Every interface block carries its own header, so the size depends only on
// the totals.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces, pipes)          \
    (offsetof(struct _URB_SELECT_CONFIGURATION, Interface) +              \
     (interfaces) * offsetof(USBD_INTERFACE_INFORMATION, Pipes) +         \
     (pipes) * sizeof(USBD_PIPE_INFORMATION))

// The smallest Hdr.Length the stack accepts for an isochronous URB of
// `packets` packets (GET_ISO_URB_SIZE leaves room for one more).
#define USBD_ISO_URB_MINIMUM_SIZE(packets) \
    (offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + (packets) * sizeof(USBD_ISO_PACKET_DESCRIPTOR))

// ---------------------------------------------------------------------------
// Builders: fill a zeroed or reused URB for the common requests.

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, \
                                     transferBuffer, transferBufferMDL, transferBufferLength, link) \
    do {                                                                                    \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                \
        (urb)->UrbHeader.Length = (USHORT)(length);                                         \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);   \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);         \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);               \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);               \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                       \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                       \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                \
    } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor) \
    do {                                                                        \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;          \
        (urb)->UrbHeader.Length = (USHORT)(length);                             \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    } while (0)

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, \
                                       alternateSetting)                                \
    do {                                                                                \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                      \
        (urb)->UrbHeader.Length = (USHORT)(length);                                     \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);      \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);        \
        (urb)->UrbSelectInterface.Interface.Length =                                    \
            (USHORT)((length) - offsetof(struct _URB_SELECT_INTERFACE, Interface));     \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);          \
    } while (0)

// Class or vendor request: `function` is URB_FUNCTION_CLASS_* or VENDOR_*.
#define UsbBuildVendorRequest(urb, function, length, transferFlags, reservedBits, request, value, \
                              index, transferBuffer, transferBufferMDL, transferBufferLength, link) \
    do {                                                                                       \
        (urb)->UrbHeader.Function = (function);                                                \
        (urb)->UrbHeader.Length = (USHORT)(length);                                            \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);     \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);           \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                 \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);          \
        (urb)->UrbControlVendorClassRequest.Request = (request);                               \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                   \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                   \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                   \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                  \
    } while (0)

#define UsbBuildFeatureRequest(urb, function, featureSelector, index, link) \
    do {                                                                   \
        (urb)->UrbHeader.Function = (function);                            \
        (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST); \
        (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector); \
        (urb)->UrbControlFeatureRequest.Index = (index);                   \
        (urb)->UrbControlFeatureRequest.UrbLink = (link);                  \
    } while (0)

// ---------------------------------------------------------------------------
// Layout checks for the 64-bit target.

static_assert(sizeof(void*) == 8, "URB layouts are those of the 64-bit system");
static_assert(sizeof(struct _URB_HEADER) == 24);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == 32);
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136);
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) == 140);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40);
