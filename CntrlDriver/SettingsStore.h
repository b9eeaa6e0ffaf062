// The settings record's registry value "MixerpelGar_oTone160" under the
// device's driver key: read at device start, written after every change.
#pragma once

#include <wdm.h>

#include "Shared/SettingsRecord.h"

namespace SettingsStore {
// Copies the stored value over the start of `record` (a shorter value leaves
// the rest as it is). A missing key or value leaves the record; a value
// longer than the record is refused whole (STATUS_BUFFER_TOO_SMALL).
NTSTATUS Load(PDEVICE_OBJECT pdo, SettingsRecord& record);
// Writes the whole record, registry type 4 as the value has always been
// written; readers do not rely on the type.
NTSTATUS Save(PDEVICE_OBJECT pdo, const SettingsRecord& record);
} // namespace SettingsStore
