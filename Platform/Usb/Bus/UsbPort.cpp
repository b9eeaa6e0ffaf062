/*
 * Emulates a USB host port for one virtual audio device. Internal IOCTLs carry URBs: control,
 * configuration, interface and pipe requests are answered at once through the device's
 * controlRequest, while isochronous transfers are queued per pipe. runFrame is called once per bus
 * frame and advances the port's frame count; through serve it moves one packet per frame between
 * the head transfer's buffer and the device's playback or capture handler. Requests that finish,
 * are aborted or are flushed while lock_ is held gather in a CompletionList and are completed only
 * after the lock is released. Pipe, configuration and interface handles pack a tag, a generation
 * and a slot, so handles from a closed or replaced pipe are refused.
 */
#include "Bus/UsbPort.h"

#include <usbdlib.h>

#include <pelgar/kernel/Irql.h>

#include <algorithm>
#include <cstring>

namespace pelgar::usb {

namespace {

// What the bus keeps with a waiting request: the URB and the port in
// DriverContext, the schedule in the URB's controller area.
enum ContextSlot { UrbSlot = 0, PortSlot = 1 };
// Indexes Reserved8 in the URB's hca area, which holds the transfer's start frame, the mapped
// buffer address and the index of the next packet to serve, each stored as a pointer-sized value.
enum HcaSlot { StartFrameSlot = 0, BufferSlot = 1, PacketSlot = 2 };

// Valid only after submitIsochronous has stored the URB in DriverContext; serve, the cancel path
// and the End/Finish helpers all reach the URB through it.
PURB UrbOf(PIRP irp) { return static_cast<PURB>(irp->Tail.Overlay.DriverContext[UrbSlot]); }
// Returns a reference, so the same helper both reads and writes a slot; integer values are packed
// into the pointer through uintptr_t casts.
PVOID& Hca(PIRP irp, HcaSlot slot) { return UrbOf(irp)->UrbIsochronousTransfer.hca.Reserved8[slot]; }
PUCHAR BufferOf(PIRP irp) { return static_cast<PUCHAR>(Hca(irp, BufferSlot)); }
// serve and nextCompletion compare frames against this stored start, not against the ULONG written
// back to iso.StartFrame.
uint64_t StartFrameOf(PIRP irp) { return reinterpret_cast<uintptr_t>(Hca(irp, StartFrameSlot)); }
ULONG NextPacketOf(PIRP irp) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(Hca(irp, PacketSlot))); }
void SetNextPacket(PIRP irp, ULONG packet) { Hca(irp, PacketSlot) = reinterpret_cast<PVOID>(uintptr_t(packet)); }

// Handles carry a tag, a generation and a slot, so a stale or foreign value
// is recognised instead of being followed.
constexpr uintptr_t PipeHandleTag = 0x5049504500000000ull;          // "PIPE"
constexpr uintptr_t ConfigurationHandleTag = 0x434f4e4600000000ull; // "CONF"
constexpr uintptr_t InterfaceHandleTag = 0x4946414300000000ull;     // "IFAC"
// Selects the upper 32 bits, where the tag sits; below it handleOf puts the generation at bit 8
// and up and the slot in bits 0–7, and pipeFromHandle splits them the same way.
constexpr uintptr_t TagMask = 0xFFFFFFFF00000000ull;

// Maps the device's per-packet outcome to the status kept in IsoPacket[].Status; Dropped and any
// unlisted value fall through to the internal controller error, though serve moves dropped packets
// to the lost list before it would call this.
USBD_STATUS UsbdFromPacket(PacketStatus status)
{
    switch (status) {
    case PacketStatus::Ok: return USBD_STATUS_SUCCESS;
    case PacketStatus::NotStreaming: return USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    case PacketStatus::CrcError: return USBD_STATUS_CRC;
    case PacketStatus::TransactionError: return USBD_STATUS_XACT_ERROR;
    case PacketStatus::DataOverrun: return USBD_STATUS_DATA_OVERRUN;
    case PacketStatus::NotResponding: return USBD_STATUS_DEV_NOT_RESPONDING;
    case PacketStatus::Dropped: break;
    }
    return USBD_STATUS_INTERNAL_HC_ERROR;
}

// The transfer buffer of a transfer URB: the virtual address, else the MDL's.
PVOID TransferAddress(PVOID buffer, PMDL mdl)
{
    // The virtual address wins when both are set; when a nonzero length comes with a null result,
    // each caller rejects the request as an invalid parameter.
    if (buffer != nullptr)
        return buffer;
    if (mdl != nullptr)
        return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    return nullptr;
}

// Fills in the outcome of a finished isochronous transfer.
void FinishIsochronous(PIRP irp)
{
    // Counts failed packets and sums the lengths of the rest; the transfer fails as a whole only
    // when every packet failed. For example, 8 packets with 3 CRC errors give ErrorCount 3,
    // success, and the summed length of the 5 good packets. Information stays 0 because the byte
    // count lives in the URB.
    PURB urb = UrbOf(irp);
    auto& iso = urb->UrbIsochronousTransfer;
    ULONG errors = 0;
    ULONG bytes = 0;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        if (USBD_ERROR(iso.IsoPacket[i].Status))
            ++errors;
        else
            bytes += iso.IsoPacket[i].Length;
    }
    iso.ErrorCount = errors;
    iso.TransferBufferLength = bytes;
    iso.Hdr.Status = errors == iso.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
    irp->IoStatus.Status = NtStatusFromUsbd(iso.Hdr.Status);
    irp->IoStatus.Information = 0;
}

// Ends a transfer the controller gives up on: the packets it did not reach
// are marked not accessed, the URB and the request carry the reason.
void EndIsochronous(PIRP irp, NTSTATUS status, USBD_STATUS usbdStatus)
{
    PURB urb = UrbOf(irp);
    auto& iso = urb->UrbIsochronousTransfer;
    ULONG bytes = 0;
    ULONG errors = 0;
    // Packets from NextPacketOf onward never reached the device, so their status is overwritten;
    // earlier packets keep what serve gave them. For example, a 10-packet transfer cancelled after
    // 4 packets were served gets packets 4–9 marked not accessed, and ErrorCount counts those 6
    // plus any failures among 0–3.
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        if (i >= NextPacketOf(irp)) {
            iso.IsoPacket[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            iso.IsoPacket[i].Length = 0;
        }
        if (USBD_ERROR(iso.IsoPacket[i].Status))
            ++errors;
        else
            bytes += iso.IsoPacket[i].Length;
    }
    iso.ErrorCount = errors;
    iso.TransferBufferLength = bytes;
    iso.Hdr.Status = usbdStatus;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
}

} // namespace

