#include "CntrlDriver/StreamEngine.h"

#include <new>

#include "CntrlDriver/DeviceContext.h"
#include "CntrlDriver/DeviceExtension.h"
#include "CntrlDriver/StatusRules.h"

namespace {

constexpr ULONG CaptureGuardLine = 5811;
constexpr ULONG PlaybackGuardLine = 5591;
constexpr LONGLONG CancelPause100ns = -100000; // 10 ms for the stack to give the cancelled transfers back
constexpr ULONG WaitSteps = 40;
constexpr LONGLONG WaitStep100ns = -1000000; // 100 ms
constexpr LONGLONG Pause100ns = -500;         // 50 us

// Passive level: the thread sleeps (the processor is free meanwhile).
void Delay(LONGLONG relative100ns)
{
    LARGE_INTEGER interval;
    interval.QuadPart = relative100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

bool PacketStatusIs(const PURB urb, USBD_STATUS wanted)
{
    const auto& iso = urb->UrbIsochronousTransfer;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
        if ((iso.IsoPacket + i)->Status == wanted)
            return true;
    return false;
}

} // namespace

struct StreamEngine::Transfer {
    ULONG Index;
    PIRP Irp;
    PURB Urb;
    uint8_t* Buffer;
    ULONG Frames;     // frames of the transfer in flight (playback)
    ULONG Received;   // bytes received (capture)
    Stream* Owner;
};

struct StreamEngine::Stream {
    StreamEngine* Engine;
    ULONG Direction;
    USBD_PIPE_HANDLE Pipe;
    volatile LONG InFlight;
    KEVENT Drained;   // set by the retire that takes InFlight to 0; nothing of the stream is touched after it
    LONG Submitted;   // transfers were counted in flight (so Drained will be set)
    ULONG Count;
    Transfer* Transfers[MaxTransfers];
    PIRP Irps[MaxTransfers]; // owned only while the stream is an orphan
    Stream* NextOrphan;
};

StreamEngine::StreamEngine(DeviceContext& context, PDEVICE_OBJECT lower, uint8_t* transferBlock, StatusBlock* status)
    : context_(context), lower_(lower), transferBlock_(transferBlock), status_(status), buffers_(*this),
      mixer_(*this, buffers_)
{
    usb_.Attach(lower);
    mixer_.Attach(&settings_, status_);
}

StreamEngine::~StreamEngine()
{
    mixer_.FreeBuses();
    buffers_.Release();
}

void* StreamEngine::AllocateEngineMemory(size_t bytes)
{
    return ExAllocatePoolWithTag(NonPagedPool, bytes, DriverTags::Engine);
}

void StreamEngine::FreeEngineMemory(void* memory)
{
    if (memory)
        ExFreePoolWithTag(memory, DriverTags::Engine);
}

// A delay, not a stall: the processor is free while the caller waits (on a
// manual clock the delay moves time on, as the caller's wait would).
void StreamEngine::PauseBriefly() { Delay(Pause100ns); }

void StreamEngine::SignalEvent(EngineEvent event)
{
    if (event == EngineEvent::AsioPeriod)
        context_.Signal(AsioPeriodEventSlot);
}

void StreamEngine::SendLiveRate() { usb_.SetSamplingFrequency(SampleRate()); }

void StreamEngine::SetLiveRate(ULONG rate)
{
    InterlockedExchange(&liveRate_, static_cast<LONG>(rate));
    StatusRules::StoreWord(status_->SampleRate, rate);
}

void StreamEngine::SetLiveFramesPerPeriod(ULONG frames)
{
    InterlockedExchange(&liveFrames_, static_cast<LONG>(frames));
    StatusRules::StoreWord(status_->FramesPerPeriod, frames);
}

void StreamEngine::SetLivePlaybackTransferCount(ULONG count)
{
    InterlockedExchange(&liveTransfers_, static_cast<LONG>(count));
    StatusRules::StoreWord(status_->PlaybackTransferCount, count);
}

uint32_t StreamEngine::TransfersInFlight(uint32_t direction)
{
    if (direction >= DirectionCount || !streams_[direction])
        return 0;
    return static_cast<uint32_t>(ReadNoFence(&streams_[direction]->InFlight));
}

bool StreamEngine::IsRunning() const { return ReadAcquire(&running_) != 0; }
bool StreamEngine::IsStopping() const { return ReadAcquire(&stopping_) != 0; }
void StreamEngine::MarkStopping() { InterlockedExchange(&stopping_, 1); }

// A completion compares its stream with the direction's current one: a stream
// a stop dismantled while its transfers were still out only retires.
StreamEngine::Stream* StreamEngine::CurrentStream(ULONG direction) const
{
    return static_cast<Stream*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&streams_[direction])));
}

