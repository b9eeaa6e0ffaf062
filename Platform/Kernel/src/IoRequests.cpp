// I/O requests: allocation, dispatch, completion with the real unwinding
// rules, cancellation, and the requests the I/O manager builds for callers.
#include "KernelInternals.h"

#include <pelgar/kernel/IoManager.h>
#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Verifier.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

using namespace pelgar::kernel;

namespace {

// Written into each IRP's Type by IoInitializeIrp and cleared by IoFreeIrp; IofCallDriver and
// IofCompleteRequest refuse any packet that lacks it.
constexpr CSHORT IoTypeIrp = 6;

std::mutex g_irpLock;
// Never deleted, so it outlives any static destructor that still frees requests.
std::unordered_set<PIRP>* g_liveIrps = new std::unordered_set<PIRP>; // lives as long as the process
// One cancel spin lock shared by every request.
KSPIN_LOCK g_cancelLock = 0;

// Every IRP from IoAllocateIrp goes in; IoFreeIrp accepts only a packet it finds here, and
// LiveRequests counts them.
void Track(PIRP irp)
{
    std::lock_guard<std::mutex> held(g_irpLock);
    g_liveIrps->insert(irp);
}

bool Untrack(PIRP irp)
{
    std::lock_guard<std::mutex> held(g_irpLock);
    return g_liveIrps->erase(irp) == 1;
}

// Last step of completing a request from AllocateBuiltIrp. When the requester waits
// (finishedByRequester), only the status is copied and done is signalled; the requester frees it.
// Otherwise buffered output is copied back, the status is stored and the request is freed before
// its event is set.
void FinishBuiltRequest(PIRP irp)
{
    auto* request = static_cast<BuiltRequest*>(irp->PelgarRequest);
    if (request->finishedByRequester) {
        if (irp->UserIosb)
            *irp->UserIosb = irp->IoStatus;
        KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
        return;
    }
    // Copies the smaller of Information and the output length, e.g. Information 64 with a 16-byte
    // output copies 16.
    if (request->bufferedOutput && NT_SUCCESS(irp->IoStatus.Status) && request->output) {
        size_t n = std::min<size_t>(irp->IoStatus.Information, request->outputLength);
        std::memcpy(request->output, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->UserIosb)
        *irp->UserIosb = irp->IoStatus;
    // Read before FreeBuiltIrp, since the packet is gone afterwards.
    PKEVENT event = irp->UserEvent;
    FreeBuiltIrp(irp);
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

} // namespace

namespace pelgar::kernel {

size_t LiveRequests()
{
    std::lock_guard<std::mutex> held(g_irpLock);
    return g_liveIrps->size();
}

void NoNextStackLocation(PIRP irp, const void* caller)
{
    Verifier::fail("request has no stack location left for the device",
                   "the next location of a request with " + std::to_string(irp->StackCount) +
                       " location(s) is used at its first",
                   caller);
}

void* AllocateSystemBuffer(size_t length, const void* input, size_t inputLength)
{
    // A zero length still allocates one byte so a pointer comes back. The marker fills every byte
    // the input does not cover, so output the driver never wrote shows the marker.
    void* buffer = std::malloc(length ? length : 1);
    if (!buffer)
        return nullptr;
    std::memset(buffer, SystemBufferMarker, length);
    if (input && inputLength)
        std::memcpy(buffer, input, inputLength);
    return buffer;
}

PIRP AllocateBuiltIrp(CCHAR stackSize, BuiltRequest** request)
{
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (!irp)
        return nullptr;
    auto* r = new BuiltRequest{};
    KeInitializeEvent(&r->done, NotificationEvent, FALSE);
    irp->PelgarRequest = r;
    // Thread holds the BuiltRequest pointer, not a thread.
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(r);
    *request = r;
    return irp;
}

// Frees only what the flags say the request owns; the IRP itself goes through IoFreeIrp and so
// must still be tracked.
void FreeBuiltIrp(PIRP irp)
{
    auto* request = static_cast<BuiltRequest*>(irp->PelgarRequest);
    if (request) {
        if (request->ownsSystemBuffer)
            std::free(irp->AssociatedIrp.SystemBuffer);
        if (request->ownsMdl && irp->MdlAddress)
            IoFreeMdl(irp->MdlAddress);
        delete request;
    }
    irp->PelgarRequest = nullptr;
    IoFreeIrp(irp);
}

} // namespace pelgar::kernel

extern "C" USHORT IoSizeOfIrp(CCHAR StackSize)
{
    // Header plus one IO_STACK_LOCATION per location, cut to USHORT.
    return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

extern "C" void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    std::memset(Irp, 0, PacketSize);
    Irp->Type = IoTypeIrp;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // Both the index and the pointer start one past the last location, and each IoCallDriver steps
    // down before dispatching. With StackSize 2, the first call leaves 2 and the second leaves 1,
    // and a third reaches 0 and fails.
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
}

extern "C" PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN)
{
    if (StackSize < 1)
        Verifier::fail("IoAllocateIrp with no stack location", "stack size " + std::to_string(StackSize),
                       __builtin_return_address(0));
    if (CurrentIrql() > APC_LEVEL && Verifier::strict())
        Verifier::countDispatchAllocation();
    USHORT size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(std::aligned_alloc(alignof(std::max_align_t), (size + 15) / 16 * 16));
    if (!irp)
        return nullptr;
    IoInitializeIrp(irp, size, StackSize);
    Track(irp);
    return irp;
}

extern "C" void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    if (Irp->CancelRoutine)
        Verifier::fail("IoReuseIrp with a cancel routine still set", "", __builtin_return_address(0));
    // IoInitializeIrp zeroes the whole packet, so PelgarRequest, Size and StackCount are saved
    // first and put back.
    PVOID request = Irp->PelgarRequest;
    USHORT size = Irp->Size;
    CCHAR stackCount = Irp->StackCount;
    IoInitializeIrp(Irp, size, stackCount);
    Irp->PelgarRequest = request;
    Irp->IoStatus.Status = Iostatus;
}