// Turns a USBD status into the NTSTATUS put in IoStatus. Several parameter-style errors share
// STATUS_INVALID_PARAMETER, and everything unlisted, stall and not-responding included, becomes
// STATUS_UNSUCCESSFUL.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status)
{
    switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BUFFER_TOO_SMALL:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_BAD_START_FRAME: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// ---------------------------------------------------------------------------
// CompletionList

PIRP CompletionList::pop()
{
    // Returns null on an empty list, which is what ends the while loops in append and completeAll.
    // IRPs are linked through Tail.Overlay.ListEntry, the same field the pipe queues use, so an
    // IRP sits in only one such list at a time.
    if (IsListEmpty(&head_))
        return nullptr;
    PLIST_ENTRY entry = RemoveHeadList(&head_);
    return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
}

// Drains other into this list one IRP at a time and leaves other empty.
void CompletionList::append(CompletionList& other)
{
    while (PIRP irp = other.pop())
        push(irp);
}

// Completes each IRP through the dispatch-level helper; every caller in this file calls it after
// releasing lock_, so completion routines never run under the port lock.
void CompletionList::completeAll()
{
    while (PIRP irp = pop())
        kernel::CompleteRequestAtDispatch(irp);
}

// ---------------------------------------------------------------------------
// UsbPort

UsbPort::UsbPort(uint32_t number, std::shared_ptr<VirtualAudioDevice> device, uint64_t firstFrame,
                 FrameClock* clock)
    : number_(number), device_(std::move(device)), clock_(clock), nextFrame_(firstFrame)
{
    // Each pipe's lists start empty, so IsListEmpty and the list walks in pendingTransfers,
    // flushPipe and serve hold even for pipes never opened.
    for (Pipe& pipe : pipes_) {
        InitializeListHead(&pipe.queue);
        InitializeListHead(&pipe.lost);
    }
}

UsbPort::~UsbPort() = default;

// Resets the device, then reads its device descriptor through the same control path URBs use. 0x80
// is a device-to-host standard request to the device. A short read or the wrong descriptor type
// becomes STATUS_DEVICE_DATA_ERROR.
NTSTATUS UsbPort::enumerate()
{
    device_->busReset();
    ULONG length = sizeof(deviceDescriptor_);
    USBD_STATUS status = controlTransfer(0x80, USB_REQUEST_GET_DESCRIPTOR,
                                         USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_DEVICE_DESCRIPTOR_TYPE, 0), 0,
                                         &deviceDescriptor_, &length);
    if (!USBD_SUCCESS(status))
        return NtStatusFromUsbd(status);
    if (length != sizeof(deviceDescriptor_) || deviceDescriptor_.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE)
        return STATUS_DEVICE_DATA_ERROR;
    return STATUS_SUCCESS;
}

// Counts both queued and lost transfers on every pipe, open or not, under the lock; lost transfers
// count because they still wait for a cancel or a flush.
size_t UsbPort::pendingTransfers() const
{
    std::lock_guard guard(lock_);
    size_t count = 0;
    for (const Pipe& pipe : pipes_) {
        for (PLIST_ENTRY e = pipe.queue.Flink; e != &pipe.queue; e = e->Flink)
            ++count;
        for (PLIST_ENTRY e = pipe.lost.Flink; e != &pipe.lost; e = e->Flink)
            ++count;
    }
    return count;
}

// Packs the tag, the slot's generation shifted up 8 bits, and the slot in the low byte; slot 3
// with generation 0x12 gives the tag plus 0x1203. openPipes gives a slot a new generation each
// time it reuses it, so handles from an earlier use stop matching.
USBD_PIPE_HANDLE UsbPort::handleOf(size_t slot) const
{
    return reinterpret_cast<USBD_PIPE_HANDLE>(PipeHandleTag | uintptr_t(pipes_[slot].generation) << 8 | slot);
}

// Generation 0 means unconfigured, and selectInterface refuses requests while it is 0.
USBD_CONFIGURATION_HANDLE UsbPort::configurationHandle() const
{
    return reinterpret_cast<USBD_CONFIGURATION_HANDLE>(ConfigurationHandleTag | configurationGeneration_);
}

// Returns null for a wrong tag, a slot past MaxPipes, a closed pipe, or a generation mismatch;
// only 24 bits of generation fit in the handle, so only 24 are compared.
UsbPort::Pipe* UsbPort::pipeFromHandle(USBD_PIPE_HANDLE handle)
{
    auto value = reinterpret_cast<uintptr_t>(handle);
    if ((value & TagMask) != PipeHandleTag)
        return nullptr;
    size_t slot = value & 0xFF;
    uint32_t generation = static_cast<uint32_t>((value >> 8) & 0xFFFFFF);
    if (slot >= MaxPipes || !pipes_[slot].open || (pipes_[slot].generation & 0xFFFFFF) != generation)
        return nullptr;
    return &pipes_[slot];
}

// Linear search over the interfaces in use; returns the first entry with that number.
UsbPort::Interface* UsbPort::interfaceByNumber(uint8_t number)
{
    for (Interface& i : interfaces_)
        if (i.used && i.number == number)
            return &i;
    return nullptr;
}

// Counts closed pipe slots; selectInterface adds back the pipes the interface would give up when
// it checks for room.
size_t UsbPort::freePipeSlots() const
{
    return static_cast<size_t>(std::count_if(pipes_.begin(), pipes_.end(), [](const Pipe& p) { return !p.open; }));
}

// ---- Control side -----------------------------------------------------------

