// What the Win32 test module offers its callers: one COM class with one
// interface of its own, besides IUnknown.
#pragma once

#include <objbase.h>

// {6C1F0D2E-8B3A-4F5C-9D7E-1A2B3C4D5E6F}
inline constexpr CLSID CLSID_W32TestObject = {0x6C1F0D2E, 0x8B3A, 0x4F5C, {0x9D, 0x7E, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}};
// {0F9E8D7C-6B5A-4938-A271-605F4E3D2C1B}
inline constexpr IID IID_IW32Test = {0x0F9E8D7C, 0x6B5A, 0x4938, {0xA2, 0x71, 0x60, 0x5F, 0x4E, 0x3D, 0x2C, 0x1B}};

interface IW32Test : public IUnknown {
    STDMETHOD_(int, Value)() PURE;
    STDMETHOD_(void, SetValue)(int value) PURE;
};

// Exported beside the COM entries: how many times this copy of the module
// was attached (a fresh load starts at 1 again).
using W32ModuleAttachCountEntry = int (*)();
