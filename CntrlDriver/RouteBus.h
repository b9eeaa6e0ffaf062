// One FlexROUTE route bus: a queue of RouteBusSlotCount mono period slots of
// RouteBusSlotSamples samples, with a write-slot and a read-slot index. Feeds
// write the write slot at the playback clock; the capture side reads the read
// slot at the capture clock. Bus (g, c) is the source of capture channel (g, c).
//
// The two sides never share a slot: the write slot belongs to the playback
// side until it advances the write index (release), the slots from the read
// index up to the write index belong to the capture side until it advances
// the read index (release). A slot is not cleared after use: the playback
// side overwrites it with the first feed of its next period through it. A bus holds at most nine
// periods: a playback side that runs that far ahead drops its newest period
// rather than move onto the slot the capture side reads. The hardware-input feeds
// come from the capture side; while the capture side has caught up (read ==
// write) they wait in the bus's carry buffer, which belongs to the capture side.
#pragma once

#include <wdm.h>

#include <cstdint>

#include "Shared/ClientGroup.h"

class RouteBus {
public:
    static constexpr uint32_t SlotSamples = RouteBusSlotSamples;
    static constexpr uint32_t SlotCount = RouteBusSlotCount;
    // The slots and the carry buffer.
    static constexpr uint32_t StorageSamples = SlotSamples * (SlotCount + 1);

    // Storage of StorageSamples samples owned by the caller; nullptr detaches.
    void Attach(int32_t* storage) { storage_ = storage; }
    bool IsAttached() const { return storage_ != nullptr; }

    uint32_t WriteIndex() const { return static_cast<uint32_t>(ReadAcquire(&write_)); }
    uint32_t ReadIndex() const { return static_cast<uint32_t>(ReadAcquire(&read_)); }
    int32_t* Slot(uint32_t index) { return storage_ + index * SlotSamples; }

    // The playback side. Loading the read index orders the writes into the
    // slot after the capture side's last use of it.
    int32_t* WriteSlot()
    {
        (void)ReadIndex();
        return Slot(OwnWriteIndex());
    }
    // The write slot is done; the next one becomes the write slot. False when
    // the bus is full (the next slot is the capture side's read slot): the
    // write slot stays the playback side's and the period in it is dropped
    // (overwritten by the next one).
    bool AdvanceWrite()
    {
        const uint32_t next = Next(OwnWriteIndex());
        if (next == ReadIndex())
            return false;
        WriteRelease(&write_, static_cast<LONG>(next));
        return true;
    }

    // The capture side: the read slot holds a published period unless the
    // capture side has caught up with the write index.
    bool HasPeriod() const { return OwnReadIndex() != WriteIndex(); }
    int32_t* ReadSlot() { return Slot(OwnReadIndex()); }
    // Moves on to the next slot (only while HasPeriod()); it never passes the
    // write index.
    void AdvanceRead() { WriteRelease(&read_, static_cast<LONG>(Next(OwnReadIndex()))); }

    // Hardware-input samples waiting for the capture channel's next period.
    int32_t* Carry() { return Slot(SlotCount); }
    bool CarryPending() const { return carryPending_; }
    void SetCarryPending(bool pending) { carryPending_ = pending; }

    // Every slot and the carry to silence; the indices stay. Only while
    // neither side uses the bus (at allocation).
    void SilenceAllSlots();
    // The capture side: every published period not yet read, and the carry,
    // to silence; the indices stay and the write slot stays the playback
    // side's.
    void SilenceWaitingPeriods();
    // Indices back to 0 (at allocation).
    void ResetIndices();

private:
    static uint32_t Next(uint32_t index) { return index + 1 == SlotCount ? 0 : index + 1; }
    // A side's own index: only that side moves it, so no ordering is needed.
    uint32_t OwnWriteIndex() const { return static_cast<uint32_t>(ReadNoFence(&write_)); }
    uint32_t OwnReadIndex() const { return static_cast<uint32_t>(ReadNoFence(&read_)); }

    int32_t* storage_ = nullptr;
    volatile LONG write_ = 0;
    volatile LONG read_ = 0;
    bool carryPending_ = false; // the capture side's
};
