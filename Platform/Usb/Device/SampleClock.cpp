#include "Device/SampleClock.h"

#include <algorithm>
#include <cmath>

namespace pelgar::usb {

void SampleClock::setRate(uint32_t rate)
{
    rate_ = rate;
    fraction_ = 0;
    updateStep();
}

void SampleClock::setDriftPpm(double ppm)
{
    if (std::isnan(ppm))
        ppm = 0.0;
    ppm = std::clamp(ppm, -MaxDriftPpm, MaxDriftPpm);
    if (ppm == ppm_)
        return;
    ppm_ = ppm;
    updateStep();
}

void SampleClock::updateStep()
{
    // rate frames per second = rate / 1000 per bus frame = rate * 1e6 billionths.
    step_ = std::llround(static_cast<double>(rate_) * (1e6 + ppm_));
}

} // namespace pelgar::usb
