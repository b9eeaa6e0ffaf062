// The function device on the USB device's stack: add device, its Plug and
// Play states, creating and tearing down the DeviceContext, and the power
// policy (working -> D0, sleeping -> D3; the stream engine is not involved).
#include <wdm.h>

#include "CntrlDriver/DeviceContext.h"
#include "CntrlDriver/DeviceExtension.h"
#include "CntrlDriver/DriverDispatch.h"
#include "Shared/Interfaces.h"

namespace {

// Completion routine for ForwardAndWait. The event is set only when the lower driver pended the
// IRP; a synchronous completion is seen through IoCallDriver's return instead. Returning
// STATUS_MORE_PROCESSING_REQUIRED keeps the IRP with this driver, so the waiting caller can still
// read its status and must complete it.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Reuses this driver's stack location for the lower driver, so no completion routine of this
// driver runs for the IRP.
NTSTATUS PassDown(FunctionExtension& fx, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(fx.Lower, irp);
}

// The lock held for this IRP is released only after the IRP has been handed to the lower device.
NTSTATUS PassDownAndRelease(FunctionExtension& fx, PIRP irp)
{
    NTSTATUS status = PassDown(fx, irp);
    fx.Lock.Release();
    return status;
}

// Completes the IRP at this level with the given status and information, then releases the lock
// held for it. The status is returned so the dispatch routine can pass it on.
NTSTATUS CompleteAndRelease(FunctionExtension& fx, PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    CompleteRequest(irp, status, information);
    fx.Lock.Release();
    return status;
}

// Nobody is inside the context any more when it goes: the caller has
// drained the request gate (stop) or the remove lock (removal, failed start).
void TearDown(FunctionExtension& fx)
{
    // The gate is closed and drained before the context is touched. fx.Context is cleared before
    // Destroy, so the extension never points at a destroyed context.
    fx.Requests.CloseAndDrain(RequestGate::Close);
    if (DeviceContext* context = fx.Context) {
        context->PrepareTeardown();
        fx.Context = nullptr;
        DeviceContext::Destroy(context);
    }
    // The link is disabled, its name freed and the string zeroed. A later start then sees no
    // Buffer and registers the interface again, and a second TearDown skips this step.
    if (fx.ControlLink.Buffer) {
        IoSetDeviceInterfaceState(&fx.ControlLink, FALSE);
        RtlFreeUnicodeString(&fx.ControlLink);
        fx.ControlLink = {};
    }
}

// A start that fails at any step leaves nothing behind (and clients never
// saw an interface).
NTSTATUS FailStart(FunctionExtension& fx, PIRP irp, const char* step, NTSTATUS status)
{
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "DRV start failed: %s %X\n", step, static_cast<unsigned>(status));
    TearDown(fx);
    return CompleteAndRelease(fx, irp, status);
}

NTSTATUS StartDevice(FunctionExtension& fx, PIRP irp)
{
    // The lower drivers start first; this driver sets itself up only after they succeed, and
    // otherwise completes the IRP with their status.
    NTSTATUS status = ForwardAndWait(fx.Lower, irp);
    if (!NT_SUCCESS(status))
        return CompleteAndRelease(fx, irp, status);
    if (fx.Context) {
        // Started already (a start for new resources): the context stays.
        return CompleteAndRelease(fx, irp, STATUS_SUCCESS);
    }
    DeviceContext* context = nullptr;
    // On failure the start reports STATUS_INSUFFICIENT_RESOURCES, whatever status creation
    // returned.
    status = DeviceContext::CreateAndStart(fx, &context);
    if (!NT_SUCCESS(status))
        return FailStart(fx, irp, "context", STATUS_INSUFFICIENT_RESOURCES);
    fx.Context = context;
    fx.StartRate = context->Engine().SampleRate();
    // After a stop, TearDown has freed the link, so a restart registers it anew here.
    if (!fx.ControlLink.Buffer) {
        status = IoRegisterDeviceInterface(fx.Pdo, &ControlInterfaceGuid, nullptr, &fx.ControlLink);
        if (!NT_SUCCESS(status)) {
            fx.ControlLink = {};
            return FailStart(fx, irp, "interface", status);
        }
    }
    // The child is created on the first start only. After a stop ChildCount stays 1, so the
    // existing child is kept.
    if (fx.ChildCount == 0) {
        status = CreateChildDevice(fx);
        if (!NT_SUCCESS(status))
            return FailStart(fx, irp, "child", status);
    }
    SetState(fx, PnpState::Started);
    fx.Requests.Open();
    // Clients hear of the interface once the device takes their requests.
    status = IoSetDeviceInterfaceState(&fx.ControlLink, TRUE);
    if (!NT_SUCCESS(status)) {
        // The state goes back to NotStarted before FailStart, because the gate was already opened
        // and the device was marked Started.
        SetState(fx, PnpState::NotStarted);
        return FailStart(fx, irp, "interface state", status);
    }
    return CompleteAndRelease(fx, irp, STATUS_SUCCESS);
}

