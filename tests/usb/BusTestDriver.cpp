/*
 * A minimal function driver for the virtual device, synchronous URB helpers, and IsoStream, which
 * keeps isochronous transfers circulating on a pipe. install loads the driver and binds it to one
 * hardware id. AddDevice attaches a FunctionDevice and records it for last(). The start request is
 * forwarded down first, then Configure reads the descriptors and selects the configuration whose
 * handle SelectInterface needs later. IsoStream sends all its slots in start(); each completion
 * records the result and resubmits the same IRP, until stop() marks the stream stopping and aborts
 * the pipe so every slot retires.
 */
#include "BusTestDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace pelgar::usb::test {

namespace {

constexpr ULONG TestTag = 0x55547374; // 'tsTU'

// Only the device added most recently; cleared on remove so last() never answers a deleted
// extension.
FunctionDevice* g_last = nullptr;

// The extension holds the FunctionDevice built by placement new in AddDevice.
FunctionDevice* Ext(PDEVICE_OBJECT fdo) { return static_cast<FunctionDevice*>(fdo->DeviceExtension); }

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Halting completion keeps the IRP with the waiting caller, which reads its status and
    // completes it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for it; answers its status.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The lower driver sees the same minor function and parameters.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Registered for success, error and cancel alike, so the event is set however the request
    // ends.
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    // When the call does not pend, the completion routine has already run and the status is in
    // IoStatus either way.
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// Pointers are nulled after freeing, so a second call frees nothing. The select URB is freed
// without a tag because USBD_CreateConfigurationRequestEx allocated it.
void ReleaseConfiguration(FunctionDevice* d)
{
    if (d->configuration != nullptr)
        ExFreePoolWithTag(d->configuration, TestTag);
    if (d->selectUrb != nullptr)
        ExFreePool(d->selectUrb);
    d->configuration = nullptr;
    d->selectUrb = nullptr;
}

// Device descriptor, configuration, every interface at alternate setting 0.
NTSTATUS Configure(FunctionDevice* d)
{
    // A short answer counts as a data error, just like a failed request.
    DescriptorAnswer device = ReadDescriptor(d->lower, USB_DEVICE_DESCRIPTOR_TYPE, 0, sizeof(USB_DEVICE_DESCRIPTOR));
    if (device.status != STATUS_SUCCESS || device.bytes.size() != sizeof(USB_DEVICE_DESCRIPTOR))
        return STATUS_DEVICE_DATA_ERROR;
    std::memcpy(&d->deviceDescriptor, device.bytes.data(), sizeof(USB_DEVICE_DESCRIPTOR));
    DescriptorAnswer head = ReadDescriptor(d->lower, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9);
    if (head.status != STATUS_SUCCESS || head.bytes.size() != 9)
        return STATUS_DEVICE_DATA_ERROR;
    // The 9-byte header carries the total length little-endian in bytes 2 and 3; for example 0x2A
    // and 0x01 give 0x012A = 298 bytes.
    USHORT total = static_cast<USHORT>(head.bytes[2] | head.bytes[3] << 8);
    DescriptorAnswer all = ReadDescriptor(d->lower, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, total);
    if (all.status != STATUS_SUCCESS || all.bytes.size() != total)
        return STATUS_DEVICE_DATA_ERROR;
    d->configuration = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, total, TestTag));
    std::memcpy(d->configuration, all.bytes.data(), total);

    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    // Interface numbers 0 to 255 are searched at alternate setting 0, with -1 matching any class,
    // subclass and protocol. Gaps in the numbering are skipped, and the search stops once
    // bNumInterfaces interfaces are found.
    for (LONG n = 0; n < 256 && list.size() < d->configuration->bNumInterfaces; ++n)
        if (auto* i = USBD_ParseConfigurationDescriptorEx(d->configuration, d->configuration, n, 0, -1, -1, -1))
            list.push_back({i, nullptr});
    // The request builder needs the list terminated by a null entry.
    list.push_back({nullptr, nullptr});
    d->selectUrb = USBD_CreateConfigurationRequestEx(d->configuration, list.data());
    if (d->selectUrb == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SubmitUrb(d->lower, d->selectUrb);
    // SelectInterface builds its requests from this handle, so it is only valid after a successful
    // start.
    if (status == STATUS_SUCCESS)
        d->configurationHandle = d->selectUrb->UrbSelectConfiguration.ConfigurationHandle;
    return status;
}

