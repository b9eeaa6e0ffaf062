/*
 * Silences a bus's storage (all of it, or only unread periods and the carry) and zeroes both
 * indices.
 */
#include "CntrlDriver/RouteBus.h"

#include <cstring>

void RouteBus::SilenceAllSlots()
{
    if (storage_ != nullptr)
        std::memset(storage_, 0, size_t(StorageSamples) * sizeof(int32_t));
    carryPending_ = false;
}

void RouteBus::ResetIndices()
{
    InterlockedExchange(&write_, 0);
    InterlockedExchange(&read_, 0);
}

void RouteBus::SilenceWaitingPeriods()
{
    if (storage_ == nullptr)
        return;
    const uint32_t write = WriteIndex();
    // Stops before the write slot, which stays the playback side's.
    for (uint32_t slot = OwnReadIndex(); slot != write; slot = Next(slot))
        std::memset(Slot(slot), 0, size_t(SlotSamples) * sizeof(int32_t));
    carryPending_ = false;
}
