// What the test adapter driver and its test bus share: the bus interface the
// adapter asks its physical device object for, through which the test
// drives its periods and sees what it played.
#pragma once

#include <wdm.h>

// {5B1C3E70-2A44-4F0B-9E61-7A0D3C52B801}
inline constexpr GUID TestAdapterBusInterfaceGuid = {0x5B1C3E70, 0x2A44, 0x4F0B,
                                                     {0x9E, 0x61, 0x7A, 0x0D, 0x3C, 0x52, 0xB8, 0x01}};

typedef void TEST_ADAPTER_TICK(PVOID Context);

typedef struct _TEST_ADAPTER_BUS_INTERFACE {
    INTERFACE Header;
    // One callback per adapter: the bus calls it once per period at DISPATCH_LEVEL.
    NTSTATUS (*RegisterTick)(PVOID BusContext, TEST_ADAPTER_TICK* Tick, PVOID Context);
    void (*UnregisterTick)(PVOID BusContext);
    // The adapter's render output: every byte it took from its mappings.
    void (*Played)(PVOID BusContext, const void* Data, ULONG Bytes);
} TEST_ADAPTER_BUS_INTERFACE;

// Frames per period and the sine the capture pin delivers.
constexpr ULONG TestAdapterPeriodFrames = 480;
constexpr ULONG TestAdapterRate = 48000;
constexpr ULONG TestAdapterSineFrames = 48; // 1 kHz at 48 kHz
inline SHORT TestAdapterSine(ULONG frame)
{
    static constexpr SHORT table[TestAdapterSineFrames] = {
        0,      4277,   8481,   12539,  16383,  19947,  23170,  25996,  28377,  30273,  31650,  32487,
        32767,  32487,  31650,  30273,  28377,  25996,  23170,  19947,  16383,  12539,  8481,   4277,
        0,      -4277,  -8481,  -12539, -16383, -19947, -23170, -25996, -28377, -30273, -31650, -32487,
        -32767, -32487, -31650, -30273, -28377, -25996, -23170, -19947, -16383, -12539, -8481,  -4277};
    return table[frame % TestAdapterSineFrames];
}
// The render and capture endpoints' pin names (display names in the test manifest).
// {0C6F2A11-7D35-4E2B-8A90-1F2E3D4C5B61}
inline constexpr GUID TestAdapterRenderName = {0x0C6F2A11, 0x7D35, 0x4E2B, {0x8A, 0x90, 0x1F, 0x2E, 0x3D, 0x4C, 0x5B, 0x61}};
// {0C6F2A12-7D35-4E2B-8A90-1F2E3D4C5B61}
inline constexpr GUID TestAdapterCaptureName = {0x0C6F2A12, 0x7D35, 0x4E2B, {0x8A, 0x90, 0x1F, 0x2E, 0x3D, 0x4C, 0x5B, 0x61}};
