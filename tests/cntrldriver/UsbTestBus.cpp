/*
 * A simulated USB host bus for tests, run by hand one frame at a time. install reads the virtual
 * device's configuration descriptor and loads a built-in bus driver whose dispatch routines answer
 * Plug and Play, power and URB requests; plugIn then creates the PDO. Control URBs go straight to
 * the VirtualAudioDevice and complete at once. Isochronous URBs wait in a queue per direction
 * until runFrames serves them, at most one per direction per frame, optionally with an injected
 * completion in place of the device's result. All state sits in one global BusState under its
 * mutex; install must come first, and deleteAll frees the state.
 */
#include "UsbTestBus.h"

#include <usbdlib.h>
#include <usbioctl.h>

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Machine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>

namespace cntrl::test {

using pelgar::usb::ControlStatus;
using pelgar::usb::Direction;
using pelgar::usb::PacketStatus;

namespace {

// Pool tag of each ID string the bus hands back from ID queries.
constexpr ULONG TagBus = 'BtsU';

// The single instance behind g_bus. lock guards the queues, injected, cancelIgnored,
// classRequests, frames and submissions; gone and ignoreCancel are atomics read without it.
struct BusState {
    pelgar::usb::VirtualAudioDevice* device = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    // Set by unplug and cleared by plugIn; while set, control, reset and isochronous requests fail
    // with device-gone statuses without reaching the device.
    std::atomic<bool> gone{false};
    std::atomic<bool> ignoreCancel{false};
    // Transfers whose cancel routine ran while ignoreCancel was set; they stay queued, and Dequeue
    // hands them out as if they had never been cancelled.
    std::vector<PIRP> cancelIgnored;
    std::vector<uint8_t> configuration;
    std::mutex lock;
    // Index 0 is playback and 1 is capture, matching Index() and the IN-flag test in QueueIso.
    std::deque<PIRP> queues[2]; // Playback, Capture
    // Completions used in place of the device's result, consumed in order, one per served
    // transfer.
    std::deque<InjectedCompletion> injected[2];
    std::vector<ClassRequestRecord> classRequests;
    std::vector<FrameRecord> frames;
    // Isochronous URBs accepted per direction, counted even when one is cancelled at once; only
    // deleteAll resets them.
    uint32_t submissions[2] = {};
};

// Null until install; every helper below dereferences it without a check.
BusState* g_bus = nullptr;

int Index(Direction direction) { return direction == Direction::Playback ? 0 : 1; }

// Returns the status it set, so dispatch routines can return the call directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Zeroed pool copy with one terminating null, or two for a multi-string: "0001" takes 5
// characters, and as a multi-string it would take 6. The memset writes the terminators.
PWCHAR PoolString(const wchar_t* text, bool multi)
{
    size_t chars = std::wcslen(text) + (multi ? 2 : 1);
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), TagBus));
    std::memset(copy, 0, chars * sizeof(WCHAR));
    std::memcpy(copy, text, std::wcslen(text) * sizeof(WCHAR));
    return copy;
}

USB_DEFAULT_PIPE_SETUP_PACKET Setup(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length)
{
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    // The type is copied as one raw byte into bmRequestType.
    std::memcpy(&setup.bmRequestType, &type, 1);
    setup.bRequest = request;
    setup.wValue.W = value;
    setup.wIndex.W = index;
    setup.wLength = length;
    return setup;
}

// Runs a setup packet on the device synchronously and sets only the URB status; the caller
// completes the IRP. Ack maps to success, Stall to a stall PID with STATUS_UNSUCCESSFUL, anything
// else to not responding. When gone, transferred is left as the caller initialised it.
NTSTATUS Control(PURB urb, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<uint8_t> data, ULONG* transferred)
{
    if (g_bus->gone) {
        urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    auto result = g_bus->device->controlRequest(setup, data);
    if (transferred)
        *transferred = result.length;
    switch (result.status) {
    case ControlStatus::Ack: urb->UrbHeader.Status = USBD_STATUS_SUCCESS; return STATUS_SUCCESS;
    case ControlStatus::Stall: urb->UrbHeader.Status = USBD_STATUS_STALL_PID; return STATUS_UNSUCCESSFUL;
    default: urb->UrbHeader.Status = USBD_STATUS_DEV_NOT_RESPONDING; return STATUS_DEVICE_NOT_CONNECTED;
    }
}

// An identifier only, never dereferenced: endpoint 0x81 gives handle 0x1081.
USBD_PIPE_HANDLE PipeHandle(UCHAR endpoint) { return reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0x1000 + endpoint)); }

