// Test harness of the engine core: an owner that records what the engine
// asks of it, client rings over plain memory, and a fixture that wires an
// EngineBuffers and a FlexRouteMixer to a settings record and a status block.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "CntrlDriver/EngineBuffers.h"
#include "CntrlDriver/EngineOwner.h"
#include "CntrlDriver/FlexRouteMixer.h"
#include "CntrlDriver/SettingsRules.h"
#include "Shared/Rings.h"

// GCC 12 reports a bogus overflow for the atomic position loads once the
// ring accessors of a possibly missing ring are inlined into the tests (a
// known false positive of -Wstringop-overflow).
#pragma GCC diagnostic ignored "-Wstringop-overflow"

namespace enginetest {

class RecordingOwner : public EngineOwner {
public:
    FlexRouteMixer* mixer = nullptr;
    bool running = true;
    bool startSucceeds = true;
    bool playbackStreamExists = true;
    bool failAllocations = false;
    uint32_t inFlight[2] = {4, 10};
    int stops = 0;
    int starts = 0;
    int rateSends = 0;
    std::atomic<int> asioEvents{0}; // signalled from the capture side too
    int allocations = 0;
    int frees = 0;

    bool IsEngineRunning() override { return running; }
    void StopStreamEngine() override
    {
        ++stops;
        running = false;
        if (mixer != nullptr) {
            mixer->ClearStreamMasks();
            if (playbackStreamExists)
                mixer->ResetEngineRingsAndBuses();
        }
    }
    void StartStreamEngine() override
    {
        ++starts;
        running = startSucceeds;
        if (running)
            inFlight[0] = 4, inFlight[1] = 10;
    }
    void SendLiveRate() override { ++rateSends; }
    void SignalEvent(EngineEvent event) override
    {
        if (event == EngineEvent::AsioPeriod)
            ++asioEvents;
    }
    uint32_t TransfersInFlight(uint32_t direction) override { return inFlight[direction]; }
    uint32_t playbackTransfers = 4;
    uint32_t PlaybackTransferCount() override { return playbackTransfers; }
    bool PlaybackStreamExists() override { return playbackStreamExists; }
    void* AllocateEngineMemory(size_t bytes) override
    {
        ++allocations;
        return failAllocations ? nullptr : std::aligned_alloc(64, (bytes + 63) / 64 * 64);
    }
    void FreeEngineMemory(void* memory) override
    {
        ++frees;
        std::free(memory);
    }
    // Two-thread tests let real time pass, so that the other side reaches
    // its period boundary while the caller waits. In the others no thread
    // runs periods while the caller waits, so waiting would only cost time
    // (hundreds of yields per channel start on a loaded machine).
    bool pauseSleeps = false;
    void PauseBriefly() override
    {
        if (pauseSleeps)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
};

// A WDM ring of interleaved frames over its own memory.
struct WdmRing {
    ExternalRing header{};
    std::vector<int32_t> data;

    WdmRing(uint32_t channels, uint32_t count) : data(size_t(channels) * count)
    {
        RingInitialize(&header, channels * 4, count, data.data(), channels, 4);
    }
    // Moves both positions to `position` (an empty ring whose next element is there).
    void PlaceAt(uint32_t position) { header.ReadPosition = header.WritePosition = position & header.PositionMask; }
    // Appends frames (channels samples each) at the write position.
    void Push(const std::vector<int32_t>& frames)
    {
        const uint32_t n = uint32_t(frames.size() / header.Channels);
        RingCopyIn(RingWriteRegion(&header, n), frames.data(), n, header.ElementSize);
        RingAdvanceWrite(&header, n);
    }
    // Frames at the read position, without taking them.
    std::vector<int32_t> Peek(uint32_t n) const
    {
        std::vector<int32_t> out(size_t(n) * header.Channels);
        if (n == 0)
            return out;
        RingCopyOut(RingReadRegion(&header, n), out.data(), n, header.ElementSize);
        return out;
    }
    // Frames at the write position (written but not committed).
    std::vector<int32_t> PeekUncommitted(uint32_t n) const
    {
        std::vector<int32_t> out(size_t(n) * header.Channels);
        const RingRegion region = RingWriteRegion(&header, n);
        RingCopyOut(region, out.data(), n, header.ElementSize);
        return out;
    }
    int32_t Fill() const { return RingFill(&header); }
};

// An ASIO channel ring laid out as the ASIO driver lays it out.
struct AsioRing {
    std::vector<uint8_t> memory;
    InlineRing* header;

