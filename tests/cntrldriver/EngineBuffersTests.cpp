// The engine's own buffers: ring sizing, and the conversions between the USB
// transfers and the capture ring and playback mix ring.
#include <gtest/gtest.h>

#include <vector>

#include "EngineHarness.h"

namespace {

using enginetest::RecordingOwner;

TEST(EngineBuffers, RingElementCountFollowsRateAndPeriod)
{
    struct Case {
        uint32_t rate, frames, elements;
    };
    const Case cases[] = {
        {48000, 32, 8}, {48000, 51, 8}, {48000, 52, 4}, {48000, 64, 4}, {48000, 256, 4},
        {44100, 32, 8}, {44100, 45, 8}, {44100, 46, 4}, {44100, 2048, 4},
    };
    // The ring gets 8 elements below a threshold and 4 at or above it: 51 frames give 8 and 52
    // give 4 at 48000 Hz, while 45 give 8 and 46 give 4 at 44100 Hz. Each element holds frames * 8
    // bytes (stereo 32-bit), so 32 frames take 256 bytes, and both new rings start empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames");
        EXPECT_EQ(EngineRingElementCount(c.rate, c.frames), c.elements);
        RecordingOwner owner;
        EngineBuffers buffers(owner);
        ASSERT_TRUE(buffers.Configure(c.rate, c.frames));
        for (ExternalRing* ring : {buffers.CaptureRing(), buffers.PlaybackMixRing()}) {
            EXPECT_EQ(ring->Count, c.elements);
            EXPECT_EQ(ring->ElementSize, c.frames * 8);
            EXPECT_EQ(ring->Channels, 1u);
            EXPECT_EQ(ring->SampleBytes, 1u);
            EXPECT_EQ(RingFill(ring), 0);
        }
    }
}

TEST(EngineBuffers, ConfigureRecreatesRingsAndFailsWithoutMemory)
{
    RecordingOwner owner;
    {
        EngineBuffers buffers(owner);
        ASSERT_TRUE(buffers.Configure(48000, 256));
        ASSERT_TRUE(buffers.SetSampleWidth(DirectionCapture, 3));
        ASSERT_TRUE(buffers.Configure(44100, 32));
        // Reconfiguring frees both old rings before building new ones, and it resets the capture
        // width from 3 back to 2.
        EXPECT_EQ(owner.frees, 2); // the previous rings are freed first
        EXPECT_EQ(buffers.SampleWidth(DirectionCapture), 2u);
        owner.failAllocations = true;
        // With allocation failing, both rings are left null rather than half-built. 4096 frames
        // fails even when allocation works.
        EXPECT_FALSE(buffers.Configure(48000, 256));
        EXPECT_EQ(buffers.CaptureRing(), nullptr);
        EXPECT_EQ(buffers.PlaybackMixRing(), nullptr);
        owner.failAllocations = false;
        EXPECT_FALSE(buffers.Configure(48000, 4096));
    }
    EXPECT_EQ(owner.allocations - 2, owner.frees); // the two failed allocations returned nothing
}

TEST(EngineBuffers, TransferBlockLayout)
{
    std::vector<uint8_t> block(TransferBlockLayout::Size);
    // The offsets fit ten playback buffers followed by ten capture buffers of 16384 bytes each:
    // playback 9 sits at 9 × 16384 = 147456, capture 0 at 10 × 16384 = 163840, and the tail at 20
    // × 16384 = 327680.
    EXPECT_EQ(TransferBlockLayout::PlaybackBuffer(block.data(), 9) - block.data(), 147456);
    EXPECT_EQ(TransferBlockLayout::CaptureBuffer(block.data(), 0) - block.data(), 163840);
    EXPECT_EQ(TransferBlockLayout::CaptureBuffer(block.data(), 9) - block.data(), 311296);
    EXPECT_EQ(TransferBlockLayout::Tail(block.data()) - block.data(), 327680);
}

class Conversion : public ::testing::Test {
protected:
    RecordingOwner owner;
    EngineBuffers buffers{owner};
    std::vector<uint8_t> transfer = std::vector<uint8_t>(TransferBlockLayout::BufferBytes);

