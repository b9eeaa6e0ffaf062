// The hardware: a USB Audio Class 1.0 device at full speed with two analog
// inputs and two analog outputs, 16-bit stereo at 44100 or 48000 Hz.
//
// The bus drives it through three entry points:
//   controlRequest()  a control transfer on the default pipe (one thread at a time);
//   playbackFrame()   the OUT packet of one 1 ms bus frame for its OUT endpoint (0x01);
//   captureFrame()    one 1 ms bus frame of the device: the converters run for
//                     as many frames as the device's clock ticks in it, and the
//                     IN packet for its IN endpoint (0x82) is written.
// The bus calls captureFrame() in every bus frame, with an empty buffer when no
// IN transfer is posted, because it clocks the analog side; playbackFrame()
// only when an OUT packet goes out. The two packet paths may run at once on two
// threads and the control requests on a third: the packet paths take no lock,
// allocate nothing and make no system call.
//
// Signal path (per channel, full scale +-1.0 on the analog side):
//   analog output = playback x unit 9 + input x unit 13 (the monitor), clipped
//   capture       = input x unit 10, rounded to 16 bits
// Playback packets go through a small buffer (the device's own FIFO) to the
// output converter, which runs on the device's clock like the input converter.
// With the clock drifting against the bus the buffer slowly fills or empties:
// the device then drops one frame per bus frame while more than three bus
// frames' worth wait, and plays silence for frames that have not arrived.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Device/AnalogSink.h"
#include "Device/AnalogSource.h"
#include "Device/DeviceDescriptors.h"
#include "Device/FeatureUnit.h"
#include "Device/FrameFifo.h"
#include "Device/RtSlot.h"
#include "Device/SampleClock.h"
#include "usbspec.h"

namespace pelgar::usb {

enum class Direction { Playback, Capture };

// How the device ended a control transfer. The bus turns Stall into
// USBD_STATUS_STALL_PID and NoResponse into USBD_STATUS_DEV_NOT_RESPONDING.
enum class ControlStatus { Ack, Stall, NoResponse };

struct ControlResult {
    ControlStatus status;
    uint32_t length; // bytes of the data stage transferred
};

// How one isochronous packet ended, from the device's side.
enum class PacketStatus {
    Ok,               // delivered (length bytes)
    NotStreaming,     // the endpoint is not active: unconfigured, alternate setting 0
                      // or no sampling frequency set yet; nothing transferred
    CrcError,         // corrupted on the wire: the data is lost
    TransactionError, // no valid handshake or data phase: the data is lost
    DataOverrun,      // the packet was larger than the endpoint or the buffer allows
    NotResponding,    // the device does not answer (stopped or removed)
    Dropped,          // the packet vanished: the bus completes nothing for it
};

struct PacketResult {
    PacketStatus status;
    uint32_t length; // bytes transferred
};

// Descriptor answer faults (injected into GET_DESCRIPTOR).
enum class DescriptorFault {
    None,
    ShortAnswer,    // one byte fewer than the device would send
    WrongType,      // bDescriptorType of the answer is wrong
    BadTotalLength, // a configuration descriptor claims wTotalLength 8
    CorruptLength,  // the first interface descriptor in the configuration has bLength 0
};

struct DeviceCounters {
    uint64_t controlRequests;
    uint64_t stalls;
    uint64_t playbackPackets;     // OUT packets taken
    uint64_t capturePackets;      // IN packets sent
    uint64_t analogFrames;        // converter frames run
    uint64_t playbackUnderruns;   // output frames played as silence for lack of data
    uint64_t playbackOverflows;   // received frames that found the buffer full
    uint64_t playbackSlips;       // frames dropped to keep the buffer short
    uint64_t endpointHaltClears;
    // Bus frames in which a direction that had begun streaming got no
    // packet (the host was late: an xrun on the wire).
    uint64_t playbackMissed;
    uint64_t captureMissed;
};

class VirtualAudioDevice {
public:
    static constexpr uint32_t InputCount = 2;
    static constexpr uint32_t OutputCount = 2;
    static constexpr uint32_t Forever = std::numeric_limits<uint32_t>::max();
    static constexpr uint32_t MaxLoopbackDelay = 48000; // frames
    static constexpr uint32_t DefaultRate = 48000;

