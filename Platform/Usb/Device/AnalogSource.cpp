/*
 * Fills one input's buffer per call on the frame thread. Sine keeps its phase in cycles between
 * calls, so successive blocks join without a jump. A WAV source decodes its chosen channel fully
 * in open, so render only reads memory and keeps a position across calls.
 */
#include "Device/AnalogSource.h"

#include <cmath>
#include <numbers>

#include <sndfile.h>

namespace pelgar::usb {

void SilenceSource::render(float* out, uint32_t frames, uint32_t)
{
    for (uint32_t i = 0; i < frames; ++i)
        out[i] = 0.0f;
}

// For example, -6 dBFS gives 10^(-0.3), about 0.501 peak.
SineSource::SineSource(double frequency, double levelDbfs)
    : frequency_(frequency), amplitude_(std::pow(10.0, levelDbfs / 20.0))
{
}

void SineSource::render(float* out, uint32_t frames, uint32_t rate)
{
    // The step is cycles per frame, so 1000 Hz at 48000 Hz advances 1/48; a rate of 0 freezes the
    // phase.
    const double step = rate ? frequency_ / rate : 0.0;
    for (uint32_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(amplitude_ * std::sin(2.0 * std::numbers::pi * phase_));
        phase_ += step;
        // Wrapping into [0, 1) keeps the phase small, so precision does not drift over long runs.
        phase_ -= std::floor(phase_);
    }
}

WavFileSource::WavFileSource(std::vector<float> samples, bool loop)
    : samples_(std::move(samples)), loop_(loop)
{
}

std::unique_ptr<WavFileSource> WavFileSource::open(const std::string& path, uint32_t channel,
                                                   bool loop, std::string* error)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        if (error)
            *error = sf_strerror(nullptr);
        return nullptr;
    }
    if (channel >= static_cast<uint32_t>(info.channels)) {
        sf_close(file);
        if (error)
            *error = "the file has no channel " + std::to_string(channel);
        return nullptr;
    }
    std::vector<float> frame(static_cast<size_t>(info.channels));
    std::vector<float> samples;
    // A negative frame count from the file is clamped to 0 before reserving.
    samples.reserve(static_cast<size_t>(info.frames > 0 ? info.frames : 0));
    // Reads one interleaved frame at a time and keeps only the chosen channel.
    while (sf_readf_float(file, frame.data(), 1) == 1)
        samples.push_back(frame[channel]);
    sf_close(file);
    return std::unique_ptr<WavFileSource>(new WavFileSource(std::move(samples), loop));
}

void WavFileSource::render(float* out, uint32_t frames, uint32_t)
{
    for (uint32_t i = 0; i < frames; ++i) {
        if (position_ >= samples_.size()) {
            // The empty check keeps a looping source with no samples from indexing an empty
            // vector.
            if (!loop_ || samples_.empty()) {
                out[i] = 0.0f;
                continue;
            }
            position_ = 0;
        }
        out[i] = samples_[position_++];
    }
}

void LoopbackSource::render(float* out, uint32_t frames, uint32_t)
{
    for (uint32_t i = 0; i < frames; ++i)
        out[i] = 0.0f;
}

} // namespace pelgar::usb
