// Driver entry, unload and the dispatch table of pelGaroToneDrv.
#include <wdm.h>

#include "CntrlDriver/ControlCommands.h"
#include "CntrlDriver/DeviceExtension.h"
#include "CntrlDriver/DriverDispatch.h"
#include "CntrlDriver/SharedMemoryTable.h"

namespace {

// The driver's own copy of its registry path (paged pool), kept from DriverEntry until Unload.
UNICODE_STRING g_registryPath = {};

void Unload(PDRIVER_OBJECT)
{
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "DRV DriverUnload >>>>>>\n");
    SharedMemoryTable::FreeAll();
    if (g_registryPath.Buffer) {
        ExFreePoolWithTag(g_registryPath.Buffer, DriverTags::RegistryPath);
        g_registryPath = {};
    }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    // Kind is the first field of both extension types, so it can be read before the extension's
    // type is known.
    if (KindOf(device) == ExtensionKind::Child)
        return ChildPnp(*static_cast<ChildExtension*>(device->DeviceExtension), irp);
    auto& fx = *static_cast<FunctionExtension*>(device->DeviceExtension);
    // Acquire fails once removal has begun; the IRP is then completed with that status.
    NTSTATUS status = fx.Lock.Acquire();
    if (!NT_SUCCESS(status))
        return CompleteRequest(irp, status);
    // FunctionPnp releases the lock (removal releases it and waits).
    return FunctionPnp(fx, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    if (KindOf(device) == ExtensionKind::Child)
        return ChildPower(*static_cast<ChildExtension*>(device->DeviceExtension), irp);
    auto& fx = *static_cast<FunctionExtension*>(device->DeviceExtension);
    NTSTATUS status = fx.Lock.Acquire();
    if (!NT_SUCCESS(status)) {
        // A power IRP that fails still starts the next one, so the power manager can send it.
        PoStartNextPowerIrp(irp);
        return CompleteRequest(irp, status);
    }
    status = FunctionPower(fx, irp);
    fx.Lock.Release();
    return status;
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    if (KindOf(device) == ExtensionKind::Child)
        return CompleteRequest(irp, STATUS_SUCCESS);
    auto& fx = *static_cast<FunctionExtension*>(device->DeviceExtension);
    // OpenHandles counts creates minus closes on the function device; opens of the child always
    // succeed and are not counted.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE)
        InterlockedIncrement(&fx.OpenHandles);
    else
        InterlockedDecrement(&fx.OpenHandles);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

// The control commands arrive here, fenced by the remove lock.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    if (KindOf(device) == ExtensionKind::Child)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    auto& fx = *static_cast<FunctionExtension*>(device->DeviceExtension);
    NTSTATUS status = fx.Lock.Acquire();
    if (!NT_SUCCESS(status))
        return CompleteRequest(irp, status);
    status = DispatchControlRequest(fx, irp);
    fx.Lock.Release();
    return status;
}

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS DispatchPassDown(PDEVICE_OBJECT device, PIRP irp)
{
    if (KindOf(device) == ExtensionKind::Child)
        return CompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    auto& fx = *static_cast<FunctionExtension*>(device->DeviceExtension);
    // The function device skips its stack location and sends the IRP unchanged to the device
    // below.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(fx.Lower, irp);
}

// Cleanup comes in the context of the process that closed the handle (also
// when that process is dying), close later and from anywhere: what the
// handle holds in its process (mappings, channels, events) is released here.
// Then the request goes down.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    // The handle's resources are released before the cleanup IRP goes down.
    if (KindOf(device) == ExtensionKind::Function)
        ReleaseHandleResources(*static_cast<FunctionExtension*>(device->DeviceExtension),
                               IoGetCurrentIrpStackLocation(irp)->FileObject);
    return DispatchPassDown(device, irp);
}

} // namespace

// Information defaults to 0; the status is returned so dispatch routines can return it directly.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void DoNothingReinitialise(PDRIVER_OBJECT, PVOID, ULONG) {}

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                      PUNICODE_STRING registryPath)
{
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0,
               "[CNTRL Built version - " __DATE__ " " __TIME__ " ZEL PELGAROTONE ]"
               "----------------------------------\n");
    if (!IoIsWdmVersionAvailable(6, 0))
        return STATUS_UNSUCCESSFUL;
    if (registryPath && registryPath->Length) {
        // One extra WCHAR keeps the zeroed copy null-terminated, e.g. a Length of 100 bytes gives
        // a 102-byte buffer.
        USHORT bytes = static_cast<USHORT>(registryPath->Length + sizeof(WCHAR));
        g_registryPath.Buffer =
            static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, DriverTags::RegistryPath));
        if (!g_registryPath.Buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        g_registryPath.MaximumLength = bytes;
        RtlZeroMemory(g_registryPath.Buffer, bytes);
        RtlCopyUnicodeString(&g_registryPath, registryPath);
    }
    // The shared-memory table is ready before any dispatch routine can be called.
    SharedMemoryTable::Initialise();
    driver->DriverUnload = Unload;
    driver->DriverExtension->AddDevice = AddFunctionDevice;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchPassDown;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    // The reinitialization callback that is registered does nothing.
    IoRegisterDriverReinitialization(driver, DoNothingReinitialise, nullptr);
    return STATUS_SUCCESS;
}