    VirtualAudioDevice();
    // A device that presents another configuration descriptor set (the same
    // hardware behind it): how a driver treats a device it was not written
    // for. Its streaming endpoints are the first isochronous ones of the
    // streaming alternate settings of interfaces 1 and 2 in the set (the
    // usual ones where the set names none).
    explicit VirtualAudioDevice(std::vector<uint8_t> configuration);
    ~VirtualAudioDevice();
    VirtualAudioDevice(const VirtualAudioDevice&) = delete;
    VirtualAudioDevice& operator=(const VirtualAudioDevice&) = delete;

    // ---- Default pipe -------------------------------------------------------
    // One control transfer. For a device-to-host request `data` receives up to
    // wLength bytes; for host-to-device it holds the wLength bytes sent.
    ControlResult controlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<uint8_t> data);
    // Port reset: back to the unconfigured default state (controls keep their values).
    void busReset();

    // ---- Isochronous frames ---------------------------------------------------
    PacketResult playbackFrame(std::span<const uint8_t> packet);
    PacketResult captureFrame(std::span<uint8_t> packet);

    // ---- State (any thread) ------------------------------------------------------
    // The isochronous endpoint of a direction (0x01 and 0x82 unless the
    // configuration presented names others).
    uint8_t endpointAddress(Direction direction) const
    {
        return direction == Direction::Playback ? playbackEndpoint_ : captureEndpoint_;
    }
    uint8_t configuration() const { return configuration_.load(std::memory_order_acquire); }
    uint8_t alternateSetting(uint8_t interfaceNumber) const;
    uint32_t sampleRate() const { return rate_.load(std::memory_order_acquire); }
    bool streaming(Direction direction) const;
    const FeatureUnit* featureUnit(uint8_t id) const;
    DeviceCounters counters() const;

    // ---- Clock ----------------------------------------------------------------------
    // Drift of the device's clock against the bus in ppm (clamped to +-1000).
    void setClockDriftPpm(double ppm);
    double clockDriftPpm() const { return drift_.load(std::memory_order_relaxed); }

    // ---- Analog side (control threads; takes effect at the next capture frame) -----
    // Inputs and outputs are numbered 0 and 1. False for a bad number, bad
    // arguments or a file that cannot be used (reason in `error`).
    bool setInputSilence(uint32_t input);
    bool setInputSine(uint32_t input, double frequency, double levelDbfs);
    bool setInputWavFile(uint32_t input, const std::string& path, uint32_t fileChannel, bool loop,
                         std::string* error = nullptr);
    bool setInputLoopback(uint32_t input);
    // Analog delay of the loopback cable, 1 .. MaxLoopbackDelay frames.
    bool setLoopbackDelay(uint32_t frames);
    uint32_t loopbackDelay() const { return loopbackDelay_.load(std::memory_order_relaxed); }

    bool setOutputNothing(uint32_t output);
    // 16-bit mono WAV at the current rate, complete once the sink is replaced
    // and released (releaseDetached) or the device is destroyed.
    bool setOutputWavFile(uint32_t output, const std::string& path, std::string* error = nullptr);
    // A buffer of `capacity` samples that fills from the next capture frame on;
    // nullptr for a bad output number.
    std::shared_ptr<const CaptureBuffer> setOutputCaptureBuffer(uint32_t output, size_t capacity);
    // Frees the sources and sinks the frame thread has let go of (closing
    // their files). True when every replaced one is gone; false while the
    // frame thread has yet to take up a replacement (call again after a bus
    // frame).
    bool releaseDetached();

