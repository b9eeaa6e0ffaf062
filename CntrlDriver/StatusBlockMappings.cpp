/*
 * Keeps a device's user mappings of its StatusBlock under one event lock. Each mapping is an MDL
 * over the block, mapped into the requesting process and keyed by handle and slot. Release undoes
 * a mapping in the process that holds it; Map, Unmap, ReleaseOwner and ReleaseAll reach a mapping
 * only through a matching entry. Map succeeds only after Attach has supplied the block.
 */
#include "CntrlDriver/StatusBlockMappings.h"

#include <pelgar/kernel/UserAccess.h>

void StatusBlockMappings::Release(Entry& entry)
{
    // Unmapped in the process that holds the mapping, whoever asks.
    KAPC_STATE state;
    KeStackAttachProcess(entry.Process, &state);
    MmUnmapLockedPages(entry.User, entry.Mdl);
    KeUnstackDetachProcess(&state);
    // Dereferenced only after detaching, since attaching needs the process object alive. The
    // reference was taken in Map.
    ObDereferenceObject(entry.Process);
    IoFreeMdl(entry.Mdl);
    entry = {};
}

NTSTATUS StatusBlockMappings::Map(StatusMappingSlot slot, PFILE_OBJECT owner, void** userAddress, PMDL* token)
{
    *userAddress = nullptr;
    *token = nullptr;
    const PEPROCESS caller = PsGetCurrentProcess();
    Lock();
    ULONG held = 0;
    for (const Entry& entry : entries_)
        held += entry.Mdl && entry.Process == caller && !(entry.Owner == owner && entry.Slot == slot);
    if (held >= PerProcess) {
        Unlock();
        return STATUS_QUOTA_EXCEEDED;
    }
    Entry* free = nullptr;
    // The old mapping is released before a slot is chosen, so the same pass can reuse its entry.
    for (Entry& entry : entries_) {
        if (entry.Mdl && entry.Owner == owner && entry.Slot == slot)
            Release(entry);
        if (!entry.Mdl && !free)
            free = &entry;
    }
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // With no free entry, or no block attached yet, Map answers STATUS_INSUFFICIENT_RESOURCES
    // after any replaced mapping has already been released.
    if (free && block_) {
        PMDL mdl = IoAllocateMdl(block_, sizeof(StatusBlock), FALSE, FALSE, nullptr);
        if (mdl) {
            MmBuildMdlForNonPagedPool(mdl);
            void* user = nullptr;
            {
                pelgar::kernel::GuardedRegion guarded; // a failed user mapping raises
                user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
            }
            if (user) {
                ObReferenceObject(caller); // kept until the mapping goes
                *free = {mdl, user, caller, owner, slot};
                *userAddress = user;
                *token = mdl;
                status = STATUS_SUCCESS;
            } else {
                IoFreeMdl(mdl);
            }
        }
    }
    Unlock();
    return status;
}

void StatusBlockMappings::Unmap(StatusMappingSlot slot, PFILE_OBJECT owner)
{
    Lock();
    for (Entry& entry : entries_)
        if (entry.Mdl && entry.Owner == owner && entry.Slot == slot)
            Release(entry);
    Unlock();
}

void StatusBlockMappings::ReleaseOwner(PFILE_OBJECT owner)
{
    Lock();
    for (Entry& entry : entries_)
        if (entry.Mdl && entry.Owner == owner)
            Release(entry);
    Unlock();
}

void StatusBlockMappings::ReleaseAll()
{
    Lock();
    for (Entry& entry : entries_)
        if (entry.Mdl)
            Release(entry);
    Unlock();
}

ULONG StatusBlockMappings::Count()
{
    Lock();
    ULONG count = 0;
    for (const Entry& entry : entries_)
        count += entry.Mdl != nullptr;
    Unlock();
    return count;
}