void StreamEngine::PublishStream(ULONG direction, Stream* stream)
{
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&streams_[direction]), stream);
}

// --- stream parameters and packet schedule -----------------------------------

// rate / 1000 frames per packet, and one more whenever the frames sent so far
// would fall short of rate / 1000 per packet: the extra frame goes out first
// (at 44100 Hz one 45 and then nine 44s), so the device is never due a frame
// that has not been sent. `fraction_` counts thousandths of a frame sent ahead.
ULONG StreamEngine::NextPacketFrames()
{
    if (fraction_ >= rateFraction_) {
        fraction_ -= rateFraction_;
        return rateWhole_;
    }
    fraction_ += 1000 - rateFraction_;
    return rateWhole_ + 1;
}

NTSTATUS StreamEngine::ComputeStreamParameters()
{
    const ULONG rate = SampleRate();
    notificationPeriod_ = rate > 96000 ? HighRateNotificationPeriod : NotificationPeriod;
    // The rings are re-created: no completion may be using them (one of a
    // stream left running by a failed start skips its periods meanwhile).
    const bool held = mixer_.HoldPeriods();
    if (!held)
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "engine: a period did not end, the streams are not re-created\n");
    const bool configured = held && buffers_.Configure(rate, FramesPerPeriod());
    if (held)
        mixer_.ReleasePeriods();
    if (!configured)
        return STATUS_INSUFFICIENT_RESOURCES;
    rateWhole_ = rate / 1000;
    rateFraction_ = rate % 1000;
    fraction_ = 0;
    StatusRules::ClearMeters(*status_);
    return STATUS_SUCCESS;
}

// --- start --------------------------------------------------------------------

NTSTATUS StreamEngine::Start()
{
    if (IsRunning())
        Stop();
    ReapOrphans(false);
    NTSTATUS status = ComputeStreamParameters();
    if (!NT_SUCCESS(status))
        return status;
    if (!streams_[DirectionPlayback] && !streams_[DirectionCapture]) {
        // A device that streams something else is not driven at all.
        status = usb_.CheckStreamingSettings(SampleRate());
        if (!NT_SUCCESS(status))
            return status;
        // The second is tried even if the first fails (the device may refuse
        // one); a selection that could not even be asked for fails the start.
        const NTSTATUS playback = usb_.SelectInterface(PlaybackInterface, StreamingAlternate);
        const NTSTATUS capture = usb_.SelectInterface(CaptureInterface, StreamingAlternate);
        if (playback == STATUS_INSUFFICIENT_RESOURCES || capture == STATUS_INSUFFICIENT_RESOURCES) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "engine: no memory to select the streaming interfaces\n");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    notifyAccumulator_[DirectionPlayback] = notificationPeriod_;
    notifyAccumulator_[DirectionCapture] = 0;
    return StartStreaming();
}

