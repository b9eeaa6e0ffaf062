// One FlexROUTE route bus: a queue of RouteBusSlotCount mono period slots of
// RouteBusSlotSamples samples, with a write-slot and a read-slot index. Feeds
// write the write slot at the playback clock; the capture side reads the read
// slot at the capture clock. Bus (g, c) is the source of capture channel (g, c).
#pragma once

#include <atomic>
#include <cstdint>

#include "Shared/ClientGroup.h"

class RouteBus {
public:
    static constexpr uint32_t SlotSamples = RouteBusSlotSamples;
    static constexpr uint32_t SlotCount = RouteBusSlotCount;
    static constexpr uint32_t StorageSamples = SlotSamples * SlotCount;

    // Storage of StorageSamples samples owned by the caller; nullptr detaches.
    void Attach(int32_t* storage) { storage_ = storage; }
    bool IsAttached() const { return storage_ != nullptr; }

    uint32_t WriteIndex() const { return write_.load(std::memory_order_acquire); }
    uint32_t ReadIndex() const { return read_.load(std::memory_order_acquire); }

    int32_t* Slot(uint32_t index) { return storage_ + index * SlotSamples; }
    int32_t* WriteSlot() { return Slot(WriteIndex()); }
    int32_t* ReadSlot() { return Slot(ReadIndex()); }

    // The playback side: the write slot is done, the next one becomes the
    // write slot (overwriting a period not yet read when the capture side lags
    // ten periods behind).
    void AdvanceWrite() { write_.store(Next(WriteIndex()), std::memory_order_release); }
    // The capture side: moves on to the next slot unless it has caught up
    // with the write slot; it never passes the write index.
    void AdvanceReadTowardsWrite()
    {
        const uint32_t read = ReadIndex();
        if (read != WriteIndex())
            read_.store(Next(read), std::memory_order_release);
    }

    // Every slot to silence; the indices stay.
    void SilenceAllSlots();
    // Indices back to 0 (at allocation).
    void ResetIndices();

private:
    static uint32_t Next(uint32_t index) { return index + 1 == SlotCount ? 0 : index + 1; }

    int32_t* storage_ = nullptr;
    std::atomic<uint32_t> write_{0};
    std::atomic<uint32_t> read_{0};
};