// Fills an interface information block from the configuration.
bool FillInterface(USBD_INTERFACE_INFORMATION& info)
{
    // Finds the descriptor for the requested number and alternate setting; if there is none, info
    // is left untouched and false is returned.
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(g_bus->configuration.data());
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        USBD_ParseConfigurationDescriptorEx(config, config, info.InterfaceNumber, info.AlternateSetting, -1, -1, -1);
    if (!descriptor)
        return false;
    info.Class = descriptor->bInterfaceClass;
    info.SubClass = descriptor->bInterfaceSubClass;
    info.Protocol = descriptor->bInterfaceProtocol;
    info.InterfaceHandle = descriptor;
    info.NumberOfPipes = descriptor->bNumEndpoints;
    auto* position = reinterpret_cast<uint8_t*>(descriptor) + descriptor->bLength;
    uint8_t* end = g_bus->configuration.data() + g_bus->configuration.size();
    ULONG pipe = 0;
    // Walks the descriptors after the interface, filling one pipe per endpoint descriptor. It
    // stops once NumberOfPipes are filled, at the next interface descriptor, at a zero length
    // (which would otherwise loop forever) or at the buffer's end. The +2 keeps bLength and
    // bDescriptorType inside the buffer.
    while (pipe < info.NumberOfPipes && position + 2 <= end) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(position);
        if (common->bLength == 0)
            break;
        if (common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE)
            break;
        if (common->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(position);
            USBD_PIPE_INFORMATION& p = info.Pipes[pipe++];
            p.MaximumPacketSize = endpoint->wMaxPacketSize;
            p.EndpointAddress = endpoint->bEndpointAddress;
            p.Interval = endpoint->bInterval;
            // The low two bits of bmAttributes are the transfer type, with the same numbering as
            // USBD_PIPE_TYPE.
            p.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint->bmAttributes & 3);
            p.PipeHandle = PipeHandle(endpoint->bEndpointAddress);
        }
        position += common->bLength;
    }
    return true;
}

// Releases the cancel spin lock before taking the bus mutex. With ignoreCancel set, it only
// records the IRP, which stays queued. Otherwise it removes the IRP from whichever queue holds it
// and completes it as cancelled. If the IRP is not found, another path already took it and
// completes it.
void CancelQueued(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (g_bus->ignoreCancel.load()) {
        std::lock_guard guard(g_bus->lock);
        g_bus->cancelIgnored.push_back(irp);
        return;
    }
    bool found = false;
    {
        std::lock_guard guard(g_bus->lock);
        for (auto& queue : g_bus->queues)
            for (auto it = queue.begin(); it != queue.end(); ++it)
                if (*it == irp) {
                    queue.erase(it);
                    found = true;
                    break;
                }
    }
    if (found) {
        URB_FROM_IRP(irp)->UrbHeader.Status = USBD_STATUS_CANCELED;
        Complete(irp, STATUS_CANCELLED);
    }
}

