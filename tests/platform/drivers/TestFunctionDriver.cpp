// A small function driver for the kernel tests: it runs on a root device,
// exposes a device interface, is the bus driver of one child device, and
// logs every Plug and Play and power request it sees ("fn: ..."). Built also
// as a variant that leaks pool.
#include "TestDriverShared.h"

#include <pelgar/kernel/UserAccess.h>

namespace {

// Pool tags for this driver's allocations. TagDevice marks the block the TEST_DRIVER_LEAKS build
// allocates in DriverEntry and never frees. TagRelations marks the bus-relations array, and TagIds
// marks the ID strings answered to query-id.
constexpr ULONG TagDevice = 'Tst1';
constexpr ULONG TagRelations = 'Tst3';
constexpr ULONG TagIds = 'Tst6';

// DriverEntry increments this and prints it, so the log reads "entry 1" for the first entry into a
// newly loaded image.
int g_entries = 0; // a fresh image starts at 0
// Holds the single IRP parked by IOCTL_TEST_PEND. Both the store and the take are atomic
// exchanges, so IOCTL_TEST_COMPLETE_PENDED gets the IRP at most once.
PVOID volatile g_pended = nullptr;

// Device extension of the function device. Kind must stay the first field, because DispatchPnp and
// DispatchPower read the first ULONG of any extension to tell the two roles apart. Here Kind stays
// 0 because IoCreateDevice zero-fills the extension.
struct FunctionExtension {
    ULONG Kind; // 0 function device, 1 child
    PDEVICE_OBJECT Self;
    // The device returned by the attach in AddDevice. Every IRP this driver passes down or
    // forwards goes to it.
    PDEVICE_OBJECT Lower;
    // Target of the device power requests that SystemPowerUp issues.
    PDEVICE_OBJECT Pdo;
    // The PDO this driver creates in its bus role. It stays null until the first successful start
    // and is deleted at remove.
    PDEVICE_OBJECT Child;
    // Symbolic link name filled by IoRegisterDeviceInterface. This extension owns the string and
    // frees it at remove, or in AddDevice when the attach fails.
    UNICODE_STRING Link;
    // References held on the interface that the child hands out by query-interface. While the
    // count is above 0, query-remove and query-stop are vetoed.
    volatile LONG InterfaceReferences;
    // The last system state set by a system set-power IRP; it decides D0 or D3 for the device
    // request.
    SYSTEM_POWER_STATE SystemState;
};

// Extension of the child PDO. Kind lines up with FunctionExtension::Kind and is set to 1. Parent
// points to the function device object, whose extension holds the interface reference count.
struct ChildExtension {
    ULONG Kind;
    PDEVICE_OBJECT Parent;
};

// Maps a PnP minor code to the short name logged after "fn: "; any unlisted code logs as "other".
const char* PnpName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_START_DEVICE: return "start";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "query-remove";
    case IRP_MN_REMOVE_DEVICE: return "remove";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "cancel-remove";
    case IRP_MN_STOP_DEVICE: return "stop";
    case IRP_MN_QUERY_STOP_DEVICE: return "query-stop";
    case IRP_MN_CANCEL_STOP_DEVICE: return "cancel-stop";
    case IRP_MN_QUERY_DEVICE_RELATIONS: return "query-relations";
    case IRP_MN_QUERY_INTERFACE: return "query-interface";
    case IRP_MN_QUERY_CAPABILITIES: return "query-capabilities";
    case IRP_MN_QUERY_ID: return "query-id";
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return "query-state";
    case IRP_MN_SURPRISE_REMOVAL: return "surprise-removal";
    default: return "other";
    }
}

// Sets the event only when the lower driver returned STATUS_PENDING, because only then is
// ForwardAndWait waiting on it. Returning STATUS_MORE_PROCESSING_REQUIRED stops completion, so the
// IRP goes back to the caller uncompleted.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down with a copy of this stack location and waits for the lower drivers to finish.
// It returns their status, and the caller still owns the IRP and must complete it. The wait has no
// timeout, so this must run at PASSIVE_LEVEL.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower, irp);
    // When the lower driver did not pend, the completion routine has already run synchronously,
    // and the returned status is the final one.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// Fills IoStatus and completes the IRP. It returns the status so dispatch routines can return it
// directly; the IRP must not be touched afterwards.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Hands the IRP to Lower without a completion routine, reusing this stack location; the lower
// driver's result is returned as is.
NTSTATUS PassDown(FunctionExtension* fx, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(fx->Lower, irp);
}