USBD_STATUS UsbPort::controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                     void* buffer, ULONG* length)
{
    // Builds the setup packet and hands it to the device, which answers at once. wLength is capped
    // at 0xFFFF, the most a setup packet can carry, so asking for 70000 bytes moves at most 65535.
    // A null length means no data stage. On anything but Ack the length reported back is 0.
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    setup.bmRequestType.B = requestType;
    setup.bRequest = request;
    setup.wValue.W = value;
    setup.wIndex.W = index;
    ULONG wanted = length != nullptr ? std::min<ULONG>(*length, 0xFFFF) : 0;
    setup.wLength = static_cast<USHORT>(wanted);
    ControlResult result = device_->controlRequest(setup, {static_cast<uint8_t*>(buffer), wanted});
    if (length != nullptr)
        *length = result.status == ControlStatus::Ack ? result.length : 0;
    switch (result.status) {
    case ControlStatus::Ack: return USBD_STATUS_SUCCESS;
    case ControlStatus::Stall: return USBD_STATUS_STALL_PID;
    // NoResponse and any unlisted status fall through to not responding.
    case ControlStatus::NoResponse: break;
    }
    return USBD_STATUS_DEV_NOT_RESPONDING;
}

// Completes with IoCompleteRequest at the caller's IRQL, unlike the isochronous paths, which use
// the dispatch-level helper; returns the same NTSTATUS it writes into IoStatus.
NTSTATUS UsbPort::finishControl(PIRP irp, PURB urb, USBD_STATUS status)
{
    urb->UrbHeader.Status = status;
    NTSTATUS result = NtStatusFromUsbd(status);
    irp->IoStatus.Status = result;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return result;
}

// Each path completes the IRP before returning, except a queued isochronous transfer, which
// returns STATUS_PENDING after being marked pending.
NTSTATUS UsbPort::dispatchInternalControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // The port reports either enabled and connected together, or nothing.
    if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        auto* portStatus = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        NTSTATUS status = STATUS_INVALID_PARAMETER;
        if (portStatus != nullptr) {
            *portStatus = connected() ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
            status = STATUS_SUCCESS;
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        NTSTATUS status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    PURB urb = URB_FROM_IRP(irp);
    // The header must be present before any function-specific field is read.
    if (urb == nullptr || urb->UrbHeader.Length < sizeof(_URB_HEADER)) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    // After disconnect, or after shutDown has cleared accepting_, every URB fails with device
    // gone; isochronous ones still complete at dispatch level.
    if (!connected() || !accepting_.load(std::memory_order_acquire)) {
        if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            // Isochronous requests always complete at dispatch level.
            urb->UrbIsochronousTransfer.Hdr.Status = USBD_STATUS_DEVICE_GONE;
            irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
            irp->IoStatus.Information = 0;
            kernel::CompleteRequestAtDispatch(irp);
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        return finishControl(irp, urb, USBD_STATUS_DEVICE_GONE);
    }

    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_ISOCH_TRANSFER:
        return submitIsochronous(irp, urb);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        return finishControl(irp, urb, descriptorRequest(urb));
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
        return finishControl(irp, urb, classOrVendorRequest(urb));
    case URB_FUNCTION_CONTROL_TRANSFER:
        return finishControl(irp, urb, rawControlTransfer(urb));
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return finishControl(irp, urb, selectConfiguration(urb));
    case URB_FUNCTION_SELECT_INTERFACE:
        return finishControl(irp, urb, selectInterface(urb));
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return finishControl(irp, urb, pipeRequest(urb));
    // The lock is needed because currentFrame reads nextFrame_, which runFrame writes under lock_.
    // Only the low 32 bits are returned, the same width submitIsochronous uses to read explicit
    // start frames.
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: {
        if (urb->UrbHeader.Length < sizeof(_URB_GET_CURRENT_FRAME_NUMBER))
            return finishControl(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        std::lock_guard guard(lock_);
        urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(currentFrame());
        return finishControl(irp, urb, USBD_STATUS_SUCCESS);
    }
    default:
        return finishControl(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// Refuses chained URBs and lengths over 0xFFFF. The function code selects the recipient,
// DescriptorType and Index go into wValue, and LanguageId goes into wIndex. The length the device
// actually returned is written back to the URB.
USBD_STATUS UsbPort::descriptorRequest(PURB urb)
{
    auto& r = urb->UrbControlDescriptorRequest;
    if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) || r.UrbLink != nullptr)
        return USBD_STATUS_INVALID_PARAMETER;
    PVOID buffer = TransferAddress(r.TransferBuffer, r.TransferBufferMDL);
    if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength != 0 && buffer == nullptr))
        return USBD_STATUS_INVALID_PARAMETER;
    uint8_t recipient = urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      ? BMREQUEST_TO_DEVICE
                        : urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ? BMREQUEST_TO_INTERFACE
                                                                                                : BMREQUEST_TO_ENDPOINT;
    ULONG length = r.TransferBufferLength;
    USBD_STATUS status = controlTransfer(0x80 | recipient, USB_REQUEST_GET_DESCRIPTOR,
                                         USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(r.DescriptorType, r.Index), r.LanguageId,
                                         buffer, &length);
    r.TransferBufferLength = length;
    return status;
}

// bmRequestType is built from the direction in bit 7, the type in bits 5–6 and the recipient in
// bits 0–4; a vendor interface IN request gives 0x80 | 2<<5 | 1 = 0xC1.
USBD_STATUS UsbPort::classOrVendorRequest(PURB urb)
{
    auto& r = urb->UrbControlVendorClassRequest;
    if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) || r.UrbLink != nullptr)
        return USBD_STATUS_INVALID_PARAMETER;
    PVOID buffer = TransferAddress(r.TransferBuffer, r.TransferBufferMDL);
    if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength != 0 && buffer == nullptr))
        return USBD_STATUS_INVALID_PARAMETER;
    uint8_t type = BMREQUEST_CLASS;
    uint8_t recipient = BMREQUEST_TO_DEVICE;
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_CLASS_DEVICE: break;
    case URB_FUNCTION_CLASS_INTERFACE: recipient = BMREQUEST_TO_INTERFACE; break;
    case URB_FUNCTION_CLASS_ENDPOINT: recipient = BMREQUEST_TO_ENDPOINT; break;
    case URB_FUNCTION_CLASS_OTHER: recipient = BMREQUEST_TO_OTHER; break;
    case URB_FUNCTION_VENDOR_DEVICE: type = BMREQUEST_VENDOR; break;
    case URB_FUNCTION_VENDOR_INTERFACE: type = BMREQUEST_VENDOR; recipient = BMREQUEST_TO_INTERFACE; break;
    case URB_FUNCTION_VENDOR_ENDPOINT: type = BMREQUEST_VENDOR; recipient = BMREQUEST_TO_ENDPOINT; break;
    // Reached only by URB_FUNCTION_VENDOR_OTHER, the last function dispatchInternalControl routes
    // here.
    default: type = BMREQUEST_VENDOR; recipient = BMREQUEST_TO_OTHER; break;
    }
    // The direction comes from the URB's TransferFlags, since this URB carries no setup packet.
    uint8_t direction = USBD_TRANSFER_DIRECTION(r.TransferFlags) ? 0x80 : 0x00;
    ULONG length = r.TransferBufferLength;
    USBD_STATUS status = controlTransfer(static_cast<uint8_t>(direction | type << 5 | recipient), r.Request, r.Value,
                                         r.Index, buffer, &length);
    r.TransferBufferLength = length;
    return status;
}

