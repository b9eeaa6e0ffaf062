/*
 * Connects the host's wave interface to the portcls AudioEngine. `endpoints` lists the engine
 * endpoints of one direction with a widened name, the largest channel count and a mask of classic
 * formats. `open` turns the client's format into engine terms through the engine's own wave-format
 * parser, then either only asks whether the endpoint takes it (null `stream`) or opens an
 * EngineWaveStream. Each stream runs a pump thread, woken by the engine's notify callback or every
 * 10 ms; the pump and the client calls all run `moveLocked` under `lock_`, which moves bytes
 * between client buffers and the engine and reports finished buffers through WaveStreamEvents.
 */
#include "AudioEngineWave.h"

#include <pelgar/portcls/AudioEngine.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace pelgar::host {

namespace {

using portcls::AudioEngine;
using portcls::AudioFormat;
using portcls::EndpointInfo;
using portcls::EndpointKind;
using portcls::StreamId;

// Keeps the engine's order, so an index into the result counts only endpoints of the requested
// direction; `open` relies on the same filtering.
std::vector<EndpointInfo> EndpointsOf(AudioEngine& engine, bool capture)
{
    std::vector<EndpointInfo> list;
    for (auto& e : engine.endpoints())
        if ((e.kind == EndpointKind::Capture) == capture)
            list.push_back(std::move(e));
    return list;
}

// A lead byte from 0xF0 takes three continuation bytes, from 0xE0 two, from 0xC0 one; `0x3F >>
// extra` keeps the lead's payload bits (0xE2: extra 2, mask 0x0F, payload 2); a sequence cut off
// by the string's end keeps what was gathered.
std::wstring Widen(const std::string& utf8)
{
    std::wstring out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        uint32_t code = extra ? c & (0x3F >> extra) : c;
        ++i;
        for (int k = 0; k < extra && i < utf8.size(); ++k, ++i)
            code = code << 6 | (static_cast<unsigned char>(utf8[i]) & 0x3F);
        out.push_back(static_cast<wchar_t>(code));
    }
    return out;
}

