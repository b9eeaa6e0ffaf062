// The persistent settings image (776 bytes): registry value, GetSettings and
// ApplySettings buffers and preset files all carry exactly this layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Shared/ClientGroup.h"

// One hardware feature unit: mute and the two channel volumes. The volume words
// carry the device's 16-bit code (1/256 dB steps, two's complement) in their
// low 16 bits.
struct FeatureControl {
    uint32_t Mute; // non-zero: muted
    uint32_t Reserved;
    int32_t VolumeLeft;
    int32_t VolumeRight;
};
static_assert(sizeof(FeatureControl) == 16);

// One FlexROUTE entry, row = client group, column = channel.
struct RouteEntry {
    int32_t Enabled;       // the playback channel (row 3: hardware input) also feeds bus (BusGroup, BusChannel)
    int32_t RecordFromBus; // the capture channel takes its samples from its own bus
    int32_t BusGroup;      // 0..3
    int32_t ReservedA;     // negative values become 0
    int32_t BusChannel;    // 0..5
    int32_t Exclusive;     // exactly 1: not summed into the hardware output while Enabled
    int32_t ReservedB;
};
static_assert(sizeof(RouteEntry) == 28);

// Brings one entry into range, as the driver does with every record it takes
// and the panel with every preset it loads: negative Exclusive, RecordFromBus
// and ReservedA become 0; a bus outside the table (compared unsigned, so
// negative values are outside too) becomes 0 and the entry is disabled.
// True when nothing had to change.
inline bool CorrectRouteEntry(RouteEntry& entry)
{
    bool valid = true;
    auto clear = [&valid](int32_t& field) {
        field = 0;
        valid = false;
    };
    if (entry.Exclusive < 0)
        clear(entry.Exclusive);
    if (entry.RecordFromBus < 0)
        clear(entry.RecordFromBus);
    if (entry.ReservedA < 0)
        clear(entry.ReservedA);
    if (static_cast<uint32_t>(entry.BusChannel) >= ChannelSlotCount) {
        clear(entry.BusChannel);
        entry.Enabled = 0;
    }
    if (static_cast<uint32_t>(entry.BusGroup) >= ClientGroupCount) {
        clear(entry.BusGroup);
        entry.Enabled = 0;
    }
    return valid;
}

using RouteTable = RouteEntry[ClientGroupCount][ChannelSlotCount];

// Feature units the three FeatureControl entries drive, in record order.
constexpr uint8_t FeatureUnitIds[3] = {9, 10, 13};
constexpr uint32_t FeatureControlCount = 3;

struct SettingsRecord {
    uint32_t SampleRate;            // Hz, 44100 or 48000
    uint32_t FramesPerPeriod;       // 32..2048
    uint32_t PlaybackTransferCount; // 2..9
    uint32_t Reserved12;
    FeatureControl Feature[FeatureControlCount]; // units 9, 10, 13
    uint32_t AlwaysOne;             // forced to 1 when loaded
    uint32_t Reserved68[4];
    uint32_t FoldChannels3And4;
    uint32_t FoldChannels5And6;
    uint32_t Reserved92[3];
    RouteTable Routes;            // [group][channel]
};

constexpr size_t SettingsRecordSize = 776;
static_assert(sizeof(SettingsRecord) == SettingsRecordSize);
static_assert(offsetof(SettingsRecord, SampleRate) == 0);
static_assert(offsetof(SettingsRecord, FramesPerPeriod) == 4);
static_assert(offsetof(SettingsRecord, PlaybackTransferCount) == 8);
static_assert(offsetof(SettingsRecord, Feature) == 16);
static_assert(offsetof(SettingsRecord, AlwaysOne) == 64);
static_assert(offsetof(SettingsRecord, Reserved68) == 68);
static_assert(offsetof(SettingsRecord, FoldChannels3And4) == 84);
static_assert(offsetof(SettingsRecord, FoldChannels5And6) == 88);
static_assert(offsetof(SettingsRecord, Routes) == 104);
static_assert(sizeof(RouteTable) == 672);

// Defaults and ranges of the scalar fields.
namespace SettingsLimits {
constexpr uint32_t RateLow = 44100;
constexpr uint32_t RateHigh = 48000;
constexpr uint32_t DefaultRate = 48000;
constexpr uint32_t MinFramesPerPeriod = 32;
constexpr uint32_t MaxFramesPerPeriod = 2048;
constexpr uint32_t DefaultFramesPerPeriod = 256;
constexpr uint32_t MinPlaybackTransfers = 2;
constexpr uint32_t MaxPlaybackTransfers = 9;
constexpr uint32_t DefaultPlaybackTransfers = 4;        // out-of-range count on load
constexpr uint32_t AppliedFallbackPlaybackTransfers = 2; // out-of-range count on apply
} // namespace SettingsLimits
