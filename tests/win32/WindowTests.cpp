// Windows and messages across processes: the session finds a window of
// another process and routes messages posted to it; device-interface
// arrival and removal and power broadcasts reach registered windows.
#include "Win32TestFixture.h"

#include <dbt.h>

#include <vector>

namespace pelgar::win32::test {
namespace {

// One record per message the window procedure sees; deviceName and deviceClass stay empty unless
// the message is a device-interface broadcast, and are copied out so that checks made after the
// procedure returns never read through lParam.
struct Received {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::wstring deviceName;
    GUID deviceClass;
};
// Global because a window procedure has nowhere else to leave what it saw; SetUp clears it so that
// each test counts from zero.
std::vector<Received> g_received;

// WM_CREATE and WM_DESTROY are dropped before recording, so the sizes the tests expect count only
// posted and broadcast messages: one posted message gives size 1, not 2.
LRESULT CALLBACK RecordingProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CREATE || message == WM_DESTROY)
        return 0;
    Received r{hwnd, message, wParam, lParam, {}, {}};
    // The common header is read first to learn the record type; only a device-interface record is
    // reinterpreted as the larger structure.
    if (message == WM_DEVICECHANGE && lParam) {
        auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(lParam);
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
            r.deviceName = record->dbcc_name;
            r.deviceClass = record->dbcc_classguid;
        }
    }
    g_received.push_back(r);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class WindowTest : public Win32Test {
protected:
    void SetUp() override { g_received.clear(); }

    // A class that is already registered is reused instead of failing; any other registration
    // failure returns nullptr. The window has size zero, style zero and no parent, so it exists
    // only to own a queue and a procedure.
    static HWND MakeWindow(const wchar_t* className, const wchar_t* title = L"")
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = RecordingProcedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = className;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return nullptr;
        return CreateWindowExW(0, className, title, 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    }

    // Dispatches the thread's messages until one for message arrives.
    static bool DispatchUntil(UINT message)
    {
        MSG msg;
        // Every message before the awaited one is dispatched too, so it is recorded; false means
        // NextMessage gave up, after 200 rounds of up to 50 ms each.
        while (NextMessage(&msg)) {
            DispatchMessageW(&msg);
            if (msg.message == message)
                return true;
        }
        return false;
    }
};

TEST_F(WindowTest, ClassRegistrationRules)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordingProcedure;
    wc.lpszClassName = L"W32TestClass";
    EXPECT_NE(RegisterClassExW(&wc), 0);
    // A second registration under the same name fails, and the error code tells why.
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    // A zero cbSize is rejected even under a fresh class name.
    wc.cbSize = 0;
    wc.lpszClassName = L"Other";
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(CreateWindowExW(0, L"NeverRegistered", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST_F(WindowTest, FindAndPostAcrossProcesses)
{
    HWND target = MakeWindow(L"W32TestTarget", L"Target");
    ASSERT_NE(target, nullptr);
    // The window belongs to the fixture's "client" process, which is the one current before the
    // sender's scope is entered.
    DWORD targetProcess = GetCurrentProcessId();

    auto sender = newProcess("sender");
    {
        // The sender is a second pseudo-process acting on this same thread, so the window shows
        // the same thread id but a different process id.
        ProcessScope scope(sender);
        HWND found = FindWindowW(L"W32TestTarget", nullptr);
        EXPECT_EQ(found, target);
        EXPECT_EQ(FindWindowW(nullptr, L"Target"), target);
        EXPECT_EQ(FindWindowW(L"W32TestTarget", L"Other title"), nullptr);
        EXPECT_EQ(FindWindowW(L"NoSuchClass", nullptr), nullptr);
        DWORD owner = 0;
        EXPECT_EQ(GetWindowThreadProcessId(found, &owner), GetCurrentThreadId());
        EXPECT_EQ(owner, targetProcess);
        EXPECT_NE(owner, GetCurrentProcessId());
        // The message crosses to the owner's queue, which is this thread's queue, and waits there
        // until the client dispatches it below.
        EXPECT_TRUE(PostMessageW(found, WM_APP + 1, 7, -9));
        EXPECT_TRUE(SetForegroundWindow(found));
        // An arbitrary handle value that names no window.
        EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(0x777), WM_APP, 0, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        // Only the owner destroys a window.
        EXPECT_FALSE(DestroyWindow(found));
    }
    // The foreground change made by the sender is visible to the client once the sender's scope
    // has ended.
    EXPECT_EQ(GetForegroundWindow(), target);
    ASSERT_TRUE(DispatchUntil(WM_APP + 1));
    // Exactly one record: the posted message; creation messages are not recorded.
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].hwnd, target);
    EXPECT_EQ(g_received[0].wParam, 7u);
    // A negative lParam arrives unchanged.
    EXPECT_EQ(g_received[0].lParam, -9);

    EXPECT_TRUE(DestroyWindow(target));
    // This scope stays open until the end of the test, so the last two checks are made as the
    // sender.
    ProcessScope scope(sender);
    EXPECT_EQ(FindWindowW(L"W32TestTarget", nullptr), nullptr);
    EXPECT_EQ(GetForegroundWindow(), nullptr);
}

