// The USB streaming driver's commands the ASIO driver sends, each one
// synchronous exchange of a command block on one device of the device list
// (device 0 unless a loop over the devices says otherwise).
#pragma once

#include <windows.h>

#include "DeviceAccess/DeviceList.h"

#include <cstdint>

namespace asio_commands {

// The handle of device k of the process-wide list (null when there is none).
HANDLE Device(int k);
int DeviceCount();

// GetAsioAlive: the KeepAlive of a device whose ASIO channels run, else 0.
uint32_t GetAsioAlive(HANDLE device);
// MapStatusBlockAsio: map (token in and out; the block's address out) or
// unmap. The status is ignored, as the answers say all there is.
void MapStatusBlock(HANDLE device, bool map, uint64_t* token, uint64_t* address);
// GetBufferSize: frames per period; 0 when the request fails.
uint32_t GetBufferSize(HANDLE device);
// GetSettings into a record of SettingsRecordSize bytes.
bool GetSettings(HANDLE device, void* record);
bool SetBufferSize(HANDLE device, uint32_t frames);
// AllocSharedMemory: size 0 releases the caller's memory; otherwise the new
// memory's address is written into *address (0 when refused).
bool AllocSharedMemory(HANDLE device, uint32_t size, uint64_t key, uint64_t* address);
// RegisterAsioRing: direction 1 input, 0 output; a null ring detaches.
bool RegisterRing(HANDLE device, uint32_t direction, uint32_t channel, const void* ring, uint64_t key);
bool SetSampleRate(HANDLE device, uint32_t rate);
// SetAsioEvent: the period event (null withdraws it).
bool SetAsioEvent(HANDLE device, HANDLE event);
bool SwitchAsioChannels(HANDLE device, uint32_t startFlag, uint32_t playbackMask, uint32_t captureMask);

} // namespace asio_commands
