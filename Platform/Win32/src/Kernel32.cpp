// Errors, device files and DeviceIoControl, events, threads and waits,
// debugger output.
#include "ClientProcess.h"
#include "MessageQueue.h"

#include <pelgar/win32/Client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

using namespace pelgar::win32;
using namespace pelgar::win32::protocol;

namespace {

// Per-thread last error behind GetLastError and SetLastError.
thread_local DWORD t_lastError = 0;

// Maps a machine status to a Win32 error; any status not listed becomes ERROR_GEN_FAILURE.
DWORD ErrorFromStatus(int32_t s)
{
    switch (static_cast<uint32_t>(s)) {
    case 0x00000000: return ERROR_SUCCESS;
    case 0x80000005: return ERROR_MORE_DATA;             // buffer overflow
    case 0xC0000002: return ERROR_INVALID_FUNCTION;      // not implemented
    case 0xC0000005: return ERROR_NOACCESS;              // access violation
    case 0xC0000008: return ERROR_INVALID_HANDLE;
    case 0xC000000D: return ERROR_INVALID_PARAMETER;
    case 0xC000000E: return ERROR_FILE_NOT_FOUND;        // no such device
    case 0xC0000010: return ERROR_INVALID_FUNCTION;      // invalid device request
    case 0xC0000017: return ERROR_NOT_ENOUGH_MEMORY;
    case 0xC0000022: return ERROR_ACCESS_DENIED;
    case 0xC0000023: return ERROR_INSUFFICIENT_BUFFER;   // buffer too small
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;        // object name not found
    case 0xC000009A: return ERROR_NO_SYSTEM_RESOURCES;
    case 0xC000009D: return ERROR_DEVICE_NOT_CONNECTED;
    case 0xC00000BB: return ERROR_NOT_SUPPORTED;
    case 0xC00000B5: return ERROR_TIMEOUT;
    case 0x80000011: return ERROR_BUSY;                  // device busy
    case 0xC0000225: return ERROR_NOT_FOUND;
    case 0xC00002B6: return ERROR_DEV_NOT_EXIST;         // device removed
    default: return ERROR_GEN_FAILURE;
    }
}

// Records error for GetLastError and returns FALSE, so callers can write return Fail(...).
BOOL Fail(DWORD error)
{
    t_lastError = error;
    return FALSE;
}

std::mutex g_debugLock;
// Every string given to OutputDebugString is kept here until ClearDebugOutput; allocated once and
// never deleted.
std::vector<std::string>* g_debugOutput = new std::vector<std::string>;

// Waits for fd to become readable; for an auto-reset event also consumes the
// signal. Answers WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitOnFd(int fd, bool consume, DWORD milliseconds)
{
    // The deadline is fixed once, so a wait restarted after EINTR or a lost race uses only the
    // time left: a 100 ms wait woken after 40 ms polls for about 60 ms next.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Clamped to 2^30 ms so it fits poll's int; an expired deadline polls with 0, so a
            // zero wait checks once and returns.
            timeout = left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
        }
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, timeout);
        if (n < 0 && errno != EINTR)
            return WAIT_FAILED;
        if (n > 0) {
            if (!consume)
                return WAIT_OBJECT_0;
            uint64_t count;
            // Reading an eventfd returns its counter and resets it to zero; with the non-blocking
            // eventfds made here, a failed read means another waiter emptied it first.
            if (read(fd, &count, sizeof count) == sizeof count)
                return WAIT_OBJECT_0;
            // Another waiter took it; wait again.
        }
        // With INFINITE, poll returns only on readiness or error, so the loop ends only through
        // the returns above.
        if (n == 0 && timeout != -1)
            return WAIT_TIMEOUT;
    }
}

} // namespace