extern "C" void IoFreeIrp(PIRP Irp)
{
    if (!Irp || !Untrack(Irp))
        Verifier::fail("IoFreeIrp on a request that is not allocated (freed twice?)", "",
                       __builtin_return_address(0));
    if (Irp->CancelRoutine)
        Verifier::fail("IoFreeIrp with a cancel routine still set", "", __builtin_return_address(0));
    Irp->Type = 0;
    std::free(Irp);
}

extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const void* caller = __builtin_return_address(0);
    if (!DeviceObject || !DataOf(DeviceObject) || DataOf(DeviceObject)->deleted)
        Verifier::fail("request sent to a deleted device", "IoCallDriver", caller);
    if (Irp->Type != IoTypeIrp)
        Verifier::fail("IoCallDriver with something that is not a live request", "", caller);
    // Steps down before dispatching; a device stack deeper than StackCount drives CurrentLocation
    // to 0.
    IoSetNextIrpStackLocation(Irp);
    if (Irp->CurrentLocation <= 0)
        Verifier::fail("request has no stack location left for the device",
                       "stack count " + std::to_string(Irp->StackCount), caller);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    location->DeviceObject = DeviceObject;
    // Dispatches through the driver's table, in which NewDriverObject sets every entry.
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[location->MajorFunction];
    return dispatch(DeviceObject, Irp);
}

extern "C" void IofCompleteRequest(PIRP Irp, CCHAR)
{
    const void* caller = __builtin_return_address(0);
    if (Irp->Type != IoTypeIrp)
        Verifier::fail("IoCompleteRequest on something that is not a live request", "", caller);
    if (Irp->IoStatus.Status == STATUS_PENDING)
        Verifier::fail("request completed with STATUS_PENDING", "", caller);
    // A completed request stays at StackCount + 1, so completing it again fails here; so does
    // completing a request that was never sent.
    if (Irp->CurrentLocation > Irp->StackCount)
        Verifier::fail("request completed twice", "", caller);
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE))
        Verifier::fail("request completed with its cancel routine still set", "", caller);

    // Unwinds one location per pass toward the top. A location's routine fields are cleared before
    // the routine is called, so each routine runs at most once.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        UCHAR control = location->Control;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        location->Control = 0;
        location->CompletionRoutine = nullptr;
        location->Context = nullptr;
        // Moves up to the caller's location before the routine runs, so the routine gets the
        // device above, whose driver set it, or nullptr at the top.
        IoSkipCurrentIrpStackLocation(Irp);
        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                      (__atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) && (control & SL_INVOKE_ON_CANCEL));
        if (routine && invoke) {
            PDEVICE_OBJECT device =
                Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
            // STATUS_MORE_PROCESSING_REQUIRED stops the unwinding; the routine then owns the
            // request.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // With no routine run, a pending mark carries up to the next location.
            IoMarkIrpPending(Irp);
        }
    }

    // Only built requests may unwind past the top; a driver's own IRP must be taken back by a
    // completion routine.
    if (Irp->PelgarRequest) {
        FinishBuiltRequest(Irp);
        return;
    }
    Verifier::fail("request allocated by a driver completed past its last stack location",
                   "its completion routine must return STATUS_MORE_PROCESSING_REQUIRED and free it", caller);
}