const USBD_PIPE_INFORMATION* StreamEngine::FindPipe(ULONG direction) const
{
    const USBD_PIPE_INFORMATION* found = nullptr;
    const USBD_PIPE_INFORMATION* anyIn = nullptr;
    for (ULONG i = 0; i < usb_.PipeCount(); ++i) {
        const USBD_PIPE_INFORMATION* pipe = usb_.Pipe(i);
        if (pipe->PipeType != UsbdPipeTypeIsochronous)
            continue;
        bool in = USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress);
        if (direction == DirectionPlayback && !in)
            found = pipe;
        if (direction == DirectionCapture && in) {
            anyIn = pipe;
            if (pipe->Interval != 7)
                found = pipe;
        }
    }
    return found ? found : (direction == DirectionCapture ? anyIn : nullptr);
}

NTSTATUS StreamEngine::StartStreaming()
{
    if (streams_[DirectionPlayback] || streams_[DirectionCapture]) {
        InterlockedExchange(&running_, 1);
        return STATUS_INVALID_PARAMETER;
    }
    InterlockedExchange(&stopping_, 0);
    InterlockedExchange(&running_, 0);
    buffers_.ClearPendingFlags();
    buffers_.ResetPartials();
    StatusRules::StoreWord(status_->KeepAlive, 0);
    StatusRules::ClearMeters(*status_);

    const USBD_PIPE_INFORMATION* capturePipe = FindPipe(DirectionCapture);
    const USBD_PIPE_INFORMATION* playbackPipe = FindPipe(DirectionPlayback);
    const USBD_PIPE_INFORMATION* pipes[DirectionCount] = {playbackPipe, capturePipe};
    for (ULONG direction = 0; direction < DirectionCount; ++direction) {
        const UCHAR named = usb_.StreamingEndpoint(direction == DirectionCapture);
        if (pipes[direction] && pipes[direction]->EndpointAddress != named) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "engine: %s would use endpoint 0x%02X, the descriptors name 0x%02X; not streaming\n",
                       direction == DirectionCapture ? "capture" : "playback", pipes[direction]->EndpointAddress, named);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
    }
    const ULONG order[DirectionCount] = {DirectionCapture, DirectionPlayback};
    for (ULONG direction : order) {
        const USBD_PIPE_INFORMATION* pipe = pipes[direction];
        if (!pipe)
            continue;
        auto* stream = static_cast<Stream*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Stream), DriverTags::Engine));
        if (!stream)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(stream, sizeof(Stream));
        stream->Engine = this;
        stream->Direction = direction;
        stream->Pipe = pipe->PipeHandle;
        KeInitializeEvent(&stream->Drained, NotificationEvent, FALSE);
        PublishStream(direction, stream);
        ULONG count = direction == DirectionCapture ? CaptureTransfers : PlaybackTransferCount();
        if (count > MaxTransfers)
            count = MaxTransfers;
        NTSTATUS status = SubmitTransfers(stream, count);
        if (!NT_SUCCESS(status)) {
            Dismantle(direction);
            return status;
        }
        if (direction == DirectionCapture && ReadNoFence(&stream->InFlight) == 0) {
            Dismantle(direction);
            return status;
        }
    }
    if (!capturePipe && !playbackPipe) {
        Stop();
        return STATUS_INVALID_PARAMETER;
    }
    InterlockedExchange(&running_, 1);
    return STATUS_SUCCESS;
}

