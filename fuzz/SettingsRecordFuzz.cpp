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
#include <map>
#include <utility>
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
    uint32_t PlaybackTransferCount() override { return 4; }
    bool PlaybackStreamExists() override { return true; }
    // Freed blocks are kept for the next input of the same size: the engine
    // memory is large, and fresh pages for every input would cost more than
    // the periods. (The engine clears what it relies on.)
    void* AllocateEngineMemory(size_t bytes) override
    {
        for (auto& block : Kept())
            if (block.memory != nullptr && block.bytes == bytes)
                return std::exchange(block.memory, nullptr);
        void* memory = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
        Sizes()[memory] = bytes;
        return memory;
    }
    void FreeEngineMemory(void* memory) override
    {
        if (memory == nullptr)
            return;
        for (auto& block : Kept())
            if (block.memory == nullptr) {
                block = {memory, Sizes()[memory]};
                return;
            }
        Kept().push_back({memory, Sizes()[memory]});
    }

private:
    struct Block {
        void* memory;
        size_t bytes;
    };
    // Never destroyed, so that the kept blocks are still reachable when the
    // leak check runs at exit.
    static std::vector<Block>& Kept()
    {
        static auto* kept = new std::vector<Block>;
        return *kept;
    }
    static std::map<void*, size_t>& Sizes()
    {
        static auto* sizes = new std::map<void*, size_t>;
        return *sizes;
    }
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

// Client ring memory and a captured hardware period, made once: an input
// only re-initialises ring headers (fresh memory per input would cost more
// than the periods themselves).
struct RingMemory {
    static constexpr uint32_t WdmFrames = 4096;
    static constexpr uint32_t WdmRings = 2 * DirectionCount * 3; // groups with WDM rings x directions x stereo pairs
    std::vector<int32_t> wdm[WdmRings];
    std::vector<int32_t> asio[DirectionCount * ChannelSlotCount];
    std::vector<int32_t> hardware;

    RingMemory() : hardware(2 * size_t(MaxFramesPerPeriod))
    {
        for (uint32_t i = 0; i < WdmRings; ++i)
            wdm[i].assign(2 * WdmFrames, 0x01000000 * int32_t(i % 3 + 1));
        for (uint32_t i = 0; i < std::size(asio); ++i)
            asio[i].assign(AsioRingBytes / 4 + 1, 0x00300000 * int32_t(i % ChannelSlotCount + 1));
        for (size_t i = 0; i < hardware.size(); ++i)
            hardware[i] = int32_t(i * 0x00010001u);
    }
};

// Every client channel of every group runs in both directions with rings of
// its own; a few periods go through the mixer under the record's routing.
class Engine {
public:
    Engine(const SettingsRecord& record, RingMemory& memory) : settings_(record), memory_(memory)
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
        uint32_t ring = 0;
        for (uint32_t g = 0; g < 2; ++g)
            for (uint32_t d = 0; d < DirectionCount; ++d)
                for (uint32_t slot = 0; slot < 3; ++slot, ++ring) {
                    ExternalRing& header = wdm_[ring];
                    RingInitialize(&header, 8, RingMemory::WdmFrames, memory.wdm[ring].data(), 2, 4);
                    directions_[ring] = d;
                    for (uint32_t c = 2 * slot; c < 2 * slot + 2; ++c)
                        FUZZ_CHECK(mixer_.RegisterWdmRing(g, d, c, &header));
                }
        for (uint32_t d = 0; d < DirectionCount; ++d)
            for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
                auto* header = reinterpret_cast<InlineRing*>(memory.asio[d * ChannelSlotCount + c].data());
                RingInitialize(header, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, 0);
                FUZZ_CHECK(mixer_.RegisterAsioRing(d, c, header, AsioRingBytes));
            }
        for (uint32_t g = 0; g < ClientGroupCount; ++g)
            for (uint32_t c = 0; c < ChannelSlotCount; ++c)
                for (uint32_t d = 0; d < DirectionCount; ++d)
                    mixer_.StartStopChannel(g, d, c, true);
    }

    void RunPeriod()
    {
        for (uint32_t i = 0; i < RingMemory::WdmRings; ++i) {
            ExternalRing* header = &wdm_[i];
            if (directions_[i] == DirectionPlayback)
                RingAdvanceWrite(header, uint32_t(RingFree(header)) >= frames_ ? frames_ : 0);
            else
                RingAdvanceRead(header, uint32_t(RingFill(header)));
        }
        for (uint32_t i = 0; i < std::size(memory_.asio); ++i) {
            auto* header = reinterpret_cast<InlineRing*>(memory_.asio[i].data());
            if (i < ChannelSlotCount)
                RingAdvanceWrite(header, uint32_t(RingFree(header)) >= frames_ ? frames_ : 0);
            else
                RingAdvanceRead(header, uint32_t(RingFill(header)));
        }
        mixer_.MixPlaybackPeriod();
        RingAdvanceRead(mixRing_, 1);
        mixer_.DistributeCapturePeriod(memory_.hardware.data());
    }

private:
    uint32_t frames_ = 0;
    MallocOwner owner_;
    EngineBuffers buffers_{owner_};
    FlexRouteMixer mixer_{owner_, buffers_};
    SettingsRecord settings_;
    StatusBlock status_{};
    RingMemory& memory_;
    ExternalRing wdm_[RingMemory::WdmRings]{};
    uint32_t directions_[RingMemory::WdmRings]{};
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
    static RingMemory memory;
    Engine engine(record, memory);
    const int periods = record.FramesPerPeriod > 512 ? 2 : 4;
    for (int i = 0; i < periods; ++i)
        engine.RunPeriod();
    return 0;
}