NTSTATUS QueueIso(PIRP irp, PURB urb)
{
    auto& iso = urb->UrbIsochronousTransfer;
    // IN transfers are capture, index 1.
    int direction = (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 1 : 0;
    if (g_bus->gone) {
        urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    std::unique_lock guard(g_bus->lock);
    ++g_bus->submissions[direction];
    // Pending mark, cancel routine and push all happen under the bus mutex, so a cancel arriving
    // before the push blocks in CancelQueued until the IRP is queued and can be found.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelQueued);
    // The IRP is completed here only if it was already cancelled and this side cleared the
    // routine. If IoSetCancelRoutine returns null, CancelQueued owns the IRP, so it must still be
    // pushed for that routine to find it.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
        guard.unlock();
        urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        Complete(irp, STATUS_CANCELLED);
        // STATUS_PENDING even when completed here, because the IRP was marked pending.
        return STATUS_PENDING;
    }
    g_bus->queues[direction].push_back(irp);
    return STATUS_PENDING;
}

NTSTATUS SubmitUrb(PIRP irp)
{
    PURB urb = URB_FROM_IRP(irp);
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_ISOCH_TRANSFER:
        return QueueIso(irp, urb);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& r = urb->UrbControlDescriptorRequest;
        // wValue carries the descriptor type in the high byte and the index in the low byte:
        // configuration (2), index 0 gives 0x0200. TransferBufferLength is then rewritten to the
        // bytes actually returned.
        auto setup = Setup(0x80, USB_REQUEST_GET_DESCRIPTOR, USHORT(r.DescriptorType << 8 | r.Index), r.LanguageId,
                           USHORT(r.TransferBufferLength));
        ULONG transferred = 0;
        NTSTATUS status = Control(urb, setup, {static_cast<uint8_t*>(r.TransferBuffer), r.TransferBufferLength},
                                  &transferred);
        r.TransferBufferLength = transferred;
        return Complete(irp, status);
    }
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        auto& r = urb->UrbSelectConfiguration;
        // A null descriptor sends configuration value 0, and the request completes without filling
        // interface information.
        UCHAR value = r.ConfigurationDescriptor ? r.ConfigurationDescriptor->bConfigurationValue : 0;
        NTSTATUS status = Control(urb, Setup(0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0), {}, nullptr);
        if (!NT_SUCCESS(status) || !r.ConfigurationDescriptor)
            return Complete(irp, status);
        r.ConfigurationHandle = r.ConfigurationDescriptor;
        auto* info = &r.Interface;
        // Interface blocks vary in length, so each step advances by that block's own Length field,
        // once per interface the descriptor declares.
        for (ULONG i = 0; i < r.ConfigurationDescriptor->bNumInterfaces; ++i) {
            FillInterface(*info);
            info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(info) + info->Length);
        }
        return Complete(irp, status);
    }
    case URB_FUNCTION_SELECT_INTERFACE: {
        auto& r = urb->UrbSelectInterface;
        NTSTATUS status = Control(
            urb, Setup(0x01, USB_REQUEST_SET_INTERFACE, r.Interface.AlternateSetting, r.Interface.InterfaceNumber, 0),
            {}, nullptr);
        // Pipe information is refreshed only when the device accepted SET_INTERFACE.
        if (NT_SUCCESS(status))
            FillInterface(r.Interface);
        return Complete(irp, status);
    }
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        urb->UrbHeader.Status = g_bus->gone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_SUCCESS;
        return Complete(irp, g_bus->gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS);
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT: {
        auto& r = urb->UrbControlVendorClassRequest;
        // 0x21 marks a class request to an interface and 0x22 one to an endpoint; 0x80 is added
        // for device-to-host, so an IN interface request becomes 0xA1.
        UCHAR type = (urb->UrbHeader.Function == URB_FUNCTION_CLASS_INTERFACE ? 0x21 : 0x22) |
                     ((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0);
        auto* data = static_cast<uint8_t*>(r.TransferBuffer);
        {
            std::lock_guard guard(g_bus->lock);
            // Each class request is recorded before it is sent, with the buffer as it stood at
            // submission, so OUT data is kept even if the device stalls.
            g_bus->classRequests.push_back({type, r.Request, r.Value, r.Index,
                                            std::vector<uint8_t>(data, data + r.TransferBufferLength)});
        }
        ULONG transferred = 0;
        NTSTATUS status = Control(urb, Setup(type, r.Request, r.Value, r.Index, USHORT(r.TransferBufferLength)),
                                  {data, r.TransferBufferLength}, &transferred);
        r.TransferBufferLength = transferred;
        return Complete(irp, status);
    }
    default:
        urb->UrbHeader.Status = USBD_STATUS_INVALID_URB_FUNCTION;
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
}

NTSTATUS BusInternalControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return Complete(irp, STATUS_NOT_SUPPORTED);
    return SubmitUrb(irp);
}

NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID:
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            return Complete(irp, STATUS_SUCCESS, ULONG_PTR(PoolString(L"USB\\VID_5A45&PID_0160", false)));
        case BusQueryHardwareIDs:
            // Hardware IDs are a multi-string, so they end in two nulls.
            return Complete(irp, STATUS_SUCCESS, ULONG_PTR(PoolString(L"USB\\VID_5A45&PID_0160", true)));
        case BusQueryInstanceID:
            return Complete(irp, STATUS_SUCCESS, ULONG_PTR(PoolString(L"0001", false)));
        default:
            // ID types it does not answer keep the status and information set by the sender.
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
    case IRP_MN_QUERY_CAPABILITIES:
        stack->Parameters.DeviceCapabilities.Capabilities->Removable = 1;
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return Complete(irp, STATUS_SUCCESS);
    // The remove is always completed, but the PDO is deleted only after an unplug. After a plain
    // remove it stays for a later start or for deleteAll.
    case IRP_MN_REMOVE_DEVICE:
        Complete(irp, STATUS_SUCCESS);
        if (g_bus->gone && g_bus->pdo == device) {
            g_bus->pdo = nullptr;
            IoDeleteDevice(device);
        }
        return STATUS_SUCCESS;
    default:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