NTSTATUS Pnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    FunctionDevice* d = Ext(fdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower stack starts before Configure sends it any request.
        NTSTATUS status = ForwardAndWait(d->lower, irp);
        if (status == STATUS_SUCCESS)
            status = Configure(d);
        d->startStatus = status;
        irp->IoStatus.Status = status;
        // The forwarded IRP was held by SignalEvent, so this driver completes it.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
        d->surpriseRemoved = true;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(d->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // The configuration is freed before detaching. IoDeleteDevice comes last because d lives
        // in fdo's extension and is gone after it.
        ReleaseConfiguration(d);
        d->removed = true;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(d->lower, irp);
        IoDetachDevice(d->lower);
        if (g_last == d)
            g_last = nullptr;
        IoDeleteDevice(fdo);
        return status;
    }
    // These are answered with success and then passed down like every other minor function.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        [[fallthrough]];
    default:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(d->lower, irp);
    }
}

NTSTATUS Power(PDEVICE_OBJECT fdo, PIRP irp)
{
    // Lets the next power IRP start before this one is passed down unchanged.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Ext(fdo)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (status != STATUS_SUCCESS)
        return status;
    // The extension was sized for FunctionDevice, which is constructed in place here.
    auto* d = new (fdo->DeviceExtension) FunctionDevice();
    d->fdo = fdo;
    d->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_POWER_PAGABLE;
    // Clearing the flag lets the device receive requests, the start request among them.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    g_last = d;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Only PnP and power requests are dispatched here; URB requests come from this file's helpers,
    // which send them down to lower.
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

} // namespace

void TestFunctionDriver::install(kernel::Machine& machine)
{
    kernel::DriverImage* image = nullptr;
    ASSERT_EQ(machine.drivers().loadBuiltin("usbtestfn", Entry, &image), STATUS_SUCCESS);
    // Only this one hardware id binds to the test driver; any other id finds no driver.
    machine.pnp().setBindingLookup([](const std::wstring& id) -> std::optional<kernel::DriverBinding> {
        if (id == L"USB\\VID_5A45&PID_0160")
            return kernel::DriverBinding{"usbtestfn", {}};
        return std::nullopt;
    });
}

FunctionDevice* TestFunctionDriver::last() { return g_last; }

// Builds an internal device control IRP that the I/O manager owns and completes by setting the
// event. A result that does not pend is returned directly; a pending one is read from io after the
// wait.
NTSTATUS SubmitUrb(PDEVICE_OBJECT lower, PURB urb)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &io);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The URB travels in Argument1 of the stack location the lower driver will see.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return status;
}

DescriptorAnswer ReadDescriptor(PDEVICE_OBJECT lower, UCHAR type, UCHAR index, ULONG length, USHORT function)
{
    URB urb{};
    std::vector<uint8_t> buffer(length);
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0, buffer.data(),
                                 nullptr, length, nullptr);
    // Overriding the function lets the same builder read descriptors meant for other recipients.
    urb.UrbHeader.Function = function;
    DescriptorAnswer answer;
    answer.status = SubmitUrb(lower, &urb);
    answer.usbdStatus = urb.UrbHeader.Status;
    // Keeps only the bytes the lower driver reported, never more than were asked for.
    buffer.resize(std::min<ULONG>(urb.UrbControlDescriptorRequest.TransferBufferLength, length));
    answer.bytes = std::move(buffer);
    return answer;
}

SelectedInterface SelectInterface(FunctionDevice& device, UCHAR number, UCHAR alternate, ULONG pipes)
{
    size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
    // Backing the URB with uint64_t aligns it to 8 bytes; (size + 7) / 8 rounds up, so all size
    // bytes fit.
    std::vector<uint64_t> storage((size + 7) / 8, 0);
    auto* urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectInterfaceRequest(urb, size, device.configurationHandle, number, alternate);
    for (ULONG p = 0; p < pipes; ++p)
        urb->UrbSelectInterface.Interface.Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    SelectedInterface answer;
    answer.status = SubmitUrb(device.lower, urb);
    answer.usbdStatus = urb->UrbHeader.Status;
    auto* info = reinterpret_cast<uint8_t*>(&urb->UrbSelectInterface.Interface);
    // Copies the interface information as long as the Length field the answer reports.
    answer.info.assign(info, info + urb->UrbSelectInterface.Interface.Length);
    return answer;
}

NTSTATUS SetSampleRate(PDEVICE_OBJECT lower, UCHAR endpoint, ULONG rate)
{
    URB urb{};
    // Three bytes, low byte first; 48000 = 0x00BB80 gives {0x80, 0xBB, 0x00}.
    UCHAR data[3] = {UCHAR(rate), UCHAR(rate >> 8), UCHAR(rate >> 16)};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, 0x01, 0x0100, endpoint, data, nullptr, 3, nullptr);
    return SubmitUrb(lower, &urb);
}

