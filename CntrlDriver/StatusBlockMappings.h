// User-mode mappings of a device's StatusBlock (which sits in a page of its
// own). Each mapping belongs to the handle that asked for it and lives in
// that handle's process: a second map request of the same handle and slot
// replaces its previous mapping, an unmap request reaches only the caller's
// own mapping, and closing the handle or tearing the device down unmaps in
// the owning process.
#pragma once

#include <wdm.h>

#include "Shared/StatusBlock.h"

// The two client kinds: the control panel's library and the ASIO driver.
enum class StatusMappingSlot : ULONG { Panel = 0, Asio = 1 };

class StatusBlockMappings {
public:
    static constexpr ULONG Capacity = 16;
    // Mappings one process may hold of a device's block.
    static constexpr ULONG PerProcess = 4;

    StatusBlockMappings() { KeInitializeEvent(&lock_, SynchronizationEvent, TRUE); }
    void Attach(StatusBlock* block) { block_ = block; }
    // Maps the block into the calling process for `owner`. A process at its
    // quota is refused (STATUS_QUOTA_EXCEEDED, nothing changed); a mapping
    // that cannot be made answers STATUS_INSUFFICIENT_RESOURCES (nothing is
    // kept then).
    NTSTATUS Map(StatusMappingSlot slot, PFILE_OBJECT owner, void** userAddress, PMDL* token);
    void Unmap(StatusMappingSlot slot, PFILE_OBJECT owner);
    void ReleaseOwner(PFILE_OBJECT owner);
    void ReleaseAll();
    ULONG Count();

private:
    struct Entry {
        PMDL Mdl;
        void* User;
        PEPROCESS Process;
        PFILE_OBJECT Owner;
        StatusMappingSlot Slot;
    };
    static void Release(Entry& entry);
    void Lock() { KeWaitForSingleObject(&lock_, Executive, KernelMode, FALSE, nullptr); }
    void Unlock() { KeSetEvent(&lock_, IO_NO_INCREMENT, FALSE); }

    KEVENT lock_;
    StatusBlock* block_ = nullptr;
    Entry entries_[Capacity] = {};
};
