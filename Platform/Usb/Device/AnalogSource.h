// What feeds one analog input of the device. Sources render on the device's
// frame thread: they allocate nothing and make no system call there (a WAV
// file is read into memory when the source is made).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelgar::usb {

class AnalogSource {
public:
    virtual ~AnalogSource() = default;
    // Writes `frames` samples (full scale +-1.0) at `rate` Hz.
    virtual void render(float* out, uint32_t frames, uint32_t rate) = 0;
    // The loopback cable is fed by the device itself, not rendered.
    virtual bool isLoopback() const { return false; }
};

class SilenceSource final : public AnalogSource {
public:
    void render(float* out, uint32_t frames, uint32_t rate) override;
};

// A sine of `frequency` Hz with its peak at `levelDbfs` (0 dBFS = full scale),
// starting at phase 0 with the first frame it renders.
class SineSource final : public AnalogSource {
public:
    SineSource(double frequency, double levelDbfs);
    void render(float* out, uint32_t frames, uint32_t rate) override;

private:
    double frequency_;
    double amplitude_;
    double phase_ = 0.0; // cycles, 0..1
};

// One channel of a WAV file, played once (then silence) or in a loop. The
// samples are played at the device's rate whatever rate the file names.
class WavFileSource final : public AnalogSource {
public:
    // nullptr with a reason in `error` when the file cannot be read or has no
    // channel `channel`.
    static std::unique_ptr<WavFileSource> open(const std::string& path, uint32_t channel, bool loop,
                                               std::string* error);
    void render(float* out, uint32_t frames, uint32_t rate) override;
    size_t length() const { return samples_.size(); }

private:
    WavFileSource(std::vector<float> samples, bool loop);
    std::vector<float> samples_;
    bool loop_;
    size_t position_ = 0;
};

// The loopback cable: the input takes the output of the same number after the
// device's loopback delay.
class LoopbackSource final : public AnalogSource {
public:
    void render(float* out, uint32_t frames, uint32_t rate) override;
    bool isLoopback() const override { return true; }
};

} // namespace pelgar::usb