NTSTATUS QueryBusRelations(FunctionExtension& fx, PIRP irp)
{
    // A driver above may already have put a relations list in Information. The new list holds its
    // entries plus this driver's children. Example: 2 entries from above and 1 child give count 3
    // and bytes = sizeof(DEVICE_RELATIONS) + 2 pointers, since the structure already holds one
    // Objects element.
    auto* above = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    ULONG existing = above ? above->Count : 0;
    ULONG count = existing + fx.ChildCount;
    SIZE_T bytes = sizeof(DEVICE_RELATIONS) + (count > 0 ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, DriverTags::PnpPower));
    if (!relations) {
        // The request fails: the list from above is ours to let go.
        if (above) {
            for (ULONG i = 0; i < existing; ++i)
                ObDereferenceObject(above->Objects[i]);
            ExFreePool(above);
        }
        return CompleteAndRelease(fx, irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // The references held by the list from above move into the new list unchanged; only the old
    // container is freed.
    relations->Count = count;
    for (ULONG i = 0; i < existing; ++i)
        relations->Objects[i] = above->Objects[i];
    if (above)
        ExFreePool(above);
    // Each child reported gets its own reference, which the PnP manager drops when it is done with
    // the list.
    for (ULONG i = 0; i < fx.ChildCount; ++i) {
        ObReferenceObject(fx.Children[i]);
        relations->Objects[existing + i] = fx.Children[i];
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return PassDownAndRelease(fx, irp);
}

NTSTATUS QueryCapabilities(FunctionExtension& fx, PIRP irp)
{
    // The caller's capabilities buffer is checked before this driver writes into it.
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (!caps || caps->Version < 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
        return CompleteAndRelease(fx, irp, STATUS_UNSUCCESSFUL);
    // SurpriseRemovalOK is set before forwarding and again afterwards. fx.Capabilities is copied
    // in between, so it keeps what the lower drivers returned, while the caller always gets 1.
    caps->SurpriseRemovalOK = 1;
    NTSTATUS status = ForwardAndWait(fx.Lower, irp);
    RtlCopyMemory(&fx.Capabilities, caps, sizeof(DEVICE_CAPABILITIES));
    caps->SurpriseRemovalOK = 1;
    return CompleteAndRelease(fx, irp, status, irp->IoStatus.Information);
}

NTSTATUS RemoveDevice(FunctionExtension& fx, PIRP irp)
{
    // Marking the device Removed comes first. ReleaseAndWait then gives up this IRP's hold and
    // waits for every other holder to leave, so TearDown destroys a context no request is using.
    SetState(fx, PnpState::Removed);
    fx.Lock.ReleaseAndWait();
    TearDown(fx);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The IRP goes down before this device detaches and deletes itself; the children are deleted
    // here, since they are reported only through bus relations.
    NTSTATUS status = PassDown(fx, irp);
    for (ULONG i = 0; i < fx.ChildCount; ++i) {
        IoDeleteDevice(fx.Children[i]);
        fx.Children[i] = nullptr;
    }
    fx.ChildCount = 0;
    IoDetachDevice(fx.Lower);
    IoDeleteDevice(fx.Self);
    return status;
}

// --- power -------------------------------------------------------------------

struct SystemPowerContext {
    FunctionExtension* Device;
    PIRP SystemIrp;
};

// Runs when the device power IRP requested by SystemPowerPassedDown completes. Both fields are
// copied out before the context is freed. The system IRP takes the device IRP's status and is
// completed, and the lock acquired in FunctionPower is released last.
void DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io)
{
    auto* power = static_cast<SystemPowerContext*>(context);
    PIRP systemIrp = power->SystemIrp;
    FunctionExtension* fx = power->Device;
    ExFreePoolWithTag(power, DriverTags::PnpPower);
    systemIrp->IoStatus.Status = io->Status;
    PoStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
    fx->Lock.Release();
}

NTSTATUS SystemPowerPassedDown(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* fx = static_cast<FunctionExtension*>(context);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // If the lower drivers failed the system IRP, no device request is made. The IRP completes
    // with their status, and the lock is released.
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        PoStartNextPowerIrp(irp);
        fx->Lock.Release();
        return STATUS_CONTINUE_COMPLETION;
    }
    // Only a set records the new system state. A query passes its minor code on, so a system query
    // becomes a device query. Working maps to D0; every sleep or off state maps to D3.
    SYSTEM_POWER_STATE target = stack->Parameters.Power.State.SystemState;
    if (stack->MinorFunction == IRP_MN_SET_POWER)
        fx->SystemPower = target;
    POWER_STATE device;
    device.DeviceState = target == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    auto* power = static_cast<SystemPowerContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SystemPowerContext), DriverTags::PnpPower));
    NTSTATUS status = power ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (power) {
        power->Device = fx;
        power->SystemIrp = irp;
        status = PoRequestPowerIrp(fx->Pdo, stack->MinorFunction, device, DevicePowerDone, power, nullptr);
        // The system IRP stays pending, and the lock stays held, until DevicePowerDone completes
        // it.
        if (NT_SUCCESS(status))
            return STATUS_MORE_PROCESSING_REQUIRED;
        // If the request could not be made, the context is freed, and the system IRP completes
        // with that failure and releases the lock.
        ExFreePoolWithTag(power, DriverTags::PnpPower);
    }
    irp->IoStatus.Status = status;
    PoStartNextPowerIrp(irp);
    fx->Lock.Release();
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS DevicePowerPassedDown(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* fx = static_cast<FunctionExtension*>(context);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Only a successful set changes the recorded and reported device state; a query changes
    // nothing.
    if (NT_SUCCESS(irp->IoStatus.Status) && stack->MinorFunction == IRP_MN_SET_POWER) {
        fx->DevicePower = stack->Parameters.Power.State.DeviceState;
        PoSetPowerState(fx->Self, DevicePowerState, stack->Parameters.Power.State);
    }
    PoStartNextPowerIrp(irp);
    return STATUS_CONTINUE_COMPLETION;
}

} // namespace

