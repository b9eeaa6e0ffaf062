// Where one analog output of the device goes. write() runs on the device's
// frame thread: it allocates nothing, takes no lock and makes no system call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace pelgar::usb {

class AnalogSink {
public:
    virtual ~AnalogSink() = default;
    virtual void write(const float* samples, uint32_t frames) = 0;
};

// An output connected to nothing.
class NullSink final : public AnalogSink {
public:
    void write(const float*, uint32_t) override {}
};

// Samples a test reads: a fixed capacity filled once; what does not fit is
// counted as dropped. One writer (the device), any number of readers.
class CaptureBuffer {
public:
    explicit CaptureBuffer(size_t capacity);

    // Samples written so far (a stable prefix; it only grows).
    std::span<const float> samples() const;
    size_t size() const { return size_.load(std::memory_order_acquire); }
    size_t capacity() const { return data_.size(); }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // Writer side.
    void append(const float* samples, uint32_t frames);

private:
    std::vector<float> data_;
    std::atomic<size_t> size_{0};
    std::atomic<uint64_t> dropped_{0};
};

class CaptureBufferSink final : public AnalogSink {
public:
    explicit CaptureBufferSink(std::shared_ptr<CaptureBuffer> buffer) : buffer_(std::move(buffer)) {}
    void write(const float* samples, uint32_t frames) override { buffer_->append(samples, frames); }

private:
    std::shared_ptr<CaptureBuffer> buffer_;
};

// A mono 16-bit WAV file at the rate given when it is opened. The frame
// thread only fills a ring; a writer thread of the sink's own drains it into
// the file, and the file is complete once the sink is destroyed.
class WavFileSink final : public AnalogSink {
public:
    static std::unique_ptr<WavFileSink> open(const std::string& path, uint32_t rate,
                                             std::string* error);
    ~WavFileSink() override;
    void write(const float* samples, uint32_t frames) override;
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t RingSize = size_t{1} << 18; // samples, about 5 s at 48 kHz

    explicit WavFileSink(void* file);
    void drain();
    void run();

    void* file_; // SNDFILE*
    std::vector<int16_t> ring_;
    std::atomic<size_t> written_{0}; // by the frame thread
    std::atomic<size_t> read_{0};    // by the writer thread
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> dropped_{0};
    std::thread writer_;
};

} // namespace pelgar::usb