// Copies text into zero-filled paged pool, adding one terminator, or two for a multi-string. For
// example, "0001" takes 4 + 1 = 5 chars (10 bytes), and the 18-char hardware ID as a multi-string
// takes 20 chars (40 bytes). It returns null when the allocation fails. The query-id requester
// takes ownership of the string through IoStatus.Information.
PWCHAR PoolString(const wchar_t* text, bool multi)
{
    size_t chars = wcslen(text) + (multi ? 2 : 1);
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), TagIds));
    if (!copy)
        return nullptr;
    RtlZeroMemory(copy, chars * sizeof(WCHAR));
    RtlCopyMemory(copy, text, wcslen(text) * sizeof(WCHAR));
    return copy;
}

// InterfaceReference and InterfaceDereference are the interface header's callbacks. Both adjust
// the parent's count atomically, since holders of the interface can call them from any thread.
void InterfaceReference(PVOID context)
{
    InterlockedIncrement(&static_cast<FunctionExtension*>(context)->InterfaceReferences);
}

void InterfaceDereference(PVOID context)
{
    InterlockedDecrement(&static_cast<FunctionExtension*>(context)->InterfaceReferences);
}

// Handles PnP in the PDO role. It starts from the status and information the IRP already carries,
// so any minor it does not handle completes unchanged. Every IRP is completed here and never
// passed down, because the child is the bottom of its stack.
NTSTATUS ChildPnp(ChildExtension* cx, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* parent = static_cast<FunctionExtension*>(cx->Parent->DeviceExtension);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
        const wchar_t* text = nullptr;
        bool multi = false;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: text = L"ZEL\\PELGAROTONE_01"; break;
        case BusQueryHardwareIDs: text = L"ZEL\\PELGAROTONE_01"; multi = true; break;
        case BusQueryInstanceID: text = L"0001"; break;
        default: break;
        }
        // Any other ID type completes with STATUS_NOT_SUPPORTED.
        if (!text) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        PWCHAR copy = PoolString(text, multi);
        status = copy ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        // When the allocation fails, copy is null, so Information is 0 next to
        // STATUS_INSUFFICIENT_RESOURCES.
        information = reinterpret_cast<ULONG_PTR>(copy);
        break;
    }
    // Answers only for TestInterfaceGuid and only when the caller's buffer holds a whole
    // TestInterface; otherwise the IRP keeps its incoming status.
    case IRP_MN_QUERY_INTERFACE:
        if (IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType, TestInterfaceGuid) &&
            stack->Parameters.QueryInterface.Size >= sizeof(TestInterface)) {
            auto* out = reinterpret_cast<TestInterface*>(stack->Parameters.QueryInterface.Interface);
            out->Header.Size = sizeof(TestInterface);
            out->Header.Version = 1;
            // The context is the parent's extension, so references taken by the holder land on the
            // same count that FunctionPnp checks for its veto.
            out->Header.Context = parent;
            out->Header.InterfaceReference = InterfaceReference;
            out->Header.InterfaceDereference = InterfaceDereference;
            out->Magic = 0x5A454C31;
            // The interface is returned already referenced, as query-interface requires. The count
            // goes 0 → 1 and stays there until the holder calls InterfaceDereference.
            InterfaceReference(parent);
            status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
    // Query-capabilities succeeds with the capabilities left as the requester filled them.
    case IRP_MN_QUERY_CAPABILITIES:
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    return Complete(irp, status, information);
}

// Handles PnP in the function-device role and logs each minor code before handling it.
NTSTATUS FunctionPnp(FunctionExtension* fx, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DbgPrint("fn: %s\n", PnpName(stack->MinorFunction));
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // Lower drivers must start before this one, so the IRP is forwarded and waited for first.
        status = ForwardAndWait(fx->Lower, irp);
        if (NT_SUCCESS(status)) {
            IoSetDeviceInterfaceState(&fx->Link, TRUE);
            // The child is created only once. A stop followed by a restart keeps the same child,
            // and a failure to create it becomes the start IRP's status.
            if (!fx->Child) {
                PDEVICE_OBJECT child;
                status = IoCreateDevice(fx->Self->DriverObject, sizeof(ChildExtension), nullptr,
                                        FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &child);
                if (NT_SUCCESS(status)) {
                    auto* cx = static_cast<ChildExtension*>(child->DeviceExtension);
                    cx->Kind = 1;
                    cx->Parent = fx->Self;
                    // The extension is filled before the child is marked ready, so its first PnP
                    // IRP already finds Kind and Parent.
                    child->Flags &= ~DO_DEVICE_INITIALIZING;
                    fx->Child = child;
                }
            }
        }
        return Complete(irp, status);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
        // For example, after one query-interface that was never dereferenced the count is 1: the
        // query fails with STATUS_UNSUCCESSFUL and never reaches the lower drivers.
        if (fx->InterfaceReferences > 0) {
            DbgPrint("fn: veto (%d references)\n", static_cast<int>(fx->InterfaceReferences));
            return Complete(irp, STATUS_UNSUCCESSFUL);
        }
        // A function driver passing a query on must set success first, or the lower drivers see
        // the incoming status.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fx, irp);
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
        // The interface is disabled before the IRP goes down, so no new opens find the device
        // while it is stopping or gone.
        IoSetDeviceInterfaceState(&fx->Link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fx, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        // The lower drivers' result is ignored, and the cancel always completes with success.
        status = ForwardAndWait(fx->Lower, irp);
        return Complete(irp, STATUS_SUCCESS);
    // The extension lives inside fx->Self, so everything read from it has to be used before the
    // final IoDeleteDevice. The IRP goes down first, then the child is deleted and the device
    // detaches.
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&fx->Link, FALSE);
        RtlFreeUnicodeString(&fx->Link);
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = fx->Lower;
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(lower, irp);
        if (fx->Child)
            IoDeleteDevice(fx->Child);
        IoDetachDevice(lower);
        IoDeleteDevice(fx->Self);
        return status;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Bus relations become a one-element list holding the child, with an extra object
        // reference that the PnP manager releases later. Other relation types, and bus relations
        // before a child exists, pass down untouched.
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations && fx->Child) {
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), TagRelations));
            if (!relations)
                return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            relations->Count = 1;
            relations->Objects[0] = fx->Child;
            ObReferenceObject(fx->Child);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        return PassDown(fx, irp);
    default:
        return PassDown(fx, irp);
    }
}

