// One DeviceIoControl from a client to a driver and back over the machine
// socket (request, an up-call writing the output, reply; the driver runs on
// a worker bound to the client) against the floor of any such design: the
// same bytes echoed once across a socket pair by another thread.
#include "BenchRatio.h"

#include "TestMachine.h"
#include "Win32TestDriverShared.h"

#include <windows.h>
#include <setupapi.h>

#include <pelgar/win32/Client.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace pelgar::win32;

// Times a round trip of the payload plus 16 bytes through a Unix socket pair, with a second thread
// reading each whole message and writing it straight back.
void EchoBaseline(benchmark::State& state)
{
    const size_t bytes = static_cast<size_t>(state.range(0)) + 16; // payload and a frame header
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // The echo thread ends when a read returns zero or an error, which the shutdown below causes,
    // or when a write comes up short.
    std::thread echo([fd = fds[1], bytes] {
        std::vector<char> buffer(bytes);
        for (;;) {
            size_t got = 0;
            // A stream socket may split a message, so reads loop until all of it has arrived.
            while (got < bytes) {
                ssize_t n = read(fd, buffer.data() + got, bytes - got);
                if (n <= 0)
                    return;
                got += static_cast<size_t>(n);
            }
            if (write(fd, buffer.data(), bytes) != static_cast<ssize_t>(bytes))
                return;
        }
    });
    std::vector<char> buffer(bytes, 'x');
    // Each iteration sends one message and waits for its whole echo, so the timing covers both
    // directions and both thread hand-offs.
    for (auto _ : state) {
        if (write(fds[0], buffer.data(), bytes) != static_cast<ssize_t>(bytes))
            break;
        size_t got = 0;
        while (got < bytes) {
            ssize_t n = read(fds[0], buffer.data() + got, bytes - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    }
    // Shutting the client end makes the echo thread's pending read return zero; joining before
    // closing keeps both descriptors open while that thread still uses them.
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
}

// Returns the device path of the first present interface of the test class, or an empty string if
// there is none or the detail query fails.
std::wstring InterfacePath()
{
    HDEVINFO set = SetupDiGetClassDevsW(&Win32TestInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    std::wstring path;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &Win32TestInterfaceGuid, 0, &data)) {
        DWORD required = 0;
        // This call passes no buffer and only reports the size the detail record needs.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<char> storage(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        // cbSize must be the fixed struct size, not the size that was allocated.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

void DeviceIoControlRoundTrip(benchmark::State& state)
{
    test::TestMachine machine;
    auto process = CreatePseudoProcess(machine.connect(), "bench");
    ProcessScope scope(process);
    HANDLE file = CreateFileW(InterfacePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    // An empty path from InterfacePath also ends here.
    if (file == INVALID_HANDLE_VALUE) {
        state.SkipWithError("no device");
        return;
    }
    std::vector<char> in(static_cast<size_t>(state.range(0)), 'a');
    std::vector<char> out(in.size());
    DWORD returned = 0;
    for (auto _ : state)
        DeviceIoControl(file, IoctlW32Reverse, in.data(), static_cast<DWORD>(in.size()), out.data(),
                        static_cast<DWORD>(out.size()), &returned, nullptr);
    CloseHandle(file);
}

// Real time is used because the work runs on other threads; 128 is the payload size in bytes.
BENCHMARK(EchoBaseline)->Name("DeviceControl/Baseline")->Arg(128)->UseRealTime();
BENCHMARK(DeviceIoControlRoundTrip)->Name("DeviceControl/DeviceIoControl")->Arg(128)->UseRealTime();

} // namespace

PELGAR_BENCH_MAIN()