USBD_STATUS UsbPort::rawControlTransfer(PURB urb)
{
    auto& r = urb->UrbControlTransfer;
    if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_TRANSFER) || r.UrbLink != nullptr)
        return USBD_STATUS_INVALID_PARAMETER;
    if (!(r.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) && r.PipeHandle != nullptr)
        return USBD_STATUS_INVALID_PIPE_HANDLE; // the device has no other control pipe
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    // The URB holds the setup packet as raw bytes; copying it into the typed struct gives access
    // to its fields.
    std::memcpy(&setup, r.SetupPacket, sizeof(setup));
    // Configuration and interface changes go through their own URBs, so
    // the pipes the bus hands out always match the device.
    if (setup.bmRequestType.s.Type == BMREQUEST_STANDARD &&
        (setup.bRequest == USB_REQUEST_SET_CONFIGURATION || setup.bRequest == USB_REQUEST_SET_INTERFACE))
        return USBD_STATUS_INVALID_PARAMETER;
    PVOID buffer = TransferAddress(r.TransferBuffer, r.TransferBufferMDL);
    // The data stage is the smaller of the buffer and wLength. controlTransfer rebuilds wLength
    // from this value, so a request with wLength 64 and a 16-byte buffer reaches the device with
    // wLength 16.
    ULONG length = std::min<ULONG>(r.TransferBufferLength, setup.wLength);
    if (length != 0 && buffer == nullptr)
        return USBD_STATUS_INVALID_PARAMETER;
    USBD_STATUS status = controlTransfer(setup.bmRequestType.B, setup.bRequest, setup.wValue.W, setup.wIndex.W,
                                         buffer, &length);
    r.TransferBufferLength = length;
    return status;
}

// ---- Configuration ------------------------------------------------------------

const USB_INTERFACE_DESCRIPTOR* UsbPort::findSetting(uint8_t number, uint8_t alternate) const
{
    // Parses the port's stored copy, not the caller's descriptor, and returns null until a
    // configuration is stored. The -1 arguments match any class, subclass and protocol.
    if (configuration_.empty())
        return nullptr;
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<uint8_t*>(configuration_.data()));
    return USBD_ParseConfigurationDescriptorEx(c, c, number, alternate, -1, -1, -1);
}

// Walks the descriptors after the interface descriptor, collecting endpoint descriptors and
// skipping others such as class-specific ones, until bNumEndpoints have been found. It fails on
// reaching the end or the next interface first, on a short endpoint descriptor, or on more than
// MaxEndpointsPerInterface endpoints.
bool UsbPort::endpointsOf(const USB_INTERFACE_DESCRIPTOR* setting, EndpointList& list) const
{
    auto* base = const_cast<uint8_t*>(configuration_.data());
    auto total = static_cast<ULONG>(configuration_.size());
    list.count = 0;
    auto* from = reinterpret_cast<const uint8_t*>(setting) + setting->bLength;
    while (list.count < setting->bNumEndpoints) {
        PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(base, total, const_cast<uint8_t*>(from), -1);
        if (d == nullptr || d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE)
            return false; // fewer endpoint descriptors than announced
        if (d->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            if (d->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR) || list.count == MaxEndpointsPerInterface)
                return false;
            list.endpoints[list.count++] = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(d);
        }
        from = reinterpret_cast<const uint8_t*>(d) + d->bLength;
    }
    return true;
}