NTSTATUS PipeRequest(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE pipe, USHORT function, USBD_STATUS* usbdStatus)
{
    URB urb{};
    urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbHeader.Function = function;
    urb.UrbPipeRequest.PipeHandle = pipe;
    NTSTATUS status = SubmitUrb(lower, &urb);
    if (usbdStatus != nullptr)
        *usbdStatus = urb.UrbHeader.Status;
    return status;
}

// ---------------------------------------------------------------------------
// IsoStream

IsoStream::IsoStream(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE pipe, bool in, uint32_t transfers, uint32_t rate)
    : lower_(lower), pipe_(pipe), in_(in), count_(std::min(transfers, MaxTransfers)), rate_(rate),
      history_(HistoryLength), retired_(MaxTransfers * 4)
{
    // count_ was clamped to MaxTransfers, so only the first count_ slots are set up; each IRP gets
    // as many stack locations as the lower device needs.
    for (uint32_t i = 0; i < count_; ++i) {
        Slot& s = slots_[i];
        s.stream = this;
        s.index = i;
        s.irp = IoAllocateIrp(lower_->StackSize, FALSE);
        s.urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, GET_ISO_URB_SIZE(1), TestTag));
        s.buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, BufferBytes, TestTag));
        std::memset(s.buffer, 0, BufferBytes);
    }
}

// Frees every slot's IRP and memory, so no slot may still be in flight; TearDown stops the streams
// first.
IsoStream::~IsoStream()
{
    for (uint32_t i = 0; i < count_; ++i) {
        IoFreeIrp(slots_[i].irp);
        ExFreePoolWithTag(slots_[i].urb, TestTag);
        ExFreePoolWithTag(slots_[i].buffer, TestTag);
    }
}

void IsoStream::setPlaybackSignal(std::vector<int16_t> interleaved) { playback_ = std::move(interleaved); }

// Room for frames stereo 16-bit frames; once it is full, later captured samples are dropped.
void IsoStream::keepCapture(size_t frames) { capture_.assign(frames * 2, 0); }

void IsoStream::build(Slot& s)
{
    // Zeroed on each build, so a resubmitted URB starts with no status or length left from its
    // last round.
    std::memset(s.urb, 0, GET_ISO_URB_SIZE(1));
    auto& iso = s.urb->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(1));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe_;
    iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK |
                        (in_ ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT);
    iso.TransferBuffer = s.buffer;
    iso.NumberOfPackets = 1;
    iso.IsoPacket[0].Offset = 0;
    if (in_) {
        // Capture asks for up to 200 bytes and learns what arrived from the packet length.
        iso.TransferBufferLength = 200;
        return;
    }
    // Playback: rate / 1000 frames, one more whenever the fractional
    // accumulator overflows.
    uint32_t frames = rate_ / 1000;
    // At 44100 Hz, frames is 44 and r is 100. While below 1000 the accumulator climbs by 100 per
    // call; on the call after it reaches 1000 it drops back to 100 and that packet carries 45, one
    // packet in every ten.
    uint32_t r = rate_ % 1000;
    if (accumulator_ < 1000) {
        accumulator_ += r;
    } else {
        accumulator_ = accumulator_ + r - 1000;
        ++frames;
    }
    auto* samples = reinterpret_cast<int16_t*>(s.buffer);
    // Two interleaved samples per frame; the signal loops back to its start, and with no signal
    // silence is sent.
    for (uint32_t f = 0; f < frames * 2; ++f) {
        samples[f] = playback_.empty() ? int16_t(0) : playback_[playbackPosition_];
        if (!playback_.empty())
            playbackPosition_ = (playbackPosition_ + 1) % playback_.size();
    }
    // Four bytes per frame, two 16-bit samples.
    iso.TransferBufferLength = frames * 4;
}

