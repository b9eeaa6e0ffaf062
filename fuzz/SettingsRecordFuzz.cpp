// A settings record of any content, taken in the way the driver takes one in
// from the registry (and, with the other fallback, from ApplySettings): the
// scalar fields normalised, the route table corrected. Every normalised
// record must be in range and stable under a second pass, and the FlexROUTE
// mixer must run periods under its routing at its rate and period size
// without touching anything out of bounds.
#include "FuzzCheck.h"

#include "CntrlDriver/EngineBuffers.h"
#include "CntrlDriver/FlexRouteMixer.h"
#include "CntrlDriver/SettingsRules.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace SettingsLimits;

class MallocOwner : public EngineOwner {
public:
    bool IsEngineRunning() override { return true; }
    void StopStreamEngine() override {}
    void StartStreamEngine() override {}
    void SendLiveRate() override {}
    void SignalEvent(EngineEvent) override {}
    uint32_t TransfersInFlight(uint32_t direction) override { return direction == DirectionPlayback ? 4 : 10; }
    bool PlaybackStreamExists() override { return true; }
    void* AllocateEngineMemory(size_t bytes) override { return std::aligned_alloc(64, (bytes + 63) / 64 * 64); }
    void FreeEngineMemory(void* memory) override { std::free(memory); }
    void PauseBriefly() override {}
};

void CheckScalars(const SettingsRecord& record)
{
    FUZZ_CHECK(record.SampleRate == RateLow || record.SampleRate == RateHigh);
    FUZZ_CHECK(record.FramesPerPeriod >= MinFramesPerPeriod && record.FramesPerPeriod <= MaxFramesPerPeriod);
    FUZZ_CHECK(record.PlaybackTransferCount >= MinPlaybackTransfers &&
               record.PlaybackTransferCount <= MaxPlaybackTransfers);
}

// The corrected table names only real buses, and a second correction
// changes nothing and yields the same routing-active word.
void CheckRoutes(SettingsRecord& record)
{
    const uint32_t active = SettingsRules::ValidateRoutes(record);
    FUZZ_CHECK(active == 0 || active == 1);
    const SettingsRecord once = record;
    FUZZ_CHECK(SettingsRules::ValidateRoutes(record) == active);
    FUZZ_CHECK(std::memcmp(&once, &record, sizeof record) == 0);
    bool anyRoute = record.FoldChannels3And4 != 0 || record.FoldChannels5And6 != 0;
    for (const auto& row : record.Routes)
        for (const RouteEntry& entry : row) {
            FUZZ_CHECK(entry.BusGroup >= 0 && entry.BusGroup < int32_t(ClientGroupCount));
            FUZZ_CHECK(entry.BusChannel >= 0 && entry.BusChannel < int32_t(ChannelSlotCount));
            FUZZ_CHECK(entry.Exclusive >= 0 && entry.RecordFromBus >= 0 && entry.ReservedA >= 0);
            const int32_t bus = SettingsRules::FedBus(entry);
            FUZZ_CHECK(bus == (entry.Enabled != 0 ? entry.BusGroup * int32_t(ChannelSlotCount) + entry.BusChannel : -1));
            anyRoute = anyRoute || entry.Enabled != 0 || entry.RecordFromBus != 0;
        }
    FUZZ_CHECK(active == (anyRoute ? 1u : 0u));
}

