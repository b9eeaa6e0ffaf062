// The live view of a device (64 bytes), mapped read-write into clients.
// Every field is an aligned 32-bit word or a byte, written whole.
#pragma once

#include <cstddef>
#include <cstdint>

struct StatusBlock {
    uint32_t FramesPerPeriod;       // live value
    uint32_t Reserved4;             // 0 at device start
    uint32_t SampleRate;            // live value, Hz
    uint32_t PlaybackTransferCount; // live value
    uint32_t Reserved16[2];
    uint32_t Slot9Flag;             // cleared from 1 to 0 when a slot-9 WDM stream stops
    uint32_t Reserved28;
    uint32_t KeepAlive;             // ASIO keep-alive countdown in periods
    uint8_t PlaybackMeters[6];      // only 0 and 1 (hardware outputs) are written
    uint8_t CaptureMeters[6];       // only 0 and 1 (hardware inputs) are written
    uint32_t MetersEnabled;
    uint32_t RoutingActive;
    uint32_t RateChangeRefused;
    uint32_t FramesElapsed;         // ASIO output-only frame count
};

constexpr size_t StatusBlockSize = 64;
static_assert(sizeof(StatusBlock) == StatusBlockSize);
static_assert(offsetof(StatusBlock, FramesPerPeriod) == 0);
static_assert(offsetof(StatusBlock, SampleRate) == 8);
static_assert(offsetof(StatusBlock, PlaybackTransferCount) == 12);
static_assert(offsetof(StatusBlock, Slot9Flag) == 24);
static_assert(offsetof(StatusBlock, KeepAlive) == 32);
static_assert(offsetof(StatusBlock, PlaybackMeters) == 36);
static_assert(offsetof(StatusBlock, CaptureMeters) == 42);
static_assert(offsetof(StatusBlock, MetersEnabled) == 48);
static_assert(offsetof(StatusBlock, RoutingActive) == 52);
static_assert(offsetof(StatusBlock, RateChangeRefused) == 56);
static_assert(offsetof(StatusBlock, FramesElapsed) == 60);
