// win32-test-client: an ordinary Win32 client program for the multi-process
// tests. It finds the machine through PELGAR_MACHINE and reports what it
// sees on standard output, one line per event.
//   window CLASS [--notify]   a window; prints every message it gets
//   post CLASS MESSAGE W L    posts to the window of that class
//   hold                      opens the test device twice, maps its block,
//                             has its event signalled, then waits forever
//   counts                    prints the test driver's request counts
//   roundtrip                 one device-control round trip
//   garbage                   sends garbage on a raw connection
//   stall                     a raw connection: a window registered 64 times
//                             for the test interface's changes, then never
//                             reads its socket again
#include "Win32TestDriverShared.h"

#include <windows.h>
#include <dbt.h>
#include <setupapi.h>

#include <pelgar/win32/Protocol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Widens byte by byte: each char becomes one wchar_t of the same value. This is enough for plain
// ASCII such as the class names the tests pass.
std::wstring Wide(const char* s)
{
    std::wstring w;
    while (*s)
        w += static_cast<wchar_t>(*s++);
    return w;
}

// Reverses Wide by keeping the low byte of each wchar_t. The output is used only to print
// interface paths, which the tests compare by prefix and by tail.
std::string Narrow(const wchar_t* s)
{
    std::string n;
    while (*s)
        n += static_cast<char>(*s++);
    return n;
}

// Returns the device path of the first present interface of the test interface class (index 0). It
// returns an empty string when none is present or the detail call fails. The device-info set is
// destroyed on every path after it is created.
std::wstring InterfacePath()
{
    HDEVINFO set = SetupDiGetClassDevsW(&Win32TestInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    std::wstring path;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &Win32TestInterfaceGuid, 0, &data)) {
        DWORD required = 0;
        // This first call, with no buffer, only reports the size needed in required. Its failure
        // is expected and ignored.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<char> storage(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        // cbSize must be the fixed struct size, not the buffer size, for the detail call to accept
        // the struct.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

HANDLE OpenDevice()
{
    // Callers treat INVALID_HANDLE_VALUE as no device. Counts prints "no device" then, which the
    // spoofed-machine test expects.
    return CreateFileW(InterfacePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Each message becomes one stdout line that a test waits for, flushed at once. WM_CLOSE
    // destroys the window and posts quit, so GetMessageW returns 0 and Window exits 0, as the
    // close test expects.
    switch (message) {
    case WM_CREATE:
    case WM_DESTROY:
        return 0;
    case WM_CLOSE:
        std::printf("closing\n");
        std::fflush(stdout);
        DestroyWindow(hwnd);
        PostQuitMessage(0);
        return 0;
    case WM_DEVICECHANGE: {
        // Arrival comes as wParam 32768 and removal as 32772, printed in decimal with the record's
        // interface path. The path is replaced by "-" when lParam is null or not an interface
        // record.
        auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
        std::printf("device %u %s\n", static_cast<unsigned>(wParam),
                    record && record->dbcc_devicetype == DBT_DEVTYP_DEVICEINTERFACE ? Narrow(record->dbcc_name).c_str()
                                                                                   : "-");
        std::fflush(stdout);
        return TRUE;
    }
    default:
        // Everything else prints in decimal with lParam signed. For example, a post of 0x8001, 5,
        // -6 prints "message 32769 5 -6".
        std::printf("message %u %llu %lld\n", message, static_cast<unsigned long long>(wParam),
                    static_cast<long long>(lParam));
        std::fflush(stdout);
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// Registers a class under the given name and creates a zero-size window of it; Post finds it by
// that class name. With notify, it also registers for the test interface's device changes.
// "window" is printed only after all this succeeds, so a test waiting for it knows the window can
// receive.
int Window(const char* className, bool notify)
{
    std::wstring name = Wide(className);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = name.c_str();
    if (!RegisterClassExW(&wc))
        return 1;
    HWND hwnd = CreateWindowExW(0, name.c_str(), L"", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd) {
        std::printf("no window (error %u)\n", GetLastError());
        return 1;
    }
    if (notify) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = Win32TestInterfaceGuid;
        if (!RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE))
            return 1;
    }
    std::printf("window %p\n", static_cast<void*>(hwnd));
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0))
        DispatchMessageW(&msg);
    return 0;
}

