// Window classes, windows and messages, device notifications. Windows are
// registered with the machine's session, which names them (HWND values are
// the session's), finds them for FindWindow, and routes messages posted to
// a window of another process. A window's procedure runs on the thread that
// created it, from DispatchMessageW.
#include "ClientProcess.h"
#include "MessageQueue.h"

#include <dbt.h>

#include <array>

using namespace pelgar::win32;
using namespace pelgar::win32::protocol;

namespace {

// The local side of a window this process created: the procedure to call, the process it belongs
// to and the thread whose queue receives its posted messages.
struct LocalWindow {
    WNDPROC procedure;
    ClientProcess* owner;
    DWORD thread;
};

std::mutex g_windowsLock;
// Keyed by the HWND value the session handed out. The map is allocated once and never freed, so it
// stays usable while other static objects are destroyed at exit.
std::map<uintptr_t, LocalWindow>* g_windows = new std::map<uintptr_t, LocalWindow>;

// The record lParam of a message taken points at stays alive while the
// thread takes its next few messages (a window procedure may pump messages
// while it still reads the record).
class RecentRecords {
public:
    // A null record is ignored, so messages without a record do not push older records out. Each
    // kept record releases the one taken eight records earlier on this thread.
    void keep(std::shared_ptr<std::vector<char>> record)
    {
        if (!record)
            return;
        records_[next_] = std::move(record);
        next_ = (next_ + 1) % records_.size();
    }

private:
    std::array<std::shared_ptr<std::vector<char>>, 8> records_;
    size_t next_ = 0;
};
thread_local RecentRecords t_records;

// The entry is copied out under the lock, so callers can run the procedure after the lock is
// released, even when the procedure itself calls back into these functions.
bool LocalWindowOf(HWND hwnd, LocalWindow* out)
{
    std::lock_guard<std::mutex> held(g_windowsLock);
    auto it = g_windows->find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == g_windows->end())
        return false;
    *out = it->second;
    return true;
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

std::wstring Text(LPCWSTR s, size_t limit)
{
    std::wstring text = s ? std::wstring(s) : std::wstring();
    // A null string becomes empty, and longer text is cut to `limit` characters before it is sent
    // to the session.
    return text.size() > limit ? text.substr(0, limit) : text;
}

uint32_t g_nextAtom = 0xC000;

} // namespace

