/*
 * Runs one kernel Machine inside the test process with a manual clock, a test-bus device bound to
 * the Win32 test driver, and a MachineServer whose log lines are collected. All of this sits in
 * State, so the header needs no kernel types. Construction builds the state folder, the machine,
 * the binding lookup and the server, then plugs the device. Destruction stops and drops the
 * server, then shuts down the machine, deletes the bus devices and removes the folder. plug,
 * unplug and surpriseRemove share the pdo pointer: null means no device, and a repeated call does
 * nothing.
 */
#include "TestMachine.h"

#include "MachineServer.h"

#include <pelgar/kernel/Machine.h>

#include "KernelTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace pelgar::win32::test {

using namespace pelgar::kernel;

// Each path comes from a macro the build defines.
std::string TestDriverModule() { return PELGAR_WIN32_TEST_DRIVER; }
std::string TestModule() { return PELGAR_WIN32_TEST_MODULE; }
std::string RefusingModule() { return PELGAR_WIN32_REFUSING_MODULE; }
std::string ResidentModule() { return PELGAR_WIN32_RESIDENT_MODULE; }
std::string OpenModule() { return PELGAR_WIN32_OPEN_MODULE; }

// The server's callback appends to log, and serverLog copies it; both do so under logLock.
struct TestMachine::State {
    std::filesystem::path stateFolder;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<host::MachineServer> server;
    PDEVICE_OBJECT pdo = nullptr;
    mutable std::mutex logLock;
    std::vector<std::string> log;
};

TestMachine::TestMachine() : state_(std::make_unique<State>())
{
    state_->stateFolder = kernel::test::MakeTestFolder("pelgar-win32-test-");
    MachineOptions options;
    options.stateFolder = state_->stateFolder;
    options.clock = ClockMode::Manual;
    // 8 << 20 bytes, that is 8 MiB, of non-paged pool.
    options.nonPagedPoolBytes = 8u << 20;
    state_->machine = std::make_unique<Machine>(options);
    kernel::test::TestBus::install();
    // Only the id PELGAR\WIN32TEST binds to the w32test driver; any other id gets no driver.
    state_->machine->pnp().setBindingLookup([](const std::wstring& id) -> std::optional<DriverBinding> {
        if (id == L"PELGAR\\WIN32TEST")
            return DriverBinding{"w32test", TestDriverModule()};
        return std::nullopt;
    });
    // The callback captures this. The destructor drops the server before state_ goes away.
    state_->server = std::make_unique<host::MachineServer>(*state_->machine, [this](const std::string& line) {
        std::lock_guard<std::mutex> held(state_->logLock);
        state_->log.push_back(line);
    });
    plug();
}

TestMachine::~TestMachine()
{
    // The server is stopped and released before the machine shuts down.
    state_->server->stop();
    state_->server.reset();
    state_->machine->shutdown();
    kernel::test::TestBus::deleteAll();
    state_->machine.reset();
    std::filesystem::remove_all(state_->stateFolder);
    kernel::test::RemoveEndedTestFolders("pelgar-win32-test-");
}

bool TestMachine::listen(const std::string& path)
{
    std::string error;
    return state_->server->listen(path, &error);
}

int TestMachine::connect() { return state_->server->connectInProcess(); }

void TestMachine::plug()
{
    // A device is already present, so nothing is created.
    if (state_->pdo)
        return;
    state_->pdo = kernel::test::TestBus::createDevice(L"PELGAR\\WIN32TEST");
    state_->machine->pnp().deviceArrived(state_->pdo);
}

void TestMachine::unplug()
{
    if (!state_->pdo)
        return;
    // The device is marked gone on the bus before PnP removes it.
    kernel::test::TestBus::markGone(state_->pdo);
    state_->machine->pnp().removeDevice(state_->pdo);
    state_->pdo = nullptr;
}

void TestMachine::surpriseRemove()
{
    if (!state_->pdo)
        return;
    kernel::test::TestBus::markGone(state_->pdo);
    state_->machine->pnp().surpriseRemove(state_->pdo);
    state_->pdo = nullptr;
}

void TestMachine::broadcastPower(uint32_t event) { state_->server->broadcastPower(event); }

void TestMachine::registerAsioDriver(const std::string& name, const std::string& classId, const std::string& module)
{
    auto guid = host::ParseGuid(classId);
    // ASSERT_TRUE returns from this function on a bad GUID, so nothing is published.
    ASSERT_TRUE(guid.has_value()) << classId;
    auto registry = std::make_shared<host::ClientRegistry>();
    host::PublishAsioDriver(*registry, host::AsioRegistration{*guid, name, module}, module);
    state_->server->publishRegistry(registry);
}

size_t TestMachine::clientCount() const { return state_->server->clientCount(); }
size_t TestMachine::windowCount() const { return state_->server->windowCount(); }

size_t TestMachine::driverPoolBlocks() const
{
    size_t blocks = 0;
    // The driver's tags: 'F23W' (file contexts) and 'B23W' (mapped blocks).
    constexpr uint32_t FileTag = ('F' << 24) | ('2' << 16) | ('3' << 8) | 'W';
    constexpr uint32_t BlockTag = ('B' << 24) | ('2' << 16) | ('3' << 8) | 'W';
    for (const auto& block : state_->machine->pool().liveBlocks())
        blocks += block.tag == FileTag || block.tag == BlockTag;
    return blocks;
}

std::vector<std::string> TestMachine::serverLog() const
{
    std::lock_guard<std::mutex> held(state_->logLock);
    return state_->log;
}

} // namespace pelgar::win32::test