// The client's format as WAVEFORMATEX(TENSIBLE) bytes, read by the engine's
// own parser (one reading of a wave format for the whole machine).
NTSTATUS ToAudioFormat(const WaveFormat& f, AudioFormat* format)
{
    // Bytes 0–17 are WAVEFORMATEX with cbSize at 16; bytes 18–39 are the extensible tail (valid
    // bits, channel mask, subformat), which is passed to the parser only when the tag is 0xFFFE.
    uint8_t bytes[40] = {};
    auto put16 = [&](size_t at, uint32_t v) {
        bytes[at] = static_cast<uint8_t>(v);
        bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    bool extensible = f.formatTag == 0xFFFE;
    put16(0, f.formatTag);
    put16(2, f.channels);
    put32(4, f.samplesPerSec);
    // Average bytes per second, e.g. 48000 × 4 = 192000 for 16-bit stereo.
    put32(8, f.samplesPerSec * f.blockAlign);
    put16(12, f.blockAlign);
    put16(14, f.bitsPerSample);
    put16(16, extensible ? 22 : 0);
    put16(18, f.validBitsPerSample);
    put32(20, f.channelMask);
    std::memcpy(bytes + 24, f.subFormat, 16);
    NTSTATUS result = portcls::ParseWaveFormat(bytes, extensible ? 40 : 18, format);
    // A format that does not hold together is one no endpoint takes.
    return result == STATUS_INVALID_PARAMETER ? STATUS_NOT_SUPPORTED : result;
}

// The engine answers STATUS_NO_MATCH for an endpoint/format mismatch; clients see
// STATUS_NOT_SUPPORTED, as for a malformed format.
NTSTATUS FromEngine(NTSTATUS s) { return s == STATUS_NO_MATCH ? STATUS_NOT_SUPPORTED : s; }

class EngineWaveStream final : public WaveStream {
public:
    EngineWaveStream(AudioEngine& engine, bool capture, uint32_t blockAlign, WaveStreamEvents* events)
        : engine_(engine), capture_(capture), blockAlign_(blockAlign), events_(events)
    {
    }

    NTSTATUS open(portcls::EndpointId endpoint, const AudioFormat& format)
    {
        portcls::StreamOptions options;
        // Sets `woken_` under `wakeLock_`, so a notify arriving while the pump is between checks
        // is not lost.
        options.notify = [this] {
            std::lock_guard<std::mutex> held(wakeLock_);
            woken_ = true;
            wake_.notify_one();
        };
        NTSTATUS result = engine_.openStream(endpoint, format, std::move(options), &id_);
        if (NT_SUCCESS(result))
            pump_ = std::thread([this] { pumpLoop(); });
        return result;
    }

    // The pump is stopped and joined before the stream closes, so `moveLocked` never runs against
    // a closed stream.
    ~EngineWaveStream() override
    {
        {
            std::lock_guard<std::mutex> held(wakeLock_);
            stopping_ = true;
            wake_.notify_one();
        }
        if (pump_.joinable())
            pump_.join();
        if (id_)
            engine_.closeStream(id_);
    }

    NTSTATUS addBuffer(uint64_t tag, char* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> held(lock_);
        if (ended_)
            return STATUS_DEVICE_REMOVED;
        // Render: only whole frames play; a piece of a frame at the end of a
        // buffer is skipped.
        uint32_t usable = capture_ ? length : length / blockAlign_ * blockAlign_;
        // Render example: blockAlign 4 and length 10 give usable 8, and `end` = previous
        // `queuedEnd_` + 8.
        queued_.push_back(Buffer{tag, data, length, usable, 0, queuedEnd_ + usable});
        queuedEnd_ += usable;
        moveLocked();
        return STATUS_SUCCESS;
    }

    NTSTATUS run() override
    {
        std::lock_guard<std::mutex> held(lock_);
        return engine_.start(id_);
    }

    NTSTATUS pause() override
    {
        std::lock_guard<std::mutex> held(lock_);
        NTSTATUS result = engine_.pause(id_);
        if (capture_) {
            // Hands back the partly filled front buffer with what it got, so the client has the
            // data recorded before the pause.
            moveLocked(); // what was recorded before the pause
            finishPartialLocked();
        }
        return result;
    }

    void reset() override
    {
        std::lock_guard<std::mutex> held(lock_);
        if (capture_) {
            engine_.pause(id_);
            moveLocked();
            finishPartialLocked();
        }
        engine_.reset(id_);
        queued_.clear();
        // The engine's position restarts at zero after reset, so the running end count restarts
        // too.
        queuedEnd_ = 0;
    }

    uint64_t positionBytes() override
    {
        portcls::StreamStatus s;
        // Reports 0 when the engine cannot give a status.
        return NT_SUCCESS(engine_.status(id_, &s)) ? s.position : 0;
    }

private:
    struct Buffer {
        uint64_t tag;
        char* data;
        uint32_t length;
        uint32_t usable;  // render: the whole frames of it
        uint32_t moved;   // render: written into the stream; capture: filled
        uint64_t end;     // render: the stream position after its last byte
    };

    void pumpLoop()
    {
        std::unique_lock<std::mutex> wait(wakeLock_);
        while (!stopping_) {
            // Wakes at least every 10 ms even without a notify. It drops `wakeLock_` before taking
            // `lock_`, so the pump never holds both and the notify callback can set `woken_`
            // meanwhile.
            wake_.wait_for(wait, std::chrono::milliseconds(10), [&] { return stopping_ || woken_; });
            woken_ = false;
            if (stopping_)
                return;
            wait.unlock();
            {
                std::lock_guard<std::mutex> held(lock_);
                moveLocked();
            }
            wait.lock();
        }
    }

    // Moves what can move: render bytes into the stream and buffers played
    // out back; capture bytes out of the stream into buffers, full ones back.
    void moveLocked()
    {
        if (ended_)
            return;
        portcls::StreamStatus s;
        // Ends the stream once: `ended_` makes later `addBuffer` calls fail with
        // STATUS_DEVICE_REMOVED, and a stream that stopped without an error code is reported as
        // removed.
        if (!NT_SUCCESS(engine_.status(id_, &s)) || s.error != STATUS_SUCCESS) {
            ended_ = true;
            events_->ended(NT_SUCCESS(s.error) ? STATUS_DEVICE_REMOVED : s.error);
            return;
        }
        if (capture_) {
            while (!queued_.empty()) {
                Buffer& b = queued_.front();
                // Only whole frames are read: with length 10, blockAlign 4 and nothing moved, room
                // is 8. A buffer with less than a frame left is returned at once, and a short read
                // leaves the front buffer waiting.
                size_t room = (b.length - b.moved) / blockAlign_ * blockAlign_;
                size_t got = 0;
                if (room)
                    engine_.read(id_, b.data + b.moved, room, &got);
                b.moved += static_cast<uint32_t>(got);
                if (room && got < room)
                    return;
                events_->bufferDone(b.tag, b.moved);
                queued_.pop_front();
            }
            return;
        }
        // Buffers are written in queue order and the loop stops at the first one the engine did
        // not fully accept, so no later bytes overtake it.
        for (Buffer& b : queued_) {
            if (b.moved == b.usable)
                continue;
            size_t accepted = 0;
            engine_.write(id_, b.data + b.moved, b.usable - b.moved, &accepted);
            b.moved += static_cast<uint32_t>(accepted);
            if (b.moved < b.usable)
                break;
        }
        // A buffer is done once played; the stream's position counts from
        // the last reset, as the buffers' ends do.
        while (!queued_.empty() && queued_.front().moved == queued_.front().usable &&
               queued_.front().end <= s.position) {
            events_->bufferDone(queued_.front().tag, queued_.front().length);
            queued_.pop_front();
        }
    }

    // Returns the front capture buffer early with its filled byte count; an untouched buffer stays
    // queued.
    void finishPartialLocked()
    {
        if (!queued_.empty() && queued_.front().moved > 0) {
            events_->bufferDone(queued_.front().tag, queued_.front().moved);
            queued_.pop_front();
        }
    }

    AudioEngine& engine_;
    const bool capture_;
    const uint32_t blockAlign_;
    WaveStreamEvents* events_;
    StreamId id_ = 0;

    std::mutex lock_;
    std::deque<Buffer> queued_;
    uint64_t queuedEnd_ = 0;
    bool ended_ = false;

    std::mutex wakeLock_;
    std::condition_variable wake_;
    bool woken_ = false;
    bool stopping_ = false;
    std::thread pump_;
};

} // namespace

