// Device objects: creation, stacking, detaching and deletion.
#include "KernelInternals.h"

#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Objects.h>
#include <pelgar/kernel/Verifier.h>

#include <cstdlib>

using namespace pelgar::kernel;

namespace {

// Written into DEVICE_OBJECT::Type for each device that IoCreateDevice makes.
constexpr CSHORT IoTypeDevice = 3;

// One allocation holds both parts, with the header directly in front of the device, so the object
// code can step back from a device pointer to its header; DestroyDevice frees the whole block.
struct DeviceObjectBlock {
    ObjectHeader header;
    DEVICE_OBJECT device;
};

// Stops the build if padding ever appears between the header and the device.
static_assert(offsetof(DeviceObjectBlock, device) == sizeof(ObjectHeader), "HeaderOf finds the header");

// Installed as header.destroy. It frees the DeviceData, then the extension, then the block itself,
// so the DeviceData is read while the device is still intact.
void DestroyDevice(ObjectHeader* header)
{
    auto* block = reinterpret_cast<DeviceObjectBlock*>(header);
    delete DataOf(&block->device);
    std::free(block->device.DeviceExtension);
    // Pairs with the placement new in IoCreateDevice. The memory came from aligned_alloc, so it is
    // returned with free and not with delete.
    block->~DeviceObjectBlock();
    std::free(block);
}

} // namespace

namespace pelgar::kernel {

// Allocated once and never destroyed, so it stays usable during static destruction. It is
// recursive because IoAttachDeviceToDeviceStack and IoGetAttachedDeviceReference hold it while
// calling TopOfStack, which takes it again.
std::recursive_mutex& DeviceTreeLock()
{
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

// Follows AttachedDevice links upward; a device with nothing attached is its own top.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> held(DeviceTreeLock());
    while (device->AttachedDevice)
        device = device->AttachedDevice;
    return device;
}

// Follows the lower links that IoAttachDeviceToDeviceStack sets and IoDetachDevice clears.
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> held(DeviceTreeLock());
    while (DataOf(device)->lower)
        device = DataOf(device)->lower;
    return device;
}

} // namespace pelgar::kernel

extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                                   ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                   PDEVICE_OBJECT* DeviceObject)
{
    if (!DriverObject || !DeviceObject)
        return STATUS_INVALID_PARAMETER;
    // The size is rounded up to a multiple of 16, e.g. 200 bytes becomes (215 / 16) * 16 = 208.
    void* memory = std::aligned_alloc(alignof(DeviceObjectBlock), (sizeof(DeviceObjectBlock) + 15) / 16 * 16);
    if (!memory)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* block = new (memory) DeviceObjectBlock{};
    block->header.magic = ObjectMagic;
    block->header.kind = ObjectKind::Device;
    // The creator holds this first reference; IoDeleteDevice drops it.
    block->header.references = 1;
    block->header.destroy = DestroyDevice;
    PDEVICE_OBJECT device = &block->device;
    device->Type = IoTypeDevice;
    device->Size = sizeof(DEVICE_OBJECT);
    device->ReferenceCount = 0;
    device->DriverObject = DriverObject;
    // Nothing here clears DO_DEVICE_INITIALIZING; the driver has to.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceType = DeviceType;
    // One location, for this device alone; attaching raises it to the stack below plus one.
    device->StackSize = 1;
    if (DeviceExtensionSize) {
        // Device extensions are non-paged on the real system and zeroed.
        device->DeviceExtension = std::aligned_alloc(16, (DeviceExtensionSize + 15) / 16 * 16);
        if (!device->DeviceExtension) {
            std::free(memory);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Only the requested bytes are zeroed; the padding added by rounding is left as allocated.
        std::memset(device->DeviceExtension, 0, DeviceExtensionSize);
    }
    auto* data = new DeviceData{};
    data->device = device;
    if (DeviceName && DeviceName->Buffer)
        data->name.assign(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR));
    device->DeviceObjectExtension = data;
    {
        std::lock_guard<std::recursive_mutex> held(DeviceTreeLock());
        // New devices go at the head of the driver's list, so the list runs newest first.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

extern "C" void IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    // Captured first so that verifier reports point at the driver's call.
    const void* caller = __builtin_return_address(0);
    {
        std::lock_guard<std::recursive_mutex> held(DeviceTreeLock());
        DeviceData* data = DataOf(DeviceObject);
        if (!data || data->deleted)
            Verifier::fail("IoDeleteDevice on a device that is already deleted", "", caller);
        // A bus may delete its physical device object while the function
        // device is still attached (removal passes down before the upper
        // device detaches); the object lives on until its last reference.
        if (data->lower)
            Verifier::fail("IoDeleteDevice on a device still attached to a lower device",
                           "call IoDetachDevice first", caller);
        // Walking a pointer to each link unlinks the device without a special case for the head of
        // the list. A device not found there leaves the list unchanged.
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link && *link != DeviceObject)
            link = &(*link)->NextDevice;
        if (*link)
            *link = DeviceObject->NextDevice;
        DeviceObject->NextDevice = nullptr;
        // The flag makes IofCallDriver and IoAttachDeviceToDeviceStack refuse the device while
        // other references still keep its memory.
        data->deleted = true;
    }
    RunningMachine().interfaces().forgetDevice(DeviceObject);
    // Drops the creation reference; DestroyDevice runs only once the last reference is gone.
    ObDereferenceObject(DeviceObject);
}

extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard<std::recursive_mutex> held(DeviceTreeLock());
    if (!TargetDevice || DataOf(TargetDevice)->deleted)
        return nullptr;
    // Attaches above whatever is highest now, not necessarily TargetDevice; the device returned is
    // the one SourceDevice sends requests down to.
    PDEVICE_OBJECT top = TopOfStack(TargetDevice);
    top->AttachedDevice = SourceDevice;
    DataOf(SourceDevice)->lower = top;
    // For example, a top with StackSize 2 gives the source 3, one location for each device from
    // the source down.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

extern "C" void IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard<std::recursive_mutex> held(DeviceTreeLock());
    // TargetDevice is the lower device; the device above it is the one that gets unlinked.
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (!upper)
        Verifier::fail("IoDetachDevice on a device nothing is attached to", "", __builtin_return_address(0));
    DataOf(upper)->lower = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::recursive_mutex> held(DeviceTreeLock());
    PDEVICE_OBJECT top = TopOfStack(DeviceObject);
    // Found and referenced under one hold of the lock, so the stack cannot grow in between. The
    // caller owns this reference.
    ObReferenceObject(top);
    return top;
}

extern "C" BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion)
{
    // The stand-in offers WDM 6.0.
    return MajorVersion < 6 || (MajorVersion == 6 && MinorVersion == 0);
}

extern "C" void IoRegisterDriverReinitialization(PDRIVER_OBJECT DriverObject,
                                                 PDRIVER_REINITIALIZE DriverReinitializationRoutine, PVOID Context)
{
    // The routine runs once, right after the call that registered it returns
    // to the kernel (driver entry or AddDevice).
    RunningMachine().drivers().queueReinitialization(DriverObject, DriverReinitializationRoutine, Context);
}

extern "C" void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    // Other relation types are ignored.
    if (Type == BusRelations)
        RunningMachine().pnp().invalidateRelations(DeviceObject);
}
