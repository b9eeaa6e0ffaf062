// Finding the USB streaming driver's control interfaces, the process-wide
// list of accepted handles, the command calls on it, the typed setting
// accessors over the process-wide settings shadow and the WDM audio driver's
// rate-change bracket. Plain functions over process-wide state; the library
// takes no locks, so callers serialise every use (the panel calls from its
// message thread only).
#pragma once

#include <windows.h>

#include <cstdint>

#include "Shared/CommandBlock.h"
#include "Shared/SettingsRecord.h"

constexpr int32_t DeviceListSlots = 8;

struct DeviceList {
    HANDLE Handles[DeviceListSlots]; // accepted control interfaces; empty slots null
    int32_t HandleCount;             // 0..8
    int32_t CurrentIndex;            // slot every DeviceList command uses
};

// The 776-byte settings image every accessor reads the driver's record into.
extern uint8_t ShadowSettings[SettingsRecordSize];

// Device list ----------------------------------------------------------------

// Fills list from scratch: opens every present control interface, keeps the
// ones that answer Probe (at most eight; further accepted ones are closed)
// and returns HandleCount.
int32_t EnumerateDevices(DeviceList* list);
// The process-wide list, or null; with create, an empty list is made first
// when there is none.
DeviceList* GetDeviceList(bool create);
// Closes the handles of list from the last to the first and empties it.
void CloseDeviceList(DeviceList* list);
// Frees the process-wide list (handles must already be closed) and nulls it.
void FreeDeviceList();

// Raw commands -----------------------------------------------------------------

// One synchronous IOCTL_CONTROL_COMMAND exchange of block on handle; the
// reply overwrites block. True when the call succeeded.
bool SendCommand(HANDLE handle, CommandBlock& block);
// The same on the current handle of the process-wide list (false without one).
bool SendCommandToCurrent(CommandBlock& block);
// True when handle's driver answers Probe with the expected pair.
bool ProbeHandle(HANDLE handle);

// GetSettings into a 776-byte buffer; the call's success.
bool ReadSettings(void* buffer);
// ApplySettings of a private copy of record; failures are silent.
void WriteSettings(const void* record);
// MapStatusBlock (mode 1 map, 0 unmap) with optional in/out variables.
uint32_t ExchangeStatusBlockMapping(DeviceList* list, uint32_t mode, uint64_t* token, uint64_t* address);
// GetBufferSize: frames per period (0 when the call fails).
uint32_t QueryBufferSize(DeviceList* list);

// Typed accessors (neutral results without a device list) ------------------------

double GetSampleRate();
bool ChangeSampleRate(double rate);
uint32_t GetUrbCount();
bool SetUrbCount(uint32_t count);
bool GetMute(int index);
bool SetMute(int index, bool on);
double GetVolume(int index, int channel);
bool SetVolume(int index, int channel, double value);
bool SetMonitorVolume(double value);
void WriteRouting(const void* sourceRecord);
bool CopySettings(void* out);

// WDM audio driver and first-interface commands (no device list needed) ---------

uint32_t BeginWdmRateChange(uint32_t oldRate, uint32_t newRate);
uint32_t EndWdmRateChange(uint32_t newRate);
// Opens the first present interface of the class; INVALID_HANDLE_VALUE and
// "Failed to open device. Error %d\n" on standard output when that fails.
HANDLE OpenFirstInterface(const GUID& interfaceClass);
// SetBufferSize / GetBufferSize through a fresh OpenFirstInterface handle.
bool SetDeviceBufferSize(uint32_t frames);
uint32_t GetDeviceBufferSize();
