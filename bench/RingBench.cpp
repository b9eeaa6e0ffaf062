// Moving one period of 32-bit samples through a ring (region, two-part copy,
// advance on both sides) against a plain memcpy of the same bytes.
#include <cstring>
#include <vector>

#include "BenchRatio.h"
#include "Shared/Rings.h"

namespace {

void Baseline(benchmark::State& state)
{
    const uint32_t n = uint32_t(state.range(0));
    std::vector<uint32_t> source(n, 7), ringData(16384), destination(n);
    size_t at = 0;
    for (auto _ : state) {
        // The flat array stands in for the ring's storage, with no wrap and no positions to keep.
        std::memcpy(ringData.data() + at, source.data(), n * 4);
        std::memcpy(destination.data(), ringData.data() + at, n * 4);
        // Taking the modulus of 16384 - n keeps at + n inside the array: with n = 2048, at stays
        // below 14336, so the last element written is at most 16383.
        at = (at + n) % (16384 - n);
        benchmark::DoNotOptimize(destination.data());
    }
    // Eight bytes per sample: four copied in and four copied out.
    state.SetBytesProcessed(int64_t(state.iterations()) * n * 8);
}

void ThroughInlineRing(benchmark::State& state)
{
    const uint32_t n = uint32_t(state.range(0));
    std::vector<uint8_t> memory(AsioRingBytes);
    auto* ring = reinterpret_cast<InlineRing*>(memory.data());
    RingInitialize(ring, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, 0);
    std::vector<uint32_t> source(n, 7), destination(n);
    for (auto _ : state) {
        // The write is advanced before the read region is taken, so the read sees this period's
        // data; advancing the read afterwards empties the ring again each iteration.
        RingCopyIn(RingWriteRegion(ring, n), source.data(), n, 4);
        RingAdvanceWrite(ring, n);
        RingCopyOut(RingReadRegion(ring, n), destination.data(), n, 4);
        RingAdvanceRead(ring, n);
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n * 8);
}

BENCHMARK(Baseline)->Name("RingPeriod/Baseline")->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(ThroughInlineRing)->Name("RingPeriod/InlineRing")->Arg(32)->Arg(256)->Arg(2048);

} // namespace

PELGAR_BENCH_MAIN()
