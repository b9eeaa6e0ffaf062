/*
 * Implements WaveConverter plus the PCM packing around it. The constructor makes a libsamplerate
 * state only when the rates differ; convert maps channels into the scratch mapped_ buffer, then
 * either appends those frames as they are or feeds them to src_process in a loop. ToPcm and
 * FromPcm use 2^(bits-1) as full scale in both directions.
 */
#include "WaveConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pelgar::tools {

WaveConverter::WaveConverter(uint32_t fromRate, uint32_t fromChannels, uint32_t toRate, uint32_t toChannels)
    : fromRate_(fromRate), fromChannels_(fromChannels), toRate_(toRate), toChannels_(toChannels)
{
    // Channels are mapped before resampling, so the state is made with the output channel count;
    // error_ keeps its code for ok().
    if (fromRate_ != toRate_)
        state_ = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(toChannels_), &error_);
}

WaveConverter::~WaveConverter()
{
    if (state_)
        src_delete(state_);
}

bool WaveConverter::ok(std::string* error) const
{
    // Equal rates need no resampler, so only a failed src_new reports false.
    if (fromRate_ == toRate_ || state_)
        return true;
    *error = src_strerror(error_);
    return false;
}

void WaveConverter::convert(const float* in, size_t frames, bool last, std::vector<float>* out)
{
    // Channels first, so that the resampler works on what the endpoint takes.
    const float* source = in;
    // A mono source is copied to every output channel; a mono target averages the first two
    // inputs, (0.4 + 0.2) / 2 = 0.3; otherwise channels are copied by index and extra outputs stay
    // 0.
    if (fromChannels_ != toChannels_) {
        mapped_.assign(frames * toChannels_, 0.0f);
        for (size_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < toChannels_; ++c) {
                float v;
                if (fromChannels_ == 1)
                    v = in[f];
                else if (toChannels_ == 1)
                    v = 0.5f * (in[f * fromChannels_] + in[f * fromChannels_ + 1]);
                else
                    v = c < fromChannels_ ? in[f * fromChannels_ + c] : 0.0f;
                mapped_[f * toChannels_ + c] = v;
            }
        source = mapped_.data();
    }
    // Without a resampler the mapped frames are appended unchanged.
    if (!state_) {
        out->insert(out->end(), source, source + frames * toChannels_);
        return;
    }
    const double ratio = static_cast<double>(toRate_) / fromRate_;
    size_t done = 0;
    for (;;) {
        // Room for the expected output plus 256 frames of slack: 480 frames from 44100 to 48000 Hz
        // gives ceil(522.45) + 256 = 779.
        size_t room = static_cast<size_t>(std::ceil((frames - done) * ratio)) + 256;
        size_t at = out->size();
        out->resize(at + room * toChannels_);
        SRC_DATA data{};
        data.data_in = source + done * toChannels_;
        data.input_frames = static_cast<long>(frames - done);
        data.data_out = out->data() + at;
        data.output_frames = static_cast<long>(room);
        data.src_ratio = ratio;
        data.end_of_input = last ? 1 : 0;
        // On error the unfilled room is dropped, so only earlier rounds' output remains.
        if (src_process(state_, &data) != 0) {
            out->resize(at);
            return;
        }
        // Shrinks to the frames actually made; the next round goes on from the input not yet used.
        out->resize(at + static_cast<size_t>(data.output_frames_gen) * toChannels_);
        done += static_cast<size_t>(data.input_frames_used);
        // Done when all input is taken and (at the end) nothing more comes.
        if (done >= frames && (!last || data.output_frames_gen == 0))
            return;
    }
}

void ToPcm(const float* in, size_t samples, uint32_t bits, std::vector<char>* out)
{
    const size_t width = bits / 8;
    size_t at = out->size();
    out->resize(at + samples * width);
    char* p = out->data() + at;
    for (size_t i = 0; i < samples; ++i, p += width) {
        double v = std::clamp(static_cast<double>(in[i]), -1.0, 1.0);
        if (bits == 8) {
            *p = static_cast<char>(static_cast<uint8_t>(std::lround(v * 127.0) + 128));
            continue;
        }
        // Full scale is 2^(bits-1), as FromPcm reads it, so that samples
        // that are not converted come back exactly.
        double scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
        // With 16 bits the scale is 32768: 1.0 would give 32768 and is held at 32767, while -1.0
        // stays -32768.
        int64_t s = std::min<int64_t>(std::llround(v * scale), static_cast<int64_t>(scale) - 1);
        // The low width bytes of the two's complement value are stored least significant first.
        uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(s));
        for (size_t b = 0; b < width; ++b)
            p[b] = static_cast<char>(u >> (8 * b));
    }
}

void FromPcm(const char* in, size_t samples, uint32_t bits, std::vector<float>* out)
{
    const size_t width = bits / 8;
    size_t at = out->size();
    out->resize(at + samples);
    for (size_t i = 0; i < samples; ++i, in += width) {
        if (bits == 8) {
            (*out)[at + i] = (static_cast<uint8_t>(*in) - 128) / 128.0f;
            continue;
        }
        uint32_t u = 0;
        for (size_t b = 0; b < width; ++b)
            u |= static_cast<uint32_t>(static_cast<uint8_t>(in[b])) << (8 * b);
        // Shifted to the top so every width shares the 2^31 divisor: 16-bit 0x8000 becomes
        // 0x80000000, which is -1.0.
        u <<= 32 - bits; // sign in the top bit
        (*out)[at + i] = static_cast<float>(static_cast<int32_t>(u) / 2147483648.0);
    }
}

} // namespace pelgar::tools