// Gives each endpoint the lowest closed slot, a fresh generation and its descriptor fields, and
// writes the same values and new handles into the caller's interface information. The slot search
// assumes enough closed slots exist; selectConfiguration and selectInterface check for room before
// calling.
void UsbPort::openPipes(Interface& iface, const USB_INTERFACE_DESCRIPTOR* setting, const EndpointList& endpoints,
                        PUSBD_INTERFACE_INFORMATION info)
{
    iface.alternate = setting->bAlternateSetting;
    iface.pipeCount = 0;
    info->Class = setting->bInterfaceClass;
    info->SubClass = setting->bInterfaceSubClass;
    info->Protocol = setting->bInterfaceProtocol;
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(InterfaceHandleTag | uintptr_t(++generation_ & 0xFFFFFF) << 8 |
                                                                    setting->bInterfaceNumber);
    info->NumberOfPipes = endpoints.count;
    size_t slot = 0;
    for (uint8_t e = 0; e < endpoints.count; ++e) {
        while (pipes_[slot].open)
            ++slot;
        const USB_ENDPOINT_DESCRIPTOR* ep = endpoints.endpoints[e];
        Pipe& pipe = pipes_[slot];
        pipe.open = true;
        pipe.generation = ++generation_ & 0xFFFFFF;
        pipe.interfaceNumber = setting->bInterfaceNumber;
        pipe.endpointAddress = ep->bEndpointAddress;
        pipe.interval = ep->bInterval;
        // The low 11 bits of wMaxPacketSize are the packet size; the upper bits are dropped.
        pipe.maxPacket = ep->wMaxPacketSize & 0x7FF;
        pipe.type = static_cast<USBD_PIPE_TYPE>(ep->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe.nextFreeFrame = 0;
        iface.pipes[iface.pipeCount++] = static_cast<uint8_t>(slot);

        USBD_PIPE_INFORMATION& p = info->Pipes[e];
        p.MaximumPacketSize = pipe.maxPacket;
        p.EndpointAddress = pipe.endpointAddress;
        p.Interval = pipe.interval;
        p.PipeType = pipe.type;
        p.PipeHandle = handleOf(slot);
        // A MaximumTransferSize supplied by the caller is kept; only 0 is replaced with the
        // default.
        if (p.MaximumTransferSize == 0)
            p.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    }
}

// Flushes each pipe's queued and lost transfers as cancelled into aborted, then marks the slot
// closed; pipeFromHandle rejects closed slots, so the old handles die at once.
void UsbPort::closePipes(Interface& iface, CompletionList& aborted)
{
    for (uint8_t i = 0; i < iface.pipeCount; ++i) {
        Pipe& pipe = pipes_[iface.pipes[i]];
        flushPipe(pipe, STATUS_CANCELLED, USBD_STATUS_CANCELED, aborted);
        pipe.open = false;
    }
    iface.pipeCount = 0;
}

// Every interface entry, used or not, is reset to its defaults.
void UsbPort::closeAll(CompletionList& aborted)
{
    for (Interface& iface : interfaces_) {
        if (iface.used)
            closePipes(iface, aborted);
        iface = Interface{};
    }
}

USBD_STATUS UsbPort::selectConfiguration(PURB urb)
{
    auto& r = urb->UrbSelectConfiguration;
    // The URB must reach at least the first interface information block.
    constexpr size_t head = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    if (urb->UrbHeader.Length < head)
        return USBD_STATUS_INVALID_PARAMETER;

    CompletionList aborted;
    USBD_STATUS result;
    {
        std::lock_guard guard(lock_);
        // A null descriptor means unconfigure: 0x00 is a host-to-device standard request to the
        // device, with value 0. Pipes are closed only after the device accepts it.
        if (r.ConfigurationDescriptor == nullptr) {
            // Unconfigure: back to the address state, every handle void.
            result = controlTransfer(0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, nullptr, nullptr);
            if (USBD_SUCCESS(result)) {
                closeAll(aborted);
                configuration_.clear();
                configurationGeneration_ = 0;
                r.ConfigurationHandle = nullptr;
            }
        } else {
            result = [&]() -> USBD_STATUS {
                const USB_CONFIGURATION_DESCRIPTOR* c = r.ConfigurationDescriptor;
                // Checks the header before wTotalLength bytes are copied from it.
                if (c->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
                    c->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
                    c->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || c->bNumInterfaces == 0 ||
                    c->bNumInterfaces > MaxInterfaces)
                    return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
                // Check everything against a copy before anything changes.
                std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(c),
                                          reinterpret_cast<const uint8_t*>(c) + c->wTotalLength);
                std::vector<uint8_t> previous;
                // The copy is installed for now because findSetting and endpointsOf parse
                // configuration_; every failure swaps previous back, leaving the old configuration
                // and pipes as they were.
                previous.swap(configuration_);
                configuration_.swap(copy);
                struct Chosen {
                    const USB_INTERFACE_DESCRIPTOR* setting;
                    EndpointList endpoints;
                    PUSBD_INTERFACE_INFORMATION info;
                };
                // One entry per announced interface; the URB must carry that many interface
                // information blocks back to back, starting at head.
                std::vector<Chosen> chosen(c->bNumInterfaces);
                size_t offset = head;
                size_t pipesNeeded = 0;
                USBD_STATUS check = USBD_STATUS_SUCCESS;
                for (auto& ch : chosen) {
                    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(urb) + offset);
                    // Each block must lie inside the URB: first its fixed part, then the full
                    // Length it declares.
                    if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urb->UrbHeader.Length ||
                        info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
                        offset + info->Length > urb->UrbHeader.Length) {
                        check = USBD_STATUS_BUFFER_TOO_SMALL;
                        break;
                    }
                    ch.info = info;
                    ch.setting = findSetting(info->InterfaceNumber, info->AlternateSetting);
                    if (ch.setting == nullptr) {
                        check = USBD_STATUS_INTERFACE_NOT_FOUND;
                        break;
                    }
                    if (!endpointsOf(ch.setting, ch.endpoints)) {
                        check = USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
                        break;
                    }
                    // The block needs room for one pipe entry per endpoint the chosen setting has.
                    if (info->Length < GET_USBD_INTERFACE_SIZE(ch.endpoints.count)) {
                        check = USBD_STATUS_BUFFER_TOO_SMALL;
                        break;
                    }
                    // Only earlier entries are compared; a repeated interface number sets the
                    // result to invalid parameter.
                    for (auto& other : chosen) {
                        if (&other == &ch)
                            break;
                        if (other.info->InterfaceNumber == info->InterfaceNumber)
                            check = USBD_STATUS_INVALID_PARAMETER;
                    }
                    // pipesNeeded is checked against MaxPipes as a whole, since closeAll frees
                    // every slot before openPipes runs.
                    pipesNeeded += ch.endpoints.count;
                    offset += info->Length;
                }
                if (check == USBD_STATUS_SUCCESS && pipesNeeded > MaxPipes)
                    check = USBD_STATUS_INSUFFICIENT_RESOURCES;
                if (check == USBD_STATUS_SUCCESS)
                    check = controlTransfer(0x00, USB_REQUEST_SET_CONFIGURATION, c->bConfigurationValue, 0, nullptr,
                                            nullptr);
                // SET_CONFIGURATION leaves every interface on setting 0, so each nonzero alternate
                // needs its own SET_INTERFACE; 0x01 addresses the request to an interface.
                for (size_t i = 0; check == USBD_STATUS_SUCCESS && i < chosen.size(); ++i)
                    if (chosen[i].setting->bAlternateSetting != 0)
                        check = controlTransfer(0x01, USB_REQUEST_SET_INTERFACE, chosen[i].setting->bAlternateSetting,
                                                chosen[i].setting->bInterfaceNumber, nullptr, nullptr);
                if (check != USBD_STATUS_SUCCESS) {
                    configuration_.swap(previous);
                    return check;
                }
                // The device took the configuration: the old pipes are gone.
                closeAll(aborted);
                // A new configuration generation changes configurationHandle, so selectInterface
                // refuses handles from before.
                configurationGeneration_ = ++generation_ & 0xFFFFFF;
                // Interface entries are filled in the order of the URB's blocks, entry i from
                // block i.
                for (size_t i = 0; i < chosen.size(); ++i) {
                    Interface& iface = interfaces_[i];
                    iface.used = true;
                    iface.number = chosen[i].setting->bInterfaceNumber;
                    openPipes(iface, chosen[i].setting, chosen[i].endpoints, chosen[i].info);
                }
                r.ConfigurationHandle = configurationHandle();
                return USBD_STATUS_SUCCESS;
            }();
        }
    }
    // Aborted transfers complete only after lock_ is released.
    aborted.completeAll();
    return result;
}

