/*
 * Root bus driver, loaded as the built-in "adapterbus", whose PDOs stand in for the test adapter's
 * hardware. A test installs it, creates PDOs with a hardware ID and hands them to PnP. BusPnp then
 * answers like a root bus and, through QueryInterface, hands out the standard bus interface (a
 * single shared DMA adapter, counted while out) and the test adapter's bus interface. Adapters
 * register tick routines there and report what they played. Registered ticks, played samples and
 * the DMA count are file-level state guarded by g_lock, and install resets them. tick copies the
 * routines under the lock and calls them after releasing it.
 */
#include "AdapterBus.h"

#include "drivers/TestAdapterShared.h"

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Machine.h>

#include <cwchar>
#include <mutex>

namespace pelgar::portcls::test {

namespace {

// Extension of each bus PDO. hardwareId keeps at most 63 chars, and its terminator comes from the
// zero-filled extension. gone, set by markGone, decides whether remove deletes the device.
struct BusPdo {
    wchar_t hardwareId[64];
    bool gone;
};

struct Tick {
    TEST_ADAPTER_TICK* routine = nullptr;
    PVOID context = nullptr;
};

// The driver object from install. createDevice creates under it, and deleteAll deletes everything
// it owns.
PDRIVER_OBJECT g_bus = nullptr;
std::mutex g_lock;
std::vector<std::pair<PDEVICE_OBJECT, Tick>> g_ticks;
std::vector<int16_t> g_played;
// GetDmaAdapter calls minus PutDmaAdapter calls; a test reads it through dmaAdaptersOut.
int g_dmaOut = 0;
bool g_keepPlayed = true;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Same layout as a query-id answer: a zero-filled copy with one terminator, or two for a
// multi-string. Ownership passes to the query-id requester.
PWCHAR PoolString(const wchar_t* text, bool multi)
{
    size_t chars = std::wcslen(text) + (multi ? 2 : 1);
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), 0x42737541 /* AusB */));
    std::memset(copy, 0, chars * sizeof(WCHAR));
    std::memcpy(copy, text, std::wcslen(text) * sizeof(WCHAR));
    return copy;
}

// The DMA adapter: common buffers from non-paged pool.
void PutDmaAdapter(PDMA_ADAPTER)
{
    std::lock_guard<std::mutex> held(g_lock);
    --g_dmaOut;
}
// The "logical" address handed back is the pool block's own address, so whatever the adapter
// programs as a device address is directly readable. The cache flag is ignored.
PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG length, PHYSICAL_ADDRESS* logical, BOOLEAN)
{
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, length, 0x41616D44 /* DmaA */);
    logical->QuadPart = LONGLONG(reinterpret_cast<uintptr_t>(buffer));
    return buffer;
}
void FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID buffer, BOOLEAN)
{
    ExFreePoolWithTag(buffer, 0x41616D44);
}
DMA_OPERATIONS g_operations = [] {
    DMA_OPERATIONS o{};
    o.Size = sizeof o;
    o.PutDmaAdapter = PutDmaAdapter;
    o.AllocateCommonBuffer = AllocateCommonBuffer;
    o.FreeCommonBuffer = FreeCommonBuffer;
    return o;
}();
// One static adapter, version 1, shared by every caller of GetDmaAdapter.
DMA_ADAPTER g_adapter = {1, sizeof(DMA_ADAPTER), &g_operations};

// Counts each hand-out under the lock and always reports 16 map registers.
PDMA_ADAPTER GetDmaAdapter(PVOID, struct _DEVICE_DESCRIPTION*, PULONG registers)
{
    std::lock_guard<std::mutex> held(g_lock);
    ++g_dmaOut;
    *registers = 16;
    return &g_adapter;
}

// Serves as both InterfaceReference and InterfaceDereference. It does nothing, so the interfaces
// carry no lifetime of their own.
void Reference(PVOID) {}

// The context is the PDO put in Header.Context. UnregisterTick for that PDO removes all of its
// entries, and duplicates are kept and each is called.
NTSTATUS RegisterTick(PVOID context, TEST_ADAPTER_TICK* routine, PVOID tickContext)
{
    std::lock_guard<std::mutex> held(g_lock);
    g_ticks.push_back({static_cast<PDEVICE_OBJECT>(context), {routine, tickContext}});
    return STATUS_SUCCESS;
}

void UnregisterTick(PVOID context)
{
    std::lock_guard<std::mutex> held(g_lock);
    std::erase_if(g_ticks, [&](const auto& t) { return t.first == context; });
}

// Stores bytes / 2 samples, so 1920 bytes gives 960 samples and an odd last byte is dropped. While
// keepPlayed(false) is in force, nothing is stored.
void Played(PVOID, const void* data, ULONG bytes)
{
    std::lock_guard<std::mutex> held(g_lock);
    if (!g_keepPlayed)
        return;
    const auto* samples = static_cast<const int16_t*>(data);
    g_played.insert(g_played.end(), samples, samples + bytes / 2);
}

