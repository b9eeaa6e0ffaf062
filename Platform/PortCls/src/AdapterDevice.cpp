// Adapter start-up and the library's request dispatch: the functional
// device object of an adapter, its start, removal and the requests the
// library serves for the filters.
#include "Ports.h"

#include <pelgar/kernel/Machine.h>

#include <vector>

namespace pelgar::portcls {

namespace {

// The library's part of the device extension.
struct AdapterDevice {
    // The value marks an extension that PcAddAdapterDevice filled in. AdapterOf checks it before
    // reading the rest of the layout, and removal clears it so the extension stops passing that
    // check.
    static constexpr ULONG Magic = 0x50634164; // "PcAd"
    ULONG magic;
    PDEVICE_OBJECT self;
    // The device returned by IoAttachDeviceToDeviceStack. Every request this library passes down
    // or forwards goes to it.
    PDEVICE_OBJECT lower;
    // The adapter's start routine. It is called only after the lower drivers have finished
    // IRP_MN_START_DEVICE successfully, and it receives the resource list.
    PCPFNSTARTDEVICE start;
    ULONG maxObjects;
    // A reference held by the adapter. It is created at the first successful start if absent and
    // released at IRP_MN_REMOVE_DEVICE.
    IResourceList* resources;
    bool removed;
};
// The library's fields sit at the start of the driver's extension, so they must fit in the minimum
// size that PcAddAdapterDevice enforces.
static_assert(sizeof(AdapterDevice) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// Returns nullptr for a null device and for any extension without Magic, such as a device not
// created by PcAddAdapterDevice or one whose removal has run.
AdapterDevice* AdapterOf(PDEVICE_OBJECT device)
{
    auto* adapter = device ? static_cast<AdapterDevice*>(device->DeviceExtension) : nullptr;
    return adapter && adapter->magic == AdapterDevice::Magic ? adapter : nullptr;
}

// Returns the status it set so that dispatch code can return it directly. The IRP belongs to the
// I/O manager once IoCompleteRequest runs.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Reuses this driver's stack location and sets no completion routine, so the lower driver's return
// value is passed back unchanged.
NTSTATUS PassDown(AdapterDevice* adapter, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(adapter->lower, irp);
}

// The event is set only when the IRP pended, because only then does ForwardAndWait wait on it.
// STATUS_MORE_PROCESSING_REQUIRED halts completion so the caller still owns the IRP and must
// complete it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for the lower drivers to finish it.
NTSTATUS ForwardAndWait(AdapterDevice* adapter, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The stack location is copied rather than skipped so that the next driver gets its own
    // location and this one can carry the completion routine.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(adapter->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // When the IRP pended, its final status is only in IoStatus after the wait. Otherwise
        // IoCallDriver's return value already holds it.
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, AdapterDevice* adapter, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // Start is handled on the way back up: the lower drivers start first, then the adapter's
        // start routine runs with the IRP.
        NTSTATUS status = ForwardAndWait(adapter, irp);
        if (NT_SUCCESS(status)) {
            // A list kept from an earlier start is reused. If creating one fails, the adapter's
            // start routine is not called and the request fails with
            // STATUS_INSUFFICIENT_RESOURCES.
            if (!adapter->resources)
                adapter->resources = NewEmptyResourceList();
            status = adapter->resources ? adapter->start(device, irp, adapter->resources) : STATUS_INSUFFICIENT_RESOURCES;
        }
        // The completion routine held the IRP, so it is completed here on every path.
        return Complete(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        // Both surprise removal and removal withdraw the device's registrations from the library,
        // since an orderly removal arrives without a surprise removal first.
        Library::instance().withdrawDevice(device);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(adapter, irp);
    case IRP_MN_REMOVE_DEVICE: {
        Library::instance().withdrawDevice(device);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The IRP goes down before the cleanup because PassDown still reads adapter->lower.
        // Clearing magic before IoDeleteDevice makes AdapterOf reject the extension.
        NTSTATUS status = PassDown(adapter, irp);
        if (adapter->resources)
            adapter->resources->Release();
        adapter->resources = nullptr;
        adapter->magic = 0;
        IoDetachDevice(adapter->lower);
        IoDeleteDevice(device);
        return status;
    }
    // These state changes need no local work. They are marked successful and passed down as PnP
    // requires.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(adapter, irp);
    default:
        // Everything else is the lower drivers' (a query for an interface
        // reaches the bus's child this way).
        return PassDown(adapter, irp);
    }
}

// A device power change reaches the miniports that ask for it (IPowerNotify);
// a system state maps to D0 when working, D3 otherwise.
void NotifyPower(PDEVICE_OBJECT device, PIO_STACK_LOCATION stack)
{
    // Only IRP_MN_SET_POWER carries a new state. Other power requests reach the lower drivers
    // without a notification.
    if (stack->MinorFunction != IRP_MN_SET_POWER)
        return;
    POWER_STATE state;
    // A device state is passed on as is. A system state becomes D0 for PowerSystemWorking and D3
    // for any sleep or shutdown state.
    if (stack->Parameters.Power.Type == DevicePowerState)
        state.DeviceState = stack->Parameters.Power.State.DeviceState;
    else
        state.DeviceState = stack->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0
                                                                                            : PowerDeviceD3;
    // Miniports are gathered with a reference while the library lock is held, then notified after
    // it is released. PowerChangeNotify therefore never runs under the lock, and the reference
    // keeps each miniport alive meanwhile.
    std::vector<IMiniport*> miniports;
    {
        Library& library = Library::instance();
        std::lock_guard<std::recursive_mutex> held(library.lock);
        for (const Subdevice& s : library.subdevices)
            if (s.device == device && s.port->miniport()) {
                s.port->miniport()->AddRef();
                miniports.push_back(s.port->miniport());
            }
    }
    for (IMiniport* miniport : miniports) {
        PVOID notify = nullptr;
        // Only miniports that answer IID_IPowerNotify are told. The interface reference is
        // released after the call, then the reference added above.
        if (NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, &notify)) && notify) {
            static_cast<IPowerNotify*>(notify)->PowerChangeNotify(state);
            static_cast<IPowerNotify*>(notify)->Release();
        }
        miniport->Release();
    }
}

bool IsRegisteredName(PDEVICE_OBJECT device, const UNICODE_STRING& name)
{
    // Length counts bytes, hence the division by WCHAR. A leading backslash is dropped, so "\Wave"
    // is compared as "Wave". A null buffer yields an empty name.
    std::wstring text(name.Buffer ? name.Buffer : L"", name.Length / sizeof(WCHAR));
    if (!text.empty() && text[0] == L'\\')
        text.erase(0, 1);
    Library& library = Library::instance();
    std::lock_guard<std::recursive_mutex> held(library.lock);
    for (const Subdevice& s : library.subdevices)
        if (s.device == device && s.name == text)
            return true;
    return false;
}

} // namespace

} // namespace pelgar::portcls

