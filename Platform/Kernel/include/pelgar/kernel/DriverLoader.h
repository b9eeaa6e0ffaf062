// The driver loader. A driver module is a shared object that exports only
// DriverEntry; it is opened with its own symbol scope, so unloading it and
// loading it again gives it fresh globals. Unloading calls DriverUnload and
// then looks for pool the module still holds.
#pragma once

#include <wdm.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelgar::kernel {

struct DriverImage {
    std::string service;
    std::filesystem::path module; // empty for a driver built into the machine
    void* handle = nullptr;       // dlopen handle
    const void* codeBegin = nullptr;
    const void* codeEnd = nullptr;
    PDRIVER_OBJECT object = nullptr;
    std::wstring registryPath;
};

class DriverLoader {
public:
    DriverLoader() = default;
    ~DriverLoader();

    // Loads the module (once per service) and runs DriverEntry.
    NTSTATUS load(const std::string& service, const std::filesystem::path& module, DriverImage** image);
    // A driver linked into the machine itself (a bus driver, a test's driver).
    NTSTATUS loadBuiltin(const std::string& service, PDRIVER_INITIALIZE entry, DriverImage** image);
    DriverImage* find(const std::string& service) const;
    DriverImage* findByObject(PDRIVER_OBJECT object) const;
    std::vector<std::string> loaded() const;

    // Calls DriverUnload (the driver must have deleted its devices), then
    // checks for pool the module left behind. A leak is reported in *leaks;
    // with leaksAreFatal the verifier stops the process instead.
    NTSTATUS unload(const std::string& service, std::string* leaks);

    void setLeaksAreFatal(bool fatal) { leaksAreFatal_ = fatal; }

    // A check run at every unload after DriverUnload, beside the pool check:
    // what the driver left behind elsewhere (a library's objects it still
    // holds), one text, empty when nothing. Treated as leaked pool. A second
    // check under the same name replaces the first.
    using UnloadCheck = std::function<std::string(const DriverImage& image)>;
    void addUnloadCheck(const std::string& name, UnloadCheck check);

    // IoRegisterDriverReinitialization: queued, then run by
    // runReinitializations() once the registering call has returned.
    void queueReinitialization(PDRIVER_OBJECT driver, PDRIVER_REINITIALIZE routine, PVOID context);
    void runReinitializations();
    std::string lastError() const;

private:
    mutable std::recursive_mutex lock_;
    std::map<std::string, std::unique_ptr<DriverImage>> images_;
    bool leaksAreFatal_ = true;
    std::map<std::string, UnloadCheck> unloadChecks_;
    std::string lastError_;
    struct Reinitialization {
        PDRIVER_OBJECT driver;
        PDRIVER_REINITIALIZE routine;
        PVOID context;
    };
    std::vector<Reinitialization> reinitializations_;
};

} // namespace pelgar::kernel
