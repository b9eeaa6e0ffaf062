#include "CntrlDriver/StatusRules.h"

#include <atomic>

#include "CntrlDriver/SampleMath.h"

namespace StatusRules {

uint8_t PeakMeter(const int32_t* samples, uint32_t count) { return MeterOfPeak16(SampleMath::Peak16(samples, count)); }

void ClearMeters(StatusBlock& status)
{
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
    std::atomic_ref<uint8_t>(meter).store(value, std::memory_order_relaxed);
}

uint32_t LoadWord(const uint32_t& word)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_relaxed);
}

void StoreWord(uint32_t& word, uint32_t value)
{
    std::atomic_ref<uint32_t>(word).store(value, std::memory_order_relaxed);
}

void AddToWord(uint32_t& word, uint32_t value)
{
    std::atomic_ref<uint32_t>(word).fetch_add(value, std::memory_order_relaxed);
}

uint32_t CountDownKeepAlive(StatusBlock& status)
{
    uint32_t keepAlive = LoadWord(status.KeepAlive);
    if (keepAlive == 0)
        return 0;
    // One attempt: on a real-time path, and a client that keeps writing must
    // not hold the period up.
    if (!std::atomic_ref<uint32_t>(status.KeepAlive)
             .compare_exchange_strong(keepAlive, keepAlive - 1, std::memory_order_relaxed))
        return 0;
    return keepAlive;
}

} // namespace StatusRules
