// The driver under test, driven as the system drives it: a machine with the
// manual clock, the test USB bus with the virtual device, and the PnP manager
// binding the device's hardware ID to pelGaroToneDrv. The driver is either
// the built module (loaded from its file, leak-checked at unload) or the same
// sources linked into the test as a built-in driver, which lets a test reach
// the StreamEngine behind the function device.
#pragma once

#include "UsbTestBus.h"

#include "CntrlDriver/DeviceContext.h"
#include "CntrlDriver/DeviceExtension.h"
#include "Device/VirtualAudioDevice.h"
#include "Shared/Interfaces.h"
#include "Shared/SettingsRecord.h"

#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Verifier.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace cntrl::test {

// Pool tags of a device's objects; the driver image adds 'Zel1' (its registry path).
inline constexpr ULONG DeviceTags[] = {'Zel9', 'PcNw', 'Zel8', 'Zel5', 'Zel3', 'Zel6'};
inline constexpr ULONG ImageTag = 'Zel1';

class DriverFixture : public ::testing::Test {
protected:
    // Built-in unless a test asks for the module before starting.
    bool useModule_ = false;
    // The machine's clock from the next boot (restartMachine) on.
    pelgar::kernel::ClockMode clockMode_ = pelgar::kernel::ClockMode::Manual;

    void SetUp() override;
    void TearDown() override;

    // A new machine on the same state folder (the registry persists).
    void restartMachine();

    // Plugs the device in; the PnP manager builds and starts the stack.
    NTSTATUS plugIn();
    FunctionExtension* function() const;
    DeviceContext* context() const;
    StreamEngine& engine() const { return context()->Engine(); }
    StatusBlock& status() const { return context()->Status(); }

    std::wstring driverKey() const;
    void storeSettings(const void* data, size_t bytes, uint32_t type = SettingsValueType);
    bool storedSettings(SettingsRecord* record, uint32_t* type = nullptr, size_t* bytes = nullptr) const;

    std::vector<std::string> logLines(const std::string& prefix) const;
    // Live pool blocks of a device's tags.
    size_t driverPoolBlocks() const;

    std::filesystem::path state_;
    std::unique_ptr<pelgar::kernel::Machine> machine_;
    std::unique_ptr<pelgar::usb::VirtualAudioDevice> device_;
    PDEVICE_OBJECT pdo_ = nullptr;

private:
    void boot();
    void halt();
};

} // namespace cntrl::test
