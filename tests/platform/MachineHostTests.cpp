// The machine as pelgar-machine runs it: manifest, driver loading, a device
// bound through the manifest, and the leak report at shutdown.
#include "KernelTestSupport.h"

#include "MachineHost.h"
#include "drivers/TestDriverShared.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace pelgar::kernel::test {
namespace {

// Each test gets a folder of its own for the manifest and the machine's state, removed again in
// TearDown.
class MachineHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process ID in the name keeps test runs that are going on at the same time apart.
        folder_ = std::filesystem::temp_directory_path() / ("pelgar-host-test-" + std::to_string(getpid()));
        // Clears what an earlier run with the same process ID may have left behind.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    host::MachineHostOptions options(const std::string& manifestText)
    {
        std::ofstream(folder_ / "manifest.toml") << manifestText;
        host::MachineHostOptions o;
        o.manifest = folder_ / "manifest.toml";
        // The first driver folder is never created, so module lookup must go on to the folder that
        // holds the test drivers.
        o.driverFolders = {folder_ / "nowhere", FunctionDriverModule().parent_path()};
        o.stateFolder = folder_ / "state";
        o.clock = ClockMode::Manual;
        return o;
    }

    std::filesystem::path folder_;
};

TEST_F(MachineHostTest, LoadsTheDriversThatExistAndBindsDevicesThroughTheManifest)
{
    std::ostringstream out;
    // One driver whose module exists and one whose module does not, to show that boot loads the
    // first and only reports the second.
    host::MachineHost host(options(R"(
[[driver]]
service = "testfn"
module = "test_function_driver.so"
hardware_ids = ['USB\VID_5A45&PID_0160']

[[driver]]
service = "absent"
module = "absent_driver.so"
hardware_ids = ['ZEL\PELGAROTONE_01']
)"),
                           out);
    // Boot succeeds despite the missing module, and the host output is added to the failure
    // message if it does not.
    ASSERT_TRUE(host.boot()) << out.str();
    EXPECT_EQ(host.loadedServices(), std::vector<std::string>{"testfn"});
    EXPECT_EQ(host.missingModules(), std::vector<std::string>{"absent"});
    EXPECT_NE(out.str().find("driver absent (ZEL\\PELGAROTONE_01): not built yet (no absent_driver.so in "),
              std::string::npos)
        << out.str();

    TestBus::install();
    PDEVICE_OBJECT pdo = TestBus::createDevice(L"usb\\vid_5a45&pid_0160"); // IDs compare without case
    ASSERT_EQ(host.machine()->pnp().deviceArrived(pdo), STATUS_SUCCESS);
    EXPECT_EQ(host.machine()->pnp().device(pdo)->state, DeviceState::Started);
    // This device and the one the machine plugs into its USB bus at boot.
    EXPECT_EQ(host.machine()->interfaces().enabledLinks(TestInterfaceGuid).size(), 2u);

    // Shuts the machine down before the bus deletes its devices; host.shutdown() then reports
    // whether anything was left behind.
    host.machine()->shutdown();
    TestBus::deleteAll();
    EXPECT_TRUE(host.shutdown());
    EXPECT_NE(out.str().find("stopped cleanly"), std::string::npos) << out.str();
}

