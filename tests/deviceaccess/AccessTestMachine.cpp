/*
 * Builds a private test machine for each instance and drives device arrival and removal on it. The
 * constructor makes a fresh state folder, starts a Machine on the manual clock, installs the test
 * bus, binds the one hardware id to the access test driver and opens the server that
 * pseudo-processes connect to. The destructor undoes this. plug, unplug and surpriseRemove work on
 * the devices vector, whose index is the device number handed to tests.
 */
#include "AccessTestMachine.h"

#include "MachineServer.h"

#include <pelgar/kernel/Machine.h>

#include "KernelTestSupport.h"

#include <atomic>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace pelgar::deviceaccess::test {

using namespace pelgar::kernel;

struct AccessTestMachine::State {
    std::filesystem::path stateFolder;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<host::MachineServer> server;
    std::vector<PDEVICE_OBJECT> devices;
};

AccessTestMachine::AccessTestMachine() : state_(std::make_unique<State>())
{
    // The process id plus this counter keeps folders apart between processes and between machines
    // in one process.
    static std::atomic<int> counter{0};
    state_->stateFolder = std::filesystem::temp_directory_path() /
                          ("pelgar-access-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(state_->stateFolder);
    MachineOptions options;
    options.stateFolder = state_->stateFolder;
    options.clock = ClockMode::Manual;
    options.nonPagedPoolBytes = 8u << 20;
    state_->machine = std::make_unique<Machine>(options);
    kernel::test::TestBus::install();
    state_->machine->pnp().setBindingLookup([](const std::wstring& id) -> std::optional<DriverBinding> {
        if (id == L"PELGAR\\ACCESSTEST")
            return DriverBinding{"accesstest", PELGAR_ACCESS_TEST_DRIVER};
        return std::nullopt;
    });
    state_->server = std::make_unique<host::MachineServer>(*state_->machine, [](const std::string&) {});
}

// The server stops before the machine shuts down, and the test bus devices are deleted before the
// machine object is destroyed.
AccessTestMachine::~AccessTestMachine()
{
    state_->server->stop();
    state_->server.reset();
    state_->machine->shutdown();
    kernel::test::TestBus::deleteAll();
    state_->machine.reset();
    std::filesystem::remove_all(state_->stateFolder);
}

int AccessTestMachine::connect() { return state_->server->connectInProcess(); }

int AccessTestMachine::plug()
{
    int number = static_cast<int>(state_->devices.size());
    // Device 0 gets instance 0001, and device 9 gets 00010, since the prefix is not padded to a
    // width.
    std::wstring instance = L"000" + std::to_wstring(number + 1);
    PDEVICE_OBJECT pdo = kernel::test::TestBus::createDevice(L"PELGAR\\ACCESSTEST", instance.c_str());
    state_->devices.push_back(pdo);
    state_->machine->pnp().deviceArrived(pdo);
    return number;
}

void AccessTestMachine::unplug(int device)
{
    PDEVICE_OBJECT& pdo = state_->devices.at(device);
    if (!pdo)
        return;
    kernel::test::TestBus::markGone(pdo);
    state_->machine->pnp().removeDevice(pdo);
    // The slot is nulled rather than erased, so later device numbers stay valid and a second
    // removal of the same device returns early.
    pdo = nullptr;
}

void AccessTestMachine::surpriseRemove(int device)
{
    PDEVICE_OBJECT& pdo = state_->devices.at(device);
    if (!pdo)
        return;
    kernel::test::TestBus::markGone(pdo);
    state_->machine->pnp().surpriseRemove(pdo);
    pdo = nullptr;
}

void AccessTestMachine::broadcastPower(uint32_t event) { state_->server->broadcastPower(event); }

} // namespace pelgar::deviceaccess::test
