// Bookkeeping the kernel keeps beside the objects drivers see.
#pragma once

#include <wdm.h>

#include <pelgar/kernel/ProcessContext.h>

#include <mutex>
#include <string>

namespace pelgar::kernel {

struct DeviceNode;

// Hangs off DEVICE_OBJECT::DeviceObjectExtension.
struct DeviceData {
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT lower = nullptr; // the device this one is attached to
    bool deleted = false;
    DeviceNode* node = nullptr; // set on a physical device object the PnP manager knows
    // "<device ID>\<instance ID>", set once before any driver sees the
    // device: drivers read it (registry keys, interfaces) while a PnP
    // operation on their device runs, without that operation's lock.
    std::wstring instancePath;
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
    std::wstring name;
};

inline DeviceData* DataOf(PDEVICE_OBJECT device) { return static_cast<DeviceData*>(device->DeviceObjectExtension); }

// The lock that guards the links between device objects.
std::recursive_mutex& DeviceTreeLock();

// Topmost device of the stack that holds device (no reference taken).
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
// The bottom (physical) device of the stack that holds device.
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device);

// A request the I/O manager built: what to do when it completes.
struct BuiltRequest {
    bool bufferedOutput = false; // copy Information bytes of SystemBuffer to output
    void* output = nullptr;
    ULONG outputLength = 0;
    bool ownsSystemBuffer = false;
    bool ownsMdl = false;
    // A request made on behalf of a user process: the requesting thread
    // waits, then finishes the request in its own context.
    bool finishedByRequester = false;
    KEVENT done;
};

// Live counts kept by the parts that own the objects (see LiveKernelObjects).
size_t LiveMdls();
size_t LiveUserMappings();
size_t LiveRequests();
size_t OpenFiles();
size_t LiveProcessObjects(); // the system process not counted

// The system buffer of a buffered request (freed with std::free): filled
// with SystemBufferMarker, as pool comes with whatever it held before, then
// input copied to its start. Nullptr when memory is short.
void* AllocateSystemBuffer(size_t length, const void* input, size_t inputLength);

// Allocates an IRP with one BuiltRequest, frees both.
PIRP AllocateBuiltIrp(CCHAR stackSize, BuiltRequest** request);
void FreeBuiltIrp(PIRP irp);

// An MDL describing kernel memory that needs no mapping (the address is
// usable as is).
PMDL AllocateKernelMdl(void* address, ULONG length);

// Kernel mutexes (Sync.cpp). The dispatcher header's type of a KMUTEX; with
// the dispatcher lock held: whether the calling thread can own it now, and
// taking it (or one more level of it) for the calling thread.
constexpr UCHAR MutantObjectType = 2;
bool MutexAvailable(PKMUTEX mutex);
void TakeMutex(PKMUTEX mutex);

// The calling thread's normal-kernel-APC disable count (critical regions,
// kernel mutexes held); a request must leave it as it found it.
int KernelApcDisableCount();

} // namespace pelgar::kernel