extern "C" void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }

extern "C" void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

// Cancel is set before the routine is taken out, so a routine that pends later sees the flag. With
// no routine set, only the flag changes. Otherwise the routine gets the saved IRQL in CancelIrql
// so it can release the lock.
extern "C" BOOLEAN IoCancelIrp(PIRP Irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Atomic: a request may be completing on another thread while it is
    // cancelled (the I/O manager cancels a dying process's requests).
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    routine(device, Irp); // releases the cancel spin lock
    return TRUE;
}

// The next location is filled, so the caller sends the request with IoCallDriver; at completion
// FinishBuiltRequest frees it and sets Event.
extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                              ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                              BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock)
{
    BuiltRequest* request = nullptr;
    PIRP irp = AllocateBuiltIrp(DeviceObject->StackSize, &request);
    if (!irp)
        return nullptr;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        // One buffer, sized to the larger of input and output, with the input copied to its front;
        // the output is copied back at completion.
        size_t length = std::max(InputBufferLength, OutputBufferLength);
        if (length) {
            void* buffer = AllocateSystemBuffer(length, InputBuffer, InputBufferLength);
            if (!buffer) {
                FreeBuiltIrp(irp);
                return nullptr;
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
            request->ownsSystemBuffer = true;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (OutputBuffer ? IRP_INPUT_OPERATION : 0);
        }
        request->bufferedOutput = OutputBuffer != nullptr;
        request->output = OutputBuffer;
        request->outputLength = OutputBufferLength;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // The input is copied into a private buffer, while an MDL over the caller's output memory
        // lets the driver write straight into it.
        if (InputBufferLength && InputBuffer) {
            void* buffer = std::malloc(InputBufferLength);
            if (!buffer) {
                FreeBuiltIrp(irp);
                return nullptr;
            }
            std::memcpy(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            request->ownsSystemBuffer = true;
        }
        if (OutputBuffer && OutputBufferLength) {
            irp->MdlAddress = AllocateKernelMdl(OutputBuffer, OutputBufferLength);
            request->ownsMdl = true;
        }
        break;
    default:
        // Any other method passes both raw pointers through unchanged.
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    return irp;
}

extern "C" PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                             ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                             PIO_STATUS_BLOCK IoStatusBlock)
{
    BuiltRequest* request = nullptr;
    PIRP irp = AllocateBuiltIrp(DeviceObject->StackSize, &request);
    if (!irp)
        return nullptr;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    // Only read and write get a buffer and offset; other majors carry only the function code.
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = Length;
        if (StartingOffset)
            next->Parameters.Read.ByteOffset = *StartingOffset;
        if (DeviceObject->Flags & DO_BUFFERED_IO) {
            // Only a write copies the caller's data in. A read starts as all marker bytes and is
            // copied back to Buffer at completion.
            void* buffer = AllocateSystemBuffer(Length, MajorFunction == IRP_MJ_WRITE ? Buffer : nullptr, Length);
            if (!buffer) {
                FreeBuiltIrp(irp);
                return nullptr;
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
            request->ownsSystemBuffer = true;
            if (MajorFunction == IRP_MJ_READ) {
                request->bufferedOutput = true;
                request->output = Buffer;
                request->outputLength = Length;
            }
        } else if (DeviceObject->Flags & DO_DIRECT_IO) {
            irp->MdlAddress = AllocateKernelMdl(Buffer, Length);
            request->ownsMdl = true;
        } else {
            irp->UserBuffer = Buffer;
        }
    }
    return irp;
}
