// The device's own sample clock, seen one 1 ms bus frame at a time: how many
// frames the converters run in each bus frame. A fractional accumulator in
// billionths of a frame keeps the count exact over any run: after k bus
// frames exactly floor(k * rate * (1e6 + ppm) / 1e9) frames have passed.
#pragma once

#include <cstdint>

namespace pelgar::usb {

class SampleClock {
public:
    static constexpr double MaxDriftPpm = 1000.0;

    explicit SampleClock(uint32_t rate = 48000) { setRate(rate); }

    // A new rate restarts the accumulator.
    void setRate(uint32_t rate);
    // Drift of the device's crystal against the bus, clamped to +-1000 ppm;
    // the accumulated fraction is kept.
    void setDriftPpm(double ppm);

    uint32_t rate() const { return rate_; }
    double driftPpm() const { return ppm_; }

    // Frames in the next bus frame.
    uint32_t nextFrameCount()
    {
        fraction_ += step_;
        auto whole = static_cast<uint32_t>(fraction_ / Unit);
        fraction_ -= static_cast<int64_t>(whole) * Unit;
        return whole;
    }

    // Upper bound of nextFrameCount() for any rate and drift we accept.
    static constexpr uint32_t MaxFramesPerBusFrame = 49;

private:
    static constexpr int64_t Unit = 1'000'000'000; // one frame

    void updateStep();

    uint32_t rate_ = 0;
    double ppm_ = 0.0;
    int64_t step_ = 0;     // billionths of a frame per bus frame
    int64_t fraction_ = 0; // 0 .. Unit-1
};

} // namespace pelgar::usb
