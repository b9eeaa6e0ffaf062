/*
 * Keeps one driver-wide table of shared buffers, all under one event used as a lock. Each buffer
 * is zeroed nonpaged pool that an MDL maps into the process that allocated it. Allocate maps a new
 * buffer and only afterwards frees the caller's older buffers of the same key. RegisterAsioRing
 * turns a client's user address into the kernel view of one of those buffers and hands it to the
 * mixer. The mixer's rings inside a buffer are unregistered before that buffer is unmapped, and
 * when its engine detaches. Initialise must run before any other call.
 */
#include "CntrlDriver/SharedMemoryTable.h"

#include "CntrlDriver/DeviceExtension.h"
#include "CntrlDriver/FlexRouteMixer.h"
#include "Shared/ClientGroup.h"

#include <pelgar/kernel/UserAccess.h>

namespace {

// One table slot. A null Mdl marks it empty, and Free resets every field to zero.
struct Record {
    PMDL Mdl;
    uint8_t* Kernel;
    void* User;
    SIZE_T Bytes; // as asked; the buffer is whole pages
    ULONGLONG Key;
    PFILE_OBJECT Owner;
    PEPROCESS Process;
    FlexRouteMixer* Mixer; // the engine of the device it was allocated through; none once that goes
};

// A synchronization event created signalled admits one waiter at a time, so it serves as the
// table's mutex.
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

// Rounds up to whole pages and returns bytes despite the name: with 4096-byte pages, 5000 gives
// 8192 and 4096 stays 4096.
SIZE_T PagesOf(SIZE_T bytes)
{
    return (bytes + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
}

// Tests against the requested size, not the page-rounded one: with Bytes 5000, begin+4999 is
// inside and begin+6000 is not, though both lie in the mapping. A null address, or one below
// begin, fails because at >= begin is checked before the subtraction.
bool Inside(const Record& record, const void* address)
{
    auto begin = reinterpret_cast<uintptr_t>(record.Kernel);
    auto at = reinterpret_cast<uintptr_t>(address);
    return record.Mdl && at >= begin && at - begin < record.Bytes;
}

// The engine stops reading rings of a buffer before it is freed or forgets
// it. Found by their registered address: a ring whose header the client has
// damaged since is no longer used by the periods but still registered.
void UnregisterRingsInside(const Record& record)
{
    // A detached record names no engine, so there is nothing to unregister.
    if (!record.Mixer)
        return;
    for (uint32_t d = 0; d < DirectionCount; ++d)
        for (uint32_t c = 0; c < ChannelSlotCount; ++c)
            if (Inside(record, record.Mixer->RegisteredAsioRing(d, c)))
                record.Mixer->RegisterAsioRing(d, c, nullptr, 0);
}

// MmUnmapLockedPages with a user address unmaps from the current process, so callers run attached
// to, or inside, the process that owns the mapping.
void ReleaseBuffer(PMDL mdl, void* user, uint8_t* kernel)
{
    MmUnmapLockedPages(user, mdl);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(kernel, DriverTags::AsioShared);
}

void Free(Record& record)
{
    // Rings are unregistered before the memory goes, so the engine holds no pointer into the
    // buffer afterwards.
    UnregisterRingsInside(record);
    KAPC_STATE state;
    // Attaching lets any thread or process free the mapping in the owning process's address space.
    KeStackAttachProcess(record.Process, &state);
    ReleaseBuffer(record.Mdl, record.User, record.Kernel);
    KeUnstackDetachProcess(&state);
    // Drops the reference taken in Allocate. It comes after the detach, because attaching needs
    // the process object to stay valid.
    ObDereferenceObject(record.Process);
    record = {};
}

// A fresh zeroed buffer of whole pages mapped into the calling process.
NTSTATUS MapNewBuffer(SIZE_T bytes, PMDL* mdl, uint8_t** kernel, void** user)
{
    // The pool size, MDL length and zeroing all use the rounded size, so the user mapping shows
    // only zeroed memory of this allocation.
    const SIZE_T pages = PagesOf(bytes);
    *kernel = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, pages, DriverTags::AsioShared));
    *mdl = *kernel ? IoAllocateMdl(*kernel, static_cast<ULONG>(pages), FALSE, FALSE, nullptr) : nullptr;
    *user = nullptr;
    if (*mdl) {
        RtlZeroMemory(*kernel, pages);
        MmBuildMdlForNonPagedPool(*mdl);
        pelgar::kernel::GuardedRegion guarded; // a failed user mapping raises
        *user = MmMapLockedPagesSpecifyCache(*mdl, UserMode, MmCached, nullptr, FALSE,
                                             LowPagePriority | MdlMappingNoExecute);
    }
    // Every failure lands here with whatever was obtained so far, and undoes it in reverse. A null
    // user address stands for a failed pool allocation, a failed MDL or a failed mapping.
    if (*user)
        return STATUS_SUCCESS;
    if (*mdl)
        IoFreeMdl(*mdl);
    if (*kernel)
        ExFreePoolWithTag(*kernel, DriverTags::AsioShared);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Whether an ASIO client is alive on the caller's device or on a device
// whose rings may lie in the buffers a new allocation would free.
bool AsioClientAlive(const FlexRouteMixer& mixer, ULONGLONG key, PEPROCESS caller)
{
    // Checks the caller's device first, then every engine named by a buffer this allocation would
    // replace (same key, same process). Freeing such a buffer would unregister rings that engine
    // has registered in it.
    if (mixer.AsioAlive() != 0)
        return true;
    for (const Record& record : g_records)
        if (record.Mdl && record.Key == key && record.Process == caller && record.Mixer &&
            record.Mixer->AsioAlive() != 0)
            return true;
    return false;
}

} // namespace