USBD_STATUS UsbPort::selectInterface(PURB urb)
{
    auto& r = urb->UrbSelectInterface;
    constexpr size_t head = offsetof(_URB_SELECT_INTERFACE, Interface);
    // The single interface block must hold its fixed part and must lie entirely inside the URB.
    if (urb->UrbHeader.Length < head + offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
        r.Interface.Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
        head + r.Interface.Length > urb->UrbHeader.Length)
        return USBD_STATUS_INVALID_PARAMETER;

    CompletionList aborted;
    USBD_STATUS result;
    {
        std::lock_guard guard(lock_);
        result = [&]() -> USBD_STATUS {
            if (configurationGeneration_ == 0 || r.ConfigurationHandle != configurationHandle())
                return USBD_STATUS_INVALID_PARAMETER;
            Interface* iface = interfaceByNumber(r.Interface.InterfaceNumber);
            const USB_INTERFACE_DESCRIPTOR* setting =
                findSetting(r.Interface.InterfaceNumber, r.Interface.AlternateSetting);
            if (iface == nullptr || setting == nullptr)
                return USBD_STATUS_INTERFACE_NOT_FOUND;
            EndpointList endpoints;
            if (!endpointsOf(setting, endpoints))
                return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
            if (r.Interface.Length < GET_USBD_INTERFACE_SIZE(endpoints.count))
                return USBD_STATUS_BUFFER_TOO_SMALL;
            // The interface's own pipes are freed before reopening, so 2 free slots plus 1 held
            // pipe can switch to a setting with 3 endpoints.
            if (freePipeSlots() + iface->pipeCount < endpoints.count)
                return USBD_STATUS_INSUFFICIENT_RESOURCES;
            USBD_STATUS status = controlTransfer(0x01, USB_REQUEST_SET_INTERFACE, setting->bAlternateSetting,
                                                 setting->bInterfaceNumber, nullptr, nullptr);
            if (!USBD_SUCCESS(status))
                return status;
            // Old pipes are closed only after the device accepts SET_INTERFACE; on refusal the old
            // pipes and handles stay valid.
            closePipes(*iface, aborted);
            openPipes(*iface, setting, endpoints, &r.Interface);
            return USBD_STATUS_SUCCESS;
        }();
    }
    aborted.completeAll();
    return result;
}

// Abort flushes the pipe's transfers as cancelled and resets its schedule. The reset and clear
// variants need an idle pipe, and a bad handle returns before anything is flushed.
USBD_STATUS UsbPort::pipeRequest(PURB urb)
{
    if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST))
        return USBD_STATUS_INVALID_PARAMETER;
    CompletionList aborted;
    USBD_STATUS result = USBD_STATUS_SUCCESS;
    {
        std::lock_guard guard(lock_);
        Pipe* pipe = pipeFromHandle(urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr)
            return USBD_STATUS_INVALID_PIPE_HANDLE;
        USHORT function = urb->UrbHeader.Function;
        if (function == URB_FUNCTION_ABORT_PIPE) {
            flushPipe(*pipe, STATUS_CANCELLED, USBD_STATUS_CANCELED, aborted);
        } else if (!IsListEmpty(&pipe->queue) || !IsListEmpty(&pipe->lost)) {
            // A pipe is reset only while idle; the caller aborts it first.
            result = USBD_STATUS_ERROR_BUSY;
        } else {
            // SYNC_RESET_PIPE skips the device request. The others send CLEAR_FEATURE for the
            // endpoint stall; 0x02 addresses the request to an endpoint.
            if (function != URB_FUNCTION_SYNC_RESET_PIPE)
                result = controlTransfer(0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                                         pipe->endpointAddress, nullptr, nullptr);
            // Both reset variants clear the schedule once the device request succeeds or was
            // skipped; clear-stall alone leaves it.
            if (function != URB_FUNCTION_SYNC_CLEAR_STALL && USBD_SUCCESS(result))
                pipe->nextFreeFrame = 0; // the schedule starts afresh
        }
    }
    aborted.completeAll();
    return result;
}

// ---- Isochronous transfers ------------------------------------------------------

