/*
 * Runs a low-priority thread that serves a named pipe one client at a time, reading one message of
 * up to 20 bytes per connection. "sr" followed by a rate tells the current host of a new sample
 * rate. "lc" followed by a frame count stops the driver, sets device 0's buffer size and tells the
 * host. EndPipeServer stops the thread by connecting as a client and sending "END".
 * LaunchControlPanel starts the server before finding or starting the panel.
 */
#include "PipeServer.h"

#include "AsioDirectSound.h"
#include "AsioProcess.h"
#include "DeviceCommands.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const wchar_t* PipeName = L"\\\\.\\pipe\\TKAUPMQSWZZZpmx718";
constexpr DWORD MessageBytes = 20;
constexpr DWORD PipeTimeoutMs = 120000;
constexpr int PipeStackBytes = 4096;
constexpr char EndMessage[] = "END";
constexpr DWORD EndRetryMs = 20;

constexpr const wchar_t* PanelWindowClass = L"pelGar oTone Class";
constexpr const wchar_t* PanelProgram = L"pelGaroTonePan.exe";
constexpr DWORD PathRoom = 1024;
constexpr const wchar_t* PanelToFront = L"/TOFRONT";
constexpr UINT PanelToFrontMessage = 1481;

// Only 44100 and 48000 pass; strtol yields 0 for text without digits, which fails too.
bool IsSupportedRate(long rate) { return double(rate) == 44100.0 || double(rate) == 48000.0; }
// Powers of two from 32 to 2048 pass: 256 & 255 is 0 and passes, while 96 & 95 is 64 and fails.
bool IsAllowedBufferSize(long frames) { return frames >= 32 && frames <= 2048 && (frames & (frames - 1)) == 0; }

void HandleForDriver(AsioDirectSound* driver, const char* text)
{
    if (text[0] == 's' && text[1] == 'r') {
        const long rate = std::strtol(text + 2, nullptr, 10);
        if (!IsSupportedRate(rate))
            return;
        ASIOCallbacks* callbacks = driver->Callbacks();
        if (callbacks && callbacks->sampleRateDidChange)
            callbacks->sampleRateDidChange(double(rate));
        driver->MessageToHost(kAsioResetRequest, 0);
    } else if (text[0] == 'l' && text[1] == 'c') {
        const long frames = std::strtol(text + 2, nullptr, 10);
        if (!IsAllowedBufferSize(frames))
            return;
        // The driver is stopped before the buffer size changes; if the device refuses, the host is
        // not told.
        driver->stop();
        if (!asio_commands::SetBufferSize(asio_commands::Device(0), uint32_t(frames)))
            return;
        driver->MessageToHost(kAsioBufferSizeChange, frames);
        driver->MessageToHost(kAsioResetRequest, 0);
    }
}

bool IsEndMessage(const char* bytes, DWORD length)
{
    // Only the first three bytes count, so "ENDX" ends the thread as well.
    return length >= 3 && std::memcmp(bytes, EndMessage, 3) == 0;
}

// One pipe instance serves one client after the other: between two clients
// it is disconnected, never closed, so a client that comes while the last
// one is handled is not lost.
DWORD WINAPI PipeServerThread(LPVOID)
{
    AsioProcess& process = AsioProcess::Get();
    HANDLE pipe = INVALID_HANDLE_VALUE;
    while (!process.pipeLeave.load()) {
        if (pipe == INVALID_HANDLE_VALUE) {
            pipe = CreateNamedPipeW(PipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                    MessageBytes, MessageBytes, PipeTimeoutMs, nullptr);
            if (pipe == INVALID_HANDLE_VALUE)
                break;
        }
        // ERROR_PIPE_CONNECTED means a client connected before this call and counts as success;
        // any other failure closes the instance and creates a new one.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            CloseHandle(pipe);
            pipe = INVALID_HANDLE_VALUE;
            continue;
        }
        char bytes[MessageBytes] = {};
        DWORD read = 0;
        if (!ReadFile(pipe, bytes, MessageBytes, &read, nullptr))
            read = 0;
        DisconnectNamedPipe(pipe);
        if (IsEndMessage(bytes, read))
            break;
        // A failed or empty read is dropped without handling.
        if (read > 0)
            HandlePipeMessage(bytes, read);
    }
    if (pipe != INVALID_HANDLE_VALUE)
        CloseHandle(pipe);
    return 0;
}

} // namespace

