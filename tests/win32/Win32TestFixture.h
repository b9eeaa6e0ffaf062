// A machine in the test process and one pseudo-process the test thread acts
// as, with helpers for finding and opening the test driver's interface and
// for waiting on the thread's message queue.
#pragma once

#include "TestMachine.h"
#include "Win32TestDriverShared.h"

#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>

#include <pelgar/win32/Client.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <string>

namespace pelgar::win32::test {

class Win32Test : public ::testing::Test {
protected:
    std::shared_ptr<ClientProcess> newProcess(const std::string& name)
    {
        return CreatePseudoProcess(machine_.connect(), name);
    }

    // The interface path the setup API answers (empty when there is none).
    static std::wstring InterfacePath()
    {
        HDEVINFO set = SetupDiGetClassDevsW(&Win32TestInterfaceGuid, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return {};
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        std::wstring path;
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &Win32TestInterfaceGuid, 0, &data)) {
            DWORD required = 0;
            SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
            std::vector<char> storage(required);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
                path = detail->DevicePath;
        }
        SetupDiDestroyDeviceInfoList(set);
        return path;
    }

    static HANDLE Open()
    {
        return CreateFileW(InterfacePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    static Win32TestCounts Counts(HANDLE file)
    {
        Win32TestCounts counts{};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(file, IoctlW32Counts, nullptr, 0, &counts, sizeof counts, &returned, nullptr));
        return counts;
    }

    // The next message of the calling thread, waiting up to a generous
    // bound so that a lost message fails the test instead of hanging it.
    static bool NextMessage(MSG* msg)
    {
        for (int i = 0; i < 200; ++i) {
            if (PeekMessageW(msg, nullptr, 0, 0, PM_REMOVE))
                return true;
            pollfd p{MessageQueueFd(), POLLIN, 0};
            poll(&p, 1, 50);
        }
        return false;
    }

    TestMachine machine_;
    std::shared_ptr<ClientProcess> process_ = newProcess("client");
    ProcessScope scope_{process_};
};

} // namespace pelgar::win32::test
