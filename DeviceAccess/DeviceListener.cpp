/*
 * Turns device-interface and power broadcasts sent to a hidden window into calls of one client
 * callback, and creates, enumerates, closes and frees the process-wide DeviceList around those
 * calls. StartDeviceListener stores the callback, creates the window, registers for
 * ControlInterfaceGuid notifications and dispatches an Init event at once. Every event then runs
 * through DispatchDeviceEvent. The callback may call StopDeviceListener; g_stops lets the
 * dispatcher notice this and leave the list alone afterwards.
 */
#include "DeviceListener.h"

#include <dbt.h>

#include "Shared/Interfaces.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr const wchar_t* ListenerClassName = L"ZELDeviceListener";

HWND g_window = nullptr;
HDEVNOTIFY g_notification = nullptr;
DeviceEventCallback g_callback = nullptr;
void* g_context = nullptr;
// Incremented only by StopDeviceListener; Notify compares it before and after the callback.
uint32_t g_stops = 0; // how often the listener was stopped

// Calls the client; false when the callback stopped the listener (and so
// freed the list, and may have started it again with a new one): then the
// list is not touched again.
bool Notify(DeviceList* list, uint32_t event)
{
    uint32_t stops = g_stops;
    g_callback(g_context, list, event);
    return g_stops == stops;
}

// A device-interface broadcast of the control interface's class. The class
// is read only from a record large enough to hold it.
bool IsControlInterfaceBroadcast(LPARAM lParam)
{
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return false;
    // The size check keeps the GUID from being read out of a record too short to contain it.
    if (header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) + sizeof(GUID))
        return false;
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    return std::memcmp(&record->dbcc_classguid, &ControlInterfaceGuid, sizeof(GUID)) == 0;
}

LRESULT CALLBACK ListenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_POWERBROADCAST) {
        // A resume from suspend is dispatched like a device event, with the system-powered-on
        // event.
        if (wParam == PBT_APMRESUMESUSPEND)
            DispatchDeviceEvent(ZEL_CallbackEventkIOMessageSystemHasPoweredOn);
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (message != WM_DEVICECHANGE)
        return DefWindowProcW(window, message, wParam, lParam);
    // Device changes of other interface classes are answered with 0 and are not passed to
    // DefWindowProc.
    if (!IsControlInterfaceBroadcast(lParam))
        return 0;
    switch (wParam) {
    case DBT_DEVICEARRIVAL:
        DispatchDeviceEvent(ZEL_CallbackEvent_DeviceAttached);
        break;
    case DBT_DEVICEREMOVECOMPLETE:
        DispatchDeviceEvent(ZEL_CallbackEvent_DeviceDetached);
        break;
    case DBT_DEVICEQUERYREMOVEFAILED:
        OutputDebugStringA("DBT_DEVICEQUERYREMOVEFAILED\n");
        break;
    case DBT_DEVICEREMOVEPENDING:
        OutputDebugStringA("DBT_DEVICEREMOVEPENDING\n");
        break;
    case DBT_DEVICETYPESPECIFIC:
        OutputDebugStringA("DBT_DEVICETYPESPECIFIC\n");
        break;
    case DBT_USERDEFINED:
        OutputDebugStringA("DBT_USERDEFINED\n");
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

void StartDeviceListener(void* context, DeviceEventCallback callback)
{
    if (g_window)
        return;
    g_callback = callback;
    g_context = context;

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ListenerProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = ListenerClassName;
    // A class left registered by an earlier start is accepted, so the listener can be started
    // again after a stop.
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return;
    g_window = CreateWindowExW(0, ListenerClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    if (!g_window)
        return;

    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = ControlInterfaceGuid;
    g_notification = RegisterDeviceNotificationW(g_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);

    // The initial event either enumerates devices and reports Attached, or reports Init to the
    // callback with an empty list that is then freed.
    DispatchDeviceEvent(ZEL_CallbackEvent_Init);
}

void StopDeviceListener()
{
    if (g_notification) {
        UnregisterDeviceNotification(g_notification);
        g_notification = nullptr;
    }
    if (g_window) {
        DestroyWindow(g_window);
        g_window = nullptr;
    }
    if (DeviceList* list = GetDeviceList(false)) {
        // The status block is unmapped (mode 0) while the handles are still open, and only when
        // there is a handle to send it on.
        if (list->HandleCount > 0)
            ExchangeStatusBlockMapping(list, 0, nullptr, nullptr);
        CloseDeviceList(list);
        FreeDeviceList();
    }
    g_callback = nullptr;
    g_context = nullptr;
    ++g_stops;
}

void DispatchDeviceEvent(uint32_t event)
{
    DeviceList* list = GetDeviceList(true);
    if (!list)
        return;
    if (list->HandleCount == 0) {
        // An empty list is enumerated on each event, so a device that arrives is found on its
        // arrival event.
        EnumerateDevices(list);
        if (list->HandleCount == 0) {
            if (g_callback && !Notify(list, event))
                return;
            // On the no-device path, the list is closed only for a detach, and is always freed;
            // the next event creates a new one.
            if (event == ZEL_CallbackEvent_DeviceDetached)
                CloseDeviceList(list);
            FreeDeviceList();
            return;
        }
    }
    // Commands go to the slot of the last accepted interface.
    list->CurrentIndex = list->HandleCount - 1;
    if (event == ZEL_CallbackEvent_Init)
        event = ZEL_CallbackEvent_DeviceAttached;
    if (g_callback && !Notify(list, event))
        return;
    // The handles of a removed device are closed whether or not a client
    // listens; the empty list stays and the next event enumerates again.
    if (event == ZEL_CallbackEvent_DeviceDetached)
        CloseDeviceList(list);
}

HWND DeviceListenerWindow() { return g_window; }