void IsoStream::send(Slot& s)
{
    // Resets the IRP so the same one can be sent again. Every completion returns
    // STATUS_MORE_PROCESSING_REQUIRED, so the stream keeps each IRP.
    IoReuseIrp(s.irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = s.urb;
    IoSetCompletionRoutine(s.irp, Completion, &s, TRUE, TRUE, TRUE);
    // The return value is ignored: a failure still reaches Completion, which retires the slot.
    IoCallDriver(lower_, s.irp);
}

NTSTATUS IsoStream::start()
{
    stopping_ = false;
    for (uint32_t i = 0; i < count_; ++i) {
        build(slots_[i]);
        // Counted before sending, because the completion may run and decrement before IoCallDriver
        // returns.
        inFlight_.fetch_add(1, std::memory_order_acq_rel);
        send(slots_[i]);
    }
    // If every slot failed and retired at once, start reports the last completion status instead
    // of success.
    return inFlight() > 0 ? STATUS_SUCCESS : lastStatus();
}

void IsoStream::retire(Slot& s)
{
    auto& iso = s.urb->UrbIsochronousTransfer;
    // Each retirement claims its own record index; past capacity the record is dropped, but the
    // in-flight count still falls.
    uint32_t n = retiredSlots_.fetch_add(1, std::memory_order_relaxed);
    if (n < retired_.size()) {
        retired_[n] = {s.irp->IoStatus.Status, iso.Hdr.Status, iso.IsoPacket[0].Status};
        // The release store publishes the record before retired() may read it.
        retiredCount_.fetch_add(1, std::memory_order_release);
    }
    inFlight_.fetch_sub(1, std::memory_order_acq_rel);
}

NTSTATUS IsoStream::Completion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    Slot& s = *static_cast<Slot*>(context);
    IsoStream& self = *s.stream;
    auto& iso = s.urb->UrbIsochronousTransfer;
    NTSTATUS status = irp->IoStatus.Status;
    self.lastStatus_.store(status, std::memory_order_release);
    self.lastUrbStatus_.store(iso.Hdr.Status, std::memory_order_release);
    self.lastPacketStatus_.store(iso.IsoPacket[0].Status, std::memory_order_release);
    // Reports a failure and carries on, so the completion still records or resubmits.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        ADD_FAILURE() << "completion below dispatch level";
    // Each slot is resubmitted at most once after its device is gone, and never while stopping.
    if (status == STATUS_DEVICE_NOT_CONNECTED && self.resubmitWhenGone_ && !s.retried && !self.stopping_.load()) {
        s.retried = true;
        // Try once more: a transfer sent to a device that is gone fails too.
        self.goneResubmits_.fetch_add(1, std::memory_order_relaxed);
        self.build(s);
        self.send(s);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // A stopping stream or a terminal status retires the slot; any other status, errors included,
    // counts as a completion and is sent again.
    if (self.stopping_.load(std::memory_order_acquire) || status == STATUS_CANCELLED ||
        status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_INVALID_PARAMETER) {
        self.retire(s);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    self.completionThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (USBD_ERROR(iso.IsoPacket[0].Status))
        self.packetErrors_.fetch_add(1, std::memory_order_relaxed);
    // In: frames received in the packet; out: frames sent; four bytes each.
    uint32_t frames = self.in_ ? iso.IsoPacket[0].Length / 4 : iso.TransferBufferLength / 4;
    if (self.in_ && !self.capture_.empty()) {
        size_t have = self.captureCount_.load(std::memory_order_relaxed);
        // take counts samples, so take * 2 is bytes; the copy stops when the capture buffer is
        // full.
        size_t take = std::min<size_t>(frames * 2, self.capture_.size() - have);
        std::memcpy(self.capture_.data() + have, s.buffer, take * 2);
        self.captureCount_.store(have + take, std::memory_order_release);
    }
    uint32_t h = self.historyCount_.load(std::memory_order_relaxed);
    // History is capped at HistoryLength entries, while frames_ and completions_ go on counting.
    if (h < self.history_.size()) {
        self.history_[h] = static_cast<uint16_t>(frames);
        self.historyCount_.store(h + 1, std::memory_order_release);
    }
    self.frames_.fetch_add(frames, std::memory_order_relaxed);
    self.completions_.fetch_add(1, std::memory_order_release);
    self.build(s);
    // Resubmitted from the completion itself, so the stream runs on the bus's completion thread.
    self.send(s);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void IsoStream::stop()
{
    // Set first, so completions retire their slots instead of resubmitting them.
    stopping_ = true;
    // Abort the pipe rather than cancel request by request: a completion
    // thread may be resubmitting one of them right now. A transfer that
    // slips in after an abort completes in its frame and retires.
    while (inFlight() > 0) {
        // Aborted again after each 1 ms wait until no slot is in flight, so stop returns only with
        // every slot retired.
        PipeRequest(lower_, pipe_, URB_FUNCTION_ABORT_PIPE);
        if (inFlight() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// index must be below the slot count; answers whether the cancel was accepted.
bool IsoStream::cancelOne(uint32_t index) { return IoCancelIrp(slots_[index].irp) != FALSE; }

std::vector<uint16_t> IsoStream::history() const
{
    // The acquire load pairs with the completion's release store, so only entries already written
    // are copied.
    uint32_t n = historyCount_.load(std::memory_order_acquire);
    return {history_.begin(), history_.begin() + n};
}

std::vector<IsoStream::Retired> IsoStream::retired() const
{
    uint32_t n = retiredCount_.load(std::memory_order_acquire);
    return {retired_.begin(), retired_.begin() + n};
}

std::vector<int16_t> IsoStream::captured() const
{
    size_t n = captureCount_.load(std::memory_order_acquire);
    return {capture_.begin(), capture_.begin() + n};
}

} // namespace pelgar::usb::test
