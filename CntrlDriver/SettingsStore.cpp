/*
 * Reads and writes the settings record as one registry value under the device's driver key, named
 * from a fixed prefix and three digits. Load copies whatever the value holds into the caller's
 * record through a paged buffer, refusing data larger than the record; Save writes the whole
 * record.
 */
#include "CntrlDriver/SettingsStore.h"

#include <ntstrsafe.h>

#include "CntrlDriver/DeviceExtension.h"
#include "Shared/Interfaces.h"

namespace {

constexpr ULONG ReadBufferBytes = 884;

// "MixerpelGar_oTone" followed by 1, 6 and 0.
NTSTATUS ValueName(WCHAR (&buffer)[21], UNICODE_STRING& name)
{
    NTSTATUS status = RtlStringCchPrintfW(buffer, 21, L"%ws%d%d%d", L"MixerpelGar_oTone", 1, 6, 0);
    if (NT_SUCCESS(status))
        RtlInitUnicodeString(&name, buffer);
    return status;
}

} // namespace

namespace SettingsStore {

NTSTATUS Load(PDEVICE_OBJECT pdo, SettingsRecord& record)
{
    WCHAR text[21];
    UNICODE_STRING name;
    NTSTATUS status = ValueName(text, name);
    if (!NT_SUCCESS(status))
        return status;
    HANDLE key = nullptr;
    status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
        return status;
    // Paged pool, like the Zw calls, needs passive level.
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, ReadBufferBytes, DriverTags::PnpPower));
    if (!info) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG resultLength = 0;
    // A value longer than the buffer fails here with an overflow status and nothing is copied.
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, ReadBufferBytes, &resultLength);
    if (NT_SUCCESS(status)) {
        if (info->DataLength > sizeof(SettingsRecord))
            status = STATUS_BUFFER_TOO_SMALL;
        else
            RtlCopyMemory(&record, info->Data, info->DataLength);
    }
    ExFreePoolWithTag(info, DriverTags::PnpPower);
    ZwClose(key);
    return status;
}

NTSTATUS Save(PDEVICE_OBJECT pdo, const SettingsRecord& record)
{
    WCHAR text[21];
    UNICODE_STRING name;
    NTSTATUS status = ValueName(text, name);
    if (!NT_SUCCESS(status))
        return status;
    HANDLE key = nullptr;
    status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
        return status;
    SettingsRecord copy = record;
    status = ZwSetValueKey(key, &name, 0, SettingsValueType, &copy, sizeof(copy));
    // The key is closed whether or not the write succeeded.
    ZwClose(key);
    return status;
}

} // namespace SettingsStore
