// One FlexROUTE period under full load: every channel of every client group
// running in both directions, every route enabled and every capture channel
// recording from its bus, both fold flags set. Mixing one playback period and
// distributing one capture period is compared with a memcpy of the bytes the
// period moves between the clients and the hardware (18 playback channels
// read, 18 capture channels written, the stereo input and output).
//
// The figure is the period benchmark's counter "memcpy_ratio": the thread's
// CPU time for periods over its CPU time for the memcpy, measured in
// alternating blocks inside the one benchmark, so that a change in the
// machine's load between two benchmarks does not enter it. The console's
// ratio table divides the same two times from the separate Mixer/Period and
// Mixer/Baseline runs.
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchRatio.h"
#include "CntrlDriver/EngineBuffers.h"
#include "CntrlDriver/FlexRouteMixer.h"
#include "CntrlDriver/SettingsRules.h"

namespace {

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
    void* AllocateEngineMemory(size_t bytes) override { return std::aligned_alloc(64, (bytes + 63) / 64 * 64); }
    void FreeEngineMemory(void* memory) override { std::free(memory); }
    void PauseBriefly() override {}
};

// Bytes one period moves between the clients and the hardware.
size_t PeriodBytes(uint32_t frames) { return size_t(18 + 18 + 2 + 2) * frames * sizeof(int32_t); }

class FullLoad {
public:
    explicit FullLoad(uint32_t frames) : frames_(frames), hardware_(2 * size_t(frames))
    {
        buffers_.Configure(48000, frames);
        mixRing_ = buffers_.PlaybackMixRing();
        status_.FramesPerPeriod = frames;
        status_.SampleRate = 48000;
        status_.PlaybackTransferCount = 4;
        status_.MetersEnabled = 1;
        status_.KeepAlive = 0;
        mixer_.Attach(&settings_, &status_);
        mixer_.AllocateBuses();

        for (uint32_t g = 0; g < 2; ++g)
            for (uint32_t d = 0; d < 2; ++d)
                for (uint32_t slot = 0; slot < 3; ++slot) {
                    auto& ring = wdm_.emplace_back(std::make_unique<Wdm>());
                    ring->data.assign(2 * WdmFrames, 0x01000000);
                    RingInitialize(&ring->header, 8, WdmFrames, ring->data.data(), 2, 4);
                    std::fill(ring->data.begin(), ring->data.end(), 0x01000000 * int32_t(slot + 1));
                    ring->direction = d;
                    for (uint32_t c = 2 * slot; c < 2 * slot + 2; ++c)
                        mixer_.RegisterWdmRing(g, d, c, &ring->header);
                }
        for (uint32_t d = 0; d < 2; ++d)
            for (uint32_t c = 0; c < 6; ++c) {
                auto& memory = asio_.emplace_back(AsioRingBytes / 4 + 1, 0x00300000);
                auto* header = reinterpret_cast<InlineRing*>(memory.data());
                RingInitialize(header, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, 0);
                std::fill(memory.begin() + AsioRingDataOffset / 4, memory.end(), 0x00300000 * int32_t(c + 1));
                mixer_.RegisterAsioRing(d, c, header, AsioRingBytes);
            }
        for (uint32_t g = 0; g < ClientGroupCount; ++g)
            for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
                RouteEntry& entry = settings_.Routes[g][c];
                entry.Enabled = 1;
                entry.BusGroup = int32_t(g);
                entry.BusChannel = int32_t(c);
                entry.RecordFromBus = 1;
                for (uint32_t d = 0; d < DirectionCount; ++d)
                    mixer_.StartStopChannel(g, d, c, true);
            }
        settings_.FoldChannels3And4 = settings_.FoldChannels5And6 = 1;
        for (size_t i = 0; i < hardware_.size(); ++i)
            hardware_[i] = int32_t(i * 0x00010001u);
    }

    // One period, with the clients' sides reduced to moving their positions.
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
        RingAdvanceRead(mixRing_, 1); // the playback refill took the period
        mixer_.DistributeCapturePeriod(hardware_.data());
    }

private:
    static constexpr uint32_t WdmFrames = 4096;
    struct Wdm {
        ExternalRing header{};
        std::vector<int32_t> data;
        uint32_t direction = 0;
    };

    uint32_t frames_;
    MallocOwner owner_;
    EngineBuffers buffers_{owner_};
    FlexRouteMixer mixer_{owner_, buffers_};
    SettingsRecord settings_ = SettingsRules::DefaultSettings();
    StatusBlock status_{};
    std::vector<std::unique_ptr<Wdm>> wdm_;
    std::vector<std::vector<int32_t>> asio_;
    std::vector<int32_t> hardware_;
    ExternalRing* mixRing_ = nullptr;
};

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct CopyLoad {
    explicit CopyLoad(uint32_t frames) : source(PeriodBytes(frames), 1), destination(PeriodBytes(frames)) {}
    void Run()
    {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    std::vector<uint8_t> source, destination;
};

void Baseline(benchmark::State& state)
{
    CopyLoad copy(uint32_t(state.range(0)));
    for (auto _ : state)
        copy.Run();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PeriodBytes(uint32_t(state.range(0)))));
}

void Period(benchmark::State& state)
{
    const uint32_t frames = uint32_t(state.range(0));
    auto load = std::make_unique<FullLoad>(frames);
    CopyLoad copy(frames);
    for (auto _ : state)
        load->RunPeriod();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PeriodBytes(frames)));

    // The comparison in alternating blocks, as the counter tools read.
    const uint32_t repetitions = 65536 / frames;
    double mixing = 0, copying = 0;
    for (int block = 0; block < 8; ++block) {
        const double start = ThreadCpuSeconds();
        for (uint32_t i = 0; i < repetitions; ++i)
            load->RunPeriod();
        const double middle = ThreadCpuSeconds();
        for (uint32_t i = 0; i < repetitions; ++i)
            copy.Run();
        const double end = ThreadCpuSeconds();
        mixing += middle - start;
        copying += end - middle;
    }
    state.counters["memcpy_ratio"] = mixing / copying;
}

const bench::CounterLegend memcpyRatio{
    "memcpy_ratio", "CPU time of mixing and distributing one period / CPU time of a memcpy of the bytes\n"
                    "the period moves, in alternating blocks within the one benchmark (the mixer's figure)."};

BENCHMARK(Baseline)->Name("Mixer/Baseline")->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(Period)->Name("Mixer/Period")->Arg(32)->Arg(256)->Arg(2048);

} // namespace

PELGAR_BENCH_MAIN()