NTSTATUS BusPower(PDEVICE_OBJECT, PIRP irp)
{
    // Lets the next power IRP start before this one completes; only set and query power succeed,
    // and other power requests keep their incoming status.
    PoStartNextPowerIrp(irp);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    return Complete(irp, minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER ? STATUS_SUCCESS
                                                                                  : irp->IoStatus.Status);
}

NTSTATUS BusSuccess(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusPower;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusInternalControl;
    driver->MajorFunction[IRP_MJ_CLEANUP] = BusSuccess;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = BusSuccess;
    return STATUS_SUCCESS;
}

// Takes the first queued transfer of a direction whose cancel routine this
// side could clear; one being cancelled stays for its cancel routine.
PIRP Dequeue(int direction)
{
    std::lock_guard guard(g_bus->lock);
    auto& queue = g_bus->queues[direction];
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        auto ignored = std::find(g_bus->cancelIgnored.begin(), g_bus->cancelIgnored.end(), *it);
        if (ignored != g_bus->cancelIgnored.end()) {
            g_bus->cancelIgnored.erase(ignored);
            PIRP irp = *it;
            queue.erase(it);
            return irp;
        }
        // A null return means CancelQueued is running for this IRP and will complete it, so it is
        // skipped and left queued for that routine.
        if (IoSetCancelRoutine(*it, nullptr)) {
            PIRP irp = *it;
            queue.erase(it);
            return irp;
        }
    }
    return nullptr;
}

bool TakeInjected(int direction, InjectedCompletion* out)
{
    std::lock_guard guard(g_bus->lock);
    if (g_bus->injected[direction].empty())
        return false;
    *out = g_bus->injected[direction].front();
    g_bus->injected[direction].pop_front();
    return true;
}

USBD_STATUS PacketUsbdStatus(PacketStatus status)
{
    switch (status) {
    case PacketStatus::Ok:
    // NotStreaming is reported as a successful packet.
    case PacketStatus::NotStreaming: return USBD_STATUS_SUCCESS;
    case PacketStatus::CrcError: return USBD_STATUS_CRC;
    case PacketStatus::TransactionError: return USBD_STATUS_XACT_ERROR;
    case PacketStatus::DataOverrun: return USBD_STATUS_DATA_OVERRUN;
    default: return USBD_STATUS_DEV_NOT_RESPONDING;
    }
}

// Fills only IsoPacket[0], since each transfer is treated as one packet, then completes the IRP as
// at dispatch level with Information 0.
void Finish(PIRP irp, USBD_STATUS packetStatus, ULONG length, NTSTATUS irpStatus, USBD_STATUS urbStatus)
{
    auto& iso = URB_FROM_IRP(irp)->UrbIsochronousTransfer;
    iso.IsoPacket[0].Status = packetStatus;
    iso.IsoPacket[0].Length = length;
    iso.ErrorCount = USBD_ERROR(packetStatus) ? 1 : 0;
    iso.Hdr.Status = urbStatus;
    irp->IoStatus.Status = irpStatus;
    irp->IoStatus.Information = 0;
    pelgar::kernel::CompleteRequestAtDispatch(irp);
}

