/*
 * Holds the engine's two rings of period-sized elements and converts between the device's transfer
 * format and the engine's 32-bit stereo samples. Configure frees everything first, then allocates
 * both rings through the owner. ConvertCapture writes received frames into capture elements, and
 * FillPlayback drains playback elements into outgoing transfers. Each direction keeps a partial
 * count, so one period may span several transfers. The per-direction sample widths are reset to
 * the default on every Configure.
 */
#include "CntrlDriver/EngineBuffers.h"

#include <cstring>

#include "CntrlDriver/SampleConversion.h"
#include "Shared/ClientGroup.h"
#include "Shared/SettingsRecord.h"

uint32_t EngineRingElementCount(uint32_t rate, uint32_t framesPerPeriod)
{
    // Worked example: at 48000 Hz the margin is 4 and the threshold 52, so 48 frames get 8
    // elements and 64 get 4. At 44100 Hz the threshold is 46, so 44 frames get 8 elements.
    const uint32_t margin = rate % 1000 == 0 ? 4 : 2;
    return framesPerPeriod < rate / 1000 + margin ? 8 : 4;
}

EngineBuffers::~EngineBuffers() { Release(); }

void EngineBuffers::Release()
{
    framesPerPeriod_ = 0;
    if (captureData_ != nullptr)
        owner_.FreeEngineMemory(captureData_);
    if (playbackData_ != nullptr)
        owner_.FreeEngineMemory(playbackData_);
    captureData_ = playbackData_ = nullptr;
    captureRing_ = ExternalRing{};
    playbackRing_ = ExternalRing{};
}

bool EngineBuffers::Configure(uint32_t rate, uint32_t framesPerPeriod)
{
    // The release and resets happen even when the frame count is then refused, so a refused
    // configure leaves no rings.
    Release();
    InterlockedExchange(&sampleWidth_[DirectionPlayback], DefaultSampleWidth);
    InterlockedExchange(&sampleWidth_[DirectionCapture], DefaultSampleWidth);
    ResetPartials();
    ClearPendingFlags();
    if (framesPerPeriod < SettingsLimits::MinFramesPerPeriod || framesPerPeriod > SettingsLimits::MaxFramesPerPeriod)
        return false;

    const uint32_t count = EngineRingElementCount(rate, framesPerPeriod);
    // One element holds one period of stereo 32-bit samples, e.g. 48 frames give 384 bytes, and 8
    // elements give 3072 bytes per ring.
    const uint32_t elementSize = framesPerPeriod * 2 * sizeof(int32_t);
    captureData_ = owner_.AllocateEngineMemory(size_t(elementSize) * count);
    playbackData_ = owner_.AllocateEngineMemory(size_t(elementSize) * count);
    // If either allocation fails, both are freed, so nothing is left half-configured.
    if (captureData_ == nullptr || playbackData_ == nullptr) {
        Release();
        return false;
    }
    RingInitialize(&captureRing_, elementSize, count, captureData_, 1, 1);
    RingInitialize(&playbackRing_, elementSize, count, playbackData_, 1, 1);
    // The frame count is stored last, after both rings exist.
    framesPerPeriod_ = framesPerPeriod;
    return true;
}

bool EngineBuffers::SetSampleWidth(uint32_t direction, uint32_t width)
{
    if (direction >= DirectionCount || !SampleConversion::IsSupportedWidth(width))
        return false;
    WriteNoFence(&sampleWidth_[direction], static_cast<LONG>(width));
    return true;
}

uint32_t EngineBuffers::SampleWidth(uint32_t direction) const
{
    return direction < DirectionCount ? static_cast<uint32_t>(ReadNoFence(&sampleWidth_[direction])) : DefaultSampleWidth;
}

void EngineBuffers::ResetPartials() { capturePartial_ = playbackPartial_ = 0; }

void EngineBuffers::ResetPartial(uint32_t direction)
{
    (direction == DirectionPlayback ? playbackPartial_ : capturePartial_) = 0;
}

void EngineBuffers::ClearPendingFlags() { WriteRelease(&capturePeriodReady_, 0); }

void EngineBuffers::ClearRing(uint32_t direction)
{
    ExternalRing* ring = direction == DirectionPlayback ? PlaybackMixRing() : CaptureRing();
    if (ring == nullptr)
        return;
    RingClear(ring);
    RingReset(ring);
}

