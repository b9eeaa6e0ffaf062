// The hidden window that turns the removal of the USB streaming driver's
// control interface into a kAsioResetRequest for the host. It lives on the
// thread that called init and runs when that thread dispatches messages.
#pragma once

#include <windows.h>

// Creates the "ZELASIODeviceListener" window and registers it for the
// control interface's arrivals and removals. Failures are silent: the
// outputs stay null.
void CreateDeviceListenerWindow(HWND* window, HDEVNOTIFY* notification);
// Withdraws the notification and destroys the window (nulls are skipped).
void DestroyDeviceListenerWindow(HWND window, HDEVNOTIFY notification);
