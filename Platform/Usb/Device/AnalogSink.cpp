/*
 * Holds a test capture buffer and a WAV file sink, both written from one producer thread without
 * locks. CaptureBuffer::append copies into storage sized once, then publishes the new size so
 * readers that load it see the copied samples. WavFileSink::write turns floats into 16-bit samples
 * in a ring indexed by two counters that only grow. The sink's own thread drains the ring into the
 * file every 10 ms, and the destructor stops that thread before writing whatever remains.
 */
#include "Device/AnalogSink.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <sndfile.h>

namespace pelgar::usb {

CaptureBuffer::CaptureBuffer(size_t capacity) : data_(capacity, 0.0f) {}

std::span<const float> CaptureBuffer::samples() const
{
    return std::span<const float>(data_).first(size());
}

void CaptureBuffer::append(const float* samples, uint32_t frames)
{
    size_t at = size_.load(std::memory_order_relaxed);
    size_t n = std::min<size_t>(frames, data_.size() - at);
    std::copy(samples, samples + n, data_.begin() + static_cast<std::ptrdiff_t>(at));
    // The release store makes the copied samples visible before the new size, which size() loads
    // with acquire; frames past capacity are only counted.
    size_.store(at + n, std::memory_order_release);
    if (n < frames)
        dropped_.fetch_add(frames - n, std::memory_order_relaxed);
}

std::unique_ptr<WavFileSink> WavFileSink::open(const std::string& path, uint32_t rate,
                                               std::string* error)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        if (error)
            *error = sf_strerror(nullptr);
        return nullptr;
    }
    return std::unique_ptr<WavFileSink>(new WavFileSink(file));
}

WavFileSink::WavFileSink(void* file) : file_(file), ring_(RingSize)
{
    writer_ = std::thread([this] { run(); });
}

WavFileSink::~WavFileSink()
{
    stop_.store(true, std::memory_order_release);
    writer_.join();
    // Joining first leaves this as the only drainer, and draining after the join writes samples
    // that arrived after the thread's last pass.
    drain();
    sf_close(static_cast<SNDFILE*>(file_));
}

void WavFileSink::write(const float* samples, uint32_t frames)
{
    size_t w = written_.load(std::memory_order_relaxed);
    size_t r = read_.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < frames; ++i) {
        // The counters never wrap back, so w - r is the fill level; when full, the rest of the
        // block is counted as dropped instead of overwriting unread samples.
        if (w - r == RingSize) {
            dropped_.fetch_add(frames - i, std::memory_order_relaxed);
            break;
        }
        // For example, 1.0 scales to 32768 and clamps to 32767, and -1.0 becomes -32768.
        long v = std::lrint(static_cast<double>(samples[i]) * 32768.0);
        ring_[w % RingSize] = static_cast<int16_t>(std::clamp(v, -32768L, 32767L));
        ++w;
    }
    written_.store(w, std::memory_order_release);
}

void WavFileSink::drain()
{
    size_t w = written_.load(std::memory_order_acquire);
    size_t r = read_.load(std::memory_order_relaxed);
    while (r != w) {
        size_t at = r % RingSize;
        // The write stops at the ring's end, for example with 100 slots before the end and 300
        // pending it writes 100, then 200 from slot 0.
        size_t n = std::min(w - r, RingSize - at);
        sf_write_short(static_cast<SNDFILE*>(file_), ring_.data() + at, static_cast<sf_count_t>(n));
        r += n;
        // Storing after each piece frees space for write() as soon as it is on disk.
        read_.store(r, std::memory_order_release);
    }
}

void WavFileSink::run()
{
    while (!stop_.load(std::memory_order_acquire)) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace pelgar::usb
