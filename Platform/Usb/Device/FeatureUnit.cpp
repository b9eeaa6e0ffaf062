/*
 * Implements one feature unit's controls: a master mute and a volume per channel in 1/256 dB, each
 * held in an atomic, with every change recomputing the linear gains the signal path reads.
 * request() decodes a class request's selector, channel and data stage, sends SET_CUR to
 * setMuted() or setVolume(), answers GET requests from the stored values or the range, and stalls
 * anything else.
 */
#include "Device/FeatureUnit.h"

#include <algorithm>
#include <cmath>

#include "usbaudio.h"

namespace pelgar::usb {

FeatureUnit::FeatureUnit(uint8_t id, VolumeRange range, bool muted)
    : id_(id), range_(range), muted_(muted), volume_{0, 0}, gain_{0.0f, 0.0f}
{
    // Gains start from the initial mute and a volume code of 0, so an unmuted unit begins at 0 dB,
    // gain 1.0.
    updateGains();
}

int16_t FeatureUnit::volume(uint8_t channel) const
{
    if (channel < 1 || channel > ChannelCount)
        return 0;
    return volume_[channel - 1].load(std::memory_order_relaxed);
}

double FeatureUnit::gainOf(int16_t code)
{
    if (code == SilenceCode)
        return 0.0;
    // Example: code -0x0600 is -1536 / 256 = -6 dB, giving 10^(-6/20), about 0.501.
    return std::pow(10.0, code / 256.0 / 20.0);
}

void FeatureUnit::setMuted(bool muted)
{
    muted_.store(muted, std::memory_order_relaxed);
    updateGains();
}

int16_t FeatureUnit::setVolume(uint8_t channel, int16_t code)
{
    if (channel < 1 || channel > ChannelCount)
        return 0;
    // The silence code is below every range minimum, so it skips the clamp to stay reachable. With
    // OutputRange, 0x0100 (+1 dB) is stored as 0.
    if (code != SilenceCode)
        code = std::clamp(code, range_.min, range_.max);
    volume_[channel - 1].store(code, std::memory_order_relaxed);
    updateGains();
    return code;
}

void FeatureUnit::updateGains()
{
    bool mute = muted_.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < ChannelCount; ++i) {
        double g = mute ? 0.0 : gainOf(volume_[i].load(std::memory_order_relaxed));
        gain_[i].store(static_cast<float>(g), std::memory_order_relaxed);
    }
}

FeatureUnit::Answer FeatureUnit::request(uint8_t bRequest, uint8_t selector, uint8_t channel,
                                         uint16_t wLength, std::span<uint8_t> data)
{
    constexpr Answer Stall{true, 0};
    // A request without a data stage, or whose buffer is shorter than wLength, is refused before
    // any byte is read or written.
    if (wLength == 0 || data.size() < wLength)
        return Stall;

    if (selector == USB_AUDIO_MUTE_CONTROL) {
        // Mute exists on the master channel only and has no range.
        if (channel != 0)
            return Stall;
        if (bRequest == USB_AUDIO_SET_CUR) {
            if (wLength != 1)
                return Stall;
            setMuted(data[0] != 0);
            return {false, 1};
        }
        if (bRequest == USB_AUDIO_GET_CUR) {
            data[0] = muted() ? 1 : 0;
            return {false, 1};
        }
        return Stall;
    }

    if (selector == USB_AUDIO_VOLUME_CONTROL) {
        if (channel < 1 || channel > ChannelCount)
            return Stall;
        if (bRequest == USB_AUDIO_SET_CUR) {
            if (wLength != 2)
                return Stall;
            // Little-endian: bytes 0x00 0xFA give 0xFA00, -6 dB. The stored code may be clamped,
            // but the reply still reports both bytes as taken.
            setVolume(channel, static_cast<int16_t>(data[0] | data[1] << 8));
            return {false, 2};
        }
        int16_t value;
        switch (bRequest) {
        case USB_AUDIO_GET_CUR: value = volume(channel); break;
        case USB_AUDIO_GET_MIN: value = range_.min; break;
        case USB_AUDIO_GET_MAX: value = range_.max; break;
        case USB_AUDIO_GET_RES: value = range_.res; break;
        default: return Stall;
        }
        auto bits = static_cast<uint16_t>(value);
        // A GET that asks for one byte gets only the low byte of the value.
        uint32_t n = std::min<uint32_t>(wLength, 2);
        data[0] = static_cast<uint8_t>(bits & 0xFF);
        if (n > 1)
            data[1] = static_cast<uint8_t>(bits >> 8);
        return {false, n};
    }
    return Stall;
}

} // namespace pelgar::usb
