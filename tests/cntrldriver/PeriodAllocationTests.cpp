// The period paths allocate nothing: every operator new of the program is
// counted, and so is every allocation the engine asks of its owner.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "EngineHarness.h"

// The replacements below pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counts every call to the global operator new. Relaxed ordering is enough because only the totals
// before and after the measured loop are compared.
std::atomic<long> newCalls{0};
}

// Replaces the global scalar operator new so that any allocation on the period paths raises
// newCalls. A zero-byte request asks malloc for one byte so a usable pointer still comes back, and
// a failed malloc throws bad_alloc.
void* operator new(size_t bytes)
{
    newCalls.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(bytes == 0 ? 1 : bytes))
        return memory;
    throw std::bad_alloc();
}
// Frees with std::free to match the malloc in the replacement operator new.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace {

using namespace enginetest;

class PeriodAllocation : public EngineFixture {};

TEST_F(PeriodAllocation, EveryChannelAndRouteRunningAllocatesNothingPerPeriod)
{
    Prepare(48000, 256);
    std::vector<std::unique_ptr<WdmRing>> wdm;
    std::vector<std::unique_ptr<AsioRing>> asio;
    // Two groups, two directions and three slots make twelve stereo WDM rings. Each ring is
    // registered on a channel pair; slot 1, for example, covers channels 2 and 3.
    for (uint32_t g = 0; g < 2; ++g)
        for (uint32_t d = 0; d < 2; ++d)
            for (uint32_t slot = 0; slot < 3; ++slot) {
                wdm.push_back(std::make_unique<WdmRing>(2, 1024));
                for (uint32_t c = 2 * slot; c < 2 * slot + 2; ++c)
                    ASSERT_TRUE(mixer.RegisterWdmRing(g, d, c, &wdm.back()->header));
            }
    for (uint32_t d = 0; d < 2; ++d)
        for (uint32_t c = 0; c < 6; ++c) {
            asio.push_back(std::make_unique<AsioRing>());
            ASSERT_TRUE(mixer.RegisterAsioRing(d, c, asio.back()->header, asio.back()->Extent()));
        }
    for (uint32_t g = 0; g < 4; ++g)
        for (uint32_t c = 0; c < 6; ++c) {
            // Each channel feeds the next group and channel, wrapping round. For example, group 3
            // channel 5 feeds group 0 channel 0, so every bus has a source.
            Feed(g, c, (g + 1) % 4, (c + 1) % 6);
            Route(g, c).RecordFromBus = 1;
            for (uint32_t d = 0; d < 2; ++d)
                Start(g, d, c);
        }
    // The fold flags are set before the measured loop, so folding runs in the counted periods.
    settings.FoldChannels3And4 = settings.FoldChannels5And6 = 1;
    status.KeepAlive = 2;
    // These buffers are built before the baselines are read, so their allocations are not counted.
    std::vector<uint8_t> captureTransfer(TransferBlockLayout::BufferBytes, 0x40);
    std::vector<uint8_t> playbackTransfer(TransferBlockLayout::BufferBytes);
    const std::vector<int32_t> hardware(512, 0x1000);

    // Both baselines are taken after all setup allocation. The checks compare differences, not
    // totals.
    const long newBefore = newCalls.load();
    const int ownerBefore = owner.allocations;
    for (int period = 0; period < 8; ++period) {
        mixer.MixPlaybackPeriod();
        buffers.FillPlayback(playbackTransfer.data(), playbackTransfer.size(), 48);
        buffers.ConvertCapture(captureTransfer.data(), captureTransfer.size(), 200);
        mixer.DistributeCapturedPeriods();
        mixer.DistributeCapturePeriod(hardware.data());
    }
    const long newAfter = newCalls.load();
    EXPECT_EQ(newAfter - newBefore, 0);
    EXPECT_EQ(owner.allocations - ownerBefore, 0);
    // 0x3F has one bit for each ASIO capture channel 0 to 5. This shows all six streams were
    // running while the counters were watched.
    EXPECT_EQ(mixer.StreamMask(AsioGroup, DirectionCapture), 0x3Fu) << "everything really ran";
}

} // namespace
