/*
 * Implements the StatusBlock rules. Words are read and written whole, with no ordering fence.
 * Interlocked operations are used wherever a mapped client may write the same word at the same
 * time.
 */
#include "CntrlDriver/StatusRules.h"

#include <wdm.h>

#include "CntrlDriver/SampleMath.h"

namespace StatusRules {

namespace {
// The interlocked operations take the kernel's signed word.
LONG volatile* AsLong(uint32_t& word) { return reinterpret_cast<LONG volatile*>(&word); }
} // namespace

uint8_t PeakMeter(const int32_t* samples, uint32_t count) { return MeterOfPeak16(SampleMath::Peak16(samples, count)); }

void ClearMeters(StatusBlock& status)
{
    // Only channels 0 and 1 of each meter array are cleared.
    for (uint32_t channel = 0; channel < 2; ++channel) {
        StoreMeter(status.PlaybackMeters[channel], 0);
        StoreMeter(status.CaptureMeters[channel], 0);
    }
}

void PrepareForDeviceStart(StatusBlock& status)
{
    StoreWord(status.Reserved4, 0);
    StoreWord(status.KeepAlive, 0);
    ClearMeters(status);
    StoreWord(status.MetersEnabled, 1);
}

void StoreMeter(uint8_t& meter, uint8_t value)
{
    WriteUCharNoFence(&meter, value);
}

uint32_t LoadWord(const uint32_t& word)
{
    return ReadULongNoFence(&word);
}

void StoreWord(uint32_t& word, uint32_t value)
{
    WriteULongNoFence(&word, value);
}

void AddToWord(uint32_t& word, uint32_t value)
{
    // An interlocked add rather than a load and a store, so a client's clear in between is never
    // overwritten with the old sum.
    InterlockedExchangeAddNoFence(AsLong(word), static_cast<LONG>(value));
}

uint32_t CountDownKeepAlive(StatusBlock& status)
{
    const uint32_t keepAlive = LoadWord(status.KeepAlive);
    // A zero word is left alone, so the countdown never wraps to 0xFFFFFFFF.
    if (keepAlive == 0)
        return 0;
    // One attempt: on a real-time path, and a client that keeps writing must
    // not hold the period up.
    const LONG expected = static_cast<LONG>(keepAlive);
    // Example: KeepAlive 3 is replaced by 2 and 3 is returned. If the client stored 10 after the
    // read, the exchange finds 10, leaves it, and 0 is returned.
    if (InterlockedCompareExchangeNoFence(AsLong(status.KeepAlive), static_cast<LONG>(keepAlive - 1), expected) !=
        expected)
        return 0;
    return keepAlive;
}

} // namespace StatusRules
