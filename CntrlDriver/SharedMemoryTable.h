// The ASIO driver's shared buffers: one table of records for the whole driver
// image (8 records, pool tag 'Zel2'). A buffer is whole pages of its own, so
// its mapping shows the process nothing else, and at most MaxBytes; a process
// holds at most PerProcess of them. A record belongs to the handle that
// allocated it and its mapping lives in that handle's process; closing the
// handle, the process ending or a new allocation for the same key in the same
// process frees it, always unmapping in the owning process.
//
// A buffer carries ASIO rings only of the device it was allocated through
// (the engine whose mixer it names): a ring in it is registered on no other
// device, and its rings are unregistered from that engine before it goes.
// The table outlives devices: an engine that goes detaches from its buffers
// first, which then carry no rings anywhere.
#pragma once

#include <wdm.h>

#include "Shared/ClientGroup.h"
#include "Shared/Rings.h"

class FlexRouteMixer;

class SharedMemoryTable {
public:
    static constexpr ULONG Capacity = 8;
    // The ASIO driver's largest layout for a device is twelve channel rings
    // of 65 576 bytes (a 40-byte header and 16 384 samples of 4 bytes, eight
    // periods of the largest, 2048 frames): 786 912 bytes. With room to
    // spare, 1 MiB.
    static constexpr SIZE_T MaxBytes = 1u << 20;
    // Buffers one process may hold at once, over every device.
    static constexpr ULONG PerProcess = 2;

    static void Initialise();

    // AllocSharedMemory for a non-zero size and key, as one operation: a new
    // buffer mapped into the calling process for `owner`, its user address
    // written through `pointerVariable` (a probed caller address), and only
    // then the caller's earlier buffers of the same key freed. Refused, with
    // 0 written through the pointer and nothing else changed: a size above
    // MaxBytes (STATUS_INVALID_PARAMETER); a key that owns memory while an
    // ASIO client is alive (STATUS_UNSUCCESSFUL); a process at its quota
    // (STATUS_QUOTA_EXCEEDED); a full table or no memory
    // (STATUS_INSUFFICIENT_RESOURCES).
    static NTSTATUS Allocate(FlexRouteMixer& mixer, SIZE_T bytes, ULONGLONG key, PFILE_OBJECT owner,
                             void* pointerVariable);
    // Frees the records of one owner (any key), or all.
    static void FreeOwner(PFILE_OBJECT owner);
    static void FreeAll();
    // The engine of `mixer` goes: the rings it has in buffers are
    // unregistered and its buffers no longer name it.
    static void DetachMixer(FlexRouteMixer& mixer);

    // The ASIO channels (a bit per channel, per direction) whose registered
    // rings lie in buffers `owner` holds.
    static void AsioRingsOf(PFILE_OBJECT owner, const FlexRouteMixer& mixer, uint32_t (&channels)[DirectionCount]);

    // Registers (or, for an address outside every buffer of the key that the
    // calling process allocated through this mixer's device, unregisters)
    // one ASIO ring.
    static void RegisterAsioRing(FlexRouteMixer& mixer, ULONG direction, ULONG channel, ULONGLONG key,
                                 ULONGLONG userAddress);
    static ULONG Count();
};