using namespace pelgar::portcls;

// A null driver object or AddDevice is reported to Misuse along with the caller's address.
extern "C" NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, PDRIVER_ADD_DEVICE AddDevice)
{
    if (!DriverObject || !AddDevice)
        Misuse("PcInitializeAdapterDriver needs the driver object and an AddDevice routine", "",
               __builtin_return_address(0));
    Library::instance().watchUnloads();
    DriverObject->DriverExtension->AddDevice = AddDevice;
    // Every major function is routed here, including those PcDispatchIrp answers with
    // STATUS_INVALID_DEVICE_REQUEST.
    for (auto& dispatch : DriverObject->MajorFunction)
        dispatch = PcDispatchIrp;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                       PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    const void* caller = __builtin_return_address(0);
    if (!DriverObject || !PhysicalDeviceObject || !StartDevice)
        Misuse("PcAddAdapterDevice needs the driver, the physical device object and a start routine", "", caller);
    // A size of zero selects the minimum. A nonzero size below the minimum is reported to Misuse
    // with its byte count.
    if (DeviceExtensionSize != 0 && DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
        Misuse("PcAddAdapterDevice with an extension smaller than PORT_CLASS_DEVICE_EXTENSION_SIZE",
               std::to_string(DeviceExtensionSize) + " bytes", caller);
    if (DeviceExtensionSize == 0)
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* adapter = static_cast<AdapterDevice*>(device->DeviceExtension);
    // The whole extension is zeroed, including the driver's part beyond AdapterDevice, before the
    // library's fields are set.
    RtlZeroMemory(device->DeviceExtension, DeviceExtensionSize);
    adapter->magic = AdapterDevice::Magic;
    adapter->self = device;
    adapter->start = StartDevice;
    adapter->maxObjects = MaxObjects;
    adapter->lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    // If attaching fails, the new device is deleted and STATUS_NO_SUCH_DEVICE is returned.
    if (!adapter->lower) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // DO_POWER_PAGABLE asks for power IRPs at PASSIVE_LEVEL, where NotifyPower can take a mutex
    // and allocate. DO_DEVICE_INITIALIZING is cleared last so that requests arrive only once the
    // extension is complete.
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    AdapterDevice* adapter = AdapterOf(DeviceObject);
    if (!adapter)
        Misuse("PcDispatchIrp for a device the library did not add", "", __builtin_return_address(0));
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(DeviceObject, adapter, Irp);
    case IRP_MJ_POWER:
        NotifyPower(DeviceObject, stack);
        // PoStartNextPowerIrp precedes the forward, and PoCallDriver is used because this is a
        // power IRP.
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(adapter->lower, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(adapter, Irp);
    case IRP_MJ_CREATE:
        // A filter is opened by the name it was registered under; the audio
        // engine reaches the filters directly, so such a handle carries no
        // requests of its own yet.
        if (stack->FileObject && IsRegisteredName(DeviceObject, stack->FileObject->FileName))
            return Complete(Irp, STATUS_SUCCESS);
        // A create without a file object, or with a name not registered for this device, fails.
        return Complete(Irp, STATUS_OBJECT_NAME_NOT_FOUND);
    // Create keeps no per-handle state, so close and cleanup have nothing to release.
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(Irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
        // Kernel Streaming requests from user mode (properties, states,
        // stream I/O) are not offered: programs play through the engine.
        return Complete(Irp, STATUS_NOT_IMPLEMENTED);
    // Every major function not listed is refused.
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
