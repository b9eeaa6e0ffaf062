/*
 * Carries every control-path exchange with the USB device: descriptor reads, configuration and
 * alternate-setting selection, pipe resets, and class requests that set the sampling frequency and
 * feature controls. Every request goes through SubmitUrb, which blocks until the lower driver
 * finishes, so all callers must be able to wait. ConfigureDevice has to run first: it keeps the
 * device and full configuration descriptors, records the streaming endpoints and selects the
 * configuration, and SelectInterface, DescribeStreamingSetting and CheckStreamingSettings all
 * parse that kept descriptor. Interface information is held in pool copies that pipes_ points
 * into, and Release frees all of it.
 */
#include "CntrlDriver/UsbLink.h"

#include "CntrlDriver/DeviceExtension.h"

#include <usbaudio.h>

namespace {

// The request code used by every request ClassRequest sends, so all class requests here are
// writes.
constexpr UCHAR SetCur = 0x01;
// The endpoint control's selector goes in the high byte of wValue, with the low byte zero.
constexpr USHORT SamplingFrequencyControl = 0x0100;
// Retries on top of the first attempt, so each descriptor read is tried up to three times.
constexpr ULONG DescriptorRetries = 2;
// Bounds the interface numbers SelectConfiguration probes, so a descriptor that declares more
// interfaces than it actually contains cannot loop forever.
constexpr ULONG MaxInterfaceProbes = 256;

// Nonpaged and zeroed, so a URB built in this memory starts with every field cleared; returns null
// on failure.
PVOID Allocate(SIZE_T bytes)
{
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, bytes, DriverTags::Engine);
    if (memory)
        RtlZeroMemory(memory, bytes);
    return memory;
}

// Accepts null, so cleanup paths can free a pair of allocations when only one of them succeeded.
void Free(PVOID memory)
{
    if (memory)
        ExFreePoolWithTag(memory, DriverTags::Engine);
}

} // namespace

NTSTATUS UsbLink::SubmitUrb(PURB urb)
{
    // The event and status block live on this stack frame, so the wait on STATUS_PENDING must not
    // be skipped; returning before completion would leave the I/O stack writing into a dead frame.
    KEVENT done;
    IO_STATUS_BLOCK io{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower_, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &io);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The USB stack reads the URB for this internal IOCTL from Argument1 of the next stack
    // location.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(lower_, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return status;
}