void SharedMemoryTable::Initialise()
{
    KeInitializeEvent(&g_lock, SynchronizationEvent, TRUE);
    for (Record& record : g_records)
        record = {};
}

NTSTATUS SharedMemoryTable::Allocate(FlexRouteMixer& mixer, SIZE_T bytes, ULONGLONG key, PFILE_OBJECT owner,
                                     void* pointerVariable)
{
    const PEPROCESS caller = PsGetCurrentProcess();
    Lock();
    // What the caller holds: buffers of this key (replaced), others (its
    // quota), and the slots left.
    bool keyOwnsMemory = false;
    // Buffers of the same key are left out of the quota because they are about to be replaced. A
    // process holding keys K and L that asks for K sees others = 1 and is admitted; asking for M
    // gives 2 and is refused.
    ULONG others = 0;
    ULONG empty = 0;
    for (const Record& record : g_records) {
        if (!record.Mdl)
            ++empty;
        else if (record.Process == caller && record.Key == key)
            keyOwnsMemory = true;
        else if (record.Process == caller)
            ++others;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // The checks run in this order, so a request gets the first refusal that applies.
    if (bytes == 0 || bytes > MaxBytes) {
        status = STATUS_INVALID_PARAMETER;
    } else if (keyOwnsMemory && AsioClientAlive(mixer, key, caller)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "UPSSSS ASIO is runing \n");
        status = STATUS_UNSUCCESSFUL;
    } else if (others >= PerProcess) {
        status = STATUS_QUOTA_EXCEEDED;
    } else if (empty == 0 && !keyOwnsMemory) {
        // A full table still admits a replacement, because freeing the key's old buffer below
        // empties a slot before one is chosen.
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    PMDL mdl = nullptr;
    uint8_t* kernel = nullptr;
    void* user = nullptr;
    if (NT_SUCCESS(status))
        status = MapNewBuffer(bytes, &mdl, &kernel, &user);
    if (!NT_SUCCESS(status)) {
        const uint64_t none = 0;
        pelgar::kernel::CopyToUser(pointerVariable, &none, sizeof none);
        Unlock();
        return status;
    }
    const uint64_t address = reinterpret_cast<uintptr_t>(user);
    // The address goes out before anything is freed. A failed copy therefore leaves the caller's
    // old buffers of this key in place.
    status = pelgar::kernel::CopyToUser(pointerVariable, &address, sizeof address);
    if (!NT_SUCCESS(status)) {
        ReleaseBuffer(mdl, user, kernel); // the caller could never find it
        Unlock();
        return status;
    }
    Record* slot = nullptr;
    // One pass frees every older buffer of this key and picks the first empty slot. A record freed
    // here is already empty when it is tested, so it can become the slot. The checks above
    // guarantee a slot is found.
    for (Record& record : g_records) {
        if (record.Mdl && record.Process == caller && record.Key == key)
            Free(record);
        if (!record.Mdl && !slot)
            slot = &record;
    }
    ObReferenceObject(caller); // kept until the mapping goes
    *slot = {mdl, kernel, user, bytes, key, owner, caller, &mixer};
    Unlock();
    return STATUS_SUCCESS;
}

void SharedMemoryTable::FreeOwner(PFILE_OBJECT owner)
{
    Lock();
    for (Record& record : g_records)
        if (record.Mdl && record.Owner == owner)
            Free(record);
    Unlock();
}

void SharedMemoryTable::FreeAll()
{
    Lock();
    for (Record& record : g_records)
        if (record.Mdl)
            Free(record);
    Unlock();
}

// Only the engine pointer is cleared. The buffer stays mapped and counted until FreeOwner or
// FreeAll frees it, and Free then skips unregistering.
void SharedMemoryTable::DetachMixer(FlexRouteMixer& mixer)
{
    Lock();
    for (Record& record : g_records)
        if (record.Mdl && record.Mixer == &mixer) {
            UnregisterRingsInside(record);
            record.Mixer = nullptr;
        }
    Unlock();
}

// Each registered ring is matched against every record of this owner and engine. Example: a ring
// of direction 0, channel 3 lying in one of the owner's buffers sets bit 8 of channels[0].
void SharedMemoryTable::AsioRingsOf(PFILE_OBJECT owner, const FlexRouteMixer& mixer,
                                    uint32_t (&channels)[DirectionCount])
{
    Lock();
    for (uint32_t d = 0; d < DirectionCount; ++d) {
        channels[d] = 0;
        for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
            const InlineRing* ring = mixer.RegisteredAsioRing(d, c);
            for (const Record& record : g_records)
                if (record.Owner == owner && record.Mixer == &mixer && Inside(record, ring))
                    channels[d] |= 1u << c;
        }
    }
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
        // A zero address matches no record, so it falls through to unregistering.
        if (!record.Mdl || record.Key != key || record.Process != caller || record.Mixer != &mixer ||
            userAddress == 0)
            continue;
        auto base = reinterpret_cast<uintptr_t>(record.User);
        if (userAddress >= base && userAddress - base < record.Bytes) {
            // The ring keeps its offset from the user base. With User at U, Bytes 786912 and
            // address U+65576, the ring is Kernel+65576 and its extent is 721336 bytes, the room
            // left within the requested size.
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
