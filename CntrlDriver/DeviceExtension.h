// The extensions of the driver's two kinds of device object: the function
// device on the USB device's stack and the one child device the WDM audio
// driver is loaded on. Every dispatch routine tests Kind first.
#pragma once

#include <wdm.h>

#include "CntrlDriver/RemoveLock.h"

class DeviceContext;

namespace DriverTags {
constexpr ULONG DeviceContext = 'Zel9';
constexpr ULONG StreamEngine = 'PcNw';
constexpr ULONG TransferBlock = 'Zel8';
constexpr ULONG Engine = 'Zel5';
constexpr ULONG PnpPower = 'Zel3';
constexpr ULONG AsioShared = 'Zel2';
constexpr ULONG IdStrings = 'Zel6';
constexpr ULONG RegistryPath = 'Zel1';
} // namespace DriverTags

enum class ExtensionKind : ULONG { Function = 0, Child = 1 };

enum class PnpState : ULONG {
    NotStarted = 0,
    Started = 1,
    StopPending = 2,
    RemovePending = 3,
    SurpriseRemoved = 4,
    Removed = 5,
};

struct FunctionExtension {
    ExtensionKind Kind; // Function
    volatile LONG OpenHandles;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Pdo;
    PDRIVER_OBJECT Driver;
    RemoveLock Lock;
    RequestGate Requests; // who is inside the DeviceContext (stop drains it)
    PnpState State;
    PnpState StateBeforeRemoveQuery;
    SYSTEM_POWER_STATE SystemPower;
    DEVICE_POWER_STATE DevicePower;
    DEVICE_CAPABILITIES Capabilities;
    PDEVICE_OBJECT Children[1];
    ULONG ChildCount;
    volatile LONG DirectCallReferences;
    UNICODE_STRING ControlLink;
    DeviceContext* Context;
    ULONG StartRate; // the live rate when the device started, for the WDM driver
};

struct ChildExtension {
    ExtensionKind Kind; // Child
    ULONG ChildNumber;  // 1
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Parent;
};

// The PnP state is written by Plug and Play and read by client requests on
// other threads: whole-word interlocked access.
static_assert(sizeof(PnpState) == sizeof(LONG));
inline PnpState StateOf(const FunctionExtension& fx)
{
    return static_cast<PnpState>(
        InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(const_cast<PnpState*>(&fx.State)), 0, 0));
}
inline void SetState(FunctionExtension& fx, PnpState state)
{
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&fx.State), static_cast<LONG>(state));
}

// One reference to the direct-call interface goes (the interface's
// dereference, the child's removal); the count never goes below 0.
inline void DropDirectCallReference(FunctionExtension& fx)
{
    LONG seen = ReadNoFence(&fx.DirectCallReferences);
    while (seen > 0) {
        const LONG previous = InterlockedCompareExchange(&fx.DirectCallReferences, seen - 1, seen);
        if (previous == seen)
            break;
        seen = previous;
    }
}

inline ExtensionKind KindOf(PDEVICE_OBJECT device)
{
    return *static_cast<ExtensionKind*>(device->DeviceExtension);
}
