// How a SettingsRecord is taken in: its defaults, the normalisation of the
// three scalar fields (on load from the registry and when a client applies a
// record), and the validation of the RouteTable with the routing-active word
// it yields.
#pragma once

#include <cstdint>

#include "Shared/SettingsRecord.h"

namespace SettingsRules {

// A zeroed record with rate 48000, 256 frames per period and 4 playback transfers.
SettingsRecord DefaultSettings();

// 44100 and 48000 stay; anything else becomes 48000.
uint32_t NormaliseSampleRate(uint32_t rate);
// 32 to 2048 stay; anything else becomes 256.
uint32_t NormaliseFramesPerPeriod(uint32_t frames);

enum class TakenIn { Load, Apply };
// 2 to 9 stay; anything else becomes 4 on load and 2 when a record is applied.
uint32_t NormalisePlaybackTransferCount(uint32_t count, TakenIn how);

// A record read from the registry: the word at 64 forced to 1, the three
// scalar fields normalised.
void NormaliseLoaded(SettingsRecord& record);
// A record a client applies: the three scalar fields normalised.
void NormaliseApplied(SettingsRecord& record);

// Fixes the route table in place: negative Exclusive, RecordFromBus and
// ReservedA become 0; a BusChannel outside 0..5 or a BusGroup outside 0..3
// becomes 0 and clears Enabled. Returns the routing-active word: 1 if a fold
// flag is set or any entry has Enabled or RecordFromBus, else 0.
uint32_t ValidateRoutes(SettingsRecord& record);

// The bus an entry feeds (BusGroup * 6 + BusChannel), or -1 when the entry
// is not enabled or names no bus.
int32_t FedBus(const RouteEntry& entry);
// The entry keeps its playback channel off the hardware output.
inline bool IsExclusive(const RouteEntry& entry) { return entry.Enabled != 0 && entry.Exclusive == 1; }

} // namespace SettingsRules
