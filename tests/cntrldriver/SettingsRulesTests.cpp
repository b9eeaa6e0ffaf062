// Taking in a SettingsRecord (defaults, normalisation, route validation) and
// the StatusBlock's meter rule.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "CntrlDriver/SettingsRules.h"
#include "CntrlDriver/StatusRules.h"

namespace {

using SettingsRules::TakenIn;

// Checks the defaults: 48000 Hz, 256 frames per period, four playback transfers, and no folds. The
// last route entry, group 3 channel 5, is all zero.
TEST(SettingsRules, DefaultsAreTheDocumentedOnes)
{
    const SettingsRecord record = SettingsRules::DefaultSettings();
    EXPECT_EQ(record.SampleRate, 48000u);
    EXPECT_EQ(record.FramesPerPeriod, 256u);
    EXPECT_EQ(record.PlaybackTransferCount, 4u);
    EXPECT_EQ(record.FoldChannels3And4 | record.FoldChannels5And6, 0u);
    const RouteEntry& entry = record.Routes[3][5];
    EXPECT_EQ(entry.Enabled | entry.RecordFromBus | entry.BusGroup | entry.BusChannel, 0);
}

TEST(SettingsRules, ScalarFieldsNormaliseOnLoadAndOnApply)
{
    struct Case {
        uint32_t rate, frames, transfers;
        uint32_t rateOut, framesOut, loadTransfers, applyTransfers;
    };
    // Rates 44100 and 48000 and frame counts 32 and 2048 are kept. Every other listed rate (96000,
    // 0, 44101) becomes 48000, and every other listed frame count (4096, 31, 2049) becomes 256.
    // Transfer counts 2 and 9 survive both calls. Counts 12, 1 and 0 become 4 on load but 2 on
    // apply.
    const Case cases[] = {
        {44100, 32, 2, 44100, 32, 2, 2},
        {48000, 2048, 9, 48000, 2048, 9, 9},
        {96000, 4096, 12, 48000, 256, 4, 2},
        {0, 31, 1, 48000, 256, 4, 2},
        {44101, 2049, 0, 48000, 256, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.frames << " " << c.transfers);
        SettingsRecord loaded = SettingsRules::DefaultSettings();
        loaded.SampleRate = c.rate;
        loaded.FramesPerPeriod = c.frames;
        loaded.PlaybackTransferCount = c.transfers;
        // AlwaysOne is cleared here so the later check proves that NormaliseLoaded sets it back to
        // 1.
        loaded.AlwaysOne = 0;
        // The copy is taken before either normalisation, so both calls start from the same raw
        // record.
        SettingsRecord applied = loaded;

        SettingsRules::NormaliseLoaded(loaded);
        EXPECT_EQ(loaded.SampleRate, c.rateOut);
        EXPECT_EQ(loaded.FramesPerPeriod, c.framesOut);
        EXPECT_EQ(loaded.PlaybackTransferCount, c.loadTransfers);
        EXPECT_EQ(loaded.AlwaysOne, 1u);

        SettingsRules::NormaliseApplied(applied);
        EXPECT_EQ(applied.SampleRate, c.rateOut);
        EXPECT_EQ(applied.FramesPerPeriod, c.framesOut);
        EXPECT_EQ(applied.PlaybackTransferCount, c.applyTransfers);
    }
}

TEST(SettingsRules, RouteValidationClearsInvalidBusFieldsAndYieldsRoutingActive)
{
    struct Case {
        const char* name;
        RouteEntry in;
        uint32_t folds;
        RouteEntry out;
        uint32_t active;
    };
    // Enabled, RecordFromBus, BusGroup, ReservedA, BusChannel, Exclusive, ReservedB
    const Case cases[] = {
        {"all zero", {0, 0, 0, 0, 0, 0, 0}, 0, {0, 0, 0, 0, 0, 0, 0}, 0},
        {"valid feed", {1, 0, 2, 0, 5, 1, 0}, 0, {1, 0, 2, 0, 5, 1, 0}, 1},
        {"bus channel 7", {1, 0, 1, 0, 7, 0, 0}, 0, {0, 0, 1, 0, 0, 0, 0}, 0},
        {"bus channel -1", {1, 0, 1, 0, -1, 0, 0}, 0, {0, 0, 1, 0, 0, 0, 0}, 0},
        {"bus group 4", {1, 0, 4, 0, 3, 0, 0}, 0, {0, 0, 0, 0, 3, 0, 0}, 0},
        {"negatives become 0", {0, -1, 0, -5, 0, -1, -9}, 0, {0, 0, 0, 0, 0, 0, -9}, 0},
        {"record from bus only", {0, 1, 0, 0, 0, 0, 0}, 0, {0, 1, 0, 0, 0, 0, 0}, 1},
        {"invalid feed still records", {1, 2, 9, 0, 0, 0, 0}, 0, {0, 2, 0, 0, 0, 0, 0}, 1},
        {"fold flag alone", {0, 0, 0, 0, 0, 0, 0}, 1, {0, 0, 0, 0, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsRecord record = SettingsRules::DefaultSettings();
        record.Routes[1][4] = c.in;
        record.FoldChannels5And6 = c.folds;
        // A bus channel outside 0..5 (7 or -1) or a bus group outside 0..3 (4 or 9) clears Enabled
        // and that bad field only; for example, "bus group 4" keeps channel 3. Negative
        // RecordFromBus, ReservedA and Exclusive become 0, but ReservedB keeps -9. The result is 1
        // when the entry stays enabled, records from the bus (even with value 2), or the fold flag
        // is set.
        EXPECT_EQ(SettingsRules::ValidateRoutes(record), c.active);
        const RouteEntry& out = record.Routes[1][4];
        EXPECT_EQ(out.Enabled, c.out.Enabled);
        EXPECT_EQ(out.RecordFromBus, c.out.RecordFromBus);
        EXPECT_EQ(out.BusGroup, c.out.BusGroup);
        EXPECT_EQ(out.ReservedA, c.out.ReservedA);
        EXPECT_EQ(out.BusChannel, c.out.BusChannel);
        EXPECT_EQ(out.Exclusive, c.out.Exclusive);
        EXPECT_EQ(out.ReservedB, c.out.ReservedB);
    }
}

// The route table starts at byte 104, with 28-byte entries stored group by group, six per group.
// For example, group 1 channel 4 sits at 104 + 10 * 28 = 384.
TEST(SettingsRules, RouteEntryOfGroupAndChannelSitsAtItsRecordOffset)
{
    SettingsRecord record{};
    const auto* base = reinterpret_cast<const uint8_t*>(&record);
    for (uint32_t g = 0; g < 4; ++g)
        for (uint32_t c = 0; c < 6; ++c)
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(&record.Routes[g][c]) - base, 104 + (6 * g + c) * 28);
}

TEST(StatusRules, MeterIsThePeriodPeakWithOnesComplementOfNegatives)
{
    struct Case {
        std::vector<int32_t> samples;
        uint8_t meter;
    };
    // A negative sample is first replaced by its one's complement, and the meter is the top byte
    // of the period's largest value. For example, -0x50000000 becomes 0x4FFFFFFF, which gives
    // 0x4F. INT32_MIN becomes INT32_MAX, which gives 127, and 0x00FFFFFF gives 0.
    const Case cases[] = {
        {{0, 0, 0}, 0},
        {{0, INT32_MAX, 0}, 127},
        {{0, INT32_MIN, 0}, 127},
        {{-1, 0}, 0},                    // one's complement of -1 is 0
        {{0x00FFFFFF, -0x01000000}, 0},  // -0x01000000 -> 0x00FFFFFF
        {{0x01000000}, 1},
        {{-0x01000001, 0x00100000}, 1},
        {{0x40000000, -0x50000000, 0x10}, 0x4F},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusRules::PeakMeter(c.samples.data(), uint32_t(c.samples.size())), c.meter);
}

TEST(StatusRules, DeviceStartClearsMetersAndKeepAliveAndEnablesMeters)
{
    // The block is value-initialised, so MetersEnabled starts at 0 and its check shows that
    // PrepareForDeviceStart set it to 1.
    StatusBlock status{};
    status.Reserved4 = 7;
    status.KeepAlive = 20;
    status.PlaybackMeters[0] = status.PlaybackMeters[1] = 90;
    status.CaptureMeters[0] = status.CaptureMeters[1] = 80;
    StatusRules::PrepareForDeviceStart(status);
    EXPECT_EQ(status.Reserved4, 0u);
    EXPECT_EQ(status.KeepAlive, 0u);
    EXPECT_EQ(status.MetersEnabled, 1u);
    EXPECT_EQ(status.PlaybackMeters[0] | status.PlaybackMeters[1] | status.CaptureMeters[0] | status.CaptureMeters[1], 0);
}

} // namespace
