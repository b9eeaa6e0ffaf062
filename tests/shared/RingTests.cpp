/*
 * Unit tests for the ring helpers in Shared/Rings.h, over two layouts: an ExternalRing that points
 * at a separate buffer, and an InlineRing whose data sits at an offset behind its own header. Most
 * tests set ReadPosition and WritePosition directly to put the indices where a case needs them.
 * They then check fill, free, masks, how regions split at the buffer end, and the exact bytes that
 * copies touch. Positions run over twice the element count, so a full ring and an empty ring have
 * different values.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "Shared/Rings.h"

namespace {

// An ExternalRing of 32-bit elements over its own buffer.
struct ExternalFixture {
    ExternalRing ring{};
    std::vector<uint32_t> data;
    // The data starts as 0xDEADBEEF so a test can see that RingInitialize clears the area. The
    // element size of 4 and the count match the vector.
    explicit ExternalFixture(uint32_t count) : data(count, 0xDEADBEEF)
    {
        EXPECT_EQ(RingInitialize(&ring, 4, count, data.data(), 1, 1), 0);
    }
};

// An InlineRing of 32-bit samples with its data behind the header.
struct InlineFixture {
    std::vector<uint8_t> memory;
    InlineRing* ring;
    // The memory starts as 0xAB and holds exactly the header plus count four-byte samples. The
    // header sits at its start, and the data offset passed is sizeof(InlineRing), so the data
    // begins right behind the header.
    explicit InlineFixture(uint32_t count)
        : memory(sizeof(InlineRing) + count * 4u, 0xAB), ring(reinterpret_cast<InlineRing*>(memory.data()))
    {
        EXPECT_EQ(RingInitialize(ring, 4, count, sizeof(InlineRing), 0x1234), 0);
    }
};

// Writes first, first+1, … first+n-1 through one write region and publishes them. The region must
// grant all n, so callers must leave at least n elements free.
void WriteSequence(ExternalRing* ring, uint32_t first, uint32_t n)
{
    std::vector<uint32_t> values(n);
    std::iota(values.begin(), values.end(), first);
    const RingRegion region = RingWriteRegion(ring, n);
    ASSERT_EQ(region.Count, n);
    RingCopyIn(region, values.data(), n, 4);
    RingAdvanceWrite(ring, n);
}

// Only power-of-two counts are accepted, and 0 is refused as well. The header is pre-filled with
// 0x5C and the buffer gets one extra guard element, so both a refused call and an accepted one can
// be checked for writing outside what they own.
TEST(Ring, InitialisationRequiresPowerOfTwo)
{
    struct Case { uint32_t count; int result; };
    for (const Case c : {Case{48, -1}, Case{0, -1}, Case{3, -1}, Case{1, 0}, Case{64, 0}, Case{16384, 0}}) {
        ExternalRing ring{};
        std::memset(&ring, 0x5C, sizeof(ring));
        std::vector<uint32_t> data(c.count + 1, 0xFFFFFFFF);
        ASSERT_EQ(RingInitialize(&ring, 4, c.count, data.data(), 2, 1), c.result) << c.count;
        if (c.result != 0) {
            // A refused initialisation changes nothing, neither header nor data.
            for (size_t i = 0; i < sizeof(ring); ++i)
                ASSERT_EQ(reinterpret_cast<uint8_t*>(&ring)[i], 0x5C);
            ASSERT_EQ(data[0], 0xFFFFFFFF);
            continue;
        }
        EXPECT_EQ(RingFill(&ring), 0);
        EXPECT_EQ(RingFree(&ring), int32_t(c.count));
        // For 64 elements, PositionMask is 127 and IndexMask is 63: positions count to twice the
        // size and wrap there.
        EXPECT_EQ(ring.PositionMask, 2 * c.count - 1);
        EXPECT_EQ(ring.IndexMask, c.count - 1);
        EXPECT_EQ(ring.ResetFlag, 1u);
        EXPECT_EQ(ring.Channels, 2u);
        EXPECT_EQ(ring.End, reinterpret_cast<uint8_t*>(data.data()) + 4 * c.count);
        EXPECT_EQ(data[c.count - 1], 0u);          // the data area is cleared
        EXPECT_EQ(data[c.count], 0xFFFFFFFF);      // and nothing behind it
    }
}

// A full 64-element ring has write 64 and read 0, so fill is (64-0)&127 = 64. With a mask of 63
// alone, that same state would read as empty.
TEST(Ring, FullAndEmptyDifferAndPositionsRunOverTwiceTheCount)
{
    ExternalFixture f(64);
    WriteSequence(&f.ring, 0, 64);
    EXPECT_EQ(RingFill(&f.ring), 64);
    EXPECT_EQ(RingFree(&f.ring), 0);
    EXPECT_EQ(RingWriteRegion(&f.ring, 1).Count, 0u);

    RingAdvanceRead(&f.ring, 64);
    EXPECT_EQ(RingFill(&f.ring), 0);
    EXPECT_EQ(f.ring.ReadPosition, 64u);
    EXPECT_EQ(f.ring.WritePosition, 64u);

    // A further lap brings both positions back through zero.
    WriteSequence(&f.ring, 64, 64);
    RingAdvanceRead(&f.ring, 64);
    // (64+64)&127 = 0, so both positions return to zero.
    EXPECT_EQ(f.ring.ReadPosition, 0u);
    EXPECT_EQ(f.ring.WritePosition, 0u);
    EXPECT_EQ(RingFill(&f.ring), 0);
}

// Each case puts the read index and fill in place by setting the positions, on the first lap,
// where position equals index. For example, index 60 with fill 20 and a request of 10 gives 4
// elements (60..63) and then 6 from index 0.
TEST(Ring, RegionsClampAndSplitAtTheEnd)
{
    struct Case {
        uint32_t readIndex, fill, asked;
        uint32_t count, firstCount, secondCount;
    };
    const Case cases[] = {
        {60, 20, 10, 10, 4, 6},  // wraps inside the region
        {0, 20, 10, 10, 10, 0},  // no wrap
        {60, 4, 10, 4, 4, 0},    // clamped to the fill, ends exactly at the end
        {63, 64, 64, 64, 1, 63}, // whole ring from the last element
        {10, 0, 5, 0, 0, 0},     // empty
    };
    for (const Case& c : cases) {
        ExternalFixture f(64);
        f.ring.ReadPosition = c.readIndex;
        f.ring.WritePosition = (c.readIndex + c.fill) & f.ring.PositionMask;
        const RingRegion r = RingReadRegion(&f.ring, c.asked);
        EXPECT_EQ(r.Count, c.count) << c.readIndex << "/" << c.fill;
        EXPECT_EQ(r.FirstCount, c.firstCount);
        EXPECT_EQ(r.SecondCount, c.secondCount);
        // First points at the read index and Second at the buffer start, even when the region is
        // empty or does not wrap.
        EXPECT_EQ(r.First, reinterpret_cast<uint8_t*>(f.data.data() + c.readIndex));
        EXPECT_EQ(r.Second, reinterpret_cast<uint8_t*>(f.data.data()));

        // The write region is the complement: it starts at the write index.
        const RingRegion w = RingWriteRegion(&f.ring, 64);
        EXPECT_EQ(w.Count, 64 - c.fill);
        EXPECT_EQ(w.First, reinterpret_cast<uint8_t*>(f.data.data() + ((c.readIndex + c.fill) & 63)));
    }
}

TEST(Ring, CopiesAcrossTheWrapLandInTheRightBytes)
{
    ExternalFixture f(64);
    // Position 124 is index 124&63 = 60 on the second lap. After 10 writes the write position is
    // (124+10)&127 = 6, and fill is (6-124)&127 = 10.
    f.ring.ReadPosition = f.ring.WritePosition = 124; // index 60, second lap
    WriteSequence(&f.ring, 1000, 10);

    // Raw bytes: elements 60..63 then 0..5, nothing else touched.
    for (uint32_t i = 0; i < 64; ++i) {
        // Elements the write did not touch keep the 0 left by initialisation.
        uint32_t expected = 0;
        if (i >= 60) expected = 1000 + (i - 60);
        if (i < 6) expected = 1004 + i;
        EXPECT_EQ(f.data[i], expected) << "element " << i;
    }
    EXPECT_EQ(f.ring.WritePosition, 6u);
    EXPECT_EQ(RingFill(&f.ring), 10);

    std::array<uint32_t, 10> out{};
    const RingRegion r = RingReadRegion(&f.ring, 10);
    RingCopyOut(r, out.data(), r.Count, 4);
    RingAdvanceRead(&f.ring, r.Count);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], 1000 + i);
    EXPECT_EQ(RingFill(&f.ring), 0);
}

// ResetFlag is cleared first so the test can see RingReset set it back to 1. Reset only moves the
// positions; RingClear is what zeroes the data.
TEST(Ring, ResetAndClear)
{
    ExternalFixture f(8);
    WriteSequence(&f.ring, 7, 5);
    f.ring.ResetFlag = 0;
    RingReset(&f.ring);
    EXPECT_EQ(f.ring.ReadPosition, 0u);
    EXPECT_EQ(f.ring.WritePosition, 0u);
    EXPECT_EQ(f.ring.ResetFlag, 1u);
    EXPECT_EQ(f.data[0], 7u); // reset keeps the data
    RingClear(&f.ring);
    for (uint32_t v : f.data)
        EXPECT_EQ(v, 0u);
}

TEST(Ring, MissingRingAnswersMinusOne)
{
    // The casts pick the ExternalRing and InlineRing overloads, and each one answers -1 for a null
    // ring.
    EXPECT_EQ(RingFill(static_cast<const ExternalRing*>(nullptr)), -1);
    EXPECT_EQ(RingFill(static_cast<const InlineRing*>(nullptr)), -1);
    EXPECT_EQ(RingFree(static_cast<const InlineRing*>(nullptr)), -1);
}

TEST(InlineRingTest, DataFollowsTheHeader)
{
    InlineFixture f(16);
    // 40 is the sizeof(InlineRing) the fixture passed, so RingData returns the address right after
    // the header.
    EXPECT_EQ(f.ring->DataOffset, 40u);
    EXPECT_EQ(f.ring->OwnerAddress, 0x1234u);
    EXPECT_EQ(RingData(f.ring), f.memory.data() + 40);
    // Initialisation zeroed the data area, which started out as 0xAB.
    for (size_t i = 40; i < f.memory.size(); ++i)
        ASSERT_EQ(f.memory[i], 0);

    // At index 14 of 16, a 4-sample write splits into 14,15 and then 0,1, which is checked in the
    // raw bytes behind the header.
    f.ring->ReadPosition = f.ring->WritePosition = 14;
    const uint32_t samples[4] = {1, 2, 3, 4};
    const RingRegion w = RingWriteRegion(f.ring, 4);
    EXPECT_EQ(w.FirstCount, 2u);
    EXPECT_EQ(w.SecondCount, 2u);
    RingCopyIn(w, samples, 4, 4);
    RingAdvanceWrite(f.ring, 4);
    uint32_t raw[16];
    std::memcpy(raw, f.memory.data() + 40, sizeof(raw));
    EXPECT_EQ(raw[14], 1u);
    EXPECT_EQ(raw[15], 2u);
    EXPECT_EQ(raw[0], 3u);
    EXPECT_EQ(raw[1], 4u);
    EXPECT_EQ(RingFill(f.ring), 4);

    InlineRing bad{};
    EXPECT_EQ(RingInitialize(&bad, 4, 16, 8, 0), -1); // data would overlap the header
    // The count of 24 is not a power of two.
    EXPECT_EQ(RingInitialize(&bad, 4, 24, 40, 0), -1);
}

} // namespace