// Every transfer is allocated and its URB built before the first one goes
// down: from the first IoCallDriver on, completions run on the bus and own
// the packet schedule (fraction_) and the transfers they
// resubmit, so the starting thread only sends what it already built. The
// in-flight count covers all of them beforehand, so an early completion
// cannot see the stream drained while the rest are still being sent. A
// failure while building sends nothing.
NTSTATUS StreamEngine::SubmitTransfers(Stream* stream, ULONG count)
{
    NTSTATUS status = usb_.ResetPipe(stream->Pipe);
    if (!NT_SUCCESS(status))
        return status;
    ULONG direction = stream->Direction;
    for (ULONG i = 0; i < count; ++i) {
        auto* transfer =
            static_cast<Transfer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Transfer), DriverTags::Engine));
        if (!transfer)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(transfer, sizeof(Transfer));
        PIRP irp = irps_[direction][i];
        if (irp) {
            IoReuseIrp(irp, STATUS_PENDING);
        } else {
            irp = IoAllocateIrp(static_cast<CCHAR>(lower_->StackSize + 1), FALSE);
            if (!irp) {
                ExFreePoolWithTag(transfer, DriverTags::Engine);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            irps_[direction][i] = irp;
        }
        auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, GET_ISO_URB_SIZE(1), DriverTags::Engine));
        if (!urb) {
            ExFreePoolWithTag(transfer, DriverTags::Engine);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        transfer->Index = i;
        transfer->Irp = irp;
        transfer->Urb = urb;
        transfer->Owner = stream;
        transfer->Buffer = direction == DirectionCapture ? TransferBlockLayout::CaptureBuffer(transferBlock_, i)
                                                         : TransferBlockLayout::PlaybackBuffer(transferBlock_, i);
        stream->Transfers[i] = transfer;
        stream->Count = i + 1;
        if (direction == DirectionCapture)
            BuildCaptureUrb(transfer);
        else
            BuildPlaybackUrb(transfer);
    }
    if (count == 0)
        return STATUS_SUCCESS;
    InterlockedAdd(&stream->InFlight, static_cast<LONG>(count));
    stream->Submitted = 1;
    for (ULONG i = 0; i < count; ++i)
        SendTransfer(stream->Transfers[i]);
    return STATUS_SUCCESS;
}

void StreamEngine::BuildCaptureUrb(Transfer* transfer)
{
    PURB urb = transfer->Urb;
    RtlZeroMemory(urb, GET_ISO_URB_SIZE(1));
    auto& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(1));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = transfer->Owner->Pipe;
    iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN;
    iso.TransferBuffer = transfer->Buffer;
    iso.TransferBufferLength = CapturePacketBytes;
    iso.NumberOfPackets = 1;
    iso.IsoPacket[0].Offset = 0;
}

void StreamEngine::BuildPlaybackUrb(Transfer* transfer)
{
    const ULONG frames = NextPacketFrames();
    transfer->Frames = frames;
    PURB urb = transfer->Urb;
    RtlZeroMemory(urb, GET_ISO_URB_SIZE(1));
    auto& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(1));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = transfer->Owner->Pipe;
    iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK;
    iso.TransferBuffer = transfer->Buffer;
    iso.TransferBufferLength = frames * DeviceFrameBytes;
    iso.NumberOfPackets = 1;
    iso.IsoPacket[0].Offset = 0;
}

void StreamEngine::SendTransfer(Transfer* transfer)
{
    PIRP irp = transfer->Irp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = transfer->Urb;
    IoSetCompletionRoutine(irp,
                           transfer->Owner->Direction == DirectionCapture ? CaptureComplete : PlaybackComplete,
                           transfer, TRUE, TRUE, TRUE);
    IoCallDriver(lower_, irp);
}

// --- completions --------------------------------------------------------------

bool StreamEngine::ShouldProcess(Transfer* transfer)
{
    PIRP irp = transfer->Irp;
    PURB urb = transfer->Urb;
    NTSTATUS s = irp->IoStatus.Status;
    USBD_STATUS u = urb->UrbHeader.Status;
    bool stopping = IsStopping();
    bool capture = transfer->Owner->Direction == DirectionCapture;
    // A device that is gone always retires: a resubmission would come back
    // at once with the same answer, without end.
    if (s == STATUS_DEVICE_NOT_CONNECTED)
        return false;
    // A transfer of a stream that was dismantled while it was still in the
    // stack (the stop gave up waiting for it) only retires.
    if (CurrentStream(transfer->Owner->Direction) != transfer->Owner)
        return false;
    bool packetErrors = urb->UrbIsochronousTransfer.ErrorCount != 0;
    if (s != STATUS_CANCELLED && stopping)
        return false;
    // A stop may be cancelling this request on another thread right now.
    const bool cancelled = ReadBooleanAcquire(&irp->Cancel) != FALSE;
    if (s != STATUS_CANCELLED && !cancelled && NT_SUCCESS(s)) {
        if (capture) {
            if (packetErrors && (PacketStatusIs(urb, USBD_STATUS_DEV_NOT_RESPONDING) ||
                                 PacketStatusIs(urb, USBD_STATUS_XACT_ERROR) ||
                                 PacketStatusIs(urb, USBD_STATUS_DEVICE_GONE)))
                return false;
        } else if (u == USBD_STATUS_DEVICE_GONE ||
                   (packetErrors && PacketStatusIs(urb, USBD_STATUS_DEV_NOT_RESPONDING))) {
            return false;
        }
        return true;
    }
    if (!stopping && !cancelled) {
        if (u == USBD_STATUS_ISOCH_REQUEST_FAILED)
            return true;
        if (u == USBD_STATUS_CANCELED && PacketStatusIs(urb, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW)) {
            IoReuseIrp(irp, STATUS_SUCCESS);
            return true;
        }
    }
    return false;
}