// Example: 44100 Hz stereo 16-bit is rate class 2, bit 3, so it sets bit 11 (0x800). Other rates,
// more than two channels and other sample sizes add nothing.
uint32_t AudioEngineWave::FormatBits(const std::vector<AudioFormat>& formats)
{
    uint32_t bits = 0;
    for (const auto& f : formats) {
        int rateClass = f.sampleRate == 11025 ? 0 : f.sampleRate == 22050 ? 1 : f.sampleRate == 44100 ? 2
                      : f.sampleRate == 48000 ? 3 : f.sampleRate == 96000 ? 4 : -1;
        if (rateClass < 0 || f.channels < 1 || f.channels > 2 || (f.bitsPerSample != 8 && f.bitsPerSample != 16))
            continue;
        // Within a rate class: mono 8, stereo 8, mono 16, stereo 16.
        int bit = (f.bitsPerSample == 16 ? 2 : 0) + (f.channels == 2 ? 1 : 0);
        bits |= 1u << (rateClass * 4 + bit);
    }
    return bits;
}

std::vector<WaveEndpoint> AudioEngineWave::endpoints(bool capture)
{
    std::vector<WaveEndpoint> list;
    for (const auto& e : EndpointsOf(engine_, capture)) {
        WaveEndpoint w;
        w.name = Widen(e.displayName);
        for (const auto& f : e.formats)
            w.channels = std::max<uint32_t>(w.channels, f.channels);
        w.formats = FormatBits(e.formats);
        list.push_back(std::move(w));
    }
    return list;
}

NTSTATUS AudioEngineWave::open(bool capture, uint32_t index, const WaveFormat& format, WaveStreamEvents* events,
                               std::unique_ptr<WaveStream>* stream)
{
    auto list = EndpointsOf(engine_, capture);
    if (index >= list.size())
        return STATUS_NOT_FOUND;
    AudioFormat audio;
    if (NTSTATUS result = ToAudioFormat(format, &audio); !NT_SUCCESS(result))
        return result;
    // A null `stream` makes this a support query only; nothing is opened.
    if (!stream)
        return FromEngine(engine_.isFormatSupported(list[index].id, audio));
    // The frame size comes from the parsed format, not from the client's blockAlign.
    auto opened = std::make_unique<EngineWaveStream>(engine_, capture, audio.blockAlign(), events);
    NTSTATUS result = FromEngine(opened->open(list[index].id, audio));
    if (NT_SUCCESS(result))
        *stream = std::move(opened);
    return result;
}

} // namespace pelgar::host
