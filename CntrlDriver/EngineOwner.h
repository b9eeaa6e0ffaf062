// What the engine core needs from the object that owns it (the StreamEngine
// in the driver, a recorder in the tests): starting and stopping the
// isochronous streams, the live rate request, event signalling, the live
// transfer counts for dropout detection, and non-paged memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Events the engine signals.
enum class EngineEvent : uint32_t {
    AsioPeriod, // AsioPeriodEvent: a captured period while ASIO runs, and every ASIO channel start
};

class EngineOwner {
public:
    // The isochronous streams are submitted and running.
    virtual bool IsEngineRunning() = 0;
    // Stops the streams. The owner's stop clears every client stream mask
    // (FlexRouteMixer::ClearStreamMasks) and, while a playback stream exists,
    // resets the engine rings and buses (FlexRouteMixer::ResetEngineRingsAndBuses).
    virtual void StopStreamEngine() = 0;
    virtual void StartStreamEngine() = 0;
    // Sends the StatusBlock's live sample rate to the device.
    virtual void SendLiveRate() = 0;
    // Signals an event if a client registered one; callable at dispatch level.
    virtual void SignalEvent(EngineEvent event) = 0;
    // Transfers of a direction (DirectionPlayback, DirectionCapture) in flight,
    // and the live number of playback transfers (the owner's own value).
    virtual uint32_t TransfersInFlight(uint32_t direction) = 0;
    virtual uint32_t PlaybackTransferCount() = 0;
    virtual bool PlaybackStreamExists() = 0;
    // Non-paged memory for the engine rings and the route buses (pool tag
    // 'Zel5'); nullptr when there is none. Never called from a period path.
    virtual void* AllocateEngineMemory(size_t bytes) = 0;
    virtual void FreeEngineMemory(void* memory) = 0;
    // Passive level only: lets time pass briefly (tens of microseconds) while
    // the engine waits for a completion side to reach a period boundary.
    virtual void PauseBriefly() = 0;

protected:
    ~EngineOwner() = default;
};
