#include "CntrlDriver/SharedMemoryTable.h"

#include "CntrlDriver/DeviceExtension.h"
#include "CntrlDriver/FlexRouteMixer.h"
#include "Shared/ClientGroup.h"

#include <pelgar/kernel/UserAccess.h>

namespace {

struct Record {
    PMDL Mdl;
    uint8_t* Kernel;
    void* User;
    SIZE_T Bytes;
    ULONGLONG Key;
    PFILE_OBJECT Owner;
    PEPROCESS Process;
};

KEVENT g_lock;
Record g_records[SharedMemoryTable::Capacity];

void Lock()
{
    KeWaitForSingleObject(&g_lock, Executive, KernelMode, FALSE, nullptr);
}

void Unlock()
{
    KeSetEvent(&g_lock, IO_NO_INCREMENT, FALSE);
}

bool Inside(const Record& record, const void* address)
{
    auto begin = reinterpret_cast<uintptr_t>(record.Kernel);
    auto at = reinterpret_cast<uintptr_t>(address);
    return record.Mdl && at >= begin && at - begin < record.Bytes;
}

// The engine stops reading rings of a buffer before it is freed. Found by
// their registered address: a ring whose header the client has damaged since
// is no longer used by the periods but still registered.
void UnregisterRingsInside(const Record& record, FlexRouteMixer* mixer)
{
    if (!mixer)
        return;
    for (uint32_t d = 0; d < DirectionCount; ++d)
        for (uint32_t c = 0; c < ChannelSlotCount; ++c)
            if (Inside(record, mixer->RegisteredAsioRing(d, c)))
                mixer->RegisterAsioRing(d, c, nullptr, 0);
}

void Free(Record& record, FlexRouteMixer* mixer)
{
    UnregisterRingsInside(record, mixer);
    KAPC_STATE state;
    KeStackAttachProcess(record.Process, &state);
    MmUnmapLockedPages(record.User, record.Mdl);
    KeUnstackDetachProcess(&state);
    ObDereferenceObject(record.Process);
    IoFreeMdl(record.Mdl);
    ExFreePoolWithTag(record.Kernel, DriverTags::AsioShared);
    record = {};
}

} // namespace

void SharedMemoryTable::Initialise()
{
    KeInitializeEvent(&g_lock, SynchronizationEvent, TRUE);
    for (Record& record : g_records)
        record = {};
}

NTSTATUS SharedMemoryTable::Allocate(SIZE_T bytes, ULONGLONG key, PFILE_OBJECT owner, void** userAddress)
{
    *userAddress = nullptr;
    if (bytes == 0 || bytes > 0xFFFFFFFFu)
        return STATUS_INVALID_PARAMETER;
    Lock();
    Record* slot = nullptr;
    for (Record& record : g_records)
        if (!record.Mdl) {
            slot = &record;
            break;
        }
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (slot) {
        auto* kernel = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, DriverTags::AsioShared));
        PMDL mdl = kernel ? IoAllocateMdl(kernel, static_cast<ULONG>(bytes), FALSE, FALSE, nullptr) : nullptr;
        void* user = nullptr;
        if (mdl) {
            MmBuildMdlForNonPagedPool(mdl);
            pelgar::kernel::GuardedRegion guarded; // a failed user mapping raises
            user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                                LowPagePriority | MdlMappingNoExecute);
        }
        if (user) {
            RtlZeroMemory(kernel, bytes);
            PEPROCESS process = PsGetCurrentProcess();
            ObReferenceObject(process); // kept until the mapping goes
            *slot = {mdl, kernel, user, bytes, key, owner, process};
            *userAddress = user;
            status = STATUS_SUCCESS;
        } else {
            if (mdl)
                IoFreeMdl(mdl);
            if (kernel)
                ExFreePoolWithTag(kernel, DriverTags::AsioShared);
        }
    }
    Unlock();
    return status;
}

bool SharedMemoryTable::KeyOwnsMemory(ULONGLONG key)
{
    Lock();
    bool found = false;
    for (const Record& record : g_records)
        found = found || (record.Mdl && record.Key == key);
    Unlock();
    return found;
}

void SharedMemoryTable::FreeKey(ULONGLONG key, FlexRouteMixer* mixer)
{
    Lock();
    for (Record& record : g_records)
        if (record.Mdl && record.Key == key)
            Free(record, mixer);
    Unlock();
}

void SharedMemoryTable::FreeOwner(PFILE_OBJECT owner, FlexRouteMixer* mixer)
{
    Lock();
    for (Record& record : g_records)
        if (record.Mdl && record.Owner == owner)
            Free(record, mixer);
    Unlock();
}

void SharedMemoryTable::AsioRingsOf(PFILE_OBJECT owner, const FlexRouteMixer& mixer,
                                    uint32_t (&channels)[DirectionCount])
{
    Lock();
    for (uint32_t d = 0; d < DirectionCount; ++d) {
        channels[d] = 0;
        for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
            const InlineRing* ring = mixer.RegisteredAsioRing(d, c);
            for (const Record& record : g_records)
                if (record.Owner == owner && Inside(record, ring))
                    channels[d] |= 1u << c;
        }
    }
    Unlock();
}

void SharedMemoryTable::FreeAll(FlexRouteMixer* mixer)
{
    Lock();
    for (Record& record : g_records)
        if (record.Mdl)
            Free(record, mixer);
    Unlock();
}

void SharedMemoryTable::RegisterAsioRing(FlexRouteMixer& mixer, ULONG direction, ULONG channel, ULONGLONG key,
                                         ULONGLONG userAddress)
{
    if (direction >= DirectionCount || channel >= ChannelSlotCount)
        return;
    Lock();
    InlineRing* ring = nullptr;
    size_t extent = 0;
    PEPROCESS caller = PsGetCurrentProcess();
    for (const Record& record : g_records) {
        if (!record.Mdl || record.Key != key || record.Process != caller || userAddress == 0)
            continue;
        auto base = reinterpret_cast<uintptr_t>(record.User);
        if (userAddress >= base && userAddress - base < record.Bytes) {
            ring = reinterpret_cast<InlineRing*>(record.Kernel + (userAddress - base));
            extent = record.Bytes - (userAddress - base);
            break;
        }
    }
    // Held across the registration, so the buffer cannot go in between.
    if (!ring || !mixer.RegisterAsioRing(direction, channel, ring, extent))
        mixer.RegisterAsioRing(direction, channel, nullptr, 0);
    Unlock();
}

ULONG SharedMemoryTable::Count()
{
    Lock();
    ULONG count = 0;
    for (const Record& record : g_records)
        count += record.Mdl != nullptr;
    Unlock();
    return count;
}
