// What the WDM audio driver receives from the USB driver's child device, and
// the numbered messages it sends through MessageDispatch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Shared/Rings.h"

using InterfaceReferenceRoutine = void (*)(void* context);
using MessageDispatchRoutine = void (*)(void* deviceContext, uint32_t type, void* message);
// Period notification: (direction, pin, callback context), at dispatch level.
using PeriodCallback = void (*)(uint32_t direction, uint32_t pin, void* context);

struct DirectCallInterface {
    uint16_t Size;    // 0x40
    uint16_t Version; // 1
    uint32_t Reserved4;
    void* Context;    // the function device's extension
    InterfaceReferenceRoutine InterfaceReference;
    InterfaceReferenceRoutine InterfaceDereference;
    MessageDispatchRoutine MessageDispatch;
    void* DeviceContext; // first argument of MessageDispatch; opaque to the caller
    uint64_t Reserved48;
    uint32_t ChildNumber; // 1; the WDM driver overwrites its copy with each pair's filter index
    uint32_t StartRate;   // the sample rate in force when the device started
};
constexpr uint16_t DirectCallInterfaceSize = 0x40;
constexpr uint16_t DirectCallInterfaceVersion = 1;
static_assert(sizeof(DirectCallInterface) == DirectCallInterfaceSize);
static_assert(offsetof(DirectCallInterface, Version) == 2);
static_assert(offsetof(DirectCallInterface, Context) == 8);
static_assert(offsetof(DirectCallInterface, InterfaceReference) == 16);
static_assert(offsetof(DirectCallInterface, InterfaceDereference) == 24);
static_assert(offsetof(DirectCallInterface, MessageDispatch) == 32);
static_assert(offsetof(DirectCallInterface, DeviceContext) == 40);
static_assert(offsetof(DirectCallInterface, ChildNumber) == 56);
static_assert(offsetof(DirectCallInterface, StartRate) == 60);

// Dimensions of the notification table: direction x device number x pin.
constexpr uint32_t NotifyDeviceCount = 16;
constexpr uint32_t NotifyPinCount = 16;
constexpr uint32_t MessageTableEntries = 16;

// The stream slot whose streams form the WdmAltGroup.
constexpr uint32_t WdmAltStreamSlot = 9;

enum class WdmMessage : uint32_t {
    RegisterNotification = 0,
    SetMessageTableEntry = 1,
    NoOperation = 2,
    StartChannels = 3,
    StopChannels = 4,
    SetFormat = 5,
    GetSampleRate = 6,
    GetFramesPerPeriod = 12,
    QueryReserved = 18,
    GetChannelCounts = 19,
    GetSampleBits = 20,
    TakeStartedFlag = 22,
    SetSampleRate = 23,
    RegisterRing = 24,
};

// Message 0.
struct WdmNotificationMessage {
    uint32_t Direction;
    uint32_t DeviceNumber;
    uint32_t Pin;
    uint32_t Reserved12;
    PeriodCallback Callback;
    void* CallbackContext; // 0 disables the entry
};
static_assert(sizeof(WdmNotificationMessage) == 32);
static_assert(offsetof(WdmNotificationMessage, Callback) == 16);
static_assert(offsetof(WdmNotificationMessage, CallbackContext) == 24);

// Message 1.
struct WdmMessageTableMessage {
    uint32_t Index;
    uint32_t Reserved4;
    uint64_t ValueA;
    uint64_t ValueB;
};
static_assert(offsetof(WdmMessageTableMessage, ValueA) == 8);
static_assert(offsetof(WdmMessageTableMessage, ValueB) == 16);

// Messages 3 and 4 (message 4 with direction 4 only clears the pending-period flags).
struct WdmChannelMessage {
    uint32_t Direction;
    uint32_t StreamSlot;
    uint32_t Pin;
    uint32_t ChannelCount;
};
static_assert(sizeof(WdmChannelMessage) == 16);
constexpr uint32_t WdmClearPendingDirection = 4;

// Message 5.
enum class WdmFormatKind : uint32_t { Playback = 0, Capture = 1, Both = 3 };
struct WdmFormatMessage {
    uint32_t StreamSlot; // not used
    uint32_t Rate;
    uint32_t Channels;
    uint32_t BitsPerSample;
    uint32_t NonPcm;
    uint32_t Kind;   // WdmFormatKind
    int32_t Status;  // answer
};
static_assert(offsetof(WdmFormatMessage, NonPcm) == 16);
static_assert(offsetof(WdmFormatMessage, Kind) == 20);
static_assert(offsetof(WdmFormatMessage, Status) == 24);

// Message 6.
struct WdmRateMessage {
    uint32_t Ignored;
    uint32_t Rate; // answer
};
static_assert(offsetof(WdmRateMessage, Rate) == 4);

// Messages 12 (frames per period), 22 (started flag) and 23 (rate to set).
struct WdmWordMessage {
    uint32_t Value;
};

// Message 18.
struct WdmQueryReservedMessage {
    uint32_t Reserved0;
    uint32_t Reserved4;
    uint32_t Answer;
};
static_assert(offsetof(WdmQueryReservedMessage, Answer) == 8);

// Messages 19 and 20.
struct WdmPairMessage {
    uint32_t First;
    uint32_t Second;
};

// Message 24.
struct WdmRingMessage {
    uint32_t Direction;
    uint32_t StreamSlot;
    uint32_t Pin;
    uint32_t ChannelCount;
    ExternalRing* Ring; // null unregisters
};
static_assert(offsetof(WdmRingMessage, Ring) == 16);