// Callback for the device power request issued by SystemPowerUp. It finishes the held system IRP
// with the device IRP's status, then starts the next power IRP before completing.
void DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    auto* systemIrp = static_cast<PIRP>(context);
    DbgPrint("fn: device power done 0x%08X\n", static_cast<unsigned>(status->Status));
    systemIrp->IoStatus.Status = status->Status;
    PoStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

// Completion routine for system power IRPs on their way back up. A failed IRP, or any minor other
// than set-power, simply continues completing. A set-power records the state and requests D0 for
// PowerSystemWorking or D3 for anything else (Sleeping3 gives D3). It then holds the system IRP
// until DevicePowerDone completes it. If the request itself fails, the system IRP finishes with
// that error.
NTSTATUS SystemPowerUp(PDEVICE_OBJECT device, PIRP irp, PVOID)
{
    auto* fx = static_cast<FunctionExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (!NT_SUCCESS(irp->IoStatus.Status) || stack->MinorFunction != IRP_MN_SET_POWER)
        return STATUS_SUCCESS;
    fx->SystemState = stack->Parameters.Power.State.SystemState;
    POWER_STATE target;
    target.DeviceState = fx->SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    NTSTATUS status = PoRequestPowerIrp(fx->Pdo, IRP_MN_SET_POWER, target, DevicePowerDone, irp, nullptr);
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        return STATUS_SUCCESS;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Handles power IRPs in the function role. System IRPs are marked pending before they go down,
// because SystemPowerUp may hold them past this return; for them the routine always returns
// STATUS_PENDING. Device IRPs record a new state on set and then pass down.
NTSTATUS FunctionPower(FunctionExtension* fx, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DbgPrint("fn: power %d type %d state %d\n", stack->MinorFunction, stack->Parameters.Power.Type,
             static_cast<int>(stack->Parameters.Power.State.SystemState));
    if (stack->Parameters.Power.Type == SystemPowerState) {
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SystemPowerUp, nullptr, TRUE, TRUE, TRUE);
        PoCallDriver(fx->Lower, irp);
        return STATUS_PENDING;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER)
        PoSetPowerState(fx->Self, DevicePowerState, stack->Parameters.Power.State);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(fx->Lower, irp);
}

// Routes by the first ULONG of the extension: 1 goes to the child, anything else to the function
// device.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto kind = *static_cast<ULONG*>(device->DeviceExtension);
    if (kind == 1)
        return ChildPnp(static_cast<ChildExtension*>(device->DeviceExtension), irp);
    return FunctionPnp(static_cast<FunctionExtension*>(device->DeviceExtension), irp);
}

// The child is the bottom of its stack, so it completes power IRPs itself. Set and query succeed,
// and other minors keep their incoming status.
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    auto kind = *static_cast<ULONG*>(device->DeviceExtension);
    if (kind == 1) {
        PoStartNextPowerIrp(irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        NTSTATUS status = irp->IoStatus.Status;
        if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
            status = STATUS_SUCCESS;
        return Complete(irp, status);
    }
    return FunctionPower(static_cast<FunctionExtension*>(device->DeviceExtension), irp);
}