    // ---- Faults -----------------------------------------------------------------------
    // The next `count` GET_DESCRIPTOR answers carry the fault (None clears).
    void setDescriptorFault(DescriptorFault fault, uint32_t count = Forever);
    // The next `count` class requests stall (0 clears).
    void setClassRequestFailures(uint32_t count = Forever);
    // The next `count` packets of a direction end with `status` (Ok clears).
    void setPacketFault(Direction direction, PacketStatus status, uint32_t count = Forever);
    // A device that stops answering: control transfers get no response and
    // packets end NotResponding; the analog side keeps running.
    void setResponding(bool responding);
    bool responding() const { return responding_.load(std::memory_order_acquire); }
    // Surprise removal: the device is gone; it answers nothing from now on.
    void surpriseRemove();
    bool removed() const { return removed_.load(std::memory_order_acquire); }

private:
    struct FaultCounter {
        std::atomic<uint32_t> remaining{0};
        bool take(); // true when this use is faulty
        void set(uint32_t count) { remaining.store(count, std::memory_order_release); }
    };

    ControlResult standardRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<uint8_t> data);
    ControlResult classRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<uint8_t> data);
    ControlResult getDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<uint8_t> data);
    ControlResult endpointRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<uint8_t> data);
    FeatureUnit* unit(uint8_t id);
    void setConfiguration(uint8_t value);
    // Asks the converter side to drop what the playback buffer received so far.
    void flushPlayback();
    bool setInput(uint32_t input, std::unique_ptr<AnalogSource> source);
    bool setOutput(uint32_t output, std::unique_ptr<AnalogSink> sink);
    void runConverters(uint32_t frames, int16_t* capture);
    void countMissedPlayback();

    int endpointIndex(uint8_t address) const; // [0] playback, [1] capture, -1 other

    std::mutex controlMutex_; // control side only, never on the packet paths

    // The configuration descriptor set it answers with (empty: its own).
    const std::vector<uint8_t> configurationSet_;
    uint8_t playbackEndpoint_ = PlaybackEndpoint;
    uint8_t captureEndpoint_ = CaptureEndpoint;

    // Device state written by control requests, read by the packet paths.
    std::atomic<uint8_t> configuration_{0};
    std::atomic<uint8_t> alternate_[InterfaceCount]{};
    std::atomic<bool> rateSet_[2]{};          // by endpoint: [0] 0x01, [1] 0x82
    std::atomic<uint32_t> rate_{DefaultRate};
    std::atomic<double> drift_{0.0};
    std::atomic<uint32_t> loopbackDelay_{1};
    std::atomic<uint64_t> playbackFlush_{0};  // request count << 32 | FIFO write position to drop up to
    FeatureUnit outputUnit_;
    FeatureUnit inputUnit_;
    FeatureUnit monitorUnit_;

    // Faults.
    std::atomic<DescriptorFault> descriptorFault_{DescriptorFault::None};
    FaultCounter descriptorFaults_;
    FaultCounter classFaults_;
    std::atomic<PacketStatus> packetFault_[2]{PacketStatus::Ok, PacketStatus::Ok};
    FaultCounter packetFaults_[2];
    std::atomic<bool> responding_{true};
    std::atomic<bool> removed_{false};

    // Playback path (OUT packets -> FIFO).
    FrameFifo fifo_;

    // Converter side, owned by the captureFrame thread.
    SampleClock clock_{DefaultRate};
    uint64_t seenFlush_ = 0;
    std::array<RtSlot<AnalogSource>, InputCount> inputs_;
    std::array<RtSlot<AnalogSink>, OutputCount> outputs_;
    static constexpr uint32_t DelayLineSize = 65536; // power of two > MaxLoopbackDelay + frames per bus frame
    std::unique_ptr<float[]> delayLine_[OutputCount];
    uint64_t analogPosition_ = 0;
    // Missed-frame bookkeeping: a direction has begun once a packet came
    // while it streams, and ends when it stops streaming.
    bool playbackBegun_ = false;
    bool captureBegun_ = false;
    uint64_t playbackPacketsSeen_ = 0;

    // Counters.
    std::atomic<uint64_t> controlRequests_{0};
    std::atomic<uint64_t> stalls_{0};
    std::atomic<uint64_t> playbackPackets_{0};
    std::atomic<uint64_t> capturePackets_{0};
    std::atomic<uint64_t> analogFrames_{0};
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> overflows_{0};
    std::atomic<uint64_t> slips_{0};
    std::atomic<uint64_t> haltClears_{0};
    std::atomic<uint64_t> playbackMissed_{0};
    std::atomic<uint64_t> captureMissed_{0};
};

} // namespace pelgar::usb