void HandlePipeMessage(const char* bytes, unsigned long length)
{
    if (length < 2)
        return;
    // The number ends at the message's end even without a terminator.
    char text[MessageBytes + 1] = {};
    // At most 20 bytes go into a zeroed 21-byte buffer, so the text is always terminated: a 5-byte
    // "lc256" is followed by zeros.
    std::memcpy(text, bytes, length < MessageBytes ? length : MessageBytes);
    AsioProcess& process = AsioProcess::Get();
    AsioDirectSound* driver = process.EnterDriverUse();
    if (!driver)
        return;
    HandleForDriver(driver, text);
    // LeaveDriverUse is called only when EnterDriverUse gave a driver; without one the message is
    // dropped.
    process.LeaveDriverUse();
}

bool StartPipeServer()
{
    AsioProcess& process = AsioProcess::Get();
    if (process.pipeThread) {
        // A zero-timeout wait that does not return signaled means the thread still runs; an ended
        // thread's handle is closed and a new thread is started.
        if (WaitForSingleObject(process.pipeThread, 0) != WAIT_OBJECT_0)
            return true; // still serving
        CloseHandle(process.pipeThread);
        process.pipeThread = nullptr;
    }
    // Cleared before the new thread starts; if it were left set from the last end, the thread
    // would leave its loop at once.
    process.pipeLeave.store(false);
    process.pipeThread = CreateThread(nullptr, PipeStackBytes, PipeServerThread, nullptr, 0, nullptr);
    if (!process.pipeThread)
        return false;
    SetThreadPriority(process.pipeThread, THREAD_PRIORITY_LOWEST);
    return true;
}

void EndPipeServer()
{
    AsioProcess& process = AsioProcess::Get();
    if (!process.pipeThread)
        return;
    process.pipeLeave.store(true);
    // The thread waits for a client: be that client, with the end message,
    // until the thread has gone (it may be between two pipe instances).
    while (WaitForSingleObject(process.pipeThread, 0) != WAIT_OBJECT_0) {
        HANDLE client = CreateFileW(PipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(client, EndMessage, sizeof EndMessage - 1, &written, nullptr);
            CloseHandle(client);
        }
        // Each attempt waits up to 20 ms for the thread to end before trying again.
        WaitForSingleObject(process.pipeThread, EndRetryMs);
    }
    CloseHandle(process.pipeThread);
    process.pipeThread = nullptr;
}

namespace {

// The panel is installed beside this module, whose path the installation
// records; it is started from there, never looked for along a search path.
// Empty when the module's own path is unknown.
std::wstring PanelPath()
{
    wchar_t module[PathRoom] = {};
    DWORD length = GetModuleFileNameW(AsioProcess::Get().Instance(), module, PathRoom);
    // A length equal to the buffer size means the path was truncated, so it is treated as unknown.
    if (length == 0 || length >= PathRoom)
        return {};
    std::wstring path(module, length);
    size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return {};
    path.resize(slash + 1);
    path += PanelProgram;
    return path;
}

} // namespace

void LaunchControlPanel()
{
    if (!StartPipeServer())
        return;
    const std::wstring panelPath = PanelPath();
    HWND panel = FindWindowW(PanelWindowClass, nullptr);
    if (!panel && !panelPath.empty()) {
        ShellExecuteW(nullptr, nullptr, panelPath.c_str(), PanelToFront, nullptr, SW_SHOWNORMAL);
        panel = FindWindowW(PanelWindowClass, nullptr);
    }
    if (panel) {
        // The bring-to-front message is posted whether or not the panel can be made the foreground
        // window.
        PostMessageW(panel, PanelToFrontMessage, 0, 0);
        if (SetForegroundWindow(panel))
            return;
    }
    if (panelPath.empty())
        return;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpFile = panelPath.c_str();
    info.lpParameters = PanelToFront;
    info.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&info);
}
