// One feature unit of the audio function: a master mute and a volume per
// channel (two channels). The control thread sets the controls; the signal
// path reads one ready gain per channel, computed when a control changes
// (10^(dB/20), zero when muted or at the silence code).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace pelgar::usb {

class FeatureUnit {
public:
    struct VolumeRange {
        int16_t min;  // 1/256 dB
        int16_t max;
        int16_t res;
    };

    // How a class request addressed to this unit ended.
    struct Answer {
        bool stall;
        uint32_t length; // bytes of the data stage used
    };

    static constexpr uint32_t ChannelCount = 2;
    static constexpr int16_t SilenceCode = INT16_MIN; // 0x8000: minus infinity

    FeatureUnit(uint8_t id, VolumeRange range, bool muted);

    uint8_t id() const { return id_; }
    VolumeRange range() const { return range_; }

    bool muted() const { return muted_.load(std::memory_order_relaxed); }
    // Channel 1 or 2, as the class numbers them.
    int16_t volume(uint8_t channel) const;

    // Control side (one caller at a time).
    void setMuted(bool muted);
    // Stores the code clamped to the range; the silence code is kept as is.
    // Returns the stored code.
    int16_t setVolume(uint8_t channel, int16_t code);

    // A class request to this unit: bRequest, control selector, channel and
    // the data stage (in: the buffer to fill, wLength bytes; out: the bytes).
    Answer request(uint8_t bRequest, uint8_t selector, uint8_t channel, uint16_t wLength,
                   std::span<uint8_t> data);

    // Signal side: linear gain of channel index 0 or 1.
    float gain(uint32_t index) const { return gain_[index].load(std::memory_order_relaxed); }

    // 10^(code / 256 / 20); 0 for the silence code.
    static double gainOf(int16_t code);

private:
    void updateGains();

    const uint8_t id_;
    const VolumeRange range_;
    std::atomic<bool> muted_;
    std::atomic<int16_t> volume_[ChannelCount];
    std::atomic<float> gain_[ChannelCount];
};

} // namespace pelgar::usb
