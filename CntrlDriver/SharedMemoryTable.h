// The ASIO driver's shared buffers: one table of records for the whole driver
// image (8 records, pool tag 'Zel2'). A record belongs to the handle that
// allocated it and its mapping lives in that handle's process; closing the
// handle, the process ending or a new allocation for the same key frees it,
// always unmapping in the owning process. ASIO rings registered inside a
// buffer are unregistered before the buffer goes.
#pragma once

#include <wdm.h>

#include "Shared/ClientGroup.h"
#include "Shared/Rings.h"

class FlexRouteMixer;

class SharedMemoryTable {
public:
    static constexpr ULONG Capacity = 8;

    static void Initialise();

    // A new buffer of `bytes` for `owner` in the calling process; answers its
    // user address. STATUS_INSUFFICIENT_RESOURCES (nothing mapped) when the
    // table is full or the memory cannot be had.
    static NTSTATUS Allocate(SIZE_T bytes, ULONGLONG key, PFILE_OBJECT owner, void** userAddress);
    static bool KeyOwnsMemory(ULONGLONG key);
    // Frees the records of one key (any owner) or of one owner (any key).
    static void FreeKey(ULONGLONG key, FlexRouteMixer* mixer);
    static void FreeOwner(PFILE_OBJECT owner, FlexRouteMixer* mixer);
    static void FreeAll(FlexRouteMixer* mixer);

    // The ASIO channels (a bit per channel, per direction) whose registered
    // rings lie in buffers `owner` holds.
    static void AsioRingsOf(PFILE_OBJECT owner, const FlexRouteMixer& mixer, uint32_t (&channels)[DirectionCount]);

    // Registers (or, for an address outside every buffer of the key in the
    // calling process, unregisters) one ASIO ring.
    static void RegisterAsioRing(FlexRouteMixer& mixer, ULONG direction, ULONG channel, ULONGLONG key,
                                 ULONGLONG userAddress);
    static ULONG Count();
};
