// What the kernel tests share: a machine built in-process with the manual
// clock, a root bus that reports devices to the PnP manager, and access to
// the test driver modules.
#pragma once

#include <pelgar/kernel/Machine.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pelgar::kernel::test {

// A built-in bus driver whose physical device objects answer the ID,
// capability, start, stop and removal requests as a root bus would.
class TestBus {
public:
    static void install(); // loads the built-in driver "testbus"
    static PDEVICE_OBJECT createDevice(const wchar_t* hardwareId, const wchar_t* instanceId = L"0001");
    // The device is gone: its object is deleted at the next removal request.
    static void markGone(PDEVICE_OBJECT pdo);
    // Deletes every device object the bus still has.
    static void deleteAll();
};

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Restarts the machine on the same state folder.
    void restart();
    MachineOptions options() const;

    // Debug-log lines that start with prefix, without the trailing newline.
    std::vector<std::string> logLines(const std::string& prefix) const;

    std::filesystem::path state_;
    std::unique_ptr<Machine> machine_;
};

// A fresh folder under the temporary folder, "<prefix><pid>-<n>". Folders
// of this prefix whose process has ended are removed first: a death test's
// child runs SetUp in a process of its own and never its TearDown.
std::filesystem::path MakeTestFolder(const std::string& prefix);
// Removes the folders of prefix whose process has ended (called again when a
// test ends, after its death tests' children).
void RemoveEndedTestFolders(const std::string& prefix);

std::filesystem::path FunctionDriverModule();
std::filesystem::path LeakyDriverModule();
// The function driver that disables its interface only on the removal request.
std::filesystem::path LateInterfaceDriverModule();
std::filesystem::path ChildDriverModule();
std::filesystem::path OpenModule(); // a module exporting more than DriverEntry

} // namespace pelgar::kernel::test