namespace pelgar::win32 {

std::vector<std::string> DebugOutput()
{
    std::lock_guard<std::mutex> held(g_debugLock);
    // Returns a copy, so callers may read it while other threads keep writing.
    return *g_debugOutput;
}

void ClearDebugOutput()
{
    std::lock_guard<std::mutex> held(g_debugLock);
    g_debugOutput->clear();
}

} // namespace pelgar::win32

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE)
{
    if (!lpFileName) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring path(lpFileName);
    // Pipe names are handled before device paths; only the synchronous client end is offered.
    if (IsPipeName(path)) {
        if (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) {
            Fail(ERROR_CALL_NOT_IMPLEMENTED);
            return INVALID_HANDLE_VALUE;
        }
        return OpenPipeClient(path);
    }
    bool devicePath = path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0;
    if (!devicePath || (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED)) {
        // Ordinary files and overlapped I/O are not offered by this stand-in.
        Fail(ERROR_CALL_NOT_IMPLEMENTED);
        return INVALID_HANDLE_VALUE;
    }
    // Devices can only be opened, not created, and names longer than MaxName are refused before
    // any request.
    if (dwCreationDisposition != OPEN_EXISTING || path.size() > MaxName) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto process = CurrentProcessShared();
    PayloadWriter w;
    w.string(path);
    int32_t s;
    std::vector<char> answer;
    if (!process->request(FrameType::OpenDevice, w.data(), &s, &answer)) {
        Fail(ERROR_FILE_NOT_FOUND); // no machine: no such device
        return INVALID_HANDLE_VALUE;
    }
    if (s < 0) {
        Fail(ErrorFromStatus(s));
        return INVALID_HANDLE_VALUE;
    }
    PayloadReader r(answer);
    auto file = std::make_shared<HandleObject>(HandleObject::Kind::File);
    // The handle keeps the machine's file id; DeviceIoControl and CloseHandle send it back.
    file->remote = r.u64();
    t_lastError = ERROR_SUCCESS;
    return process->addHandle(std::move(file));
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (!lpFileName) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring wide;
    // Each byte becomes one wide character of the same value, so multi-byte UTF-8 names are not
    // decoded.
    for (const char* p = lpFileName; *p; ++p)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return CreateFileW(wide.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                       dwFlagsAndAttributes, hTemplateFile);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped)
{
    if (lpOverlapped)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    auto process = CurrentProcessShared();
    auto file = process->handle(hDevice);
    if (!file || file->kind != HandleObject::Kind::File)
        return Fail(ERROR_INVALID_HANDLE);
    // Both sizes are capped at MaxIoBuffer before anything is copied or sent.
    if (nInBufferSize > MaxIoBuffer || nOutBufferSize > MaxIoBuffer)
        return Fail(ERROR_INVALID_PARAMETER);
    PayloadWriter w;
    w.u64(file->remote);
    w.u32(dwIoControlCode);
    w.u64(reinterpret_cast<uintptr_t>(lpInBuffer));
    w.u32(nInBufferSize);
    w.u64(reinterpret_cast<uintptr_t>(lpOutBuffer));
    w.u32(nOutBufferSize);
    // The input travels with the request when we can read it; otherwise the
    // driver's read of it faults as it would on the real system.
    std::vector<char> input(nInBufferSize);
    bool readable = nInBufferSize && lpInBuffer && SafeCopy(input.data(), lpInBuffer, nInBufferSize, true);
    // The flag byte tells the machine whether input bytes follow; an empty or unreadable input
    // sends 0 and no bytes.
    w.u8(readable ? 1 : 0);
    if (readable)
        w.bytes(input.data(), input.size());
    int32_t s;
    std::vector<char> answer;
    if (!process->request(FrameType::DeviceControl, w.data(), &s, &answer))
        return Fail(ERROR_DEVICE_NOT_CONNECTED);
    PayloadReader r(answer);
    // The reply is the byte count, then a count of writes, each an address, a length and that many
    // bytes.
    uint64_t information = r.u64();
    if (lpBytesReturned)
        *lpBytesReturned = static_cast<DWORD>(information);
    // What the machine wrote into the output buffer travels with the reply.
    uint32_t writes = r.u32();
    auto outStart = reinterpret_cast<uintptr_t>(lpOutBuffer);
    for (uint32_t i = 0; i < writes && r.ok(); ++i) {
        uint64_t address = r.u64();
        uint32_t length = r.u32();
        const char* bytes = r.span(length);
        // Each write must lie wholly inside the output buffer, tested by subtraction so the sum
        // cannot wrap: output at 0x1000 of 16 bytes takes 8 bytes at 0x1008 but refuses 9.
        bool inside = address >= outStart && length <= nOutBufferSize && address - outStart <= nOutBufferSize - length;
        // A bad write zeroes the byte count and fails with ERROR_NOACCESS, even if earlier writes
        // were already copied.
        if (!bytes || !inside || !SafeCopy(reinterpret_cast<void*>(address), bytes, length, false)) {
            if (lpBytesReturned)
                *lpBytesReturned = 0;
            return Fail(ERROR_NOACCESS);
        }
    }
    // Writes are applied before the status is checked, so a failing reply still leaves its output
    // and byte count in place.
    if (s < 0 || static_cast<uint32_t>(s) == 0x80000005u)
        return Fail(ErrorFromStatus(s));
    t_lastError = ERROR_SUCCESS;
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    auto process = CurrentProcessShared();
    auto object = process->handle(hObject);
    // Device information sets, notifications, scheduler tasks and registry
    // keys have their own release calls.
    if (!object || object->kind == HandleObject::Kind::Notification ||
        object->kind == HandleObject::Kind::DeviceInfoSet || object->kind == HandleObject::Kind::Task ||
        object->kind == HandleObject::Kind::Key || !process->takeHandle(hObject))
        return Fail(ERROR_INVALID_HANDLE);
    // The table's reference is already gone, and HandleObject's destructor closes any descriptor
    // once the last reference goes; a file also tells the machine to close its side, and that
    // answer does not change the result.
    if (object->kind == HandleObject::Kind::File) {
        PayloadWriter w;
        w.u64(object->remote);
        int32_t s;
        if (!process->request(FrameType::CloseDevice, w.data(), &s))
            return TRUE; // the machine is gone, and the file with it
    }
    return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    if (lpName) {
        Fail(ERROR_CALL_NOT_IMPLEMENTED); // named events are not offered
        return nullptr;
    }
    auto event = std::make_shared<HandleObject>(HandleObject::Kind::Event);
    // The counter starts at 1 for a signalled event; non-blocking, so ResetEvent's drain and a
    // lost race in WaitOnFd return instead of blocking.
    event->fd = eventfd(bInitialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    event->manualReset = bManualReset != FALSE;
    if (event->fd < 0) {
        Fail(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    return CurrentProcessShared()->addHandle(std::move(event));
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    auto event = CurrentProcessShared()->handle(hEvent);
    if (!event || event->kind != HandleObject::Kind::Event)
        return Fail(ERROR_INVALID_HANDLE);
    uint64_t one = 1;
    // Adds 1 to the counter; several sets before a wait still release one auto-reset waiter, since
    // its read sets the counter back to zero.
    ssize_t written = write(event->fd, &one, sizeof one);
    (void)written; // a saturated counter is still signalled
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    auto event = CurrentProcessShared()->handle(hEvent);
    if (!event || event->kind != HandleObject::Kind::Event)
        return Fail(ERROR_INVALID_HANDLE);
    uint64_t count;
    // Reads until the non-blocking descriptor reports empty.
    while (read(event->fd, &count, sizeof count) > 0) {
    }
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    auto object = CurrentProcessShared()->handle(hHandle);
    if (!object || (object->kind != HandleObject::Kind::Event && object->kind != HandleObject::Kind::Thread)) {
        t_lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    // Manual-reset events and threads are waited on without reading, so they stay signalled; an
    // auto-reset event is consumed by the waiter whose read succeeds.
    bool consume = object->kind == HandleObject::Kind::Event && !object->manualReset;
    return WaitOnFd(object->fd, consume, dwMilliseconds);
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (!lpStartAddress) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwCreationFlags != 0) {
        Fail(ERROR_CALL_NOT_IMPLEMENTED); // suspended threads are not offered
        return nullptr;
    }
    auto thread = std::make_shared<HandleObject>(HandleObject::Kind::Thread);
    thread->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (thread->fd < 0) {
        Fail(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    auto process = CurrentProcessShared();
    // started, ready and id live on this stack and the new thread uses them by reference; the
    // creator waits for id to be published before they go out of scope.
    std::mutex started;
    std::condition_variable ready;
    DWORD id = 0;
    // The thread keeps its handle object (and so its exit descriptor) alive
    // and runs as the process that created it.
    std::thread([thread, process, lpStartAddress, lpParameter, &started, &ready, &id] {
        {
            std::lock_guard<std::mutex> held(started);
            id = CurrentThreadId();
            ready.notify_one(); // under the lock: the creator's stack goes once it has the lock
        }
        // The new thread acts as the creator's process, so handles it makes go into the same
        // table.
        ProcessScope scope(process);
        lpStartAddress(lpParameter);
        // After the start routine returns the thread's eventfd is signalled; its return value is
        // not kept, and since waits never read this descriptor the thread stays signalled.
        uint64_t one = 1;
        ssize_t written = write(thread->fd, &one, sizeof one);
        (void)written;
    }).detach();
    {
        std::unique_lock<std::mutex> held(started);
        ready.wait(held, [&] { return id != 0; });
    }
    if (lpThreadId)
        *lpThreadId = id;
    return process->addHandle(std::move(thread));
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority)
{
    // The current-thread pseudo-handle is accepted without storing anything, so GetThreadPriority
    // on it reports THREAD_PRIORITY_NORMAL.
    if (hThread == GetCurrentThread())
        return TRUE; // scheduling classes are the host's; the request is accepted
    auto thread = CurrentProcessShared()->handle(hThread);
    if (!thread || thread->kind != HandleObject::Kind::Thread)
        return Fail(ERROR_INVALID_HANDLE);
    if (nPriority < THREAD_PRIORITY_IDLE || nPriority > THREAD_PRIORITY_TIME_CRITICAL)
        return Fail(ERROR_INVALID_PARAMETER);
    // The priority is only recorded on the handle object for GetThreadPriority to read back.
    thread->priority = nPriority;
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread)
{
    auto thread = CurrentProcessShared()->handle(hThread);
    return thread && thread->kind == HandleObject::Kind::Thread ? thread->priority : THREAD_PRIORITY_NORMAL;
}

// A fixed pseudo-handle value, not an entry of any handle table.
HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
DWORD WINAPI GetCurrentThreadId(void) { return CurrentThreadId(); }
// The machine's id once connected, otherwise the host's pid; the call may try to connect.
DWORD WINAPI GetCurrentProcessId(void) { return CurrentProcessShared()->processId(); }

void WINAPI Sleep(DWORD dwMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); }

void WINAPI OutputDebugStringA(LPCSTR lpOutputString)
{
    if (!lpOutputString)
        return;
    {
        std::lock_guard<std::mutex> held(g_debugLock);
        g_debugOutput->push_back(lpOutputString);
    }
    // Echoed to stderr only when PELGAR_DEBUG_OUTPUT is set and does not start with '0': "1"
    // echoes, "0" or "01" does not.
    if (const char* echo = std::getenv("PELGAR_DEBUG_OUTPUT"); echo && *echo && *echo != '0')
        std::fputs(lpOutputString, stderr);
}

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString)
{
    if (!lpOutputString)
        return;
    std::string narrow;
    // Characters outside ASCII become '?' before the narrow string is recorded.
    for (const wchar_t* p = lpOutputString; *p; ++p)
        narrow += *p < 0x80 ? static_cast<char>(*p) : '?';
    OutputDebugStringA(narrow.c_str());
}

} // extern "C"