// The manifest's ASIO registration, where hosts and COM look for it, when
// its module is in the driver folders; nothing when it is not.
TEST_F(MachineHostTest, RegistersTheAsioDriverForHostsWhenItsModuleExists)
{
    // Widens each byte to a wide character and appends the terminating null that the registry
    // string data holds.
    auto text = [](const std::string& narrow) {
        return std::wstring(narrow.begin(), narrow.end()) + L'\0';
    };
    // Reads the raw bytes of a value as wide characters, keeping the terminating null.
    auto stringOf = [](const host::ClientRegistry::Value& value) {
        std::wstring s(value.data.size() / sizeof(wchar_t), L'\0');
        std::memcpy(s.data(), value.data.data(), s.size() * sizeof(wchar_t));
        return s;
    };
    for (bool built : {true, false}) {
        std::ostringstream out;
        std::string manifest = R"(
[asio]
class_id = "{380B3D6D-C4FF-442E-8629-2900B7394435}"
name = "ZEL pelGar oTone ASIO DRIVER"
module = ")";
        // The same manifest either names a module that exists in the driver folders or one that
        // does not.
        manifest += built ? "test_function_driver.so\"\n" : "absent_asio.so\"\n";
        host::MachineHost host(options(manifest), out);
        ASSERT_TRUE(host.boot()) << out.str();
        auto registry = host.clientRegistry();
        ASSERT_NE(registry, nullptr);
        host::ClientRegistry::Key key;
        if (!built) {
            EXPECT_FALSE(registry->find(L"SOFTWARE\\ASIO", &key));
            EXPECT_NE(out.str().find("ASIO driver \"ZEL pelGar oTone ASIO DRIVER\": not built yet"), std::string::npos)
                << out.str();
            continue;
        }
        // Lower case on purpose: the key is found whatever its case.
        ASSERT_TRUE(registry->find(L"software\\asio", &key));
        EXPECT_EQ(key.subkeys.size(), 1u);
        ASSERT_TRUE(registry->find(L"SOFTWARE\\ASIO\\ZEL pelGar oTone ASIO DRIVER", &key));
        ASSERT_EQ(key.values.size(), 2u);
        EXPECT_EQ(key.values[0].name, L"CLSID");
        EXPECT_EQ(key.values[0].type, host::ClientRegistry::TypeString);
        // 38 characters of the braced class ID plus the terminating null.
        EXPECT_EQ(key.values[0].data.size(), 39 * sizeof(wchar_t));
        EXPECT_EQ(stringOf(key.values[0]), text("{380B3D6D-C4FF-442E-8629-2900B7394435}"));
        EXPECT_EQ(stringOf(key.values[1]), text("ZEL pelGar oTone ASIO DRIVER"));
        ASSERT_TRUE(registry->find(L"SOFTWARE\\Classes\\CLSID\\{380B3D6D-C4FF-442E-8629-2900B7394435}\\InprocServer32",
                                   &key));
        ASSERT_FALSE(key.values.empty());
        EXPECT_EQ(key.values[0].name, L"");
        // The server key's default value holds the module's absolute path.
        EXPECT_EQ(stringOf(key.values[0]), text(std::filesystem::absolute(FunctionDriverModule()).string()));
    }
}

// The leaky driver's block must show in the pool report while the driver is still loaded, and as a
// leak once the host shuts down.
TEST_F(MachineHostTest, ReportsPoolLeftBehindAtShutdown)
{
    std::ostringstream out;
    host::MachineHost host(options(R"(
[[driver]]
service = "leaky"
module = "test_leaky_driver.so"
hardware_ids = ['USB\VID_5A45&PID_0160']
)"),
                           out);
    ASSERT_TRUE(host.boot()) << out.str();
    // Before the unload the block shows under the module that took it and
    // under its tag.
    std::vector<std::string> report = host.poolReport();
    std::string shown;
    for (const auto& line : report)
        shown += line + "\n";
    // At least the total, the two module lines and the closing kernel-object line.
    ASSERT_GE(report.size(), 4u) << shown;
    // rfind with position 0 checks only whether the line starts with the prefix.
    EXPECT_EQ(report[0].rfind("total: non-paged ", 0), 0u) << shown;
    EXPECT_EQ(report[1].rfind("module leaky: non-paged ", 0), 0u) << shown;
    EXPECT_EQ(report[2].rfind("module machine: non-paged ", 0), 0u) << shown;
    EXPECT_NE(std::find(report.begin(), report.end(), "tag 'Tst1': non-paged 1 blocks 100 bytes, paged 0 blocks 0 bytes"),
              report.end())
        << shown;
    EXPECT_EQ(report.back().rfind("kernel objects: ", 0), 0u) << shown;
    // The leaked block makes shutdown answer false.
    EXPECT_FALSE(host.shutdown());
    EXPECT_NE(out.str().find("leak: driver leaky left 1 pool block(s), 100 bytes"), std::string::npos) << out.str();
}

TEST_F(MachineHostTest, RefusesToBootOnABadManifestOrADamagedRegistry)
{
    {
        std::ostringstream out;
        // A number where the service name belongs, so the manifest cannot be read.
        host::MachineHost host(options("[[driver]]\nservice = 1\n"), out);
        EXPECT_FALSE(host.boot());
        EXPECT_NE(out.str().find("cannot read the installation manifest"), std::string::npos) << out.str();
    }
    {
        std::filesystem::create_directories(folder_ / "state");
        // A registry store cut off in the middle of a value, which boot must refuse.
        std::ofstream(folder_ / "state" / "registry.store") << "pelgar-registry 1\nvalue 41";
        std::ostringstream out;
        host::MachineHost host(options(""), out);
        EXPECT_FALSE(host.boot());
        EXPECT_NE(out.str().find("cannot boot: the registry store"), std::string::npos) << out.str();
    }
}

} // namespace
} // namespace pelgar::kernel::test
