// What the device access tests and their test driver agree on. Included by
// kernel code (wdm.h) and user code (windows.h) alike.
#pragma once

#include <cstdint>

inline constexpr wchar_t AccessTestHardwareId[] = L"PELGAR\\ACCESSTEST";

constexpr uint32_t AccessTestCode(uint32_t function) { return (0x22u << 16) | (function << 2); }

// In: AccessTestConfig, applied to the device the handle is open on.
constexpr uint32_t IoctlAccessConfigure = AccessTestCode(0x950);
// Out: AccessTestLog (every command any device took since the last reset).
constexpr uint32_t IoctlAccessLog = AccessTestCode(0x951);
// Out: uint32 ordinal of the device the handle is open on.
constexpr uint32_t IoctlAccessOrdinal = AccessTestCode(0x953);
// Empties the log.
constexpr uint32_t IoctlAccessResetLog = AccessTestCode(0x952);

struct AccessTestConfig {
    uint32_t failGetSettings; // GetSettings fails
    uint32_t keepRate;        // ApplySettings leaves the rate as it was
    uint32_t wrongProbe;      // Probe answers other values
};

struct AccessTestEntry {
    uint32_t device; // ordinal of the device (order of arrival, from 1)
    uint32_t wdm;    // 1: came as IOCTL_WDM_COMMAND
    uint32_t family;
    uint32_t command;
    uint32_t word12;
    uint32_t word16;
    uint32_t word68;
    uint32_t word72;
    uint64_t word24;
    uint64_t word32;
    uint8_t applied[776]; // ApplySettings: the record the driver read
};

constexpr uint32_t AccessTestLogEntries = 32;

struct AccessTestLog {
    uint32_t count; // entries taken (those past the array are counted only)
    uint32_t creates;
    uint32_t closes;
    uint32_t reserved;
    AccessTestEntry entries[AccessTestLogEntries];
};

// The record every device starts with.
constexpr uint32_t AccessTestInitialRate = 48000;
constexpr uint32_t AccessTestInitialFrames = 256;
constexpr uint32_t AccessTestInitialUrbs = 4;
constexpr uint64_t AccessTestMappedAddress = 0x7F0000001000ull;
constexpr uint64_t AccessTestMappingToken = 0x1122334455667788ull;
constexpr uint32_t AccessTestWdmReply = 0x5A;
