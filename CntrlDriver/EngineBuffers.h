// The engine's own buffers: the transfer block with the USB transfer buffers,
// the capture ring and the playback mix ring (one element = one period of
// stereo 32-bit frames), the partial-period counters, the clients' sample
// widths, the capture-period-ready flag, and the conversions between transfers
// and rings.
#pragma once

#include <wdm.h>

#include <cstddef>
#include <cstdint>

#include "CntrlDriver/EngineOwner.h"
#include "Shared/Rings.h"

// The transfer block (pool tag 'Zel8'), allocated with the DeviceContext:
// ten playback transfer buffers, ten capture transfer buffers, and a tail the
// engine keeps a pointer to but does not use.
namespace TransferBlockLayout {
constexpr size_t Size = 393280;
constexpr size_t BufferBytes = 16384; // 2 channels x 8192
constexpr uint32_t BuffersPerDirection = 10;
constexpr size_t PlaybackOffset = 0;
constexpr size_t CaptureOffset = 163840; // the eleventh 16384-byte step
constexpr size_t TailOffset = 327680;
constexpr size_t TailBytes = 65600;
static_assert(TailOffset + TailBytes == Size);
static_assert(CaptureOffset + BuffersPerDirection * BufferBytes <= TailOffset);

inline uint8_t* PlaybackBuffer(uint8_t* block, uint32_t index) { return block + PlaybackOffset + index * BufferBytes; }
inline uint8_t* CaptureBuffer(uint8_t* block, uint32_t index) { return block + CaptureOffset + index * BufferBytes; }
inline uint8_t* Tail(uint8_t* block) { return block + TailOffset; }
} // namespace TransferBlockLayout

// Elements of the capture ring and the playback mix ring: 8 when a period is
// shorter than one millisecond's packet plus a margin (rate / 1000 + 2 for
// rates that are not whole kHz, + 4 for whole-kHz rates), otherwise 4.
uint32_t EngineRingElementCount(uint32_t rate, uint32_t framesPerPeriod);

class EngineBuffers {
public:
    // What the device streams in both directions: 16-bit stereo frames.
    static constexpr uint32_t DeviceSampleBytes = 2;
    static constexpr uint32_t DeviceFrameBytes = 2 * DeviceSampleBytes;
    static constexpr uint32_t DefaultSampleWidth = 2;

    explicit EngineBuffers(EngineOwner& owner) : owner_(owner) {}
    ~EngineBuffers();
    EngineBuffers(const EngineBuffers&) = delete;
    EngineBuffers& operator=(const EngineBuffers&) = delete;

    // Stream-parameter computation: frees the previous rings, allocates and
    // initialises both rings for this rate and period, sets both widths to 2,
    // the partial-period counters and the pending flag to 0. False (and no
    // rings) when memory is short or the period is outside 32..2048.
    bool Configure(uint32_t rate, uint32_t framesPerPeriod);
    void Release();

    bool IsConfigured() const { return framesPerPeriod_ != 0; }
    uint32_t FramesPerPeriod() const { return framesPerPeriod_; }
    // nullptr while not configured.
    ExternalRing* CaptureRing() { return IsConfigured() ? &captureRing_ : nullptr; }
    ExternalRing* PlaybackMixRing() { return IsConfigured() ? &playbackRing_ : nullptr; }

    // The sample width (bytes) the clients of a direction announced: 2 after
    // Configure; 3 allowed. Any other width is refused (false) and changes
    // nothing. The clients' rings hold 32-bit samples whatever the width, and
    // the transfers carry what the device streams (DeviceFrameBytes), so the
    // width changes neither the conversion nor the packet sizes.
    bool SetSampleWidth(uint32_t direction, uint32_t width);
    uint32_t SampleWidth(uint32_t direction) const;

    // Capture transfer into the capture ring. `receivedBytes` packed bytes at
    // the start of `transfer` (a buffer of `transferBytes`) are converted
    // frame by frame into the ring's current element; a full element is
    // committed and raises the capture-period-ready flag; a full ring drops
    // the rest. The bytes used are zeroed afterwards. Returns the frames received.
    uint32_t ConvertCapture(uint8_t* transfer, size_t transferBytes, uint32_t receivedBytes);

    // Playback mix ring into a playback transfer of `frames` frames (bounded
    // by `transferBytes`): frames are taken from the current element on,
    // element after element; frames the ring cannot supply are silent.
    void FillPlayback(uint8_t* transfer, size_t transferBytes, uint32_t frames);
    // Mixed frames the playback mix ring holds that no transfer has taken yet.
    uint32_t QueuedPlaybackFrames() const;
    // The playback mix ring has a free element for another period.
    bool PlaybackRingHasRoom() const;

    // Frames already written into the capture ring's current element and
    // already taken from the playback ring's current element.
    uint32_t CapturePartial() const { return capturePartial_; }
    uint32_t PlaybackPartial() const { return playbackPartial_; }
    void ResetPartials();
    void ResetPartial(uint32_t direction);

    // Both rings: data to silence, positions to 0.
    void ResetRings();
    void ClearRing(uint32_t direction);

    // The pending-period flag: a captured period is ready to distribute.
    // (The playback side needs none: it mixes by what the mix ring holds.)
    bool TakeCapturePeriodReady() { return InterlockedExchange(&capturePeriodReady_, 0) != 0; }
    bool CapturePeriodReady() const { return ReadAcquire(&capturePeriodReady_) != 0; }
    void ClearPendingFlags();

private:
    EngineOwner& owner_;
    uint32_t framesPerPeriod_ = 0;
    ExternalRing captureRing_{};
    ExternalRing playbackRing_{};
    void* captureData_ = nullptr;
    void* playbackData_ = nullptr;
    uint32_t capturePartial_ = 0;
    uint32_t playbackPartial_ = 0;
    volatile LONG sampleWidth_[2] = {DefaultSampleWidth, DefaultSampleWidth};
    volatile LONG capturePeriodReady_ = 0;
};