// With no window of that class, for example after its process exited, it prints "not found" and
// returns 1, as the late-post test expects.
int Post(const char* className, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND hwnd = FindWindowW(Wide(className).c_str(), nullptr);
    if (!hwnd) {
        std::printf("not found\n");
        return 1;
    }
    if (!PostMessageW(hwnd, message, wParam, lParam)) {
        std::printf("post failed (error %u)\n", GetLastError());
        return 1;
    }
    std::printf("posted\n");
    return 0;
}

// Opens two handles and maps the block through a. It checks that a poke through a shows at the
// mapped address, then has the driver signal an auto-reset event through b and waits for it.
// Nothing is closed afterwards, so a killed holder leaves two handles and one mapping for the
// machine to clean up.
int Hold()
{
    HANDLE a = OpenDevice();
    HANDLE b = OpenDevice();
    if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE)
        return 1;
    uint64_t address = 0;
    DWORD returned = 0;
    // The map request writes the block's address into the 8-byte address.
    if (!DeviceIoControl(a, IoctlW32Map, nullptr, 0, &address, 8, &returned, nullptr))
        return 1;
    uint32_t value = 0x600DF00D;
    if (!DeviceIoControl(a, IoctlW32Poke, &value, 4, nullptr, 0, &returned, nullptr) ||
        *reinterpret_cast<volatile uint32_t*>(address) != value)
        return 1;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The event handle travels to the driver as a 64-bit integer.
    uint64_t handle = reinterpret_cast<uintptr_t>(event);
    if (!DeviceIoControl(b, IoctlW32Signal, &handle, 8, nullptr, 0, &returned, nullptr) ||
        WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0)
        return 1;
    std::printf("holding\n");
    std::fflush(stdout);
    // Waits for signals forever; the test ends it with SIGKILL.
    for (;;)
        pause();
}

// Prints creates, cleanups, closes and mappings in that order. The probe's own open counts in
// creates while its own close is not yet counted, so a clean machine shows creates one above
// cleanups and closes.
int Counts()
{
    HANDLE file = OpenDevice();
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("no device (error %u)\n", GetLastError());
        return 1;
    }
    Win32TestCounts counts{};
    DWORD returned = 0;
    if (!DeviceIoControl(file, IoctlW32Counts, nullptr, 0, &counts, sizeof counts, &returned, nullptr))
        return 1;
    std::printf("counts %u %u %u %u\n", counts.creates, counts.cleanups, counts.closes, counts.mappings);
    CloseHandle(file);
    return 0;
}

// Succeeds only when the four bytes come back reversed, showing the device still answers after
// earlier clients.
int RoundTrip()
{
    HANDLE file = OpenDevice();
    char in[4] = {'a', 'b', 'c', 'd'};
    char out[4] = {};
    DWORD returned = 0;
    if (file == INVALID_HANDLE_VALUE ||
        !DeviceIoControl(file, IoctlW32Reverse, in, 4, out, 4, &returned, nullptr) || std::memcmp(out, "dcba", 4))
        return 1;
    std::printf("roundtrip ok\n");
    CloseHandle(file);
    return 0;
}

// Connects to the machine socket without any handshake and sends 4096 bytes computed from their
// index. It then reads until the machine closes the connection. MSG_NOSIGNAL keeps an already
// closed connection from raising SIGPIPE.
int Garbage()
{
    std::string path = pelgar::win32::protocol::DefaultMachineSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 1;
    std::vector<char> junk(4096);
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<char>(i * 31 + 7);
    send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    char buffer[64];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    std::printf("dropped\n");
    close(fd);
    return 0;
}

// One request on a raw connection: true when it succeeded; the reply's
// fields after the status are in *reply.
bool Ask(int fd, pelgar::win32::protocol::FrameType type, uint64_t id, const std::vector<char>& payload,
         std::vector<char>* reply)
{
    using namespace pelgar::win32::protocol;
    // Fails when sending or receiving fails, when the answer is not a Reply with the same id, or
    // when it is shorter than the 4-byte status. reply is filled even when the status is not
    // Success.
    Frame frame;
    bool malformed = false;
    if (!SendFrame(fd, type, id, payload) || !ReceiveFrame(fd, &frame, &malformed) || frame.type != FrameType::Reply ||
        frame.id != id || frame.payload.size() < 4)
        return false;
    PayloadReader r(frame.payload);
    reply->assign(frame.payload.begin() + 4, frame.payload.end());
    return r.i32() == status::Success;
}

