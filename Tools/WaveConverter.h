// Audio on its way between a file and an endpoint of another rate or channel
// count: channels mapped (mono spread to both sides, more folded to the first
// ones), then the rate changed with libsamplerate. Samples are floats in
// -1..1, interleaved.
#pragma once

#include <samplerate.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelgar::tools {

class WaveConverter {
public:
    WaveConverter(uint32_t fromRate, uint32_t fromChannels, uint32_t toRate, uint32_t toChannels);
    ~WaveConverter();
    WaveConverter(const WaveConverter&) = delete;
    WaveConverter& operator=(const WaveConverter&) = delete;

    // False (with the reason) when the resampler could not be set up.
    bool ok(std::string* error) const;
    // Converts frames of input; last flushes what the resampler holds back.
    // Appends the converted frames to *out.
    void convert(const float* in, size_t frames, bool last, std::vector<float>* out);

private:
    uint32_t fromRate_, fromChannels_, toRate_, toChannels_;
    SRC_STATE* state_ = nullptr;
    int error_ = 0;
    std::vector<float> mapped_;
};

// Float samples to interleaved little-endian PCM of 8 (unsigned), 16, 24 or
// 32 bits, clipped; and back.
void ToPcm(const float* in, size_t samples, uint32_t bits, std::vector<char>* out);
void FromPcm(const char* in, size_t samples, uint32_t bits, std::vector<float>* out);

} // namespace pelgar::tools