    // The first `frames` stereo frames of the capture ring's current element.
    std::vector<int32_t> CaptureElement(uint32_t frames)
    {
        const ExternalRing* ring = buffers.CaptureRing();
        // ReadPosition & IndexMask picks the element index, and multiplying by ElementSize gives
        // its byte offset. While the ring is empty this is also the element being filled, so
        // partial frames are visible here.
        const auto* samples = reinterpret_cast<const int32_t*>(ring->Data + (ring->ReadPosition & ring->IndexMask) * ring->ElementSize);
        return std::vector<int32_t>(samples, samples + 2 * frames);
    }
    void PushMixedPeriod(const std::vector<int32_t>& frames)
    {
        ExternalRing* ring = buffers.PlaybackMixRing();
        ASSERT_NE(ring, nullptr);
        RingRegion region = RingWriteRegion(ring, 1);
        ASSERT_EQ(region.Count, 1u);
        // The period vector must hold 2 * frames samples so its bytes fill exactly one element: 64
        // for 32 frames, 512 for 256, 4096 for 2048.
        std::memcpy(region.First, frames.data(), frames.size() * 4);
        RingAdvanceWrite(ring, 1);
    }
};

TEST_F(Conversion, CapturedSamplesBecomeLeftJustified32BitSamples)
{
    ASSERT_TRUE(buffers.Configure(48000, 32));
    // 16-bit: 0x1234, 0xFFFF (-1), 0x8000, 0x7FFF
    const uint8_t sixteen[] = {0x34, 0x12, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F};
    std::memcpy(transfer.data(), sixteen, sizeof(sixteen));
    // Eight bytes are two stereo frames of 16-bit samples. Each sample moves to the top half:
    // 0x8000 becomes INT32_MIN, and 0xFFFF becomes 0xFFFF0000.
    EXPECT_EQ(buffers.ConvertCapture(transfer.data(), transfer.size(), sizeof(sixteen)), 2u);
    EXPECT_EQ(buffers.CapturePartial(), 2u);
    EXPECT_FALSE(buffers.CapturePeriodReady());
    EXPECT_EQ(CaptureElement(2), (std::vector<int32_t>{0x12340000, int32_t(0xFFFF0000), INT32_MIN, 0x7FFF0000}));
    EXPECT_EQ(transfer[0] | transfer[1] | transfer[7], 0) << "the used bytes are cleared";

    // Clients announcing 24-bit samples change nothing on the device side:
    // the packets still carry 16-bit stereo frames, into frames 2 and 3.
    ASSERT_TRUE(buffers.SetSampleWidth(DirectionCapture, 3));
    std::memcpy(transfer.data(), sixteen, sizeof(sixteen));
    // CapturePartial is 2 after the first call, so this conversion continues at frame 2 of the
    // same element.
    EXPECT_EQ(buffers.ConvertCapture(transfer.data(), transfer.size(), sizeof(sixteen)), 2u);
    const std::vector<int32_t> element = CaptureElement(4);
    EXPECT_EQ(std::vector<int32_t>(element.begin() + 4, element.end()),
              (std::vector<int32_t>{0x12340000, int32_t(0xFFFF0000), INT32_MIN, 0x7FFF0000}));
}

TEST_F(Conversion, CaptureFillsPeriodsAcrossTransfersAndDropsWhenTheRingIsFull)
{
    ASSERT_TRUE(buffers.Configure(48000, 32)); // 8 elements of 32 frames
    std::vector<uint8_t> packet(48 * 4);
    // Each 16-bit sample i carries i in its high byte, so sample 1 becomes 0x0100, which is 1 <<
    // 24 after the shift. 48 frames complete one 32-frame element and leave 16 partial.
    for (uint32_t i = 0; i < 48 * 2; ++i) {
        packet[2 * i] = 0;
        packet[2 * i + 1] = uint8_t(i);
    }
    std::memcpy(transfer.data(), packet.data(), packet.size());
    EXPECT_EQ(buffers.ConvertCapture(transfer.data(), transfer.size(), 48 * 4), 48u);
    EXPECT_EQ(RingFill(buffers.CaptureRing()), 1);
    EXPECT_EQ(buffers.CapturePartial(), 16u);
    EXPECT_EQ(CaptureElement(1)[1], 1 << 24);

    for (int i = 0; i < 10; ++i) {
        std::memcpy(transfer.data(), packet.data(), packet.size());
        buffers.ConvertCapture(transfer.data(), transfer.size(), 48 * 4);
    }
    // Ten more packets add 480 frames, 528 in all, which is 16.5 elements against 8 slots. The
    // fill stops at 8.
    EXPECT_EQ(RingFill(buffers.CaptureRing()), 8) << "a full ring drops the rest, nothing more";
}