    explicit AsioRing(uint32_t count = AsioRingCount)
        : memory(AsioRingDataOffset + size_t(count) * AsioRingElementSize), header(reinterpret_cast<InlineRing*>(memory.data()))
    {
        RingInitialize(header, AsioRingElementSize, count, AsioRingDataOffset, 0);
    }
    size_t Extent() const { return memory.size(); }
    void PlaceAt(uint32_t position) { header->ReadPosition = header->WritePosition = position & header->PositionMask; }
    void Push(const std::vector<int32_t>& samples)
    {
        const uint32_t n = uint32_t(samples.size());
        RingCopyIn(RingWriteRegion(header, n), samples.data(), n, 4);
        RingAdvanceWrite(header, n);
    }
    std::vector<int32_t> Take(uint32_t n)
    {
        const RingRegion region = RingReadRegion(header, n);
        std::vector<int32_t> out(region.Count);
        if (region.Count == 0)
            return out;
        RingCopyOut(region, out.data(), region.Count, 4);
        RingAdvanceRead(header, region.Count);
        return out;
    }
    int32_t Fill() const { return RingFill(header); }
};

inline std::vector<int32_t> Constant(uint32_t n, int32_t value) { return std::vector<int32_t>(n, value); }

// Interleaved stereo frames whose left and right channels are given.
inline std::vector<int32_t> Stereo(const std::vector<int32_t>& left, const std::vector<int32_t>& right)
{
    std::vector<int32_t> frames(left.size() * 2);
    for (size_t i = 0; i < left.size(); ++i) {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
    }
    return frames;
}

inline std::vector<int32_t> Ramp(uint32_t n, int32_t start, int32_t step)
{
    std::vector<int32_t> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = start + int32_t(i) * step;
    return v;
}

class EngineFixture : public ::testing::Test {
protected:
    static constexpr uint32_t Period = 64;

    RecordingOwner owner;
    EngineBuffers buffers{owner};
    std::unique_ptr<FlexRouteMixer> mixerHolder = std::make_unique<FlexRouteMixer>(owner, buffers);
    FlexRouteMixer& mixer = *mixerHolder;
    SettingsRecord settings = SettingsRules::DefaultSettings();
    StatusBlock status{};

    void SetUp() override { Prepare(48000, Period); }

    void Prepare(uint32_t rate, uint32_t period)
    {
        ASSERT_TRUE(buffers.Configure(rate, period));
        status.FramesPerPeriod = period;
        status.SampleRate = rate;
        status.PlaybackTransferCount = 4;
        status.MetersEnabled = 1;
        mixer.Attach(&settings, &status);
        owner.mixer = &mixer;
        ASSERT_TRUE(mixer.AllocateBuses());
    }

    RouteEntry& Route(uint32_t group, uint32_t channel) { return settings.Routes[group][channel]; }
    void Feed(uint32_t group, uint32_t channel, uint32_t busGroup, uint32_t busChannel, int32_t exclusive = 0)
    {
        RouteEntry& entry = Route(group, channel);
        entry.Enabled = 1;
        entry.BusGroup = int32_t(busGroup);
        entry.BusChannel = int32_t(busChannel);
        entry.Exclusive = exclusive;
    }
    void Start(uint32_t group, uint32_t direction, uint32_t channel)
    {
        mixer.StartStopChannel(group, direction, channel, true);
    }
    void Stop(uint32_t group, uint32_t direction, uint32_t channel)
    {
        mixer.StartStopChannel(group, direction, channel, false);
    }

    // The last committed period of the playback mix ring, as left and right.
    std::pair<std::vector<int32_t>, std::vector<int32_t>> TakeMixedPeriod()
    {
        ExternalRing* ring = buffers.PlaybackMixRing();
        const uint32_t period = buffers.FramesPerPeriod();
        std::vector<int32_t> left(period), right(period);
        EXPECT_GT(RingFill(ring), 0);
        if (RingFill(ring) <= 0)
            return {left, right};
        const auto* frames = reinterpret_cast<const int32_t*>(RingReadRegion(ring, 1).First);
        for (uint32_t i = 0; i < period; ++i) {
            left[i] = frames[2 * i];
            right[i] = frames[2 * i + 1];
        }
        RingAdvanceRead(ring, 1);
        return {left, right};
    }

    void Capture(const std::vector<int32_t>& left, const std::vector<int32_t>& right)
    {
        const std::vector<int32_t> frames = Stereo(left, right);
        mixer.DistributeCapturePeriod(frames.data());
    }
    void CaptureSilence() { Capture(Constant(buffers.FramesPerPeriod(), 0), Constant(buffers.FramesPerPeriod(), 0)); }

    std::vector<int32_t> BusSlot(uint32_t group, uint32_t channel, uint32_t slot)
    {
        const int32_t* data = mixer.Bus(group, channel).Slot(slot);
        return std::vector<int32_t>(data, data + buffers.FramesPerPeriod());
    }
};

} // namespace enginetest