NTSTATUS UsbLink::GetDescriptor(ULONG source, UCHAR type, UCHAR index, USHORT language, ULONG retries, ULONG length,
                                PVOID* result)
{
    *result = nullptr;
    // Callers pass a DescriptorSource value as a ULONG; any value outside the three sources fails
    // before anything is allocated.
    USHORT function;
    switch (static_cast<DescriptorSource>(source)) {
    case DescriptorSource::Device: function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE; break;
    case DescriptorSource::Interface: function = URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE; break;
    case DescriptorSource::Endpoint: function = URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT; break;
    default: return STATUS_INVALID_PARAMETER;
    }
    auto* buffer = static_cast<UCHAR*>(Allocate(length));
    auto* urb = static_cast<PURB>(Allocate(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (!buffer || !urb) {
        Free(buffer);
        Free(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_DEVICE_DATA_ERROR;
    // The loop runs retries + 1 times, so with retries 2 the attempts are 0, 1 and 2; the status
    // of the last attempt is what the caller gets.
    for (ULONG attempt = 0; attempt <= retries; ++attempt) {
        // The URB is zeroed again on each attempt because the previous submission wrote its
        // returned length and status into it.
        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                                     buffer, nullptr, length, nullptr);
        // UsbBuildGetDescriptorRequest always fills in the from-device function; this overwrites
        // it with the requested source.
        urb->UrbHeader.Function = function;
        status = SubmitUrb(urb);
        if (NT_SUCCESS(status)) {
            // An attempt counts only if the full length came back and the second byte carries the
            // requested type; a short read is turned into STATUS_DEVICE_DATA_ERROR and retried.
            if (urb->UrbControlDescriptorRequest.TransferBufferLength == length && length >= 2 && buffer[1] == type)
                break;
            status = STATUS_DEVICE_DATA_ERROR;
        }
    }
    Free(urb);
    if (!NT_SUCCESS(status)) {
        Free(buffer);
        return status;
    }
    *result = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS UsbLink::ConfigureDevice()
{
    PVOID device = nullptr;
    NTSTATUS status = GetDescriptor(0, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, DescriptorRetries,
                                    sizeof(USB_DEVICE_DESCRIPTOR), &device);
    if (!NT_SUCCESS(status))
        return status;
    deviceDescriptor_ = static_cast<PUSB_DEVICE_DESCRIPTOR>(device);

    // The 9-byte configuration header is read first only to learn wTotalLength; that header buffer
    // is freed, and the whole configuration is then read at that length.
    PVOID head = nullptr;
    status = GetDescriptor(0, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, DescriptorRetries,
                           sizeof(USB_CONFIGURATION_DESCRIPTOR), &head);
    if (!NT_SUCCESS(status))
        return status;
    ULONG total = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(head)->wTotalLength;
    Free(head);
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return STATUS_DEVICE_DATA_ERROR;
    PVOID whole = nullptr;
    status = GetDescriptor(0, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, DescriptorRetries, total, &whole);
    if (!NT_SUCCESS(status))
        return status;
    configDescriptor_ = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(whole);
    StreamingFormat format;
    // An endpoint is recorded only if its setting exists; otherwise it stays 0, and
    // SetSamplingFrequency then skips playback or fails on capture.
    if (DescribeStreamingSetting(PlaybackInterface, StreamingAlternate, false, &format))
        playbackEndpoint_ = format.Endpoint;
    if (DescribeStreamingSetting(CaptureInterface, StreamingAlternate, true, &format))
        captureEndpoint_ = format.Endpoint;
    return SelectConfiguration();
}

NTSTATUS UsbLink::SelectConfiguration()
{
    ULONG wanted = configDescriptor_->bNumInterfaces;
    if (wanted == 0 || wanted > MaxInterfaces)
        return STATUS_DEVICE_DATA_ERROR;
    // The spare zeroed entry ends the list, which USBD_CreateConfigurationRequestEx needs as its
    // terminator.
    USBD_INTERFACE_LIST_ENTRY list[MaxInterfaces + 1] = {};
    ULONG found = 0;
    // Probes interface numbers upward and takes alternate setting 0 of each one present, so gaps
    // in the numbering are skipped until bNumInterfaces entries are found.
    for (ULONG probe = 0; found < wanted; ++probe) {
        if (probe >= MaxInterfaceProbes)
            return STATUS_DEVICE_DATA_ERROR;
        PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
            configDescriptor_, configDescriptor_, static_cast<LONG>(probe), 0, -1, -1, -1);
        if (descriptor)
            list[found++].InterfaceDescriptor = descriptor;
    }
    PURB urb = USBD_CreateConfigurationRequestEx(configDescriptor_, list);
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SubmitUrb(urb);
    if (NT_SUCCESS(status)) {
        configHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        // The answers live in the request URB, which is freed below, so each interface's
        // information is copied into pool memory of its own length.
        for (ULONG i = 0; i < found; ++i) {
            PUSBD_INTERFACE_INFORMATION answer = list[i].Interface;
            auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(Allocate(answer->Length));
            if (!copy) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            RtlCopyMemory(copy, answer, answer->Length);
            interfaces_[interfaceCount_++] = copy;
        }
        if (NT_SUCCESS(status))
            RebuildPipeList();
        else {
            for (ULONG i = 0; i < interfaceCount_; ++i) {
                Free(interfaces_[i]);
                interfaces_[i] = nullptr;
            }
            interfaceCount_ = 0;
            configHandle_ = nullptr;
        }
    }
    // The URB from USBD_CreateConfigurationRequestEx is released with ExFreePool because it was
    // not allocated with the engine tag.
    ExFreePool(urb);
    return status;
}

NTSTATUS UsbLink::Unconfigure()
{
    auto* urb = static_cast<PURB>(Allocate(sizeof(struct _URB_SELECT_CONFIGURATION)));
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A null configuration descriptor selects the unconfigured state. The handle and pipe count
    // are cleared whatever the status, while the interface copies stay until Release.
    UsbBuildSelectConfigurationRequest(urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
    NTSTATUS status = SubmitUrb(urb);
    Free(urb);
    configHandle_ = nullptr;
    pipeCount_ = 0;
    return status;
}

NTSTATUS UsbLink::SelectInterface(UCHAR number, UCHAR alternate)
{
    if (!configDescriptor_ || !configHandle_)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        USBD_ParseConfigurationDescriptorEx(configDescriptor_, configDescriptor_, number, alternate, -1, -1, -1);
    if (!descriptor)
        return STATUS_INVALID_PARAMETER;
    // Finds the slot whose current copy has this interface number; if several match, the last one
    // wins.
    ULONG slot = interfaceCount_;
    for (ULONG i = 0; i < interfaceCount_; ++i)
        if (interfaces_[i]->InterfaceNumber == number)
            slot = i;
    if (slot == interfaceCount_)
        return STATUS_INVALID_PARAMETER;

    ULONG endpoints = descriptor->bNumEndpoints;
    // The URB is sized for the endpoint count of the target setting; for example, an alternate
    // setting with no endpoints gets a URB with room for no pipes.
    ULONG urbLength = GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints);
    auto* urb = static_cast<PURB>(Allocate(urbLength));
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(urbLength), configHandle_, number, alternate);
    // The stack reads Interface.Length to learn how many pipe entries the URB holds.
    urb->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(endpoints);
    NTSTATUS status = SubmitUrb(urb);

    PUSBD_INTERFACE_INFORMATION copy;
    if (NT_SUCCESS(status)) {
        const USBD_INTERFACE_INFORMATION& answer = urb->UrbSelectInterface.Interface;
        copy = static_cast<PUSBD_INTERFACE_INFORMATION>(Allocate(answer.Length));
        if (copy)
            RtlCopyMemory(copy, &answer, answer.Length);
    } else {
        // On failure the slot is still replaced, here by a record with no pipes, so the
        // interface's old pipes leave the list and the failing status is returned.
        copy = static_cast<PUSBD_INTERFACE_INFORMATION>(Allocate(sizeof(USBD_INTERFACE_INFORMATION)));
        if (copy) {
            copy->Length = sizeof(USBD_INTERFACE_INFORMATION);
            copy->InterfaceNumber = number;
            copy->AlternateSetting = alternate;
            copy->NumberOfPipes = 0;
        }
    }
    Free(urb);
    if (!copy)
        return STATUS_INSUFFICIENT_RESOURCES;
    Free(interfaces_[slot]);
    interfaces_[slot] = copy;
    RebuildPipeList();
    return status;
}

// pipes_ points into the interface copies, so this must run after any copy is freed or replaced.
// Pipes are flattened in slot order and capped at MaxPipes.
void UsbLink::RebuildPipeList()
{
    pipeCount_ = 0;
    for (ULONG i = 0; i < interfaceCount_; ++i) {
        PUSBD_INTERFACE_INFORMATION info = interfaces_[i];
        for (ULONG p = 0; p < info->NumberOfPipes && pipeCount_ < MaxPipes; ++p)
            pipes_[pipeCount_++] = &info->Pipes[p];
    }
}

NTSTATUS UsbLink::ResetPipe(USBD_PIPE_HANDLE pipe)
{
    if (!pipe)
        return STATUS_INVALID_PARAMETER;
    auto* urb = static_cast<PURB>(Allocate(sizeof(struct _URB_PIPE_REQUEST)));
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    // The synchronous reset also clears a stall on the pipe before returning.
    urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = pipe;
    NTSTATUS status = SubmitUrb(urb);
    Free(urb);
    return status;
}

NTSTATUS UsbLink::ClassRequest(USHORT function, USHORT value, USHORT index, PVOID data, ULONG length)
{
    auto* urb = static_cast<PURB>(Allocate(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)));
    auto* buffer = static_cast<UCHAR*>(Allocate(length));
    if (!urb || !buffer) {
        Free(urb);
        Free(buffer);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The caller's data is copied into pool memory and the transfer flags are 0, so every request
    // here is a host-to-device write.
    RtlCopyMemory(buffer, data, length);
    UsbBuildVendorRequest(urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, SetCur, value,
                          index, buffer, nullptr, length, nullptr);
    NTSTATUS status = SubmitUrb(urb);
    Free(buffer);
    Free(urb);
    return status;
}

NTSTATUS UsbLink::SetSamplingFrequency(ULONG rate)
{
    // The rate goes out as three little-endian bytes; 48000 is 0x00BB80, which is sent as 0x80,
    // 0xBB, 0x00.
    UCHAR bytes[3] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16)};
    if (playbackEndpoint_ != 0)
        ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, SamplingFrequencyControl, playbackEndpoint_, bytes, 3);
    if (captureEndpoint_ == 0)
        return STATUS_DEVICE_DATA_ERROR;
    NTSTATUS status = ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, SamplingFrequencyControl, captureEndpoint_, bytes, 3);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

