// One producer and one consumer move a numbered sequence through each ring
// format in chunks of changing size; every element must arrive once, in
// order. Built with ThreadSanitizer too, where it also proves the position
// handshake publishes the data.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "Shared/Rings.h"

namespace {

constexpr uint32_t Total = 1u << 20;

template <RingHeader R>
void RunSequence(R* ring)
{
    std::thread producer([ring] {
        std::minstd_rand random(1);
        uint32_t next = 0;
        while (next < Total) {
            const uint32_t want = 1 + random() % 97;
            RingRegion region = RingWriteRegion(ring, want < Total - next ? want : Total - next);
            if (region.Count == 0) {
                std::this_thread::yield();
                continue;
            }
            std::vector<uint32_t> chunk(region.Count);
            for (uint32_t& v : chunk)
                v = next++;
            RingCopyIn(region, chunk.data(), region.Count, 4);
            RingAdvanceWrite(ring, region.Count);
        }
    });

    std::minstd_rand random(2);
    uint32_t expected = 0;
    uint32_t errors = 0;
    std::vector<uint32_t> chunk(128);
    while (expected < Total) {
        RingRegion region = RingReadRegion(ring, 1 + random() % 113);
        if (region.Count == 0) {
            std::this_thread::yield();
            continue;
        }
        RingCopyOut(region, chunk.data(), region.Count, 4);
        RingAdvanceRead(ring, region.Count);
        for (uint32_t i = 0; i < region.Count; ++i)
            errors += chunk[i] != expected++;
    }
    producer.join();
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(RingFill(ring), 0);
}

TEST(RingStress, ExternalRingCarriesASequenceBetweenThreads)
{
    std::vector<uint32_t> data(256);
    ExternalRing ring{};
    ASSERT_EQ(RingInitialize(&ring, 4, 256, data.data(), 1, 1), 0);
    RunSequence(&ring);
}

TEST(RingStress, InlineRingCarriesASequenceBetweenThreads)
{
    std::vector<uint64_t> memory((sizeof(InlineRing) + 512 * 4) / 8);
    auto* ring = reinterpret_cast<InlineRing*>(memory.data());
    ASSERT_EQ(RingInitialize(ring, 4, 512, sizeof(InlineRing), 0), 0);
    RunSequence(ring);
}

} // namespace