NTSTATUS UsbPort::submitIsochronous(PIRP irp, PURB urb)
{
    auto& iso = urb->UrbIsochronousTransfer;
    // A refused transfer completes at once, at dispatch level like every
    // isochronous completion, with nothing of it sent.
    auto fail = [&](USBD_STATUS status) {
        iso.Hdr.Status = status;
        NTSTATUS result = NtStatusFromUsbd(status);
        irp->IoStatus.Status = result;
        irp->IoStatus.Information = 0;
        kernel::CompleteRequestAtDispatch(irp);
        return result;
    };
    // Checks that the header reaches the packet array, that there are 1 to
    // USBD_ISO_MAXIMUM_PACKETS packets, that the URB is long enough to hold them all, and that it
    // is not chained.
    if (urb->UrbHeader.Length < offsetof(_URB_ISOCH_TRANSFER, IsoPacket) || iso.NumberOfPackets == 0 ||
        iso.NumberOfPackets > USBD_ISO_MAXIMUM_PACKETS ||
        urb->UrbHeader.Length < USBD_ISO_URB_MINIMUM_SIZE(iso.NumberOfPackets) || iso.UrbLink != nullptr)
        return fail(USBD_STATUS_INVALID_PARAMETER);
    PVOID buffer = TransferAddress(iso.TransferBuffer, iso.TransferBufferMDL);
    if (buffer == nullptr && iso.TransferBufferLength != 0)
        return fail(USBD_STATUS_INVALID_PARAMETER);

    // A unique_lock lets each refusal path release the lock before completing the IRP.
    std::unique_lock guard(lock_);
    Pipe* pipe = pipeFromHandle(iso.PipeHandle);
    if (pipe == nullptr || pipe->type != UsbdPipeTypeIsochronous) {
        guard.unlock();
        return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    bool in = USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress);
    // Packets lie in ascending order inside the buffer; an OUT packet runs up
    // to the next one and must fit the endpoint.
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        ULONG offset = iso.IsoPacket[i].Offset;
        // Packet i runs from its offset to the next packet's offset, or to the buffer end for the
        // last one. With length 576 and offsets 0, 192, 384, each packet is 192 bytes, which fails
        // on an OUT pipe whose maxPacket is 188. Offsets that go backwards fail the offset > end
        // test. IN packets are clamped later in serve instead.
        ULONG end = i + 1 < iso.NumberOfPackets ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
        if (offset > end || end > iso.TransferBufferLength || (!in && end - offset > pipe->maxPacket)) {
            guard.unlock();
            return fail(USBD_STATUS_INVALID_PARAMETER);
        }
    }
    const uint64_t now = currentFrame();
    uint64_t start;
    if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // ASAP starts at the later of the pipe's schedule end and the current frame, so
        // back-to-back ASAP transfers chain with no gap.
        start = std::max(pipe->nextFreeFrame, now);
    } else {
        // Explicit start frames count in the low 32 bits of the bus frame.
        uint64_t wanted = (now & ~0xFFFFFFFFull) | iso.StartFrame;
        // Picks the 64-bit frame nearest the caller's 32-bit value. With now = 0x1FFFFFFF0 and
        // StartFrame 0x10, wanted is first 0x100000010, more than half a wrap behind now, so it
        // becomes 0x200000010, 32 frames ahead.
        if (wanted + 0x80000000ull < now)
            wanted += 0x100000000ull;
        // Refused if it is already past, overlaps frames this pipe has already reserved, or lies
        // more than MaxStartFrameLead ahead.
        if (wanted < now || wanted < pipe->nextFreeFrame || wanted > now + MaxStartFrameLead) {
            guard.unlock();
            return fail(USBD_STATUS_BAD_START_FRAME);
        }
        start = wanted;
    }
    iso.StartFrame = static_cast<ULONG>(start);
    iso.ErrorCount = 0;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        iso.IsoPacket[i].Status = USBD_STATUS_PENDING;
        iso.IsoPacket[i].Length = 0;
    }
    iso.Hdr.Status = USBD_STATUS_PENDING;
    // Reserves frames start through start + NumberOfPackets − 1 for this transfer.
    pipe->nextFreeFrame = start + iso.NumberOfPackets;

    // serve, CancelTransfer and the End/Finish helpers read these back; next packet 0 means
    // nothing has been served yet.
    irp->Tail.Overlay.DriverContext[UrbSlot] = urb;
    irp->Tail.Overlay.DriverContext[PortSlot] = this;
    Hca(irp, StartFrameSlot) = reinterpret_cast<PVOID>(uintptr_t(start));
    Hca(irp, BufferSlot) = buffer;
    SetNextPacket(irp, 0);
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, &UsbPort::CancelTransfer);
    // If Cancel is set and the routine could be taken back, no cancel routine ran, so the request
    // is completed here with every packet not accessed. If the routine was already gone,
    // CancelTransfer is running and waits for lock_; it then unlinks the IRP queued below and
    // completes it.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before it was queued, and no cancel routine ran.
        guard.unlock();
        EndIsochronous(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        kernel::CompleteRequestAtDispatch(irp);
        // The IRP was already marked pending, so STATUS_PENDING is returned even though it has
        // completed.
        return STATUS_PENDING;
    }
    InsertTailList(&pipe->queue, &irp->Tail.Overlay.ListEntry);
    // Reports to the clock whether the transfer is OUT and the last frame it occupies.
    if (clock_ != nullptr)
        clock_->transferQueued(!in, start + iso.NumberOfPackets - 1);
    return STATUS_PENDING;
}

uint64_t UsbPort::currentFrame() const
{
    // A clock that lets idle frames wait has not run the frames up to the
    // one in progress yet; otherwise the next frame to run is the current one.
    return clock_ != nullptr ? std::max(nextFrame_, clock_->earliestStart()) : nextFrame_;
}

// Returns the earliest frame holding the last packet of some queue's head transfer, or UINT64_MAX
// when nothing is queued; outOnly skips IN pipes. A head starting at frame 100 with 8 packets ends
// at frame 107.
uint64_t UsbPort::nextCompletion(bool outOnly) const
{
    std::lock_guard guard(lock_);
    uint64_t first = UINT64_MAX;
    for (const Pipe& pipe : pipes_) {
        if (!pipe.open || pipe.type != UsbdPipeTypeIsochronous || IsListEmpty(&pipe.queue) ||
            (outOnly && USB_ENDPOINT_DIRECTION_IN(pipe.endpointAddress)))
            continue;
        // Transfers wait in start-frame order and never overlap: the head ends first.
        PIRP irp = CONTAINING_RECORD(pipe.queue.Flink, IRP, Tail.Overlay.ListEntry);
        first = std::min<uint64_t>(first, StartFrameOf(irp) + UrbOf(irp)->UrbIsochronousTransfer.NumberOfPackets - 1);
    }
    return first;
}