// The last retire sets the stream's event. A stop waiting for the stream
// trusts only that event (not the count, which reaches 0 before the event is
// set here), and may free the stream and the engine as soon as it is set.
void StreamEngine::Retire(Transfer* transfer)
{
    Stream* stream = transfer->Owner;
    if (InterlockedDecrement(&stream->InFlight) == 0)
        KeSetEvent(&stream->Drained, IO_NO_INCREMENT, FALSE);
}

void StreamEngine::Notify(ULONG direction)
{
    notifyAccumulator_[direction] -= notificationPeriod_;
    context_.NotifyPeriod(direction);
}

NTSTATUS StreamEngine::CaptureComplete(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* transfer = static_cast<Transfer*>(context);
    StreamEngine& engine = *transfer->Owner->Engine;
    if (!engine.ShouldProcess(transfer)) {
        engine.Retire(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (InterlockedExchange(&engine.captureGuard_, 0) != 1)
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "ASSERT wrong  %d\n", CaptureGuardLine);

    const auto& iso = transfer->Urb->UrbIsochronousTransfer;
    // Pack the received bytes of every packet at the start of the buffer.
    ULONG received = 0;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = *(iso.IsoPacket + i); // packets past the first follow the array
        ULONG length = packet.Length;
        ULONG offset = packet.Offset;
        if (offset + length > TransferBlockLayout::BufferBytes || USBD_ERROR(packet.Status))
            continue;
        if (offset != received)
            RtlMoveMemory(transfer->Buffer + received, transfer->Buffer + offset, length);
        received += length;
    }
    transfer->Received = received;
    const ULONG frames = engine.mixer_.CaptureTransfer(transfer->Buffer, TransferBlockLayout::BufferBytes, received);
    engine.notifyAccumulator_[DirectionCapture] += frames;
    if (engine.notifyAccumulator_[DirectionCapture] >= engine.notificationPeriod_)
        engine.Notify(DirectionCapture);

    engine.BuildCaptureUrb(transfer);
    // The engine is not touched once the transfer is down: it may complete,
    // retire the stream's last transfer and let a teardown free the engine
    // before this routine returns.
    InterlockedExchange(&engine.captureGuard_, 1);
    engine.SendTransfer(transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS StreamEngine::PlaybackComplete(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* transfer = static_cast<Transfer*>(context);
    StreamEngine& engine = *transfer->Owner->Engine;
    if (!engine.ShouldProcess(transfer)) {
        engine.Retire(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (InterlockedExchange(&engine.playbackGuard_, 0) != 1)
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "ASSERT wrong  %d\n", PlaybackGuardLine);

    engine.BuildPlaybackUrb(transfer);
    const ULONG frames = transfer->Frames;
    engine.mixer_.PlaybackTransfer(transfer->Buffer, TransferBlockLayout::BufferBytes, frames);
    // Notified once the transfer is filled: the notified client's writes
    // reach the client rings, which the next mix reads.
    engine.notifyAccumulator_[DirectionPlayback] += frames;
    if (engine.notifyAccumulator_[DirectionPlayback] >= engine.notificationPeriod_)
        engine.Notify(DirectionPlayback);

    // The engine is not touched once the transfer is down: it may complete,
    // retire the stream's last transfer and let a teardown free the engine
    // before this routine returns.
    InterlockedExchange(&engine.playbackGuard_, 1);
    engine.SendTransfer(transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// --- stop ---------------------------------------------------------------------

void StreamEngine::Stop()
{
    mixer_.ClearStreamMasks();
    const bool playbackRan = streams_[DirectionPlayback] != nullptr;
    if (InterlockedCompareExchange(&stopGuard_, 1, 0) == 0) {
        InterlockedExchange(&running_, 0);
        Dismantle(DirectionPlayback);
        Dismantle(DirectionCapture);
        // The engine rings and buses are reset once no completion of ours
        // uses them any more (a stream left in the stack only retires).
        if (playbackRan)
            mixer_.ResetEngineRingsAndBuses();
        StatusRules::ClearMeters(*status_);
        InterlockedExchange(&stopGuard_, 0);
    }
    if (!streams_[DirectionPlayback] && !streams_[DirectionCapture] && usb_.IsConfigured()) {
        if (NT_SUCCESS(usb_.SelectInterface(CaptureInterface, IdleAlternate)))
            usb_.SelectInterface(PlaybackInterface, IdleAlternate);
    }
    InterlockedExchange(&stopping_, 1);
}

void StreamEngine::Dismantle(ULONG direction)
{
    Stream* stream = streams_[direction];
    if (!stream)
        return;
    InterlockedExchange(&stopping_, 1);
    // A stream that sent nothing has nothing to wait for.
    bool drained = stream->Submitted == 0;
    if (!drained) {
        for (ULONG i = 0; i < stream->Count; ++i)
            IoCancelIrp(stream->Transfers[i]->Irp);
        Delay(CancelPause100ns);
        LARGE_INTEGER step;
        step.QuadPart = WaitStep100ns;
        for (ULONG i = 0; i < WaitSteps && !drained; ++i)
            drained = KeWaitForSingleObject(&stream->Drained, Executive, KernelMode, FALSE, &step) == STATUS_SUCCESS;
    }
    PublishStream(direction, nullptr);
    if (drained) {
        FreeStream(stream);
        return;
    }
    // Transfers still in the USB stack keep their memory until they have
    // completed: the stream takes their IRPs and waits among the orphans.
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "stream %u: transfers still pending after stop\n", direction);
    for (ULONG i = 0; i < stream->Count; ++i) {
        stream->Irps[i] = stream->Transfers[i]->Irp;
        irps_[direction][i] = nullptr;
    }
    stream->NextOrphan = orphans_;
    orphans_ = stream;
}

void StreamEngine::FreeStream(Stream* stream)
{
    for (ULONG i = 0; i < stream->Count; ++i) {
        Transfer* transfer = stream->Transfers[i];
        if (stream->Irps[i])
            IoFreeIrp(stream->Irps[i]);
        ExFreePoolWithTag(transfer->Urb, DriverTags::Engine);
        ExFreePoolWithTag(transfer, DriverTags::Engine);
    }
    ExFreePoolWithTag(stream, DriverTags::Engine);
}

void StreamEngine::ReapOrphans(bool wait)
{
    Stream** link = &orphans_;
    while (Stream* stream = *link) {
        if (wait)
            KeWaitForSingleObject(&stream->Drained, Executive, KernelMode, FALSE, nullptr);
        if (KeReadStateEvent(&stream->Drained) != 0) {
            *link = stream->NextOrphan;
            FreeStream(stream);
        } else {
            link = &stream->NextOrphan;
        }
    }
}

void StreamEngine::ReleaseTransfers()
{
    ReapOrphans(true);
    for (auto& direction : irps_)
        for (PIRP& irp : direction)
            if (irp) {
                IoFreeIrp(irp);
                irp = nullptr;
            }
}