// Says Hello, creates a window, then registers it 64 times for the test interface with ids 3 to
// 66. Each device change therefore queues 64 messages for this connection. After "stalled" the
// socket is never read again, so the machine's sends back up.
int Stall()
{
    using namespace pelgar::win32::protocol;
    std::string path = DefaultMachineSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 1;
    std::vector<char> reply;
    PayloadWriter hello;
    hello.u32(Version);
    hello.string(std::string("stalled"));
    if (!Ask(fd, FrameType::Hello, 1, hello.data(), &reply))
        return 1;
    PayloadWriter window;
    window.u32(1);
    window.string(std::wstring(L"W32SysStalled"));
    window.string(std::wstring(L""));
    if (!Ask(fd, FrameType::CreateWindow, 2, window.data(), &reply))
        return 1;
    // The first field after the status is the new window's handle.
    uint64_t hwnd = PayloadReader(reply).u64();
    for (uint64_t i = 0; i < 64; ++i) {
        PayloadWriter notify;
        notify.u64(hwnd);
        notify.guid(&Win32TestInterfaceGuid);
        if (!Ask(fd, FrameType::RegisterNotification, 3 + i, notify.data(), &reply))
            return 1;
    }
    std::printf("stalled\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

// Lists the ASIO drivers as a host finds them: the registry's ASIO key, each
// driver's class ID, and the module its class's in-process server names.
int AsioDrivers()
{
    // Each subkey of SOFTWARE\ASIO is a driver name. Its CLSID value leads to
    // CLSID\{id}\InprocServer32 under HKEY_CLASSES_ROOT, whose default value is the module path. A
    // missing value leaves an empty string in the printed line.
    HKEY asio;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) {
        std::printf("no ASIO drivers\n");
        return 1;
    }
    char name[256];
    DWORD chars = sizeof name;
    for (DWORD i = 0; RegEnumKeyExA(asio, i, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
         ++i, chars = sizeof name) {
        HKEY driver;
        char clsid[64] = "";
        char module[1024] = "";
        if (RegOpenKeyExA(asio, name, 0, KEY_READ, &driver) == ERROR_SUCCESS) {
            DWORD bytes = sizeof clsid;
            RegQueryValueExA(driver, "CLSID", nullptr, nullptr, reinterpret_cast<BYTE*>(clsid), &bytes);
            RegCloseKey(driver);
        }
        std::string server = "CLSID\\";
        server += clsid;
        server += "\\InprocServer32";
        HKEY key;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, server.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
            DWORD bytes = sizeof module;
            RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(module), &bytes);
            RegCloseKey(key);
        }
        std::printf("driver %s %s %s\n", name, clsid, module);
    }
    RegCloseKey(asio);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Line buffering sends every printed line to the parent as it ends, including from Post and
    // AsioDrivers, which do not flush.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "window" && argc >= 3)
        return Window(argv[2], argc > 3 && std::string(argv[3]) == "--notify");
    // Base 0 lets "0x8001", "5" and "-6" all parse. A wrong argument count falls through to usage
    // and exit code 2.
    if (command == "post" && argc == 6)
        return Post(argv[2], static_cast<UINT>(std::strtoul(argv[3], nullptr, 0)), std::strtoull(argv[4], nullptr, 0),
                    std::strtoll(argv[5], nullptr, 0));
    if (command == "hold")
        return Hold();
    if (command == "counts")
        return Counts();
    if (command == "roundtrip")
        return RoundTrip();
    if (command == "garbage")
        return Garbage();
    if (command == "stall")
        return Stall();
    if (command == "asio-drivers")
        return AsioDrivers();
    std::fprintf(stderr, "usage: win32-test-client window CLASS [--notify] | post CLASS MESSAGE W L | hold | counts | "
                         "roundtrip | garbage | stall | asio-drivers\n");
    return 2;
}