namespace pelgar::win32 {

void ForgetLocalWindows(const ClientProcess* owner)
{
    std::lock_guard<std::mutex> held(g_windowsLock);
    // Entries are removed without sending WM_DESTROY and without telling the session.
    std::erase_if(*g_windows, [&](const auto& w) { return w.second.owner == owner; });
}

} // namespace pelgar::win32

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx)
{
    // The class name must be non-empty and at most MaxName characters, and both the procedure and
    // the name are required.
    if (!lpwcx || lpwcx->cbSize != sizeof(WNDCLASSEXW) || !lpwcx->lpszClassName || !lpwcx->lpfnWndProc ||
        !*lpwcx->lpszClassName || std::wcslen(lpwcx->lpszClassName) > MaxName)
        return static_cast<ATOM>(Fail(ERROR_INVALID_PARAMETER));
    if (!CurrentProcessShared()->registerClass(lpwcx->lpszClassName, {lpwcx->lpfnWndProc, lpwcx->hInstance}))
        return static_cast<ATOM>(Fail(ERROR_CLASS_ALREADY_EXISTS));
    std::lock_guard<std::mutex> held(g_windowsLock);
    // The atom is the low 16 bits of a counter and is not tied to the name; UnregisterClassW and
    // CreateWindowExW work by name only.
    return static_cast<ATOM>(g_nextAtom++ & 0xFFFF);
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE)
{
    if (!lpClassName || !CurrentProcessShared()->unregisterClass(lpClassName))
        return Fail(ERROR_CANNOT_FIND_WND_CLASS);
    return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam)
{
    auto process = CurrentProcessShared();
    ClientProcess::WindowClass wc;
    if (!lpClassName || !process->findClass(lpClassName, &wc)) {
        Fail(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    DWORD thread = CurrentThreadId();
    // The thread's queue is created before the window exists, so a message posted right after
    // creation finds a queue.
    ThisThreadQueue(); // messages for the window come to this thread's queue
    PayloadWriter w;
    w.u32(thread);
    w.string(std::wstring(lpClassName));
    w.string(Text(lpWindowName, MaxName));
    int32_t s;
    std::vector<char> answer;
    // The request carries the creating thread, the class name and the title cut to MaxName.
    if (!process->request(FrameType::CreateWindow, w.data(), &s, &answer) || s < 0) {
        Fail(ERROR_NO_SYSTEM_RESOURCES); // windows live in the machine's session
        return nullptr;
    }
    PayloadReader r(answer);
    HWND hwnd = reinterpret_cast<HWND>(r.u64());
    {
        std::lock_guard<std::mutex> held(g_windowsLock);
        (*g_windows)[reinterpret_cast<uintptr_t>(hwnd)] = LocalWindow{wc.procedure, process.get(), thread};
    }
    // CREATESTRUCTW lists its fields in reverse of the call's order (cy, cx, y, x). A HWND_MESSAGE
    // parent is reported to the procedure as no parent.
    CREATESTRUCTW create{lpParam, hInstance, hMenu, hWndParent == HWND_MESSAGE ? nullptr : hWndParent,
                         nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle), lpWindowName, lpClassName, dwExStyle};
    if (wc.procedure(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        // A WM_CREATE answer of -1 undoes the creation: the procedure gets WM_DESTROY, and the
        // window is removed both here and in the session.
        DestroyWindow(hwnd);
        Fail(ERROR_GEN_FAILURE);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd)
{
    LocalWindow window;
    // Only the process that created the window may destroy it; a window of another process is
    // reported as an invalid handle.
    if (!LocalWindowOf(hWnd, &window) || window.owner != &CurrentProcess())
        return Fail(ERROR_INVALID_WINDOW_HANDLE);
    // WM_DESTROY runs while the window is still registered locally, so the procedure can still use
    // it. The session's answer is ignored, and the call always succeeds once the local entry is
    // found.
    window.procedure(hWnd, WM_DESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> held(g_windowsLock);
        g_windows->erase(reinterpret_cast<uintptr_t>(hWnd));
    }
    PayloadWriter w;
    w.u64(reinterpret_cast<uintptr_t>(hWnd));
    int32_t s;
    CurrentProcess().request(FrameType::DestroyWindow, w.data(), &s);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd)
{
    LocalWindow window;
    // A local window is answered without a round trip; any other handle is checked with the
    // session.
    if (LocalWindowOf(hWnd, &window))
        return TRUE;
    PayloadWriter w;
    w.u64(reinterpret_cast<uintptr_t>(hWnd));
    int32_t s;
    return CurrentProcess().request(FrameType::WindowOwner, w.data(), &s) && s == 0;
}

LRESULT WINAPI DefWindowProcW(HWND, UINT Msg, WPARAM, LPARAM)
{
    switch (Msg) {
    case WM_POWERBROADCAST:
    case WM_DEVICECHANGE:
        // Power and device-change queries are granted by default; every other message answers 0.
        return TRUE; // granted
    default:
        return 0;
    }
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (!hWnd)
        return PostThreadMessageW(CurrentThreadId(), Msg, wParam, lParam);
    auto process = CurrentProcessShared();
    LocalWindow window;
    if (LocalWindowOf(hWnd, &window) && window.owner == process.get()) {
        // A window of this process is posted straight to its creating thread's queue. If that
        // thread has no queue any more, the window is treated as invalid.
        auto queue = QueueOfThread(window.thread);
        if (!queue)
            return Fail(ERROR_INVALID_WINDOW_HANDLE);
        QueuedMessage m;
        m.msg = MSG{hWnd, Msg, wParam, lParam, 0, {}};
        queue->post(std::move(m));
        return TRUE;
    }
    // Every other window, including one of another process, is routed by the session.
    PayloadWriter w;
    w.u64(reinterpret_cast<uintptr_t>(hWnd));
    w.u32(Msg);
    w.u64(wParam);
    w.i64(lParam);
    int32_t s;
    if (!process->request(FrameType::PostMessage, w.data(), &s) || s < 0)
        return Fail(ERROR_INVALID_WINDOW_HANDLE);
    return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    auto queue = QueueOfThread(idThread);
    if (!queue)
        return Fail(ERROR_INVALID_PARAMETER);
    QueuedMessage m;
    m.msg = MSG{nullptr, Msg, wParam, lParam, 0, {}};
    queue->post(std::move(m));
    return TRUE;
}

void WINAPI PostQuitMessage(int nExitCode)
{
    QueuedMessage m;
    m.msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0, 0, {}};
    ThisThreadQueue().post(std::move(m));
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (!lpMsg)
        return Fail(ERROR_INVALID_PARAMETER);
    QueuedMessage m;
    // GetMessageW always removes the message and waits for one.
    ThisThreadQueue().take(hWnd, wMsgFilterMin, wMsgFilterMax, true, true, &m);
    // The record behind lParam is kept after the message leaves the queue, so it stays valid while
    // the procedure reads it.
    t_records.keep(std::move(m.record));
    *lpMsg = m.msg;
    // WM_QUIT makes GetMessageW return FALSE, and its exit code is in wParam.
    return m.msg.message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (!lpMsg)
        return Fail(ERROR_INVALID_PARAMETER);
    QueuedMessage m;
    bool remove = (wRemoveMsg & PM_REMOVE) != 0;
    // Unlike GetMessageW, the wait flag is false here, so a FALSE answer means nothing matching
    // was taken.
    if (!ThisThreadQueue().take(hWnd, wMsgFilterMin, wMsgFilterMax, remove, false, &m))
        return FALSE;
    // A peeked message that stays queued still holds its own record, so only a removed message
    // needs its record kept.
    if (remove)
        t_records.keep(std::move(m.record));
    *lpMsg = m.msg;
    return TRUE;
}

// No character messages are ever produced from key messages.
BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg)
{
    LocalWindow window;
    // Thread messages and windows that are not local answer 0; the procedure runs on the calling
    // thread.
    if (!lpMsg || !lpMsg->hwnd || !LocalWindowOf(lpMsg->hwnd, &window))
        return 0;
    return window.procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName)
{
    PayloadWriter w;
    // The presence flags let the session tell a null name (match any) from an empty one.
    w.u8(lpClassName ? 1 : 0);
    w.string(Text(lpClassName, MaxName));
    w.u8(lpWindowName ? 1 : 0);
    w.string(Text(lpWindowName, MaxName));
    int32_t s;
    std::vector<char> answer;
    if (!CurrentProcess().request(FrameType::FindWindow, w.data(), &s, &answer) || s < 0) {
        // "Not found" is not an error, so the last error is cleared.
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    PayloadReader r(answer);
    return reinterpret_cast<HWND>(r.u64());
}

HWND WINAPI GetForegroundWindow(void)
{
    int32_t s;
    std::vector<char> answer;
    if (!CurrentProcess().request(FrameType::GetForeground, {}, &s, &answer) || s < 0)
        return nullptr;
    PayloadReader r(answer);
    return reinterpret_cast<HWND>(r.u64());
}

BOOL WINAPI SetForegroundWindow(HWND hWnd)
{
    PayloadWriter w;
    w.u64(reinterpret_cast<uintptr_t>(hWnd));
    int32_t s;
    return CurrentProcess().request(FrameType::SetForeground, w.data(), &s) && s == 0 ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    PayloadWriter w;
    w.u64(reinterpret_cast<uintptr_t>(hWnd));
    int32_t s;
    std::vector<char> answer;
    if (!CurrentProcess().request(FrameType::WindowOwner, w.data(), &s, &answer) || s < 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    PayloadReader r(answer);
    // The session answers with the process id first, then the thread id; the thread id is the
    // return value.
    DWORD process = r.u32();
    DWORD thread = r.u32();
    if (lpdwProcessId)
        *lpdwProcessId = process;
    return thread;
}

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    // Only window recipients are accepted.
    if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED); // services and all-class filters are not offered
        return nullptr;
    }
    auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
    // The filter must reach at least dbcc_name and be a device-interface filter; only its class
    // GUID is sent on.
    if (!filter || filter->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) ||
        filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto process = CurrentProcessShared();
    PayloadWriter w;
    w.u64(reinterpret_cast<uintptr_t>(hRecipient));
    w.guid(&filter->dbcc_classguid);
    int32_t s;
    std::vector<char> answer;
    if (!process->request(FrameType::RegisterNotification, w.data(), &s, &answer) || s < 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    PayloadReader r(answer);
    // The registration becomes a local handle that wraps the session's id for it.
    auto registration = std::make_shared<HandleObject>(HandleObject::Kind::Notification);
    registration->remote = r.u64();
    return process->addHandle(std::move(registration));
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    auto process = CurrentProcessShared();
    auto registration = process->handle(Handle);
    // takeHandle removes the handle, so a second unregister of the same handle fails. The
    // session's answer is ignored.
    if (!registration || registration->kind != HandleObject::Kind::Notification || !process->takeHandle(Handle))
        return Fail(ERROR_INVALID_HANDLE);
    PayloadWriter w;
    w.u64(registration->remote);
    int32_t s;
    process->request(FrameType::UnregisterNotification, w.data(), &s);
    return TRUE;
}

} // extern "C"