// Every client channel of every group runs in both directions with rings of
// its own; a few periods go through the mixer under the record's routing.
class Engine {
public:
    explicit Engine(const SettingsRecord& record) : settings_(record), hardware_(2 * size_t(record.FramesPerPeriod))
    {
        frames_ = record.FramesPerPeriod;
        FUZZ_CHECK(buffers_.Configure(record.SampleRate, frames_));
        mixRing_ = buffers_.PlaybackMixRing();
        status_.FramesPerPeriod = frames_;
        status_.SampleRate = record.SampleRate;
        status_.PlaybackTransferCount = record.PlaybackTransferCount;
        status_.MetersEnabled = 1;
        mixer_.Attach(&settings_, &status_);
        FUZZ_CHECK(mixer_.AllocateBuses());
        for (uint32_t g = 0; g < 2; ++g)
            for (uint32_t d = 0; d < DirectionCount; ++d)
                for (uint32_t slot = 0; slot < 3; ++slot) {
                    auto& ring = wdm_.emplace_back(std::make_unique<Wdm>());
                    ring->data.assign(2 * WdmFrames, 0x01000000 * int32_t(slot + 1));
                    RingInitialize(&ring->header, 8, WdmFrames, ring->data.data(), 2, 4);
                    ring->direction = d;
                    for (uint32_t c = 2 * slot; c < 2 * slot + 2; ++c)
                        FUZZ_CHECK(mixer_.RegisterWdmRing(g, d, c, &ring->header));
                }
        for (uint32_t d = 0; d < DirectionCount; ++d)
            for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
                auto& memory = asio_.emplace_back(AsioRingBytes / 4 + 1, 0x00300000 * int32_t(c + 1));
                auto* header = reinterpret_cast<InlineRing*>(memory.data());
                RingInitialize(header, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, 0);
                FUZZ_CHECK(mixer_.RegisterAsioRing(d, c, header, AsioRingBytes));
            }
        for (uint32_t g = 0; g < ClientGroupCount; ++g)
            for (uint32_t c = 0; c < ChannelSlotCount; ++c)
                for (uint32_t d = 0; d < DirectionCount; ++d)
                    mixer_.StartStopChannel(g, d, c, true);
        for (size_t i = 0; i < hardware_.size(); ++i)
            hardware_[i] = int32_t(i * 0x00010001u);
    }

    void RunPeriod()
    {
        for (auto& ring : wdm_) {
            if (ring->direction == DirectionPlayback)
                RingAdvanceWrite(&ring->header, uint32_t(RingFree(&ring->header)) >= frames_ ? frames_ : 0);
            else
                RingAdvanceRead(&ring->header, uint32_t(RingFill(&ring->header)));
        }
        for (uint32_t i = 0; i < asio_.size(); ++i) {
            auto* header = reinterpret_cast<InlineRing*>(asio_[i].data());
            if (i < ChannelSlotCount)
                RingAdvanceWrite(header, uint32_t(RingFree(header)) >= frames_ ? frames_ : 0);
            else
                RingAdvanceRead(header, uint32_t(RingFill(header)));
        }
        mixer_.MixPlaybackPeriod();
        RingAdvanceRead(mixRing_, 1);
        mixer_.DistributeCapturePeriod(hardware_.data());
    }

private:
    static constexpr uint32_t WdmFrames = 4096;
    struct Wdm {
        ExternalRing header{};
        std::vector<int32_t> data;
        uint32_t direction = 0;
    };

    uint32_t frames_ = 0;
    MallocOwner owner_;
    EngineBuffers buffers_{owner_};
    FlexRouteMixer mixer_{owner_, buffers_};
    SettingsRecord settings_;
    StatusBlock status_{};
    std::vector<std::unique_ptr<Wdm>> wdm_;
    std::vector<std::vector<int32_t>> asio_;
    std::vector<int32_t> hardware_;
    ExternalRing* mixRing_ = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A registry value or an ApplySettings buffer of the wrong size is refused
    // before any rule runs; the rules see whole records. The first byte picks
    // the way in, the rest is the record (zero where the input is short).
    if (size == 0)
        return 0;
    const bool applied = (data[0] & 1) != 0;
    SettingsRecord record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, data + 1, std::min(size - 1, sizeof record));

    if (applied)
        SettingsRules::NormaliseApplied(record);
    else {
        SettingsRules::NormaliseLoaded(record);
        FUZZ_CHECK(record.AlwaysOne == 1);
    }
    CheckScalars(record);
    const SettingsRecord normalised = record;
    if (applied)
        SettingsRules::NormaliseApplied(record);
    else
        SettingsRules::NormaliseLoaded(record);
    FUZZ_CHECK(std::memcmp(&normalised, &record, sizeof record) == 0);

    CheckRoutes(record);

    // Large periods cost the most per run; keep them to fewer periods.
    Engine engine(record);
    const int periods = record.FramesPerPeriod > 512 ? 2 : 4;
    for (int i = 0; i < periods; ++i)
        engine.RunPeriod();
    return 0;
}