// Keeps no per-file state; it only logs "create" or "close" and succeeds.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp)
{
    DbgPrint("fn: %s\n", IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE ? "create" : "close");
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

// Every code is METHOD_BUFFERED, so SystemBuffer holds the input on entry and the output on
// return. Information tells the I/O manager how many bytes to copy back.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TEST_REVERSE: {
        // The reversal is done in place, so the output must have room for the whole input. For
        // example, in = 5 with "abcde" swaps 0↔4 and 1↔3, keeps the middle byte, and answers
        // "edcba" with Information 5.
        if (out < in)
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        for (ULONG i = 0; i < in / 2; ++i) {
            UCHAR t = buffer[i];
            buffer[i] = buffer[in - 1 - i];
            buffer[in - 1 - i] = t;
        }
        return Complete(irp, STATUS_SUCCESS, in);
    }
    case IOCTL_TEST_READ_USER: {
        // The input must hold 12 bytes: an 8-byte address followed by a 4-byte length. Both are
        // copied out with RtlCopyMemory, so the buffer's alignment does not matter.
        if (in < 12)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        void* address;
        ULONG length;
        RtlCopyMemory(&address, buffer, 8);
        RtlCopyMemory(&length, buffer + 8, 4);
        // The user bytes are written back into the same SystemBuffer, so they must fit the output
        // length.
        if (length > out)
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        NTSTATUS status = ProbeForRead(address, length, 1);
        if (NT_SUCCESS(status))
            status = pelgar::kernel::CopyFromUser(buffer, address, length);
        // Information is the copied length on success and 0 otherwise.
        return Complete(irp, status, NT_SUCCESS(status) ? length : 0);
    }
    case IOCTL_TEST_SIGNAL: {
        if (in < 8)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        HANDLE handle;
        RtlCopyMemory(&handle, buffer, 8);
        PVOID event = nullptr;
        // The handle is referenced with a UserMode access check, for the event type and
        // EVENT_MODIFY_STATE. A handle of another type, or one without that right, makes the IRP
        // fail with the reference status.
        NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event,
                                                    nullptr);
        if (NT_SUCCESS(status)) {
            KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
            ObDereferenceObject(event);
        }
        return Complete(irp, status);
    }
    case IOCTL_TEST_PEND:
        // The output needs 4 bytes for the "done" answer.
        if (out < 4)
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        // The IRP is marked pending before it is published, because another request may take it
        // out of g_pended and complete it at once.
        IoMarkIrpPending(irp);
        InterlockedExchangePointer(&g_pended, irp);
        DbgPrint("fn: pended\n");
        return STATUS_PENDING;
    case IOCTL_TEST_COMPLETE_PENDED: {
        // The exchange hands this request ownership of the parked IRP. With nothing parked, it
        // answers STATUS_NOT_FOUND.
        auto* pended = static_cast<PIRP>(InterlockedExchangePointer(&g_pended, nullptr));
        if (!pended)
            return Complete(irp, STATUS_NOT_FOUND);
        RtlCopyMemory(pended->AssociatedIrp.SystemBuffer, "done", 4);
        KIRQL old;
        // Raising the IRQL makes the parked IRP complete at DISPATCH_LEVEL, with Information 4.
        // The request that triggered it then completes normally.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Complete(pended, STATUS_SUCCESS, 4);
        KeLowerIrql(old);
        return Complete(irp, STATUS_SUCCESS);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Creates the function device, registers its interface on the PDO (the interface stays disabled
// until start), and attaches. Each failure undoes the earlier steps in reverse order.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* fx = static_cast<FunctionExtension*>(device->DeviceExtension);
    fx->Self = device;
    fx->Pdo = pdo;
    status = IoRegisterDeviceInterface(pdo, &TestInterfaceGuid, nullptr, &fx->Link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    fx->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (!fx->Lower) {
        RtlFreeUnicodeString(&fx->Link);
        IoDeleteDevice(device);
        return STATUS_DEVICE_REMOVED;
    }
    // DO_POWER_PAGABLE asks for power IRPs at PASSIVE_LEVEL. Clearing DO_DEVICE_INITIALIZING comes
    // last, once the device is complete.
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    DbgPrint("fn: add-device\n");
    return STATUS_SUCCESS;
}

// Only logs. Every device has already been deleted at remove by the time a PnP driver unloads.
void DriverUnload(PDRIVER_OBJECT) { DbgPrint("fn: unload\n"); }

} // namespace

// Exported unmangled with default visibility so that it can be found by its symbol name.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    ++g_entries;
    DbgPrint("fn: entry %d %wZ\n", g_entries, registryPath);
    driver->DriverUnload = DriverUnload;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
#ifdef TEST_DRIVER_LEAKS
    // Never freed: the loader must report it at unload.
    ExAllocatePoolWithTag(NonPagedPoolNx, 100, TagDevice);
#else
    (void)TagDevice;
#endif
    return STATUS_SUCCESS;
}
