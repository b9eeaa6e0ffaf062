// The machine: one kernel stand-in with its clock, pool, debug log, registry,
// device interfaces, driver loader and Plug and Play manager. Tests build one
// in-process (manual clock); pelgar-machine builds one for real. One machine
// exists at a time; the kernel routines drivers call reach it through
// Machine::current().
#pragma once

#include <pelgar/kernel/Clock.h>
#include <pelgar/kernel/DebugLog.h>
#include <pelgar/kernel/DeviceInterfaces.h>
#include <pelgar/kernel/DriverLoader.h>
#include <pelgar/kernel/LocalProcess.h>
#include <pelgar/kernel/PnpManager.h>
#include <pelgar/kernel/Pool.h>
#include <pelgar/kernel/Registry.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pelgar::kernel {

struct MachineOptions {
    std::filesystem::path stateFolder;  // holds the registry store; empty: registry in memory only
    ClockMode clock = ClockMode::Manual;
    size_t nonPagedPoolBytes = 64u << 20;
    bool leaksAreFatal = true; // a driver that leaks pool stops the process at unload
    bool echoDebugLog = false;
};

class Machine {
public:
    explicit Machine(MachineOptions options);
    ~Machine(); // shuts down if that has not happened yet
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine* current();

    // STATUS_SUCCESS, or why the machine cannot run (a damaged registry store).
    NTSTATUS bootStatus() const { return registry_.loadStatus(); }
    std::string bootError() const { return registry_.loadError(); }

    const MachineOptions& options() const { return options_; }
    Clock& clock() { return clock_; }
    Pool& pool() { return pool_; }
    DebugLog& debugLog() { return debugLog_; }
    Registry& registry() { return registry_; }
    DeviceInterfaces& interfaces() { return interfaces_; }
    DriverLoader& drivers() { return drivers_; }
    PnpManager& pnp() { return pnp_; }

    std::unique_ptr<LocalProcess> createProcess(std::string name);

    // Removes every device and unloads every driver; answers the leak reports
    // (and drivers that could not be unloaded). Client processes (LocalProcess)
    // must have ended before.
    std::vector<std::string> shutdown();

private:
    MachineOptions options_;
    Clock clock_;
    Pool pool_;
    DebugLog debugLog_;
    Registry registry_;
    DeviceInterfaces interfaces_;
    DriverLoader drivers_;
    PnpManager pnp_;
    std::atomic<uint32_t> nextProcessId_{100};
    bool shutDown_ = false;
};

// The running machine; stops the process with a clear message if none runs.
Machine& RunningMachine();

} // namespace pelgar::kernel