TEST_F(Conversion, MixedSamplesGoOutTruncatedToTheDeviceWidth)
{
    ASSERT_TRUE(buffers.Configure(48000, 32));
    std::vector<int32_t> period(64);
    const int32_t samples[] = {INT32_MAX, INT32_MIN, 0x0000FFFF, 0x12345678};
    for (size_t i = 0; i < 8; ++i)
        period[i] = samples[i % 4];
    PushMixedPeriod(period);
    const std::vector<uint8_t> expected{0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0x34, 0x12};
    buffers.FillPlayback(transfer.data(), transfer.size(), 2);
    EXPECT_EQ(std::vector<uint8_t>(transfer.begin(), transfer.begin() + 8), expected);

    // A 24-bit client width leaves the device frame as the device streams it.
    ASSERT_TRUE(buffers.SetSampleWidth(DirectionPlayback, 3));
    std::fill(transfer.begin(), transfer.end(), 0xAA);
    buffers.FillPlayback(transfer.data(), transfer.size(), 2); // frames 2 and 3
    EXPECT_EQ(std::vector<uint8_t>(transfer.begin(), transfer.begin() + 8), expected);
    EXPECT_EQ(transfer[8], 0xAA) << "two frames are 8 bytes";
}

TEST_F(Conversion, PlaybackTakesPartialPeriodsAndCountsTheFramesQueued)
{
    ASSERT_TRUE(buffers.Configure(48000, 256));
    // An empty ring: silence.
    std::fill(transfer.begin(), transfer.end(), 0xAA);
    // 48 frames of 4 bytes are 192 bytes of silence. The byte just past them keeps its 0xAA.
    buffers.FillPlayback(transfer.data(), transfer.size(), 48);
    EXPECT_EQ(buffers.QueuedPlaybackFrames(), 0u);
    EXPECT_EQ(std::count(transfer.begin(), transfer.begin() + 192, 0), 192);
    EXPECT_EQ(transfer[192], 0xAA);

    std::vector<int32_t> period(512);
    for (uint32_t i = 0; i < 512; ++i)
        period[i] = int32_t(i) << 16;
    PushMixedPeriod(period);
    EXPECT_EQ(buffers.QueuedPlaybackFrames(), 256u);
    uint32_t taken = 0;
    while (taken + 48 < 256) { // 48, 96, ... 240 frames
        buffers.FillPlayback(transfer.data(), transfer.size(), 48);
        EXPECT_EQ(transfer[2 * 4 * 0], uint8_t(2 * taken)) << taken; // left sample of the first frame
        taken += 48;
        EXPECT_EQ(buffers.PlaybackPartial(), taken);
        EXPECT_EQ(buffers.QueuedPlaybackFrames(), 256 - taken);
    }
    // The last 16 frames of the element, then the ring runs dry: silence, not stale bytes.
    std::fill(transfer.begin(), transfer.end(), 0xAA);
    // 16 frames remain, 64 bytes of data starting with uint8(480) = 224. The other 32 frames, 128
    // bytes, are zero-filled.
    buffers.FillPlayback(transfer.data(), transfer.size(), 48);
    EXPECT_EQ(transfer[0], uint8_t(2 * 240));
    EXPECT_EQ(std::count(transfer.begin() + 64, transfer.begin() + 192, 0), 128);
    EXPECT_EQ(RingFill(buffers.PlaybackMixRing()), 0);
    EXPECT_EQ(buffers.QueuedPlaybackFrames(), 0u);
}

TEST_F(Conversion, WidthsOutsideTwoAndThreeAreRefusedAndCopiesStayInsideTheTransfer)
{
    ASSERT_TRUE(buffers.Configure(48000, 2048));
    // Width 4, width 0 and direction 2 are all refused, and each leaves the width at 2.
    EXPECT_FALSE(buffers.SetSampleWidth(DirectionPlayback, 4));
    EXPECT_FALSE(buffers.SetSampleWidth(DirectionCapture, 0));
    EXPECT_FALSE(buffers.SetSampleWidth(2, 3));
    EXPECT_EQ(buffers.SampleWidth(DirectionPlayback), 2u);
    EXPECT_EQ(buffers.SampleWidth(DirectionCapture), 2u);

    // A transfer buffer of 100 bytes asked for more frames than it holds, at both widths.
    for (uint32_t width : {2u, 3u}) {
        ASSERT_TRUE(buffers.SetSampleWidth(DirectionPlayback, width));
        ASSERT_TRUE(buffers.SetSampleWidth(DirectionCapture, width));
        std::vector<uint8_t> small(100, 0x11);
        std::vector<int32_t> period(4096, 0x01020304);
        PushMixedPeriod(period);
        buffers.FillPlayback(small.data(), small.size(), 2048);
        buffers.FillPlayback(small.data(), small.size(), 2048);
        // Each frame takes 4 bytes in the transfer at both widths, so the 16384 bytes asked for
        // are cut to 100 bytes, which is 25 frames.
        EXPECT_EQ(buffers.ConvertCapture(small.data(), small.size(), 16384), 100u / 4);
    }
}

} // namespace
