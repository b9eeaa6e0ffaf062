// The function driver the tests bind to the child's hardware ID: on start it
// asks its physical device object for the test interface and holds it until
// removal, and enables a device interface of its own (TestChildInterfaceGuid)
// that it disables only on the removal request. Logs "child: ...".
#include "TestDriverShared.h"

namespace {

// Per-device state in the device extension. Lower is where every request is forwarded.
// HaveInterface records whether a reference from the interface query is held. Link.Buffer is null
// when interface registration failed.
struct Extension {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    TestInterface Interface;
    bool HaveInterface;
    UNICODE_STRING Link;
};

// The event is set only when the lower call returned pending; otherwise ForwardAndWait reads the
// status at once. Returning STATUS_MORE_PROCESSING_REQUIRED hands the IRP back to this driver to
// complete.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The copied stack location gives the lower driver the same parameters. The routine runs on
    // success, on error and on cancel.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS QueryInterface(Extension* x)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    // The query starts at the top of the stack, which the returned reference keeps alive. That
    // reference is dropped on both return paths.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(x->Lower);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &iosb);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A PnP request must start as STATUS_NOT_SUPPORTED, so the status stays that way if no driver
    // handles the minor code.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &TestInterfaceGuid;
    next->Parameters.QueryInterface.Size = sizeof(TestInterface);
    next->Parameters.QueryInterface.Version = 1;
    // The answering driver fills x->Interface through its header; Size and Version describe what
    // this driver expects.
    next->Parameters.QueryInterface.Interface = &x->Interface.Header;
    NTSTATUS status = IoCallDriver(top, irp);
    // The synchronous request signals done and fills iosb when it completes, so only the pending
    // case has to wait.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    ObDereferenceObject(top);
    return status;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DbgPrint("child: pnp %d\n", stack->MinorFunction);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The start is first handled by the lower drivers; the interface is queried only after
        // they succeed.
        NTSTATUS status = ForwardAndWait(x->Lower, irp);
        if (NT_SUCCESS(status)) {
            status = QueryInterface(x);
            // status now holds the query result, so a failed interface query fails the whole
            // start.
            x->HaveInterface = NT_SUCCESS(status);
            DbgPrint("child: interface 0x%08X magic %x\n", static_cast<unsigned>(status),
                     x->HaveInterface ? static_cast<unsigned>(x->Interface.Magic) : 0u);
            // The device interface is enabled only when AddDevice obtained a link.
            if (x->Link.Buffer)
                IoSetDeviceInterfaceState(&x->Link, TRUE);
        }
        return Complete(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE: {
        if (x->HaveInterface) {
            // Releases the reference that the successful query took.
            x->Interface.Header.InterfaceDereference(x->Interface.Header.Context);
            x->HaveInterface = false;
        }
        if (x->Link.Buffer) {
            IoSetDeviceInterfaceState(&x->Link, FALSE);
            RtlFreeUnicodeString(&x->Link);
        }
        // A removal is marked successful before it is passed down.
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = x->Lower;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        // The extension x goes away with the device, so nothing may touch it after this call;
        // lower was copied out earlier.
        IoDeleteDevice(device);
        return status;
    }
    default:
        // These four queries keep the status already set. Any other minor code is marked
        // successful before it is forwarded.
        if (stack->MinorFunction != IRP_MN_QUERY_ID && stack->MinorFunction != IRP_MN_QUERY_CAPABILITIES &&
            stack->MinorFunction != IRP_MN_QUERY_DEVICE_RELATIONS && stack->MinorFunction != IRP_MN_QUERY_PNP_DEVICE_STATE)
            irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(x->Lower, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    // The next power request is started before this one is passed down through PoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(x->Lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    x->Self = device;
    // The device returned by the attach is the one all requests are sent to, starting with the
    // query and removal above.
    x->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    // A failed registration zeroes Link, so the null Buffer tells the start and remove paths to
    // skip the interface.
    if (!NT_SUCCESS(IoRegisterDeviceInterface(pdo, &TestChildInterfaceGuid, nullptr, &x->Link)))
        x->Link = {};
    // Clearing this flag lets the device receive requests.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    DbgPrint("child: add-device\n");
    return STATUS_SUCCESS;
}

void DriverUnload(PDRIVER_OBJECT) { DbgPrint("child: unload\n"); }

} // namespace

// Exported with default visibility, so DriverEntry can be found by name.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = DriverUnload;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}
