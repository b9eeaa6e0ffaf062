// The device-change listener: a hidden window on the calling thread turns
// device-interface and power notifications into ZEL_CallbackEvent calls of
// one client callback, and owns the life of the process-wide DeviceList.
#pragma once

#include "DeviceList.h"

#include "Shared/DeviceEvents.h"

using DeviceEventCallback = void (*)(void* context, DeviceList* list, uint32_t event);

// Stores callback and context, creates the "ZELDeviceListener" window,
// registers it for ControlInterfaceGuid notifications and raises the initial
// event. Does nothing while the window exists.
void StartDeviceListener(void* context, DeviceEventCallback callback);
// Destroys the window and the device list (unmapping the status block first).
void StopDeviceListener();
// The common path of every event. The callback may stop the listener (and
// start it again): the list it was given is then not touched afterwards.
void DispatchDeviceEvent(uint32_t event);
// The listener's window (null while stopped).
HWND DeviceListenerWindow();