NTSTATUS UsbLink::SetFeatureControl(UCHAR unit, UCHAR selector, UCHAR channel, ULONG value)
{
    // The value goes out as two little-endian bytes. For selector 1, one byte is sent instead: 1
    // for any nonzero value, else 0.
    UCHAR bytes[2] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8)};
    ULONG length = 2;
    if (selector == 1) {
        bytes[0] = value != 0 ? 1 : 0;
        length = 1;
    }
    // wValue is the selector over the channel and wIndex is the unit over interface 0; for
    // example, unit 2, selector 2, channel 1 gives wValue 0x0201 and wIndex 0x0200.
    return ClassRequest(URB_FUNCTION_CLASS_INTERFACE, static_cast<USHORT>(selector << 8 | channel),
                        static_cast<USHORT>(unit << 8), bytes, length);
}

bool UsbLink::StreamingFormat::Offers(ULONG rate) const
{
    // Each rate entry is three little-endian bytes in the table that DescribeStreamingSetting
    // points into the kept configuration descriptor.
    auto at = [this](ULONG i) { return ULONG(Rates[3 * i]) | ULONG(Rates[3 * i + 1]) << 8 | ULONG(Rates[3 * i + 2]) << 16; };
    // In a continuous table, entries 0 and 1 are the inclusive bounds; a discrete table must
    // contain the rate exactly.
    if (ContinuousRates)
        return Rates != nullptr && at(0) <= rate && rate <= at(1);
    for (ULONG i = 0; i < RateCount; ++i)
        if (at(i) == rate)
            return true;
    return false;
}

