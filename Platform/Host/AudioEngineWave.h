// The wave service's engine bound to the machine's audio engine: endpoints
// of a direction in the order the engine lists them, and wave streams that
// pump a program's buffers through an engine stream. A render buffer is
// written into the stream as it has room and is done once the stream's
// position has passed its last byte (it has been played, not only taken); a
// capture buffer is filled from what the stream recorded and is done when
// full. Each stream has a pump thread, woken by the engine's notify (which
// only signals) and every 10 ms.
#pragma once

#include "WaveEngine.h"

#include <pelgar/portcls/AudioEngine.h>

namespace pelgar::host {

class AudioEngineWave final : public WaveEngine {
public:
    explicit AudioEngineWave(portcls::AudioEngine& engine) : engine_(engine) {}

    std::vector<WaveEndpoint> endpoints(bool capture) override;
    NTSTATUS open(bool capture, uint32_t index, const WaveFormat& format, WaveStreamEvents* events,
                  std::unique_ptr<WaveStream>* stream) override;

    // The WAVE_FORMAT_* bits of a list of formats (rate class x channels x
    // 8 or 16 bits), as a device's capabilities show them.
    static uint32_t FormatBits(const std::vector<portcls::AudioFormat>& formats);

private:
    portcls::AudioEngine& engine_;
};

} // namespace pelgar::host
