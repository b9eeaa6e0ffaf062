/*
 * Builds the single simulated machine and tears it down. It owns the pool, registry, driver set
 * and PnP manager. The machine is published through an atomic global so free kernel routines can
 * reach it via RunningMachine. Building a second machine while one exists aborts the program.
 * Shutdown removes every device, collects leak reports and unloads drivers that came from a
 * module.
 */
#include <pelgar/kernel/Machine.h>

#include <pelgar/kernel/Verifier.h>

#include <cstdio>
#include <cstdlib>

namespace pelgar::kernel {

namespace {
std::atomic<Machine*> g_machine{nullptr};
} // namespace

Machine::Machine(MachineOptions options)
    : options_(std::move(options)),
      clock_(options_.clock),
      pool_(options_.nonPagedPoolBytes),
      registry_(options_.stateFolder.empty() ? std::filesystem::path() : options_.stateFolder / "registry.store"),
      pnp_(drivers_, interfaces_)
{
    Machine* expected = nullptr;
    // Succeeds only when no machine is registered; otherwise expected receives the running one.
    if (!g_machine.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "pelgar: a second machine was built while one runs\n");
        std::abort();
    }
    drivers_.setLeaksAreFatal(options_.leaksAreFatal);
    debugLog_.setEcho(options_.echoDebugLog);
}

Machine::~Machine()
{
    // Shutdown runs before the global is cleared, so kernel routines called while drivers unload
    // still find this machine.
    shutdown();
    g_machine = nullptr;
}

Machine* Machine::current() { return g_machine.load(); }

std::unique_ptr<LocalProcess> Machine::createProcess(std::string name)
{
    return std::make_unique<LocalProcess>(*this, nextProcessId_++, std::move(name));
}

std::vector<std::string> Machine::shutdown()
{
    // Later calls return an empty list, so the destructor's call after an explicit shutdown does
    // nothing.
    if (shutDown_)
        return {};
    shutDown_ = true;
    pnp_.removeAll();
    std::vector<std::string> reports = pnp_.leakReports();
    for (const auto& service : drivers_.loaded()) {
        DriverImage* image = drivers_.find(service);
        // Drivers with no module are skipped here; neither unloaded nor checked for leaks.
        if (!image || image->module.empty())
            continue; // built-in drivers go with the machine
        std::string leaks;
        NTSTATUS status = drivers_.unload(service, &leaks);
        if (!NT_SUCCESS(status))
            reports.push_back("driver " + service + " could not be unloaded: " + drivers_.lastError());
        else if (!leaks.empty())
            reports.push_back(leaks);
    }
    return reports;
}

Machine& RunningMachine()
{
    Machine* machine = g_machine.load();
    if (!machine)
        Verifier::fail("kernel routine called with no machine running", "", __builtin_return_address(0));
    return *machine;
}

} // namespace pelgar::kernel
