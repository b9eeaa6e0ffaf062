/*
 * Finds the first present instance of the test function driver's device interface through
 * SetupAPI, opens it while acting as a pseudo-process that talks over a connected socket, and
 * issues one synchronous DeviceIoControl on a thread of its own so the caller is not blocked while
 * the driver holds the request. The constructor and that thread share one State object, and the
 * thread writes the request's result into it. finish joins the thread and reads that result. The
 * destructor calls finish, so the thread has always ended before State is freed.
 */
#include "PendingClient.h"

#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>

#include <pelgar/win32/Client.h>

#include <string>
#include <thread>
#include <vector>

namespace pelgar::kernel::test {
namespace {

// As in drivers/TestDriverShared.h (kernel headers cannot sit next to
// windows.h in one file).
constexpr GUID TestInterfaceGuid = {0x5b0d7e61, 0x3a43, 0x4c1e, {0x9d, 0x35, 0x7f, 0x0a, 0x6c, 0x1b, 0x2e, 0x01}};
// Must match the driver's definition of this request, or the driver receives a code it does not
// expect.
constexpr DWORD IOCTL_TEST_PEND_CANCELABLE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Returns an empty string when the class query fails or no interface is present; only index 0 is
// asked for, so with several devices the first is used.
std::wstring TestInterfacePath()
{
    HDEVINFO set = SetupDiGetClassDevsW(&TestInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    std::wstring path;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &TestInterfaceGuid, 0, &data)) {
        DWORD required = 0;
        // This call is made with no buffer, so it only reports the size needed; the path comes
        // from the second call.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<char> storage(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        // cbSize must hold the fixed structure size rather than required, while required bytes are
        // passed as the buffer length so the path fits after it.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            path = detail->DevicePath;
    }
    // Reached on every path once the set exists, so the list is freed whether or not a path was
    // found.
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

} // namespace

// Held through a unique_ptr because the thread keeps a raw pointer to it, and that pointer must
// stay valid until the thread is joined.
struct PendingClient::State {
    std::shared_ptr<win32::ClientProcess> process;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::thread caller;
    // Starts as TRUE, so finish reports success when the interface was missing or the open failed
    // and no request was ever made.
    BOOL answered = TRUE;
};

PendingClient::PendingClient(int connectedSocket) : state_(std::make_unique<State>())
{
    state_->process = win32::CreatePseudoProcess(connectedSocket, "pending-client");
    // The scope ends when the constructor returns, which is why the caller thread builds its own.
    win32::ProcessScope scope(state_->process);
    std::wstring path = TestInterfacePath();
    if (path.empty())
        return;
    // No FILE_FLAG_OVERLAPPED is passed, so I/O on this handle is synchronous and the call on the
    // thread blocks until the driver completes the request.
    state_->file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (state_->file == INVALID_HANDLE_VALUE)
        return;
    state_->caller = std::thread([state = state_.get()] {
        win32::ProcessScope callerScope(state->process);
        char answer[8];
        DWORD returned = 0;
        // The write to answered is seen by finish because join orders it before the read.
        state->answered = DeviceIoControl(state->file, IOCTL_TEST_PEND_CANCELABLE, nullptr, 0, answer, sizeof answer,
                                          &returned, nullptr);
    });
}

PendingClient::~PendingClient() { finish(); }

bool PendingClient::opened() const { return state_->file != INVALID_HANDLE_VALUE; }

// A second call skips the join, since the thread is no longer joinable, and returns the same
// stored result.
bool PendingClient::finish()
{
    if (state_->caller.joinable())
        state_->caller.join();
    return state_->answered != FALSE;
}

} // namespace pelgar::kernel::test
