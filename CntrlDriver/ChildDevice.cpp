// The one child device, the physical device object the WDM audio driver is
// loaded on: its IDs, its Plug and Play and power handling, and the requests
// it forwards to the top of the parent's lower stack.
#include <wdm.h>
#include <ntstrsafe.h>

#include "CntrlDriver/DeviceExtension.h"
#include "CntrlDriver/DirectCall.h"
#include "CntrlDriver/DriverDispatch.h"

namespace {

// Room for each ID string with its terminator; a print that would not fit fails and the request
// completes with that status.
constexpr size_t IdChars = 128;

// The child's Parent object is the function device, whose extension this returns.
FunctionExtension& ParentOf(ChildExtension& child)
{
    return *static_cast<FunctionExtension*>(child.Parent->DeviceExtension);
}

// Child 3, for example, gives ZEL\PELGAROTONE_03 as device and hardware ID and 0003 as instance
// ID. The string goes back in a paged-pool copy whose address is the request's Information, for
// the requester to free; other ID types complete as not supported.
NTSTATUS QueryId(ChildExtension& child, PIRP irp)
{
    WCHAR text[IdChars] = {};
    NTSTATUS status;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        status = RtlStringCchPrintfW(text, IdChars, L"%ws\\%ws_%02d", L"ZEL", L"PELGAROTONE",
                                     static_cast<int>(child.ChildNumber));
        break;
    case BusQueryHardwareIDs:
        status = RtlStringCchPrintfW(text, IdChars, L"%ws%02d", L"ZEL\\PELGAROTONE_",
                                     static_cast<int>(child.ChildNumber));
        break;
    case BusQueryInstanceID:
        status = RtlStringCchPrintfW(text, IdChars, L"%04d", static_cast<int>(child.ChildNumber));
        break;
    default:
        return CompleteRequest(irp, STATUS_NOT_SUPPORTED, irp->IoStatus.Information);
    }
    if (!NT_SUCCESS(status))
        return CompleteRequest(irp, status);
    size_t length = 0;
    RtlStringCchLengthW(text, IdChars, &length);
    // Two terminating zeros: a one-entry list for the hardware IDs.
    SIZE_T bytes = (length + 2) * sizeof(WCHAR);
    // For an 18-character ID, (18 + 2) * 2 = 40 bytes; the zeroing supplies both terminators.
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, DriverTags::IdStrings));
    if (!copy)
        return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(copy, bytes);
    RtlCopyMemory(copy, text, length * sizeof(WCHAR));
    return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(copy));
}

// Only target relations are answered, with a one-entry list holding the child itself and a
// reference that goes with the list to the requester; other types keep the request's status.
NTSTATUS TargetRelation(ChildExtension& child, PIRP irp)
{
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
        return CompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    auto* relations =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), DriverTags::PnpPower));
    if (!relations)
        return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    relations->Count = 1;
    relations->Objects[0] = child.Self;
    ObReferenceObject(child.Self);
    return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

// Passed from ForwardToParentStack to ForwardedDone: the child request to finish and its minor.
struct ForwardContext {
    PIRP ChildIrp;
    UCHAR Minor;
};

// A status other than not supported passes to the child request. Not supported, the value the
// request started with, means nothing below handled it: the child keeps its own status except for
// the listed minors, which fail as unsuccessful.
NTSTATUS ForwardedDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* forward = static_cast<ForwardContext*>(context);
    PIRP childIrp = forward->ChildIrp;
    UCHAR minor = forward->Minor;
    ExFreePoolWithTag(forward, DriverTags::PnpPower);
    childIrp->IoStatus.Information = irp->IoStatus.Information;
    NTSTATUS status = irp->IoStatus.Status;
    if (status != STATUS_NOT_SUPPORTED) {
        childIrp->IoStatus.Status = status;
    } else {
        switch (minor) {
        case IRP_MN_READ_CONFIG:
        case IRP_MN_WRITE_CONFIG:
        case IRP_MN_EJECT:
        case IRP_MN_SET_LOCK:
        case IRP_MN_QUERY_BUS_INFORMATION:
        case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
            childIrp->IoStatus.Status = STATUS_UNSUCCESSFUL;
            break;
        default:
            break;
        }
    }
    // The new request is this driver's, so it is freed here and STATUS_MORE_PROCESSING_REQUIRED
    // keeps the I/O manager from touching it.
    IoFreeIrp(irp);
    IoCompleteRequest(childIrp, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The request goes to the top of the parent's lower stack in a new request.
NTSTATUS ForwardToParentStack(ChildExtension& child, PIRP irp)
{
    FunctionExtension& parent = ParentOf(child);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(parent.Lower);
    PIRP forwarded = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
    auto* forward = static_cast<ForwardContext*>(
        forwarded ? ExAllocatePoolWithTag(NonPagedPool, sizeof(ForwardContext), DriverTags::PnpPower) : nullptr);
    // Without an IRP or context the child request completes with its current status and
    // Information.
    if (!forwarded || !forward) {
        if (forwarded)
            IoFreeIrp(forwarded);
        ObDereferenceObject(top);
        return CompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    forward->ChildIrp = irp;
    forward->Minor = stack->MinorFunction;
    // PnP requests start as not supported, so ForwardedDone can tell whether anything below
    // answered.
    forwarded->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(forwarded);
    *next = *stack;
    // Only major, minor and parameters carry over; the child's control flags, completion routine
    // and device fields are cleared.
    next->Control = 0;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->DeviceObject = nullptr;
    IoSetCompletionRoutine(forwarded, ForwardedDone, forward, TRUE, TRUE, TRUE);
    // Pending first, because ForwardedDone may complete the child request before IoCallDriver
    // returns.
    IoMarkIrpPending(irp);
    IoCallDriver(top, forwarded);
    ObDereferenceObject(top);
    return STATUS_PENDING;
}

} // namespace

// State-change and resource minors succeed with Information untouched; removal drops the parent's
// direct-call reference; configuration, capability, state, bus and usage minors go to the parent
// stack, as does an interface query that AnswerChildQueryInterface leaves unanswered.
NTSTATUS ChildPnp(ChildExtension& child, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
    case 0x0E:
        return CompleteRequest(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_REMOVE_DEVICE: {
        DropDirectCallReference(ParentOf(child));
        return CompleteRequest(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return TargetRelation(child, irp);
    case IRP_MN_QUERY_ID:
        return QueryId(child, irp);
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        return ForwardToParentStack(child, irp);
    case IRP_MN_QUERY_INTERFACE: {
        NTSTATUS status;
        if (AnswerChildQueryInterface(child, irp, &status))
            return status;
        return ForwardToParentStack(child, irp);
    }
    default:
        // Device text and unknown minors: the request keeps its status.
        return CompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// The next power request may start before this one is handled. Wake requests are refused, device
// power states are recorded with PoSetPowerState, and set and query requests succeed.
NTSTATUS ChildPower(ChildExtension& child, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return CompleteRequest(irp, STATUS_NOT_SUPPORTED);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(child.Self, DevicePowerState, stack->Parameters.Power.State);
        return CompleteRequest(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
        return CompleteRequest(irp, STATUS_SUCCESS);
    default:
        return CompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}