TEST_F(WindowTest, WindowsOfAnEndedProcessAreForgotten)
{
    {
        // The scope is declared after the process pointer, so it is destroyed first when the block
        // ends.
        auto shortLived = newProcess("short-lived");
        ProcessScope scope(shortLived);
        ASSERT_NE(MakeWindow(L"W32TestShort"), nullptr);
        // One window in the whole machine, which shows that the fixture's client has none of its
        // own.
        EXPECT_EQ(machine_.windowCount(), 1u);
    }
    // The window goes away asynchronously after the process ends; this waits up to 400 × 10 ms = 4
    // s before the final checks.
    for (int i = 0; i < 400 && machine_.windowCount() != 0; ++i)
        Sleep(10);
    EXPECT_EQ(machine_.windowCount(), 0u);
    EXPECT_EQ(FindWindowW(L"W32TestShort", nullptr), nullptr);
}

TEST_F(WindowTest, QueueDescriptorIsReadableWhileMessagesWait)
{
    HWND window = MakeWindow(L"W32TestQueue");
    ASSERT_NE(window, nullptr);
    pollfd p{MessageQueueFd(), POLLIN, 0};
    // A zero timeout tests readiness without waiting: an empty queue is not readable.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_TRUE(PostMessageW(window, WM_USER + 5, 1, 2));
    EXPECT_TRUE(PostMessageW(nullptr, WM_USER + 6, 3, 4)); // a thread message
    EXPECT_EQ(poll(&p, 1, 0), 1);
    MSG msg;
    // PM_NOREMOVE shows the oldest message, the window message, and leaves it queued.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 5));
    // A filter range of one message picks the thread message out of order, ahead of the older
    // window message.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 6, WM_USER + 6, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(msg.hwnd, nullptr);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 5));
    // With both messages removed the queue is empty and the descriptor is no longer readable.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(poll(&p, 1, 0), 0);

    PostQuitMessage(3);
    // GetMessageW returns FALSE for WM_QUIT, and wParam carries the code given to PostQuitMessage.
    EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 3u);
    DestroyWindow(window);
}

TEST_F(WindowTest, DeviceArrivalAndRemovalReachARegisteredWindow)
{
    std::wstring path = InterfacePath();
    // The driver's interface must be present for any notification to be expected.
    ASSERT_FALSE(path.empty());
    HWND window = MakeWindow(L"W32TestListener");
    ASSERT_NE(window, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = Win32TestInterfaceGuid;
    // The filter must have the layout the real headers give it, because the size is passed inside
    // the record.
    static_assert(sizeof filter == 32);
    HDEVNOTIFY registration = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(registration, nullptr);

    // Each machine event yields one WM_DEVICECHANGE; unplugging and surprise removal are both
    // reported as DBT_DEVICEREMOVECOMPLETE, and plugging as DBT_DEVICEARRIVAL.
    machine_.unplug();
    ASSERT_TRUE(DispatchUntil(WM_DEVICECHANGE));
    machine_.plug();
    ASSERT_TRUE(DispatchUntil(WM_DEVICECHANGE));
    machine_.surpriseRemove();
    ASSERT_TRUE(DispatchUntil(WM_DEVICECHANGE));
    ASSERT_EQ(g_received.size(), 3u);
    const WPARAM expected[] = {DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_received[i].hwnd, window);
        EXPECT_EQ(g_received[i].wParam, expected[i]);
        EXPECT_TRUE(g_received[i].deviceClass == Win32TestInterfaceGuid);
        EXPECT_EQ(g_received[i].deviceName, path);
    }

    // Unregistered: nothing more comes.
    EXPECT_TRUE(UnregisterDeviceNotification(registration));
    // The handle is gone after the first call, so a second call fails.
    EXPECT_FALSE(UnregisterDeviceNotification(registration));
    machine_.plug();
    // WM_APP is a marker; a count of 4 means that only the marker was added after the three
    // notifications, so the plug after unregistering reached no window.
    EXPECT_TRUE(PostMessageW(window, WM_APP, 0, 0));
    ASSERT_TRUE(DispatchUntil(WM_APP));
    EXPECT_EQ(g_received.size(), 4u);
    DestroyWindow(window);
}

TEST_F(WindowTest, NotificationFilterIsChecked)
{
    HWND window = MakeWindow(L"W32TestFilter");
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_VOLUME;
    // Only device-interface filters are accepted; a volume filter is refused.
    EXPECT_EQ(RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // All-classes registration is refused with ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_EQ(RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    // A handle value that names no window is refused.
    EXPECT_EQ(RegisterDeviceNotificationW(reinterpret_cast<HWND>(0x999), &filter, DEVICE_NOTIFY_WINDOW_HANDLE),
              nullptr);
    DestroyWindow(window);
}

TEST_F(WindowTest, PowerBroadcastReachesEveryWindow)
{
    HWND first = MakeWindow(L"W32TestPowerA");
    HWND second = MakeWindow(L"W32TestPowerB");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // One broadcast reaches each window, so two dispatches are awaited, one per window.
    machine_.broadcastPower(PBT_APMRESUMESUSPEND);
    ASSERT_TRUE(DispatchUntil(WM_POWERBROADCAST));
    ASSERT_TRUE(DispatchUntil(WM_POWERBROADCAST));
    ASSERT_EQ(g_received.size(), 2u);
    for (const auto& r : g_received) {
        EXPECT_EQ(r.message, static_cast<UINT>(WM_POWERBROADCAST));
        EXPECT_EQ(r.wParam, static_cast<WPARAM>(PBT_APMRESUMESUSPEND));
    }
    // The two records come from different windows, not from one window twice.
    EXPECT_NE(g_received[0].hwnd, g_received[1].hwnd);
    DestroyWindow(first);
    DestroyWindow(second);
}

} // namespace
} // namespace pelgar::win32::test