void UsbPort::CancelTransfer(PDEVICE_OBJECT, PIRP irp)
{
    // The global cancel spin lock is released before lock_ is taken, so the two are never held
    // together here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* port = static_cast<UsbPort*>(irp->Tail.Overlay.DriverContext[PortSlot]);
    {
        std::lock_guard guard(port->lock_);
        // Off whatever list holds it; a transfer the frame already took is
        // self-linked and this does nothing.
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        // Self-linking the entry makes a later RemoveEntryList, such as the one in
        // takeForCompletion, harmless.
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
    }
    // Packets not yet served are marked not accessed, and those served keep their results.
    EndIsochronous(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    kernel::CompleteRequestAtDispatch(irp);
}

// Caller holds lock_. The IRP is unlinked and self-linked even when false is returned, so loops
// such as flushPipe's still make progress. A false result means CancelTransfer owns completion.
bool UsbPort::takeForCompletion(PIRP irp)
{
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    // A cancel routine that already took the routine away completes it.
    return IoSetCancelRoutine(irp, nullptr) != nullptr;
}

void UsbPort::flushPipe(Pipe& pipe, NTSTATUS status, USBD_STATUS usbdStatus, CompletionList& done)
{
    for (PLIST_ENTRY list : {&pipe.queue, &pipe.lost}) {
        while (!IsListEmpty(list)) {
            PIRP irp = CONTAINING_RECORD(list->Flink, IRP, Tail.Overlay.ListEntry);
            if (takeForCompletion(irp)) {
                EndIsochronous(irp, status, usbdStatus);
                done.push(irp);
            }
        }
    }
    // A flushed pipe starts its next ASAP transfer at the current frame.
    pipe.nextFreeFrame = 0;
}

void UsbPort::serve(Pipe* pipe, uint64_t frame, Endpoint endpoint, CompletionList& done)
{
    // Capture counts as IN even with no pipe; the flag only matters for clamping the packet
    // length.
    const bool in = endpoint == Endpoint::Capture || (pipe != nullptr && USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress));
    PIRP irp = nullptr;
    ULONG packet = 0;
    if (pipe != nullptr) {
        // Packets whose frame has passed unserved are late.
        while (!IsListEmpty(&pipe->queue)) {
            irp = CONTAINING_RECORD(pipe->queue.Flink, IRP, Tail.Overlay.ListEntry);
            auto& iso = UrbOf(irp)->UrbIsochronousTransfer;
            packet = NextPacketOf(irp);
            if (StartFrameOf(irp) + packet >= frame)
                break;
            iso.IsoPacket[packet].Status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
            SetNextPacket(irp, ++packet);
            if (packet == iso.NumberOfPackets) {
                if (takeForCompletion(irp)) {
                    FinishIsochronous(irp);
                    done.push(irp);
                }
            }
            irp = nullptr;
        }
        // The head transfer begins later than this frame, so there is no packet this time.
        if (irp != nullptr && StartFrameOf(irp) + packet != frame)
            irp = nullptr;
    }

    std::span<uint8_t> area;
    if (irp != nullptr) {
        auto& iso = UrbOf(irp)->UrbIsochronousTransfer;
        ULONG offset = iso.IsoPacket[packet].Offset;
        ULONG end = packet + 1 < iso.NumberOfPackets ? iso.IsoPacket[packet + 1].Offset : iso.TransferBufferLength;
        ULONG length = end - offset;
        // OUT lengths were checked against maxPacket at submit time; IN lengths are capped here.
        if (in)
            length = std::min<ULONG>(length, pipe->maxPacket);
        area = {BufferOf(irp) + offset, length};
    }
    PacketResult result{PacketStatus::Ok, 0};
    if (endpoint == Endpoint::Capture)
        result = device_->captureFrame(area); // every frame: it clocks the device
    else if (irp != nullptr && endpoint == Endpoint::Playback)
        result = device_->playbackFrame(area);
    else if (irp != nullptr)
        result = {PacketStatus::TransactionError, 0}; // no such endpoint: nothing answers
    if (irp == nullptr)
        return;

    auto& iso = UrbOf(irp)->UrbIsochronousTransfer;
    if (result.status == PacketStatus::Dropped) {
        // The packet vanished: the transfer never completes on its own.
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        InsertTailList(&pipe->lost, &irp->Tail.Overlay.ListEntry);
        return;
    }
    iso.IsoPacket[packet].Status = UsbdFromPacket(result.status);
    // A length is recorded only for Ok, capped at the area offered, so a device reporting more
    // cannot make it larger.
    iso.IsoPacket[packet].Length =
        result.status == PacketStatus::Ok ? static_cast<ULONG>(std::min<size_t>(result.length, area.size())) : 0;
    SetNextPacket(irp, ++packet);
    if (packet == iso.NumberOfPackets && takeForCompletion(irp)) {
        FinishIsochronous(irp);
        done.push(irp);
    }
}

// nextFrame_ is advanced before the connected check, so currentFrame keeps moving while
// disconnected. Pipes matching the device's playback and capture endpoints are served by the
// device; other isochronous pipes with work are served as Absent and fail with a transaction
// error.
void UsbPort::runFrame(uint64_t frame, CompletionList& playbackDone, CompletionList& captureDone)
{
    std::lock_guard guard(lock_);
    nextFrame_ = frame + 1;
    if (!connected())
        return;
    Pipe* out = nullptr;
    Pipe* in = nullptr;
    for (Pipe& pipe : pipes_) {
        if (!pipe.open || pipe.type != UsbdPipeTypeIsochronous)
            continue;
        if (pipe.endpointAddress == device_->endpointAddress(Direction::Playback))
            out = &pipe;
        else if (pipe.endpointAddress == device_->endpointAddress(Direction::Capture))
            in = &pipe;
        else if (!IsListEmpty(&pipe.queue))
            serve(&pipe, frame, Endpoint::Absent,
                  USB_ENDPOINT_DIRECTION_IN(pipe.endpointAddress) ? captureDone : playbackDone);
    }
    // The OUT packet first, so it reaches the output in this same frame.
    if (out != nullptr)
        serve(out, frame, Endpoint::Playback, playbackDone);
    // Runs even with no IN pipe, since captureFrame is called every frame.
    serve(in, frame, Endpoint::Capture, captureDone);
}

void UsbPort::disconnect(CompletionList& done)
{
    std::lock_guard guard(lock_);
    // Clearing connected_ first makes new URBs fail while queued transfers are flushed as device
    // not connected into done, for the caller to complete.
    connected_.store(false, std::memory_order_release);
    device_->surpriseRemove();
    for (Pipe& pipe : pipes_)
        flushPipe(pipe, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, done);
}

void UsbPort::shutDown(CompletionList& done)
{
    std::lock_guard guard(lock_);
    // Stops new URBs but leaves the port connected, so runFrame keeps calling the device for
    // capture; queued transfers are flushed the same way as in disconnect.
    accepting_.store(false, std::memory_order_release);
    for (Pipe& pipe : pipes_)
        flushPipe(pipe, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, done);
}

} // namespace pelgar::usb
