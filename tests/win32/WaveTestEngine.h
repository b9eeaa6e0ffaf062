// An audio engine a test moves by hand, for the wave API's tests: one render
// and one capture endpoint, both taking 16-bit PCM, mono or stereo, at 44100
// or 48000 Hz. advance(bytes) plays that many bytes of every running render
// stream (into played()) and records that many into every running capture
// stream (a counting byte pattern); withdraw() ends every stream as a
// withdrawn filter does.
#pragma once

#include "WaveEngine.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

namespace pelgar::win32::test {

class WaveTestEngine final : public host::WaveEngine {
public:
    // The same single endpoint for both directions, differing only in name, with 2 channels.
    std::vector<host::WaveEndpoint> endpoints(bool capture) override
    {
        // 44.1 and 48 kHz, mono and stereo, 16 bits.
        return {host::WaveEndpoint{capture ? L"Test Line In" : L"Test Speakers", 2, 0x00000C00 | 0x0000C000}};
    }

    // A null stream is a format query: the format is checked but no stream is created, so a query
    // leaves openStreams unchanged.
    NTSTATUS open(bool capture, uint32_t index, const host::WaveFormat& format, host::WaveStreamEvents* events,
                  std::unique_ptr<host::WaveStream>* stream) override
    {
        if (index != 0)
            return STATUS_NOT_FOUND;
        // Only tag 1 (WAVE_FORMAT_PCM), 16 bits, 1 or 2 channels, at 44100 or 48000 Hz; any other
        // index is refused first.
        if (format.formatTag != 1 || format.bitsPerSample != 16 || format.channels < 1 || format.channels > 2 ||
            (format.samplesPerSec != 44100 && format.samplesPerSec != 48000))
            return STATUS_NOT_SUPPORTED;
        if (stream)
            *stream = std::make_unique<Stream>(*this, capture, events);
        return STATUS_SUCCESS;
    }

    // Every running stream moves the same byte count under the one lock, so bufferDone is called
    // with that lock held.
    void advance(uint32_t bytes)
    {
        std::lock_guard<std::mutex> held(lock_);
        for (Stream* s : streams_)
            s->advanceLocked(bytes);
    }

    // Streams stay registered until their owner destroys them; gone makes later addBuffer calls
    // fail with STATUS_DEVICE_REMOVED.
    void withdraw()
    {
        std::lock_guard<std::mutex> held(lock_);
        for (Stream* s : streams_) {
            s->gone = true;
            s->events->ended(STATUS_DEVICE_REMOVED);
        }
    }

    std::vector<char> played()
    {
        std::lock_guard<std::mutex> held(lock_);
        return played_;
    }

    size_t openStreams()
    {
        std::lock_guard<std::mutex> held(lock_);
        return streams_.size();
    }

    bool anyRunning()
    {
        std::lock_guard<std::mutex> held(lock_);
        return std::any_of(streams_.begin(), streams_.end(), [](Stream* s) { return s->running; });
    }

private:
    struct Stream final : host::WaveStream {
        struct Buffer {
            // moved counts the bytes of this buffer already played or recorded.
            uint64_t tag;
            char* data;
            uint32_t length;
            uint32_t moved = 0;
        };
        WaveTestEngine& engine;
        bool capture;
        host::WaveStreamEvents* events;
        std::deque<Buffer> queue;
        bool running = false;
        bool gone = false;
        // Bytes moved since the last reset, across all buffers.
        uint64_t position = 0;
        // The next byte a capture stream writes; it wraps at 256 and each stream keeps its own.
        uint8_t pattern = 0;

        // Registers under the engine's lock; the destructor unregisters, so openStreams counts the
        // streams still alive.
        Stream(WaveTestEngine& e, bool c, host::WaveStreamEvents* ev) : engine(e), capture(c), events(ev)
        {
            std::lock_guard<std::mutex> held(engine.lock_);
            engine.streams_.insert(this);
        }
        ~Stream() override
        {
            std::lock_guard<std::mutex> held(engine.lock_);
            engine.streams_.erase(this);
        }
        NTSTATUS addBuffer(uint64_t tag, char* data, uint32_t length) override
        {
            std::lock_guard<std::mutex> held(engine.lock_);
            if (gone)
                return STATUS_DEVICE_REMOVED;
            queue.push_back(Buffer{tag, data, length});
            return STATUS_SUCCESS;
        }
        NTSTATUS run() override
        {
            std::lock_guard<std::mutex> held(engine.lock_);
            running = true;
            return STATUS_SUCCESS;
        }
        // A capture stream hands back its partly filled buffer on pause; a render stream keeps it
        // so playback resumes where it stopped.
        NTSTATUS pause() override
        {
            std::lock_guard<std::mutex> held(engine.lock_);
            running = false;
            if (capture)
                finishPartialLocked();
            return STATUS_SUCCESS;
        }
        void reset() override
        {
            std::lock_guard<std::mutex> held(engine.lock_);
            running = false;
            if (capture)
                finishPartialLocked();
            // Buffers still queued are dropped without a bufferDone from the engine.
            queue.clear();
            position = 0;
        }
        uint64_t positionBytes() override
        {
            std::lock_guard<std::mutex> held(engine.lock_);
            return position;
        }
        // Caller holds the lock; only a front buffer with bytes in it is handed back, so empty
        // buffers stay queued.
        void finishPartialLocked()
        {
            if (!queue.empty() && queue.front().moved) {
                events->bufferDone(queue.front().tag, queue.front().moved);
                queue.pop_front();
            }
        }
        void advanceLocked(uint32_t bytes)
        {
            while (running && bytes > 0 && !queue.empty()) {
                Buffer& b = queue.front();
                // Moves as much as the front buffer still has room for, e.g. 500 bytes over two
                // 400-byte buffers: 400 finish the first, then 100 go into the second.
                uint32_t n = std::min(bytes, b.length - b.moved);
                for (uint32_t i = 0; i < n; ++i) {
                    if (capture)
                        b.data[b.moved + i] = static_cast<char>(pattern++);
                    else
                        engine.played_.push_back(b.data[b.moved + i]);
                }
                b.moved += n;
                bytes -= n;
                position += n;
                // A full buffer is reported with its whole length and leaves the queue, so the
                // next one continues from the remaining bytes.
                if (b.moved == b.length) {
                    events->bufferDone(b.tag, b.length);
                    queue.pop_front();
                }
            }
        }
    };

    std::mutex lock_;
    std::set<Stream*> streams_;
    std::vector<char> played_;
};

} // namespace pelgar::win32::test
