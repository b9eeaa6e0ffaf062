/*
 * Registers a window class and one hidden window of it, then asks for device-interface
 * notifications of the control interface's class. ListenerProc narrows WM_DEVICECHANGE down to
 * that class. On a completed removal it asks the current driver's host for a reset. Teardown runs
 * in reverse order: notification, then window, then class.
 */
#include "DeviceListenerWindow.h"

#include "AsioDirectSound.h"
#include "AsioProcess.h"

#include <dbt.h>

#include "Shared/Interfaces.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr const wchar_t* ListenerClassName = L"ZELASIODeviceListener";

// A device-interface broadcast of the control interface's class; the class
// is read only from a record of that type large enough to hold it.
bool IsControlInterfaceBroadcast(LPARAM lParam)
{
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) + sizeof(GUID))
        return false;
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    return std::memcmp(&record->dbcc_classguid, &ControlInterfaceGuid, sizeof(GUID)) == 0;
}

LRESULT CALLBACK ListenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DEVICECHANGE) {
        if (!IsControlInterfaceBroadcast(lParam))
            return 0;
        if (wParam == DBT_DEVICEREMOVECOMPLETE) {
            AsioDirectSound* driver = AsioProcess::Get().currentDriver.load();
            // Without created buffers or callbacks the removal is not passed on; arrivals and
            // other events fall through to DefWindowProcW.
            if (driver && driver->BuffersCreated() && driver->Callbacks())
                driver->MessageToHost(kAsioResetRequest, 0);
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

void CreateDeviceListenerWindow(HWND* window, HDEVNOTIFY* notification)
{
    *window = nullptr;
    *notification = nullptr;
    // The class belongs to this module (its procedure lives here), so it is
    // registered while a window of it exists and unregistered with it.
    HINSTANCE instance = AsioProcess::Get().Instance();
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ListenerProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = ListenerClassName;
    if (!RegisterClassExW(&windowClass)) {
        DWORD error = GetLastError();
        // A class left registered by an earlier window is reused rather than treated as a failure.
        if (error != ERROR_CLASS_ALREADY_EXISTS && error != ERROR_SUCCESS)
            return;
    }
    *window = CreateWindowExW(0, ListenerClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (!*window)
        return;
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = ControlInterfaceGuid;
    *notification = RegisterDeviceNotificationW(*window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void DestroyDeviceListenerWindow(HWND window, HDEVNOTIFY notification)
{
    if (notification)
        UnregisterDeviceNotification(notification);
    if (window) {
        DestroyWindow(window);
        // The class is unregistered only after its window is destroyed, since a class that still
        // has windows cannot be unregistered.
        UnregisterClassW(ListenerClassName, AsioProcess::Get().Instance());
    }
}