// Sends the IRP down with a copy of the current stack location and waits for it. This needs
// passive level, and the caller still owns the IRP afterwards and must complete it. The event may
// live on the stack because the wait covers every case in which the lower driver finishes later.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower, irp);
    // Without STATUS_PENDING the IRP has already completed, the event was never set, and
    // IoCallDriver's return is the final status.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS AddFunctionDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT self = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &self);
    if (!NT_SUCCESS(status))
        return status;
    auto* fx = static_cast<FunctionExtension*>(self->DeviceExtension);
    // Zeroing makes every field not set below start at 0, among them Context, ChildCount and
    // DirectCallReferences.
    RtlZeroMemory(fx, sizeof(FunctionExtension));
    fx->Kind = ExtensionKind::Function;
    fx->Self = self;
    fx->Pdo = pdo;
    fx->Driver = driver;
    fx->State = PnpState::NotStarted;
    fx->Lock.Initialise();
    fx->Requests.Initialise();
    // The interface is registered here but enabled only by a successful start.
    status = IoRegisterDeviceInterface(pdo, &ControlInterfaceGuid, nullptr, &fx->ControlLink);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(self);
        return status;
    }
    fx->Lower = IoAttachDeviceToDeviceStack(self, pdo);
    if (!fx->Lower) {
        RtlFreeUnicodeString(&fx->ControlLink);
        IoDeleteDevice(self);
        return STATUS_DEVICE_REMOVED;
    }
    // With DO_POWER_PAGABLE the power IRPs reach this driver at passive level.
    self->Flags |= DO_POWER_PAGABLE;
    fx->SystemPower = PowerSystemWorking;
    fx->DevicePower = PowerDeviceD0;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PoSetPowerState(self, DevicePowerState, d0);
    // Until this flag is cleared, the device takes no IRPs.
    self->Flags &= ~DO_DEVICE_INITIALIZING;
    IoRegisterDriverReinitialization(driver, DoNothingReinitialise, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS CreateChildDevice(FunctionExtension& fx)
{
    PDEVICE_OBJECT child = nullptr;
    // The child is not attached to any stack; it always takes slot 0 and ChildNumber 1.
    NTSTATUS status = IoCreateDevice(fx.Driver, sizeof(ChildExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &child);
    if (!NT_SUCCESS(status))
        return status;
    auto* cx = static_cast<ChildExtension*>(child->DeviceExtension);
    RtlZeroMemory(cx, sizeof(ChildExtension));
    cx->Kind = ExtensionKind::Child;
    cx->ChildNumber = 1;
    cx->Self = child;
    cx->Parent = fx.Self;
    child->Flags &= ~DO_DEVICE_INITIALIZING;
    fx.Children[0] = child;
    fx.ChildCount = 1;
    return STATUS_SUCCESS;
}

NTSTATUS FunctionPnp(FunctionExtension& fx, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The compare-exchange of 0 with 0 is an interlocked read. While any direct-call reference
    // exists, query stop and query remove are refused.
    bool referenced = InterlockedCompareExchange(&fx.DirectCallReferences, 0, 0) != 0;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(fx, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        if (referenced)
            return CompleteAndRelease(fx, irp, STATUS_UNSUCCESSFUL);
        // Only a started device moves to StopPending. Closing the gate for commands lets the
        // requests already inside finish.
        if (StateOf(fx) == PnpState::Started) {
            // New commands are refused from here on; the ones inside finish.
            SetState(fx, PnpState::StopPending);
            fx.Requests.CloseAndDrain(RequestGate::Command);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDownAndRelease(fx, irp);
    case IRP_MN_CANCEL_STOP_DEVICE: {
        NTSTATUS status = STATUS_SUCCESS;
        // A cancel is handled after the lower drivers, and the gate reopens only if they succeed.
        if (StateOf(fx) == PnpState::StopPending) {
            status = ForwardAndWait(fx.Lower, irp);
            if (NT_SUCCESS(status)) {
                SetState(fx, PnpState::Started);
                fx.Requests.Open();
            }
        }
        return CompleteAndRelease(fx, irp, status);
    }
    case IRP_MN_STOP_DEVICE:
        // The context is torn down only if a query stop had moved the state to StopPending.
        if (StateOf(fx) == PnpState::StopPending) {
            TearDown(fx); // waits for the closes still inside
            SetState(fx, PnpState::NotStarted);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDownAndRelease(fx, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (referenced)
            return CompleteAndRelease(fx, irp, STATUS_UNSUCCESSFUL);
        // The state is saved so that a cancel restores whatever it was, started or not.
        fx.StateBeforeRemoveQuery = StateOf(fx);
        SetState(fx, PnpState::RemovePending);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDownAndRelease(fx, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
        NTSTATUS status = STATUS_SUCCESS;
        if (StateOf(fx) == PnpState::RemovePending) {
            status = ForwardAndWait(fx.Lower, irp);
            if (NT_SUCCESS(status))
                SetState(fx, fx.StateBeforeRemoveQuery);
        }
        return CompleteAndRelease(fx, irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        // The interface goes now, so that clients hear of the removal while
        // they still hold handles; the removal waits for their last close.
        SetState(fx, PnpState::SurpriseRemoved);
        if (fx.ControlLink.Buffer)
            IoSetDeviceInterfaceState(&fx.ControlLink, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDownAndRelease(fx, irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(fx, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
            return QueryBusRelations(fx, irp);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        return PassDownAndRelease(fx, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(fx, irp);
    default:
        return PassDownAndRelease(fx, irp);
    }
}

NTSTATUS FunctionPower(FunctionExtension& fx, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool setOrQuery = stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER;
    // Other power minor codes go straight down without taking the lock.
    if (!setOrQuery) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(fx.Lower, irp);
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    // System IRPs hold the lock and are turned into device requests in SystemPowerPassedDown.
    // Device IRPs take no lock and are only recorded in DevicePowerPassedDown.
    if (stack->Parameters.Power.Type == SystemPowerState) {
        // The lock is held until the device request has completed; a
        // removal that began meanwhile refuses the request.
        NTSTATUS status = fx.Lock.Acquire();
        if (!NT_SUCCESS(status)) {
            PoStartNextPowerIrp(irp);
            return CompleteRequest(irp, status);
        }
        // The IRP is marked pending before it goes down, because its completion can be held back
        // by SystemPowerPassedDown. The dispatch therefore returns STATUS_PENDING whatever
        // PoCallDriver returns.
        IoMarkIrpPending(irp);
        IoSetCompletionRoutine(irp, SystemPowerPassedDown, &fx, TRUE, TRUE, TRUE);
        PoCallDriver(fx.Lower, irp);
        return STATUS_PENDING;
    }
    IoSetCompletionRoutine(irp, DevicePowerPassedDown, &fx, TRUE, TRUE, TRUE);
    return PoCallDriver(fx.Lower, irp);
}
