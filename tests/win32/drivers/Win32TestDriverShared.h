// What the Win32 test driver and its clients agree on. Included by kernel
// code (wdm.h) and by user code (windows.h + winioctl.h) alike.
#pragma once

#include <guiddef.h>

#include <cstdint>

// {3C2B6A51-8E0D-4F57-A1C2-6D7E8F901A23}
inline constexpr GUID Win32TestInterfaceGuid = {0x3c2b6a51, 0x8e0d, 0x4f57,
                                                {0xa1, 0xc2, 0x6d, 0x7e, 0x8f, 0x90, 0x1a, 0x23}};

inline constexpr wchar_t Win32TestHardwareId[] = L"PELGAR\\WIN32TEST";

constexpr uint32_t Win32TestCode(uint32_t function) { return (0x22u << 16) | (function << 2); } // buffered, any access

// Reverses the input bytes into the output.
constexpr uint32_t IoctlW32Reverse = Win32TestCode(0x901);
// In: Win32TestUserRange; the driver copies length bytes from the caller's
// memory at address into the output.
constexpr uint32_t IoctlW32ReadUser = Win32TestCode(0x902);
// In: Win32TestUserRange; the driver fills the caller's memory with fill.
constexpr uint32_t IoctlW32WriteUser = Win32TestCode(0x903);
// Out: the user address (8 bytes) of a page-sized pool block of this handle,
// mapped into the caller (unmapped at cleanup).
constexpr uint32_t IoctlW32Map = Win32TestCode(0x904);
// In: a 32-bit value the driver writes into the first word of the block.
constexpr uint32_t IoctlW32Poke = Win32TestCode(0x905);
// In: an event handle (8 bytes) the driver references and signals.
constexpr uint32_t IoctlW32Signal = Win32TestCode(0x906);
// Out: Win32TestCounts.
constexpr uint32_t IoctlW32Counts = Win32TestCode(0x907);

struct Win32TestUserRange {
    uint64_t address;
    uint32_t length;
    uint32_t fill;
};

struct Win32TestCounts {
    uint32_t creates;
    uint32_t cleanups;
    uint32_t closes;
    uint32_t mappings; // live user mappings
};
