// What the machine's wave service needs of an audio engine: the endpoints of
// each direction, in a stable order, and streams on them that take a wave
// program's buffers in order. The machine binds it to its audio engine;
// tests bind it to an engine of their own.
#pragma once

#include <pelgar/win32/Protocol.h>

#include <ntstatus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelgar::host {

using win32::protocol::WaveFormat;

struct WaveEndpoint {
    std::wstring name;
    uint32_t channels = 0; // the most the endpoint takes
    uint32_t formats = 0;  // WAVE_FORMAT_* bits of the rates, widths and channel counts it takes
};

// Told by the engine about a stream, from any of its threads (possibly at
// DISPATCH_LEVEL): take note and return; never call back into the stream.
class WaveStreamEvents {
public:
    virtual ~WaveStreamEvents() = default;
    // The buffer added with tag is finished: bytes of it played (render) or
    // filled (capture). Buffers finish in the order they were added.
    virtual void bufferDone(uint64_t tag, uint32_t bytes) = 0;
    // The endpoint went away (its filter was withdrawn): the stream moves no
    // more and its buffers will not finish.
    virtual void ended(NTSTATUS why) = 0;
};

class WaveStream {
public:
    // Stops; buffers not finished are dropped without bufferDone. No event
    // comes after the destructor returns.
    virtual ~WaveStream() = default;
    // data stays valid and untouched by anyone else until the buffer is done,
    // or dropped by reset or the destructor.
    virtual NTSTATUS addBuffer(uint64_t tag, char* data, uint32_t length) = 0;
    virtual NTSTATUS run() = 0;
    // Stops moving, keeping the position. A capture stream finishes its
    // buffer in progress with what it holds (bufferDone before pause returns).
    virtual NTSTATUS pause() = 0;
    // Stops and forgets: a capture buffer in progress finishes with what it
    // holds (bufferDone before reset returns), every other buffer is dropped,
    // and the position goes back to 0.
    virtual void reset() = 0;
    // Bytes played or recorded since the stream opened or was last reset.
    virtual uint64_t positionBytes() = 0;
};

class WaveEngine {
public:
    virtual ~WaveEngine() = default;
    virtual std::vector<WaveEndpoint> endpoints(bool capture) = 0;
    // Opens a stream on the index-th endpoint of the direction (stream null:
    // only asks whether the format would be taken). STATUS_NOT_FOUND: no such
    // endpoint; STATUS_NOT_SUPPORTED: the endpoint refuses the format.
    virtual NTSTATUS open(bool capture, uint32_t index, const WaveFormat& format, WaveStreamEvents* events,
                          std::unique_ptr<WaveStream>* stream) = 0;
};

} // namespace pelgar::host