// Serves at most one OUT transfer and returns its buffer length, even when an injected completion
// replaces the result; the return is 0 if nothing is queued. With an injection the device never
// sees the data.
uint32_t ServePlayback()
{
    InjectedCompletion injected{};
    uint32_t bytes = 0;
    if (PIRP irp = Dequeue(0)) {
        auto& iso = URB_FROM_IRP(irp)->UrbIsochronousTransfer;
        bytes = iso.TransferBufferLength;
        if (TakeInjected(0, &injected)) {
            Finish(irp, injected.packetStatus, 0, injected.irpStatus, injected.urbStatus);
        } else {
            auto result = g_bus->device->playbackFrame(
                {static_cast<const uint8_t*>(iso.TransferBuffer) + iso.IsoPacket[0].Offset, iso.TransferBufferLength});
            USBD_STATUS packet = PacketUsbdStatus(result.status);
            Finish(irp, packet, result.length, USBD_ERROR(packet) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS,
                   USBD_ERROR(packet) ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
        }
    }
    return bytes;
}

// The device produces its frame before the injection check, so an injected failure still consumes
// a capture frame but reports length 0. With nothing queued, the device still gets an empty frame
// so its timing advances.
bool ServeCapture()
{
    InjectedCompletion injected{};
    if (PIRP irp = Dequeue(1)) {
        auto& iso = URB_FROM_IRP(irp)->UrbIsochronousTransfer;
        auto result = g_bus->device->captureFrame(
            {static_cast<uint8_t*>(iso.TransferBuffer) + iso.IsoPacket[0].Offset, iso.TransferBufferLength});
        if (TakeInjected(1, &injected)) {
            Finish(irp, injected.packetStatus, 0, injected.irpStatus, injected.urbStatus);
        } else {
            USBD_STATUS packet = PacketUsbdStatus(result.status);
            Finish(irp, packet, USBD_ERROR(packet) ? 0 : result.length,
                   USBD_ERROR(packet) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS,
                   USBD_ERROR(packet) ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
        }
        return true;
    }
    g_bus->device->captureFrame({});
    return false;
}

// Playback is served before capture, and each call adds one FrameRecord.
void ServeFrame()
{
    FrameRecord record{};
    record.playbackBytes = ServePlayback();
    record.captureServed = ServeCapture();
    std::lock_guard guard(g_bus->lock);
    g_bus->frames.push_back(record);
}

} // namespace

// Fails the test and returns early, leaving driver null, if the built-in driver cannot be loaded
// on the running machine.
void UsbTestBus::install(pelgar::usb::VirtualAudioDevice& device)
{
    g_bus = new BusState;
    g_bus->device = &device;
    // The configuration descriptor, for the pipe information.
    std::vector<uint8_t> head(9);
    device.controlRequest(Setup(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0, 9), head);
    // The 9-byte header gives wTotalLength in bytes 2 and 3, low byte first: 0x2C and 0x01 give
    // 300. The whole configuration is then read at that size.
    uint16_t total = uint16_t(head[2] | head[3] << 8);
    g_bus->configuration.resize(total);
    device.controlRequest(Setup(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0, total),
                          g_bus->configuration);
    pelgar::kernel::DriverImage* image = nullptr;
    ASSERT_EQ(pelgar::kernel::RunningMachine().drivers().loadBuiltin("usbtestbus", BusEntry, &image), STATUS_SUCCESS);
    g_bus->driver = image->object;
}

PDEVICE_OBJECT UsbTestBus::plugIn()
{
    PDEVICE_OBJECT device = nullptr;
    // The PDO needs no AddDevice, so its initialising flag is cleared by hand. Only the latest PDO
    // is remembered, and gone is reset for it.
    IoCreateDevice(g_bus->driver, 16, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
    device->StackSize = 1;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_bus->pdo = device;
    g_bus->gone = false;
    return device;
}

// Runs synchronously on the calling thread; frames advance only as fast as they are served.
void UsbTestBus::runFrames(uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        ServeFrame();
}

// Serves one direction only and records no FrameRecord.
void UsbTestBus::runFrames(Direction direction, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (direction == Direction::Playback)
            ServePlayback();
        else
            ServeCapture();
    }
}

void UsbTestBus::unplug()
{
    // gone is set first, so new submissions fail at once while the queues drain. Cancel-ignored
    // IRPs are drained too. The PDO itself is deleted later, by the remove request.
    g_bus->gone = true;
    g_bus->device->surpriseRemove();
    for (int direction = 0; direction < 2; ++direction)
        while (PIRP irp = Dequeue(direction))
            Finish(irp, USBD_STATUS_DEVICE_GONE, 0, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
}

void UsbTestBus::setIgnoreCancel(bool ignore) { g_bus->ignoreCancel.store(ignore); }

void UsbTestBus::inject(Direction direction, InjectedCompletion completion, uint32_t count)
{
    std::lock_guard guard(g_bus->lock);
    // Appends count copies behind any completions already waiting.
    for (uint32_t i = 0; i < count; ++i)
        g_bus->injected[Index(direction)].push_back(completion);
}

size_t UsbTestBus::queued(Direction direction)
{
    std::lock_guard guard(g_bus->lock);
    return g_bus->queues[Index(direction)].size();
}

std::vector<ClassRequestRecord> UsbTestBus::takeClassRequests()
{
    std::lock_guard guard(g_bus->lock);
    // Returns the records gathered so far and empties the list, so each call sees only newer ones.
    return std::exchange(g_bus->classRequests, {});
}

std::vector<FrameRecord> UsbTestBus::takeFrames()
{
    std::lock_guard guard(g_bus->lock);
    return std::exchange(g_bus->frames, {});
}

uint32_t UsbTestBus::isoSubmissions(Direction direction)
{
    std::lock_guard guard(g_bus->lock);
    return g_bus->submissions[Index(direction)];
}

// Deletes each device the bus driver still owns, then the state; a second call returns at once.
void UsbTestBus::deleteAll()
{
    if (!g_bus)
        return;
    if (g_bus->driver)
        while (g_bus->driver->DeviceObject)
            IoDeleteDevice(g_bus->driver->DeviceObject);
    delete g_bus;
    g_bus = nullptr;
}

} // namespace cntrl::test