bool UsbLink::DescribeStreamingSetting(UCHAR number, UCHAR alternate, bool in, StreamingFormat* format) const
{
    *format = StreamingFormat{};
    if (!configDescriptor_)
        return false;
    const PUSB_INTERFACE_DESCRIPTOR setting =
        USBD_ParseConfigurationDescriptorEx(configDescriptor_, configDescriptor_, number, alternate, -1, -1, -1);
    if (!setting)
        return false;
    // The setting's descriptors run up to the next interface descriptor; each
    // must lie whole inside the configuration before it is read.
    const UCHAR* end = reinterpret_cast<const UCHAR*>(configDescriptor_) + configDescriptor_->wTotalLength;
    const UCHAR* at = reinterpret_cast<const UCHAR*>(setting) + setting->bLength;
    // Each descriptor must hold at least two bytes, which also makes every step advance, and the
    // walk stops at the next interface descriptor.
    while (at + 2 <= end && at[0] >= 2 && at + at[0] <= end && at[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        const UCHAR length = at[0];
        if (at[1] == USB_AUDIO_CS_INTERFACE && length >= sizeof(USB_AUDIO_AS_GENERAL_DESCRIPTOR) &&
            at[2] == USB_AUDIO_AS_GENERAL) {
            // The format tag sits at bytes 5 and 6 of the general descriptor.
            format->FormatTag = static_cast<USHORT>(at[5] | at[6] << 8);
        } else if (at[1] == USB_AUDIO_CS_INTERFACE && length >= 8 && at[2] == USB_AUDIO_AS_FORMAT_TYPE) {
            const auto* type = reinterpret_cast<const USB_AUDIO_TYPE_I_FORMAT_DESCRIPTOR*>(at);
            format->FormatType = type->bFormatType;
            format->Channels = type->bNrChannels;
            format->SubframeSize = type->bSubframeSize;
            format->BitResolution = type->bBitResolution;
            // bSamFreqType 0 means continuous, with two entries (min and max). The table is taken
            // only if it fits in the descriptor; with bSamFreqType 2, that takes 8 + 6 = 14 bytes.
            const ULONG rates = type->bSamFreqType == 0 ? 2 : type->bSamFreqType;
            if (8u + 3u * rates <= length) {
                format->ContinuousRates = type->bSamFreqType == 0;
                format->RateCount = type->bSamFreqType;
                format->Rates = at + 8;
            }
        } else if (at[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
                   format->Endpoint == 0) {
            const auto* endpoint = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(at);
            if ((endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
                (USB_ENDPOINT_DIRECTION_IN(endpoint->bEndpointAddress) != 0) == in)
                format->Endpoint = endpoint->bEndpointAddress;
        }
        at += length;
    }
    // Returns true whenever the setting exists, even if nothing inside it was found, so callers
    // must check each field.
    return true;
}

NTSTATUS UsbLink::CheckStreamingSettings(ULONG rate) const
{
    // Both streaming settings must be PCM type I, match the engine's channel count, subframe size
    // and bit depth, offer the rate, and have an isochronous endpoint in the right direction.
    const UCHAR numbers[2] = {PlaybackInterface, CaptureInterface};
    for (UCHAR number : numbers) {
        // Only the capture interface is checked for an IN endpoint.
        const bool in = number == CaptureInterface;
        StreamingFormat format;
        if (!DescribeStreamingSetting(number, StreamingAlternate, in, &format)) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "engine: the device has no interface %u alternate setting %u; not streaming\n",
                       number, StreamingAlternate);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        if (format.FormatTag != USB_AUDIO_FORMAT_PCM || format.FormatType != USB_AUDIO_FORMAT_TYPE_I ||
            format.Channels != StreamChannels || format.SubframeSize != StreamSubframeBytes ||
            format.BitResolution != StreamBits) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0,
                       "engine: interface %u alternate setting %u carries format %u type %u, %u channel(s) of %u bits "
                       "in %u-byte subframes, not PCM type I, %u channels of %u bits in %u-byte subframes; "
                       "not streaming\n",
                       number, StreamingAlternate, format.FormatTag, format.FormatType, format.Channels,
                       format.BitResolution, format.SubframeSize, StreamChannels, StreamBits, StreamSubframeBytes);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        if (!format.Offers(rate)) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0,
                       "engine: interface %u alternate setting %u does not offer %u Hz; not streaming\n", number,
                       StreamingAlternate, rate);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        if (format.Endpoint == 0) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0,
                       "engine: interface %u alternate setting %u has no isochronous %s endpoint; not streaming\n",
                       number, StreamingAlternate, in ? "IN" : "OUT");
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
    }
    return STATUS_SUCCESS;
}

// Frees the interface copies and both descriptors, which invalidates pipes_ and any Rates pointer
// taken from DescribeStreamingSetting. No request is sent to the device.
void UsbLink::Release()
{
    for (ULONG i = 0; i < interfaceCount_; ++i) {
        Free(interfaces_[i]);
        interfaces_[i] = nullptr;
    }
    interfaceCount_ = 0;
    pipeCount_ = 0;
    configHandle_ = nullptr;
    playbackEndpoint_ = 0;
    captureEndpoint_ = 0;
    Free(deviceDescriptor_);
    deviceDescriptor_ = nullptr;
    Free(configDescriptor_);
    configDescriptor_ = nullptr;
}