void EngineBuffers::ResetRings()
{
    ClearRing(DirectionPlayback);
    ClearRing(DirectionCapture);
}

uint32_t EngineBuffers::ConvertCapture(uint8_t* transfer, size_t transferBytes, uint32_t receivedBytes)
{
    // Only whole device frames within both the received count and the buffer are converted;
    // leftover bytes are ignored.
    const size_t usedBytes = receivedBytes < transferBytes ? receivedBytes : transferBytes;
    const uint32_t frames = uint32_t(usedBytes / DeviceFrameBytes);

    if (IsConfigured()) {
        const uint8_t* source = transfer;
        uint32_t remaining = frames;
        while (remaining != 0) {
            const RingRegion region = RingWriteRegion(&captureRing_, 1);
            if (region.Count == 0)
                break; // the ring is full: the rest of the transfer is dropped
            // Worked example: with 48 frames per period and 40 already written, 20 incoming frames
            // put 8 here, complete the element, and put 12 into the next one.
            const uint32_t room = framesPerPeriod_ - capturePartial_;
            const uint32_t take = remaining < room ? remaining : room;
            auto* element = reinterpret_cast<int32_t*>(region.First);
            SampleConversion::DeviceToEngine(source, element + 2 * capturePartial_, 2 * take, DeviceSampleBytes);
            source += size_t(take) * DeviceFrameBytes;
            remaining -= take;
            capturePartial_ += take;
            if (capturePartial_ == framesPerPeriod_) {
                capturePartial_ = 0;
                RingAdvanceWrite(&captureRing_, 1);
                // The release store comes after the write index advances, so a reader that sees
                // the flag also sees the finished element.
                WriteRelease(&capturePeriodReady_, 1);
            }
        }
    }
    // The transfer is zeroed even when the buffers are not configured.
    std::memset(transfer, 0, usedBytes);
    return frames;
}

uint32_t EngineBuffers::QueuedPlaybackFrames() const
{
    if (!IsConfigured())
        return 0;
    const int32_t elements = RingFill(&playbackRing_);
    // Frames already read from the front element are subtracted, e.g. 2 elements of 48 frames with
    // 10 read give 86.
    return elements > 0 ? uint32_t(elements) * framesPerPeriod_ - playbackPartial_ : 0;
}

bool EngineBuffers::PlaybackRingHasRoom() const { return IsConfigured() && RingFree(&playbackRing_) > 0; }

void EngineBuffers::FillPlayback(uint8_t* transfer, size_t transferBytes, uint32_t frames)
{
    constexpr uint32_t frameBytes = DeviceFrameBytes;
    // The frame count is cut down to what the transfer buffer holds.
    if (size_t(frames) * frameBytes > transferBytes)
        frames = uint32_t(transferBytes / frameBytes);

    // With no rings or no queued element the transfer is silence, and the partial count resets so
    // the next read starts at the start of an element.
    if (!IsConfigured() || RingFill(&playbackRing_) <= 0) {
        std::memset(transfer, 0, size_t(frames) * frameBytes);
        playbackPartial_ = 0;
        return;
    }

    uint8_t* destination = transfer;
    uint32_t remaining = frames;
    while (remaining != 0) {
        const RingRegion region = RingReadRegion(&playbackRing_, 1);
        if (region.Count == 0) {
            // The ring ran dry inside the transfer: the rest is silence, not
            // whatever the buffer held from an earlier transfer.
            std::memset(destination, 0, size_t(remaining) * frameBytes);
            break;
        }
        const uint32_t left = framesPerPeriod_ - playbackPartial_;
        const uint32_t take = remaining < left ? remaining : left;
        const auto* element = reinterpret_cast<const int32_t*>(region.First);
        SampleConversion::EngineToDevice(element + 2 * playbackPartial_, destination, 2 * take, DeviceSampleBytes);
        destination += size_t(take) * frameBytes;
        remaining -= take;
        playbackPartial_ += take;
        // The element is given back to the ring only once all of its frames have been sent.
        if (playbackPartial_ == framesPerPeriod_) {
            playbackPartial_ = 0;
            RingAdvanceRead(&playbackRing_, 1);
        }
    }
}
