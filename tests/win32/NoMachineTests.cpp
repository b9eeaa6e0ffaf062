// A program whose machine is not running: no devices, no windows, and
// nothing crashes; the socket is chosen once, at first use.
#include <windows.h>
#include <setupapi.h>

#include <pelgar/win32/Client.h>

#include "Win32TestDriverShared.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

LRESULT CALLBACK Ignore(HWND, UINT, WPARAM, LPARAM) { return 0; }

TEST(NoMachineTest, NeutralAnswersWithoutAMachine)
{
    ASSERT_TRUE(pelgar::win32::SetMachineSocket("/nonexistent/pelgar/machine.sock"));

    HDEVINFO set = SetupDiGetClassDevsW(&Win32TestInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &Win32TestInterfaceGuid, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    EXPECT_EQ(CreateFileW(L"\\\\?\\root#x#0000#{3c2b6a51-8e0d-4f57-a1c2-6d7e8f901a23}", GENERIC_READ, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindWindowW(L"Anything", nullptr), nullptr);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Ignore;
    wc.lpszClassName = L"W32NoMachine";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    EXPECT_EQ(CreateWindowExW(0, L"W32NoMachine", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));

    // Events and threads need no machine.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(event));

    // Chosen at first use: too late to change now.
    EXPECT_FALSE(pelgar::win32::SetMachineSocket("/elsewhere/machine.sock"));
}

} // namespace
