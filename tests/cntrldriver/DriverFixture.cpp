/*
 * Builds a fresh emulated machine for each test, with the virtual USB audio device on the test bus
 * and the PnP manager binding that device's hardware ID to the driver, and then tears it down with
 * leak checks. SetUp makes a private state folder and boots. TearDown halts and deletes the
 * folder. halt reports shutdown leaks, unloads a built-in driver and requires every device pool
 * tag and the image tag to be empty before the machine is destroyed. The accessors reach the
 * driver's state by following the PDO to the device attached above it, so they only work after
 * plugIn.
 */
#include "DriverFixture.h"

#include <atomic>
#include <unistd.h>

namespace cntrl::test {

using namespace pelgar::kernel;

void DriverFixture::SetUp()
{
    // The process ID combined with a per-process counter gives each fixture its own folder, even
    // when test processes run side by side. remove_all clears anything left behind under that
    // name.
    static std::atomic<int> counter{0};
    state_ = std::filesystem::temp_directory_path() /
             ("pelgar-cntrl-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(state_);
    std::filesystem::create_directories(state_);
    boot();
}

void DriverFixture::boot()
{
    MachineOptions options;
    options.stateFolder = state_;
    options.clock = clockMode_;
    // 64u << 20 is 64 MiB of non-paged pool.
    options.nonPagedPoolBytes = 64u << 20;
    machine_ = std::make_unique<Machine>(options);
    device_ = std::make_unique<pelgar::usb::VirtualAudioDevice>();
    UsbTestBus::install(*device_);
    // Only the device's hardware ID binds; any other ID gets nullopt and stays unbound. With
    // useModule_ the driver loads from the built module file. Otherwise DriverEntry, linked into
    // the test, is registered once as a built-in, and the binding carries an empty module path.
    machine_->pnp().setBindingLookup([this](const std::wstring& id) -> std::optional<DriverBinding> {
        if (id == L"USB\\VID_5A45&PID_0160") {
            if (useModule_)
                return DriverBinding{"pelGaroToneDrv", PELGAR_CNTRL_DRIVER_MODULE};
            if (!machine_->drivers().find("pelGaroToneDrv")) {
                DriverImage* image = nullptr;
                machine_->drivers().loadBuiltin("pelGaroToneDrv", DriverEntry, &image);
            }
            return DriverBinding{"pelGaroToneDrv", {}};
        }
        return std::nullopt;
    });
    Verifier::setStrict(true);
    Verifier::resetDispatchAllocations();
}

void DriverFixture::halt()
{
    // Shutdown leak reports and the built-in unload report are gathered into one list, but only
    // the first entry is printed on failure. The pool checks run before machine_.reset() because
    // the pool belongs to the machine.
    std::vector<std::string> leaks = machine_->shutdown();
    if (machine_->drivers().find("pelGaroToneDrv")) {
        // A built-in driver stays loaded through shutdown: unload it here.
        std::string report;
        machine_->drivers().unload("pelGaroToneDrv", &report);
        if (!report.empty())
            leaks.push_back(report);
    }
    EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? "" : leaks.front());
    for (ULONG tag : DeviceTags)
        EXPECT_EQ(machine_->pool().usage(tag).liveBlocks, 0u) << Pool::tagName(tag);
    EXPECT_EQ(machine_->pool().usage(ImageTag).liveBlocks, 0u);
    UsbTestBus::deleteAll();
    machine_.reset();
    device_.reset();
    pdo_ = nullptr;
}

void DriverFixture::TearDown()
{
    // halt runs only when a machine exists, and it leaves machine_ null, so TearDown never halts
    // the same machine twice.
    if (machine_)
        halt();
    Verifier::setStrict(false);
    std::filesystem::remove_all(state_);
}

void DriverFixture::restartMachine()
{
    // The state folder is not removed between halt and boot, so the new machine starts from the
    // stored state.
    halt();
    boot();
}

NTSTATUS DriverFixture::plugIn()
{
    pdo_ = UsbTestBus::plugIn();
    return machine_->pnp().deviceArrived(pdo_);
}

FunctionExtension* DriverFixture::function() const
{
    // Before plugIn, or when no device is attached above the PDO, there is no function device, and
    // both this and context() return null.
    if (!pdo_ || !pdo_->AttachedDevice)
        return nullptr;
    return static_cast<FunctionExtension*>(pdo_->AttachedDevice->DeviceExtension);
}

DeviceContext* DriverFixture::context() const
{
    FunctionExtension* fx = function();
    return fx ? fx->Context : nullptr;
}

std::wstring DriverFixture::driverKey() const
{
    return L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\USB\\VID_5A45&PID_0160\\0001";
}

void DriverFixture::storeSettings(const void* data, size_t bytes, uint32_t type)
{
    ASSERT_EQ(machine_->registry().setValue(driverKey(), SettingsValueName, type, data, bytes), STATUS_SUCCESS);
}

bool DriverFixture::storedSettings(SettingsRecord* record, uint32_t* type, size_t* bytes) const
{
    uint32_t t = 0;
    std::vector<uint8_t> data;
    if (!NT_SUCCESS(machine_->registry().queryValue(driverKey(), SettingsValueName, &t, &data)))
        return false;
    if (type)
        *type = t;
    if (bytes)
        *bytes = data.size();
    // The record is zero-filled first and then receives at most sizeof(*record) bytes. A shorter
    // stored value leaves the tail zero, a longer one is cut, and bytes still reports the stored
    // size. When the query fails, the method returns false without touching the record.
    std::memset(record, 0, sizeof(*record));
    std::memcpy(record, data.data(), std::min(data.size(), sizeof(*record)));
    return true;
}

std::vector<std::string> DriverFixture::logLines(const std::string& prefix) const
{
    std::vector<std::string> lines;
    for (const auto& line : machine_->debugLog().lines())
        if (line.text.rfind(prefix, 0) == 0)
            lines.push_back(line.text);
    return lines;
}

size_t DriverFixture::driverPoolBlocks() const
{
    // Returns 0 once halt has destroyed the machine.
    if (!machine_)
        return 0;
    size_t blocks = 0;
    for (ULONG tag : DeviceTags)
        blocks += machine_->pool().usage(tag).liveBlocks;
    return blocks;
}

} // namespace cntrl::test
