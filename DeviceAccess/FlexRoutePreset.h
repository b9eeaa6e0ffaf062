// FlexROUTE preset files: one routing of the virtual mixer (the two fold
// flags and the route table) stored as a 776-byte settings image of which
// everything else is zero. No header, version or checksum. Shared by the
// control panel's preset commands and pelgar-ctl; plain C++.
#pragma once

#include "Shared/SettingsRecord.h"

#include <cstddef>
#include <string>

// A preset file is exactly one settings image.
constexpr size_t PresetFileSize = SettingsRecordSize;

// The text shown when a loaded preset had to be corrected.
constexpr const char* PresetInconsistentText =
    "Sorry ! Unfortunately some of the saved settings seems to be inconsitent and set back to default.";

// Corrects the route table of a loaded preset in place, entry by entry:
// negative Exclusive, RecordFromBus and ReservedA become 0; a BusChannel
// outside 0..5 or a BusGroup outside 0..3 (compared unsigned, so negative
// values are outside) becomes 0 and clears Enabled. Enabled, ReservedB, the
// fold flags and every byte outside the route table are left as they are.
// True when nothing had to be changed.
bool ValidatePreset(SettingsRecord& record);

// The preset image of a record: all zero but the fold flags and the route
// table, copied from source.
SettingsRecord MakePresetImage(const SettingsRecord& source);

// Writes the preset image of routing at the start of the file at path,
// creating it when it does not exist. An existing file is overwritten from
// its start and not shortened. False, with a reason in error, when the file
// cannot be opened or written.
bool SavePresetFile(const std::string& path, const SettingsRecord& routing, std::string* error);

// Reads up to PresetFileSize bytes from the start of the file at path into
// image, which is zero first (a short file leaves the rest zero; a longer
// one is read only that far). Answers the number of bytes read; 0, with a
// reason in error, when the file cannot be opened or read or is empty, in
// which case there is nothing to apply.
size_t ReadPresetFile(const std::string& path, SettingsRecord* image, std::string* error);

// Applies a loaded (validated) preset to the current device as the panel's
// load does: the routing is cleared first (fold flags and route table
// zero), then the preset's routing is written; every other setting stays.
// Both writes go through WriteRouting. Writes nothing and answers false
// without a device list or when the driver's record cannot be read (a write
// would then carry a stale record's other settings).
bool ApplyPresetRouting(const SettingsRecord& preset);
