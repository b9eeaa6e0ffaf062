// Client groups, channel slots and the dimensions of the route buses.
#pragma once

#include <cstdint>

enum ClientGroup : uint32_t {
    WdmGroup = 0,    // WDM streams announced with a stream slot other than 9
    WdmAltGroup = 1, // WDM streams announced with stream slot 9
    AsioGroup = 2,   // ASIO channels
    InputGroup = 3,  // the hardware inputs as route sources
};

constexpr uint32_t ClientGroupCount = 4;
constexpr uint32_t ChannelSlotCount = 6;  // slots 0 and 1 are the hardware pair
constexpr uint32_t HardwareChannelCount = 2;

// Directions as the engine, the messages and the notifications number them.
constexpr uint32_t DirectionPlayback = 0;
constexpr uint32_t DirectionCapture = 1;
constexpr uint32_t DirectionCount = 2;

// One route bus per (group, channel): a queue of mono period slots.
constexpr uint32_t RouteBusCount = ClientGroupCount * ChannelSlotCount;
constexpr uint32_t RouteBusSlotCount = 10;
constexpr uint32_t RouteBusSlotSamples = 2048;
static_assert(RouteBusCount == 24);