// Fills the standard bus interface or the test adapter's bus interface when the buffer is large
// enough. Any other request completes with its incoming status and information.
NTSTATUS QueryInterface(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack)
{
    const GUID& type = *stack->Parameters.QueryInterface.InterfaceType;
    if (IsEqualGUID(type, GUID_BUS_INTERFACE_STANDARD) &&
        stack->Parameters.QueryInterface.Size >= sizeof(BUS_INTERFACE_STANDARD)) {
        auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(stack->Parameters.QueryInterface.Interface);
        std::memset(bus, 0, sizeof *bus);
        bus->Size = sizeof *bus;
        bus->Version = 1;
        bus->Context = device;
        bus->InterfaceReference = Reference;
        bus->InterfaceDereference = Reference;
        bus->GetDmaAdapter = GetDmaAdapter;
        return Complete(irp, STATUS_SUCCESS);
    }
    if (IsEqualGUID(type, TestAdapterBusInterfaceGuid) &&
        stack->Parameters.QueryInterface.Size >= sizeof(TEST_ADAPTER_BUS_INTERFACE)) {
        auto* bus = reinterpret_cast<TEST_ADAPTER_BUS_INTERFACE*>(stack->Parameters.QueryInterface.Interface);
        std::memset(bus, 0, sizeof *bus);
        bus->Header.Size = sizeof *bus;
        bus->Header.Version = 1;
        bus->Header.Context = device;
        bus->Header.InterfaceReference = Reference;
        bus->Header.InterfaceDereference = Reference;
        bus->RegisterTick = RegisterTick;
        bus->UnregisterTick = UnregisterTick;
        bus->Played = Played;
        return Complete(irp, STATUS_SUCCESS);
    }
    return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* pdo = static_cast<BusPdo*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID:
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(PoolString(pdo->hardwareId, false)));
        case BusQueryHardwareIDs:
            return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(PoolString(pdo->hardwareId, true)));
        case BusQueryInstanceID:
            return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(PoolString(L"0001", false)));
        default:
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
    case IRP_MN_QUERY_CAPABILITIES:
        // Marking the device removable and surprise-removal-OK lets a test surprise-remove it.
        stack->Parameters.DeviceCapabilities.Capabilities->Removable = 1;
        stack->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK = 1;
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_INTERFACE:
        return QueryInterface(device, irp, stack);
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        // The IRP is completed before the device can be deleted. A PDO not marked gone stays in
        // place after remove, as a still-present child of a bus does.
        Complete(irp, STATUS_SUCCESS);
        if (pdo->gone)
            IoDeleteDevice(device);
        return STATUS_SUCCESS;
    default:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// The bus PDO is the bottom of its stack: set and query succeed, and other power minors keep their
// incoming status.
NTSTATUS BusPower(PDEVICE_OBJECT, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    NTSTATUS status = (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) ? STATUS_SUCCESS : irp->IoStatus.Status;
    return Complete(irp, status);
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusPower;
    return STATUS_SUCCESS;
}

} // namespace

// Loads the built-in driver with BusEntry as its entry and keeps its driver object. It then clears
// the ticks, played samples and DMA count, so each test starts from nothing.
NTSTATUS AdapterBus::install()
{
    kernel::DriverImage* image = nullptr;
    NTSTATUS status = kernel::RunningMachine().drivers().loadBuiltin("adapterbus", BusEntry, &image);
    if (!NT_SUCCESS(status))
        return status;
    g_bus = image->object;
    std::lock_guard<std::mutex> held(g_lock);
    g_ticks.clear();
    g_played.clear();
    g_dmaOut = 0;
    g_keepPlayed = true;
    return STATUS_SUCCESS;
}

void AdapterBus::keepPlayed(bool keep)
{
    std::lock_guard<std::mutex> held(g_lock);
    g_keepPlayed = keep;
}

// The device gets an automatic name. The hardware ID is cut to 63 chars and terminated by the
// zeroed extension.
PDEVICE_OBJECT AdapterBus::createDevice(const wchar_t* hardwareId)
{
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(g_bus, sizeof(BusPdo), nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                   &device);
    auto* pdo = static_cast<BusPdo*>(device->DeviceExtension);
    std::wcsncpy(pdo->hardwareId, hardwareId, 63);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

void AdapterBus::markGone(PDEVICE_OBJECT pdo) { static_cast<BusPdo*>(pdo->DeviceExtension)->gone = true; }

// IoDeleteDevice unlinks the head of the driver's device list, so the loop ends when the list is
// empty. Clearing g_bus makes a second call do nothing.
void AdapterBus::deleteAll()
{
    if (!g_bus)
        return;
    while (g_bus->DeviceObject)
        IoDeleteDevice(g_bus->DeviceObject);
    g_bus = nullptr;
}

// For each period, the registered routines are copied under the lock and called after it is
// released. A routine can then call Played, which takes the same lock, without deadlocking.
// DispatchLevelScope covers only those calls, and routines run in registration order.
void AdapterBus::tick(int periods)
{
    for (int i = 0; i < periods; ++i) {
        std::vector<Tick> due;
        {
            std::lock_guard<std::mutex> held(g_lock);
            for (const auto& t : g_ticks)
                due.push_back(t.second);
        }
        kernel::DispatchLevelScope dispatch;
        for (const Tick& t : due)
            t.routine(t.context);
    }
}

// Swaps the collected samples out under the lock, so the next call sees only what was played after
// this one.
std::vector<int16_t> AdapterBus::takePlayed()
{
    std::lock_guard<std::mutex> held(g_lock);
    std::vector<int16_t> played;
    played.swap(g_played);
    return played;
}

int AdapterBus::dmaAdaptersOut()
{
    std::lock_guard<std::mutex> held(g_lock);
    return g_dmaOut;
}

} // namespace pelgar::portcls::test
