// A machine in the test process with the access test driver, one
// pseudo-process the test thread acts as, and helpers that reach the test
// driver past the library: its command log, its per-device configuration and
// the order in which the setup API lists the devices.
#pragma once

#include "AccessTestMachine.h"
#include "AccessTestDriverShared.h"

#include <windows.h>
#include <setupapi.h>

#include <pelgar/win32/Client.h>

#include "DeviceListener.h"
#include "Shared/Interfaces.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <vector>

namespace pelgar::deviceaccess::test {

class DeviceAccessTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        StopDeviceListener();
        if (DeviceList* list = GetDeviceList(false)) {
            CloseDeviceList(list);
            FreeDeviceList();
        }
    }

    // Paths of the present control interfaces, in the setup API's order.
    static std::vector<std::wstring> ControlPaths()
    {
        std::vector<std::wstring> paths;
        HDEVINFO set = SetupDiGetClassDevsW(&ControlInterfaceGuid, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return paths;
        for (DWORD i = 0;; ++i) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &ControlInterfaceGuid, i, &data))
                break;
            DWORD required = 0;
            SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
            std::vector<char> storage(required);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
                paths.push_back(detail->DevicePath);
        }
        SetupDiDestroyDeviceInfoList(set);
        return paths;
    }

    // Runs code on a handle to the member-th control interface.
    template <typename Code>
    static void WithMember(size_t member, Code code)
    {
        auto paths = ControlPaths();
        ASSERT_LT(member, paths.size());
        HANDLE handle = CreateFileW(paths[member].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        code(handle);
        CloseHandle(handle);
    }

    static uint32_t OrdinalOf(size_t member)
    {
        uint32_t ordinal = 0;
        WithMember(member, [&](HANDLE handle) {
            DWORD returned = 0;
            EXPECT_TRUE(DeviceIoControl(handle, IoctlAccessOrdinal, nullptr, 0, &ordinal, sizeof ordinal, &returned,
                                        nullptr));
        });
        return ordinal;
    }

    static void Configure(size_t member, AccessTestConfig config)
    {
        WithMember(member, [&](HANDLE handle) {
            DWORD returned = 0;
            EXPECT_TRUE(DeviceIoControl(handle, IoctlAccessConfigure, &config, sizeof config, nullptr, 0, &returned,
                                        nullptr));
        });
    }

    static void ResetLog()
    {
        WithMember(0, [](HANDLE handle) {
            DWORD returned = 0;
            EXPECT_TRUE(DeviceIoControl(handle, IoctlAccessResetLog, nullptr, 0, nullptr, 0, &returned, nullptr));
        });
    }

    static AccessTestLog Log()
    {
        AccessTestLog log{};
        WithMember(0, [&](HANDLE handle) {
            DWORD returned = 0;
            EXPECT_TRUE(DeviceIoControl(handle, IoctlAccessLog, nullptr, 0, &log, sizeof log, &returned, nullptr));
        });
        return log;
    }

    // Dispatches the thread's messages until done() holds, waiting up to a
    // generous bound so that a lost message fails the test instead of
    // hanging it.
    template <typename Done>
    static bool PumpUntil(Done done)
    {
        for (int i = 0; i < 400 && !done(); ++i) {
            MSG msg;
            while (!done() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
            if (done())
                break;
            pollfd p{pelgar::win32::MessageQueueFd(), POLLIN, 0};
            poll(&p, 1, 25);
        }
        return done();
    }

    AccessTestMachine machine_;
    std::shared_ptr<pelgar::win32::ClientProcess> process_ =
        pelgar::win32::CreatePseudoProcess(machine_.connect(), "client");
    pelgar::win32::ProcessScope scope_{process_};
};

} // namespace pelgar::deviceaccess::test
