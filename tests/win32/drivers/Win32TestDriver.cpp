// A function driver for the Win32 stand-in's tests: runs on a root device,
// exposes one device interface, and does to its callers what real drivers do
// to user processes: copies from and to their buffers, maps a pool block into
// them, and signals their events. Counts its create, cleanup and close
// requests so that a test sees the machine close a dead client's handles.
#include <wdm.h>

#include <pelgar/kernel/UserAccess.h>

#include "Win32TestDriverShared.h"

namespace {

// Pool tags for the per-handle context and for the mapped block; each free must pass the same tag
// its allocation used.
constexpr ULONG TagFile = 'F23W';
constexpr ULONG TagBlock = 'B23W';

// Updated only with interlocked operations and read back through IoctlW32Counts. g_mappings rises
// in Map and falls in Cleanup, so it counts the mappings that are still live.
volatile LONG g_creates = 0;
volatile LONG g_cleanups = 0;
volatile LONG g_closes = 0;
volatile LONG g_mappings = 0;

// Lives inside the device object's memory, so it disappears with IoDeleteDevice.
struct Extension {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    UNICODE_STRING Link;
};

// Per open handle.
struct FileContext {
    PVOID Block; // 64 bytes of non-paged pool
    PMDL Mdl;
    PVOID UserAddress; // where the block is mapped in the owner
};

// Stores status and byte count, completes the IRP and returns the same status, so every dispatch
// path can end with a single return.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED keeps the IRP owned by this driver after the lower one
// finishes, so the caller can still complete it. The event is needed only when the lower driver
// pended.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// If IoCallDriver does not return STATUS_PENDING, its return value is already the final status and
// no wait is needed.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // Start runs bottom-up: the lower driver must finish starting before the interface is
        // enabled and the IRP completed here.
        NTSTATUS status = ForwardAndWait(x->Lower, irp);
        if (NT_SUCCESS(status))
            IoSetDeviceInterfaceState(&x->Link, TRUE);
        return Complete(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
        // The interface is disabled and the IRP passed down with success, because a PnP IRP must
        // carry success before it is forwarded.
        IoSetDeviceInterfaceState(&x->Link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    // The lower pointer is saved before IoDeleteDevice frees the extension that holds it; the IRP
    // goes down before detaching, as removal requires.
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&x->Link, FALSE);
        RtlFreeUnicodeString(&x->Link);
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = x->Lower;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(x->Self);
        return status;
    }
    default:
        break;
    }
    // Minor codes that are not handled reach the lower driver unchanged and keep their status.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(x->Lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    // Let the next power IRP start, then pass this one down untouched.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(x->Lower, irp);
}

FileContext* ContextOf(PIRP irp)
{
    return static_cast<FileContext*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp)
{
    // Zeroed so that Block, Mdl and UserAddress stay null until IoctlW32Map, which Cleanup, Close
    // and Poke all rely on.
    auto* context = static_cast<FileContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FileContext), TagFile));
    if (!context)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(context, sizeof *context);
    IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = context;
    InterlockedIncrement(&g_creates);
    return Complete(irp, STATUS_SUCCESS);
}

