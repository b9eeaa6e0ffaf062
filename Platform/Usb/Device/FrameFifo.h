// The device's playback buffer between the USB side and the converters: a
// single-producer single-consumer ring of 16-bit stereo frames. The producer
// (the OUT packet path) and the consumer (the converter clock) run on
// different threads without a lock; positions are free-running counters.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

namespace pelgar::usb {

class FrameFifo {
public:
    static constexpr uint32_t Capacity = 1024; // frames, a power of two

    struct Frame {
        int16_t left;
        int16_t right;
    };

    // Producer: appends up to `count` frames, returns how many fitted.
    uint32_t push(const Frame* frames, uint32_t count)
    {
        uint32_t w = write_.load(std::memory_order_relaxed);
        uint32_t r = read_.load(std::memory_order_acquire);
        uint32_t n = std::min(count, Capacity - (w - r));
        for (uint32_t i = 0; i < n; ++i)
            data_[(w + i) & (Capacity - 1)] = frames[i];
        write_.store(w + n, std::memory_order_release);
        return n;
    }

    // Consumer: frames waiting.
    uint32_t level() const
    {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    }

    // Consumer: takes up to `count` frames, returns how many there were.
    uint32_t pop(Frame* out, uint32_t count)
    {
        uint32_t r = read_.load(std::memory_order_relaxed);
        uint32_t w = write_.load(std::memory_order_acquire);
        uint32_t n = std::min(count, w - r);
        for (uint32_t i = 0; i < n; ++i)
            out[i] = data_[(r + i) & (Capacity - 1)];
        read_.store(r + n, std::memory_order_release);
        return n;
    }

    // Consumer: drops up to `count` frames.
    uint32_t skip(uint32_t count)
    {
        uint32_t r = read_.load(std::memory_order_relaxed);
        uint32_t w = write_.load(std::memory_order_acquire);
        uint32_t n = std::min(count, w - r);
        read_.store(r + n, std::memory_order_release);
        return n;
    }

    // Any side: the producer's position, a mark for skipTo().
    uint32_t writePosition() const { return write_.load(std::memory_order_acquire); }

    // Consumer: drops the frames written before `mark` (a writePosition()
    // taken earlier) that are still waiting.
    void skipTo(uint32_t mark)
    {
        uint32_t r = read_.load(std::memory_order_relaxed);
        if (static_cast<int32_t>(mark - r) > 0)
            read_.store(mark, std::memory_order_release);
    }

private:
    std::array<Frame, Capacity> data_{};
    alignas(64) std::atomic<uint32_t> write_{0};
    alignas(64) std::atomic<uint32_t> read_{0};
};

} // namespace pelgar::usb
