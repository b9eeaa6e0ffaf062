// The machine's audio engine: the operating system's side of the port class
// library. It sees the filters adapter drivers register and the physical
// connections between them as render and capture endpoints, opens pins on
// them, drives their states and exchanges audio with them through mappings.
// Programs reach it through the machine's server, which calls this interface
// on their behalf; several programs may play to one endpoint at once (their
// audio is mixed, with saturation, into the endpoint's format) and several may
// record from one (each gets every frame).
//
// Threads. Every method may be called from any thread at PASSIVE_LEVEL; the
// engine serialises them itself. A stream's Notify runs on the thread that
// moves audio (the bus's completion thread, at DISPATCH_LEVEL, or the
// control thread when a stream ends): it may only signal (write an eventfd,
// notify a condition variable, set a flag) and must not call back into the
// engine or block.
#pragma once

#include <ntstatus.h>
#include <guiddef.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelgar::kernel {
class Machine;
}

namespace pelgar::portcls {

// Stable for as long as the endpoint exists; never reused while the machine
// runs (an endpoint withdrawn and registered again gets a new id).
using EndpointId = uint32_t;
using StreamId = uint64_t;

enum class EndpointKind { Render, Capture };

// Interleaved little-endian PCM.
struct AudioFormat {
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    uint16_t bitsPerSample = 0;      // container: 8, 16, 24 or 32
    uint16_t validBitsPerSample = 0; // at most bitsPerSample
    uint32_t channelMask = 0;        // speaker positions (3: front left and right)

    uint32_t blockAlign() const { return uint32_t(channels) * bitsPerSample / 8; }
    uint32_t bytesPerSecond() const { return sampleRate * blockAlign(); }
    bool operator==(const AudioFormat&) const = default;
};

// A client's WAVEFORMATEX (tag 1, PCM) or WAVEFORMATEXTENSIBLE (tag 0xFFFE with
// the PCM subformat), as the bytes it sent: STATUS_SUCCESS with *format filled,
// STATUS_INVALID_PARAMETER when the bytes are not a consistent wave format
// (too short, block align or byte rate that disagree, zero channels or rate),
// STATUS_NOT_SUPPORTED when it is a consistent format other than PCM.
NTSTATUS ParseWaveFormat(const void* bytes, size_t length, AudioFormat* format);

struct EndpointInfo {
    EndpointId id = 0;
    EndpointKind kind = EndpointKind::Render;
    // The installation manifest's name for the pin name its pins carry;
    // else the filter's own name.
    std::string displayName;
    std::string filterName; // the reference string the wave filter was registered under
    // From the category of the topology filter's outer bridge pin: "Speakers",
    // "Headphones", "Line", "Microphone" or "Connector".
    std::string formFactor;
    // What the endpoint plays or records, as the wave filter's own data
    // range intersection produced it; the first is the endpoint's mix format.
    std::vector<AudioFormat> formats;
};

// A client's view of its stream.
enum class StreamState { Stopped, Paused, Running };

struct StreamStatus {
    StreamState state = StreamState::Stopped;
    // Render: bytes written and not yet played. Capture: bytes recorded and
    // not yet read.
    uint64_t bytesQueued = 0;
    // Bytes played to the endpoint (render: released by the driver) or
    // recorded from it (capture) since the stream was opened or reset.
    uint64_t position = 0;
    // Capture: bytes recorded that did not fit the stream's buffer (the
    // client read too slowly). Render: bytes of silence the engine played
    // while the stream ran without data.
    uint64_t dropped = 0;
    // STATUS_SUCCESS while the stream can play; otherwise why it ended:
    // STATUS_DEVICE_REMOVED when its endpoint's filter was withdrawn, or the
    // status with which the driver refused the stream. An ended stream does
    // nothing but answer status and be closed.
    NTSTATUS error = STATUS_SUCCESS;
};

struct StreamOptions {
    // Called when the stream's position moves, when it has room or data, and
    // when it ends (see Threads above). May be empty.
    std::function<void()> notify;
    // The stream's buffer between the client and the engine; 0: one second
    // of audio in the stream's format.
    size_t bufferBytes = 0;
};

// Who reads the display names: the pin-name GUID and the text shown for it
// (the installation manifest's [[endpoint]] table).
struct EndpointDisplayName {
    GUID pinName;
    std::string displayName;
};

class AudioEngine {
public:
    // One engine per machine; it sees the filters registered from now on.
    AudioEngine(kernel::Machine& machine, std::vector<EndpointDisplayName> names);
    ~AudioEngine(); // ends every stream (STATUS_DEVICE_REMOVED)
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Endpoints in the order they arrived.
    std::vector<EndpointInfo> endpoints() const;
    // STATUS_NOT_FOUND for an id that names no endpoint (or one withdrawn).
    NTSTATUS endpoint(EndpointId id, EndpointInfo* info) const;
    // Whether a stream of this format can be opened (a format query):
    // STATUS_SUCCESS, STATUS_NOT_FOUND (no such endpoint) or STATUS_NO_MATCH.
    NTSTATUS isFormatSupported(EndpointId id, const AudioFormat& format) const;

    // Opens a stream, stopped. STATUS_NOT_FOUND: no such endpoint;
    // STATUS_NO_MATCH: a format the endpoint does not offer; a driver's
    // refusal comes back as its status.
    NTSTATUS openStream(EndpointId id, const AudioFormat& format, StreamOptions options, StreamId* stream);
    // Closes it (a running stream stops first); ids of closed streams are
    // never reused. Closing an unknown id does nothing.
    void closeStream(StreamId stream);

    // State changes. Every one answers STATUS_INVALID_HANDLE for an unknown
    // stream and the stream's error once it has ended.
    NTSTATUS start(StreamId stream);  // Stopped or Paused -> Running
    NTSTATUS pause(StreamId stream);  // Running -> Paused; queue and position kept
    NTSTATUS stop(StreamId stream);   // -> Stopped; queue and position kept
    NTSTATUS reset(StreamId stream);  // -> Stopped; queue emptied, position 0

    // Render: copies up to `bytes` (whole frames) into the stream's buffer;
    // *accepted says how many went in (0 when the buffer is full).
    NTSTATUS write(StreamId stream, const void* data, size_t bytes, size_t* accepted);
    // Capture: takes up to `bytes` (whole frames) of what was recorded.
    NTSTATUS read(StreamId stream, void* data, size_t bytes, size_t* got);
    NTSTATUS status(StreamId stream, StreamStatus* status) const;

    // Told when an endpoint arrives (arrived = true) or is withdrawn. Runs
    // on the thread that registers or withdraws the filter; it must not
    // call back into the engine. Answers a number for removeEndpointListener.
    int addEndpointListener(std::function<void(const EndpointInfo& endpoint, bool arrived)> listener);
    void removeEndpointListener(int listener);

    // What the endpoint's pin has done since it was opened (diagnostics and
    // tests). STATUS_NOT_FOUND for no such endpoint; all zero while no
    // stream is open on it.
    struct PinActivity {
        bool open = false;
        int ksState = 0;                // 0 stop, 1 acquire, 2 pause, 3 run
        uint64_t serviceCalls = 0;      // the miniport stream's Service, through its service group
        uint64_t mappingsHanded = 0;
        uint64_t mappingsReleased = 0;
        uint64_t mappingsRevoked = 0;
        uint64_t bytesReleased = 0;
    };
    NTSTATUS pinActivity(EndpointId id, PinActivity* activity) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pelgar::portcls