// Cleanup runs in the context of the process that opened the handle: the
// mapping is taken back there.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp)
{
    FileContext* context = ContextOf(irp);
    if (context->UserAddress) {
        MmUnmapLockedPages(context->UserAddress, context->Mdl);
        context->UserAddress = nullptr;
        InterlockedDecrement(&g_mappings);
    }
    InterlockedIncrement(&g_cleanups);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp)
{
    // The MDL is freed before the block it describes; the context itself is freed last.
    FileContext* context = ContextOf(irp);
    if (context->Mdl)
        IoFreeMdl(context->Mdl);
    if (context->Block)
        ExFreePoolWithTag(context->Block, TagBlock);
    ExFreePoolWithTag(context, TagFile);
    InterlockedIncrement(&g_closes);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    FileContext* context = ContextOf(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    // Swaps in place in the shared system buffer, so the output must hold at least in bytes. With
    // in = 5, bytes 0↔4 and 1↔3 swap and byte 2 stays.
    case IoctlW32Reverse:
        if (out < in)
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        for (ULONG i = 0; i < in / 2; ++i) {
            UCHAR t = buffer[i];
            buffer[i] = buffer[in - 1 - i];
            buffer[in - 1 - i] = t;
        }
        return Complete(irp, STATUS_SUCCESS, in);
    case IoctlW32ReadUser: {
        if (in < sizeof(Win32TestUserRange))
            return Complete(irp, STATUS_INVALID_PARAMETER);
        Win32TestUserRange range;
        RtlCopyMemory(&range, buffer, sizeof range);
        // The bytes are copied into the same system buffer, so the output length caps the range.
        if (range.length > out)
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        auto* user = reinterpret_cast<void*>(static_cast<ULONG_PTR>(range.address));
        // The probe is passed a byte alignment of 1; the copy runs only if the probe succeeded,
        // and on failure no bytes are reported.
        NTSTATUS status = ProbeForRead(user, range.length, 1);
        if (NT_SUCCESS(status))
            status = pelgar::kernel::CopyFromUser(buffer, user, range.length);
        return Complete(irp, status, NT_SUCCESS(status) ? range.length : 0);
    }
    case IoctlW32WriteUser: {
        if (in < sizeof(Win32TestUserRange))
            return Complete(irp, STATUS_INVALID_PARAMETER);
        Win32TestUserRange range;
        RtlCopyMemory(&range, buffer, sizeof range);
        // The fill is built in a 4096-byte stack array, so longer ranges are refused; only the low
        // byte of fill is used, so fill 0x1FF writes 0xFF bytes.
        if (range.length > 4096)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        UCHAR fill[4096];
        RtlFillMemory(fill, range.length, static_cast<UCHAR>(range.fill));
        auto* user = reinterpret_cast<void*>(static_cast<ULONG_PTR>(range.address));
        NTSTATUS status = ProbeForWrite(user, range.length, 1);
        if (NT_SUCCESS(status))
            status = pelgar::kernel::CopyToUser(user, fill, range.length);
        return Complete(irp, status);
    }
    case IoctlW32Map: {
        // The answer is a 64-bit user address.
        if (out < 8)
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        if (!context->Block) {
            // A page of its own: mapping it shows the process nothing else.
            context->Block = ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, TagBlock);
            if (!context->Block)
                return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            RtlZeroMemory(context->Block, PAGE_SIZE);
            context->Mdl = IoAllocateMdl(context->Block, 64, FALSE, FALSE, nullptr);
            if (!context->Mdl)
                return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            MmBuildMdlForNonPagedPool(context->Mdl);
        }
        // A later call on the same handle returns the same address, and the mapping is counted
        // once.
        if (!context->UserAddress) {
            pelgar::kernel::GuardedRegion guarded; // a failed user mapping raises
            context->UserAddress =
                MmMapLockedPagesSpecifyCache(context->Mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
            if (!context->UserAddress)
                return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            InterlockedIncrement(&g_mappings);
        }
        auto address = reinterpret_cast<ULONG64>(context->UserAddress);
        RtlCopyMemory(buffer, &address, 8);
        return Complete(irp, STATUS_SUCCESS, 8);
    }
    case IoctlW32Poke:
        // Poking needs a block, which exists only after IoctlW32Map on this handle.
        if (in < 4 || !context->Block)
            return Complete(irp, STATUS_INVALID_DEVICE_STATE);
        RtlCopyMemory(context->Block, buffer, 4);
        return Complete(irp, STATUS_SUCCESS);
    case IoctlW32Signal: {
        if (in < 8)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        HANDLE handle;
        // The handle is read as 8 bytes and checked with UserMode access, so it must be a handle
        // of the calling process with EVENT_MODIFY_STATE rights.
        RtlCopyMemory(&handle, buffer, 8);
        PVOID event = nullptr;
        NTSTATUS status =
            ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event, nullptr);
        if (NT_SUCCESS(status)) {
            KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
            // The reference is dropped as soon as the event is set.
            ObDereferenceObject(event);
        }
        return Complete(irp, status);
    }
    case IoctlW32Counts: {
        if (out < sizeof(Win32TestCounts))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        // Adding zero atomically gives a read that is consistent with the interlocked updates.
        auto read = [](volatile LONG* count) { return static_cast<uint32_t>(InterlockedExchangeAdd(count, 0)); };
        Win32TestCounts counts{read(&g_creates), read(&g_cleanups), read(&g_closes), read(&g_mappings)};
        RtlCopyMemory(buffer, &counts, sizeof counts);
        return Complete(irp, STATUS_SUCCESS, sizeof counts);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                     FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    x->Self = device;
    // The interface is registered before the device is attached; every failure path that follows
    // undoes exactly what has already succeeded.
    status = IoRegisterDeviceInterface(pdo, &Win32TestInterfaceGuid, nullptr, &x->Link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    x->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (!x->Lower) {
        RtlFreeUnicodeString(&x->Link);
        IoDeleteDevice(device);
        return STATUS_DEVICE_REMOVED;
    }
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    // Cleared last, once the extension is complete, so that no request can reach a half-built
    // device.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Empty, because devices are removed in IRP_MN_REMOVE_DEVICE; setting the routine is what lets the
// driver be unloaded.
void DriverUnload(PDRIVER_OBJECT) {}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = DriverUnload;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    return STATUS_SUCCESS;
}
