/*
 * Scalar fields out of range fall back to defaults, with the transfer count's fallback depending
 * on load or apply; route entries are corrected in place, and an enabled entry maps to a flat bus
 * index.
 */
#include "CntrlDriver/SettingsRules.h"

#include <cstring>

namespace SettingsRules {

using namespace SettingsLimits;

SettingsRecord DefaultSettings()
{
    SettingsRecord record;
    // The memset also zeroes padding and every field not set below, so a saved record carries no
    // stray bytes.
    std::memset(&record, 0, sizeof(record));
    record.SampleRate = DefaultRate;
    record.FramesPerPeriod = DefaultFramesPerPeriod;
    record.PlaybackTransferCount = DefaultPlaybackTransfers;
    return record;
}

uint32_t NormaliseSampleRate(uint32_t rate)
{
    return rate == RateLow || rate == RateHigh ? rate : DefaultRate;
}

uint32_t NormaliseFramesPerPeriod(uint32_t frames)
{
    return frames >= MinFramesPerPeriod && frames <= MaxFramesPerPeriod ? frames : DefaultFramesPerPeriod;
}

uint32_t NormalisePlaybackTransferCount(uint32_t count, TakenIn how)
{
    if (count >= MinPlaybackTransfers && count <= MaxPlaybackTransfers)
        return count;
    return how == TakenIn::Load ? DefaultPlaybackTransfers : AppliedFallbackPlaybackTransfers;
}

namespace {
void NormaliseScalars(SettingsRecord& record, TakenIn how)
{
    record.SampleRate = NormaliseSampleRate(record.SampleRate);
    record.FramesPerPeriod = NormaliseFramesPerPeriod(record.FramesPerPeriod);
    record.PlaybackTransferCount = NormalisePlaybackTransferCount(record.PlaybackTransferCount, how);
}
} // namespace

void NormaliseLoaded(SettingsRecord& record)
{
    // Only loaded records get this; an applied record keeps the client's value.
    record.AlwaysOne = 1;
    NormaliseScalars(record, TakenIn::Load);
}

void NormaliseApplied(SettingsRecord& record) { NormaliseScalars(record, TakenIn::Apply); }

uint32_t ValidateRoutes(SettingsRecord& record)
{
    // Folding alone makes routing active even when no entry is enabled.
    uint32_t active = record.FoldChannels3And4 != 0 || record.FoldChannels5And6 != 0 ? 1 : 0;
    for (auto& row : record.Routes) {
        for (RouteEntry& entry : row) {
            CorrectRouteEntry(entry);
            // Every entry is corrected; the loop does not stop at the first active one.
            if (entry.Enabled != 0 || entry.RecordFromBus != 0)
                active = 1;
        }
    }
    return active;
}

int32_t FedBus(const RouteEntry& entry)
{
    if (entry.Enabled == 0 || entry.BusGroup < 0 || entry.BusGroup >= int32_t(ClientGroupCount) ||
        entry.BusChannel < 0 || entry.BusChannel >= int32_t(ChannelSlotCount))
        return -1;
    // Row-major over groups: with six channel slots, group 2 channel 3 is bus 15.
    return entry.BusGroup * int32_t(ChannelSlotCount) + entry.BusChannel;
}

} // namespace SettingsRules
