/*
 * Builds a complete test machine in a fresh temporary state folder, with a manual clock, a USB bus
 * and a server for in-process clients. Devices plugged on the bus are kept by slot together with
 * their PDOs, so a test can unplug them or reach them later. Shutdown runs only once and releases
 * things in a fixed order: server, then the machine's own shutdown (which yields the leak list),
 * then bus, devices and machine object. The destructor calls shutdown and then deletes the folder.
 */
#include "AsioTestMachine.h"

#include "MachineServer.h"

#include <pelgar/kernel/Machine.h>

#include "Bus/UsbBus.h"
#include "Device/VirtualAudioDevice.h"

#include <atomic>
#include <filesystem>
#include <unistd.h>

namespace pelgar::asio::test {

using namespace pelgar::kernel;

struct AsioTestMachine::State {
    std::filesystem::path stateFolder;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<usb::UsbBus> bus;
    std::unique_ptr<host::MachineServer> server;
    std::vector<std::pair<std::shared_ptr<usb::VirtualAudioDevice>, PDEVICE_OBJECT>> devices;
    bool shutDown = false;
};

AsioTestMachine::AsioTestMachine() : state_(std::make_unique<State>())
{
    // The static counter plus the process id keeps folder names apart, both for several machines
    // in one process and for test processes running side by side.
    static std::atomic<int> counter{0};
    state_->stateFolder = std::filesystem::temp_directory_path() /
                          ("pelgar-asio-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(state_->stateFolder);
    MachineOptions options;
    options.stateFolder = state_->stateFolder;
    options.clock = ClockMode::Manual;
    state_->machine = std::make_unique<Machine>(options);
    // Only the one hardware ID shown resolves to a driver binding. Any other ID gets none, so no
    // driver is bound to it.
    state_->machine->pnp().setBindingLookup([](const std::wstring& id) -> std::optional<DriverBinding> {
        if (id == L"USB\\VID_5A45&PID_0160")
            return DriverBinding{"pelGaroToneDrv", PELGAR_CNTRL_DRIVER_MODULE};
        return std::nullopt;
    });
    state_->bus = std::make_unique<usb::UsbBus>(*state_->machine);
    state_->server = std::make_unique<host::MachineServer>(*state_->machine, [](const std::string&) {});
}

AsioTestMachine::~AsioTestMachine()
{
    shutdown();
    std::filesystem::remove_all(state_->stateFolder);
}

std::vector<std::string> AsioTestMachine::shutdown()
{
    // The flag makes a second call, such as the destructor's after an explicit shutdown, return an
    // empty list and touch nothing.
    if (state_->shutDown)
        return {};
    state_->shutDown = true;
    state_->server->stop();
    state_->server.reset();
    std::vector<std::string> leaks = state_->machine->shutdown();
    state_->bus.reset();
    state_->devices.clear();
    state_->machine.reset();
    return leaks;
}

int AsioTestMachine::connect() { return state_->server->connectInProcess(); }

int AsioTestMachine::plug()
{
    auto device = std::make_shared<usb::VirtualAudioDevice>();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The PDO is stored as returned, null included. Unplug skips any slot whose PDO is null.
    PDEVICE_OBJECT pdo = state_->bus->plug(device, &status);
    state_->devices.emplace_back(device, pdo);
    return static_cast<int>(state_->devices.size()) - 1;
}

void AsioTestMachine::unplug(int slot)
{
    auto& [device, pdo] = state_->devices.at(slot);
    if (pdo)
        state_->bus->unplug(pdo);
    // Clearing the PDO makes a second unplug of the same slot do nothing. The device itself stays
    // in its slot for device().
    pdo = nullptr;
}

usb::VirtualAudioDevice& AsioTestMachine::device(int slot) { return *state_->devices.at(slot).first; }

size_t AsioTestMachine::sharedMemoryBlocks() const
{
    return state_->machine->pool().usage(0x5A656C32 /* 'Zel2' */).liveBlocks;
}

void AsioTestMachine::runFrames(uint32_t n) { state_->bus->runFrames(n); }

} // namespace pelgar::asio::test
