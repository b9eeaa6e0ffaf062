/*
 * Loads kernel drivers, either from 64-bit ELF shared objects or from entry points linked into the
 * program, builds a driver object for each and runs its DriverEntry in the system process context.
 * Images sit in a map keyed by service name, and one recursive lock guards the map, the queued
 * reinitializations and lastError_. A module is accepted only if DriverEntry is its sole export;
 * the address range of its loaded segments is recorded, and queued reinitialization routines run
 * after every successful load. Unloading is refused while device objects remain; otherwise it
 * calls DriverUnload, reports live pool blocks tied to the driver's code range and the results of
 * the registered unload checks, then closes the module and checks that it is no longer resident.
 */
#include <pelgar/kernel/DriverLoader.h>

#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/ProcessContext.h>
#include <pelgar/kernel/Verifier.h>

#include <pelgar/ModuleExports.h>

#include <cstring>
#include <dlfcn.h>
#include <link.h>

namespace pelgar::kernel {

namespace {

// Written into DRIVER_OBJECT::Type for each driver object.
constexpr CSHORT IoTypeDriver = 4;

// The default for every major function. It completes the request at once, so a request sent to a
// function the driver never set still finishes.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// begin starts at the maximum and end at zero so the first PT_LOAD segment sets both. If none is
// found, end never passes begin and load ignores the range.
struct ModuleRange {
    uintptr_t base;
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
};

// Returns 0 to skip other objects and 1 to stop after measuring the one whose load bias equals
// base. For example, a bias of 0x7f0000 with segments at vaddr 0 of size 0x2000 and at 0x3000 of
// size 0x500 gives begin 0x7f0000 and end 0x7f3500.
int FindModuleRange(dl_phdr_info* info, size_t, void* data)
{
    auto* range = static_cast<ModuleRange*>(data);
    if (info->dlpi_addr != range->base)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        range->begin = std::min<uintptr_t>(range->begin, info->dlpi_addr + ph.p_vaddr);
        range->end = std::max<uintptr_t>(range->end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    return 1;
}

// The object comes first, so a PDRIVER_OBJECT is also a pointer to the block and
// DeleteDriverObject can cast it back. The strings live here because DriverName and ServiceKeyName
// point into their buffers.
struct DriverObjectBlock {
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
    std::wstring name;
    std::wstring serviceKey;
};

PDRIVER_OBJECT NewDriverObject(const std::string& service)
{
    auto* block = new DriverObjectBlock{};
    // Characters are widened one by one, e.g. "serial" becomes L"\\Driver\\serial".
    block->name = L"\\Driver\\" + std::wstring(service.begin(), service.end());
    block->serviceKey = std::wstring(service.begin(), service.end());
    PDRIVER_OBJECT object = &block->object;
    object->Type = IoTypeDriver;
    object->Size = sizeof(DRIVER_OBJECT);
    object->DriverExtension = &block->extension;
    block->extension.DriverObject = object;
    // Set after the strings hold their final values, so the buffers these point to do not move
    // while the block lives.
    RtlInitUnicodeString(&object->DriverName, block->name.c_str());
    RtlInitUnicodeString(&block->extension.ServiceKeyName, block->serviceKey.c_str());
    for (auto& dispatch : object->MajorFunction)
        dispatch = InvalidDeviceRequest;
    return object;
}

void DeleteDriverObject(PDRIVER_OBJECT object) { delete reinterpret_cast<DriverObjectBlock*>(object); }

} // namespace

// Closes modules and frees driver objects without calling any DriverUnload.
DriverLoader::~DriverLoader()
{
    for (auto& [service, image] : images_) {
        if (image->handle)
            dlclose(image->handle);
        DeleteDriverObject(image->object);
    }
}

// registryPath lives only for the call, so a driver that keeps it must copy it.
// ProcessScope(nullptr) runs the entry in the system process.
static NTSTATUS RunEntry(DriverImage* image, PDRIVER_INITIALIZE entry)
{
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, image->registryPath.c_str());
    ProcessScope system(nullptr);
    return entry(image->object, &registryPath);
}

NTSTATUS DriverLoader::load(const std::string& service, const std::filesystem::path& module, DriverImage** image)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    // A second load of the same service returns the existing image, without comparing module paths
    // or running DriverEntry again.
    if (auto it = images_.find(service); it != images_.end()) {
        *image = it->second.get();
        return STATUS_SUCCESS;
    }
    std::error_code ec;
    if (!std::filesystem::exists(module, ec)) {
        lastError_ = "driver module " + module.string() + " does not exist";
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::vector<std::string> exported;
    if (!ModuleExports(module, &exported)) {
        lastError_ = "driver module " + module.string() + " is not a 64-bit ELF shared object";
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    // Every export is checked before dlopen, so no code from a rejected module runs.
    for (const auto& name : exported) {
        if (name != "DriverEntry") {
            lastError_ = "driver module " + module.string() + " exports " + name +
                         " besides DriverEntry (build it with pelgar_add_driver)";
            return STATUS_INVALID_IMAGE_FORMAT;
        }
    }
    // RTLD_NOW resolves every symbol now, so a missing import fails here rather than during a
    // request; RTLD_LOCAL keeps the module's symbols out of the global namespace.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        lastError_ = "cannot load driver module " + module.string() + ": " + (why ? why : "?");
        return STATUS_UNSUCCESSFUL;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "DriverEntry"));
    if (!entry) {
        lastError_ = "driver module " + module.string() + " exports no DriverEntry";
        dlclose(handle);
        return STATUS_UNSUCCESSFUL;
    }
    auto loaded = std::make_unique<DriverImage>();
    loaded->service = service;
    loaded->module = module;
    loaded->handle = handle;
    Dl_info info{};
    // If dladdr or the segment search fails, codeBegin stays as set by DriverImage, and unload
    // skips the pool check when it is null.
    if (dladdr(reinterpret_cast<void*>(entry), &info) != 0) {
        ModuleRange range{reinterpret_cast<uintptr_t>(info.dli_fbase)};
        // dlpi_addr is the load bias; for a shared object it equals the base.
        dl_iterate_phdr(FindModuleRange, &range);
        if (range.end > range.begin) {
            loaded->codeBegin = reinterpret_cast<const void*>(range.begin);
            loaded->codeEnd = reinterpret_cast<const void*>(range.end);
        }
    }
    loaded->object = NewDriverObject(service);
    loaded->object->DriverInit = entry;
    loaded->object->DriverStart = const_cast<void*>(loaded->codeBegin);
    loaded->registryPath = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                           std::wstring(service.begin(), service.end());
    // lock_ is held while DriverEntry runs; it is recursive, so the driver's calls back into this
    // loader on the same thread still get through.
    NTSTATUS status = RunEntry(loaded.get(), entry);
    if (!NT_SUCCESS(status)) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
        lastError_ = "DriverEntry of " + service + " failed with " + text;
        // A failing DriverEntry must first delete every device it created.
        if (loaded->object->DeviceObject)
            Verifier::fail("DriverEntry failed but left device objects behind", service, reinterpret_cast<void*>(entry));
        DeleteDriverObject(loaded->object);
        dlclose(handle);
        return status;
    }
    *image = loaded.get();
    // Stored before the reinitializations run, so those routines can find the image.
    images_[service] = std::move(loaded);
    runReinitializations();
    return STATUS_SUCCESS;
}

// Has no module handle and no code range, so unload skips both the pool check and dlclose.
NTSTATUS DriverLoader::loadBuiltin(const std::string& service, PDRIVER_INITIALIZE entry, DriverImage** image)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    if (auto it = images_.find(service); it != images_.end()) {
        *image = it->second.get();
        return STATUS_SUCCESS;
    }
    auto loaded = std::make_unique<DriverImage>();
    loaded->service = service;
    loaded->object = NewDriverObject(service);
    loaded->object->DriverInit = entry;
    loaded->registryPath = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                           std::wstring(service.begin(), service.end());
    NTSTATUS status = RunEntry(loaded.get(), entry);
    if (!NT_SUCCESS(status)) {
        DeleteDriverObject(loaded->object);
        return status;
    }
    *image = loaded.get();
    images_[service] = std::move(loaded);
    runReinitializations();
    return STATUS_SUCCESS;
}

DriverImage* DriverLoader::find(const std::string& service) const
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    auto it = images_.find(service);
    return it == images_.end() ? nullptr : it->second.get();
}

DriverImage* DriverLoader::findByObject(PDRIVER_OBJECT object) const
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    for (const auto& [service, image] : images_)
        if (image->object == object)
            return image.get();
    return nullptr;
}

std::vector<std::string> DriverLoader::loaded() const
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    std::vector<std::string> names;
    for (const auto& [service, image] : images_)
        names.push_back(service);
    return names;
}

NTSTATUS DriverLoader::unload(const std::string& service, std::string* leaks)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    auto it = images_.find(service);
    if (it == images_.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    DriverImage* image = it->second.get();
    // Refused before DriverUnload runs, so a driver that still has devices is left untouched.
    if (image->object->DeviceObject) {
        lastError_ = "driver " + service + " still has device objects";
        return STATUS_DEVICE_BUSY;
    }
    if (image->object->DriverUnload) {
        ProcessScope system(nullptr);
        image->object->DriverUnload(image->object);
    }
    // DriverUnload must delete every device; any left over is a verifier failure.
    if (image->object->DeviceObject)
        Verifier::fail("driver unloaded with device objects still present", service,
                       reinterpret_cast<void*>(image->object->DriverUnload));
    std::string report;
    if (image->codeBegin) {
        auto blocks = RunningMachine().pool().liveBlocksFrom(image->codeBegin, image->codeEnd);
        if (!blocks.empty()) {
            report = FormatLeakReport(service, blocks);
            // With leaksAreFatal_ off, leaks reach the caller only through *leaks.
            if (leaksAreFatal_)
                Verifier::fail("driver unloaded with pool still allocated", report,
                               reinterpret_cast<void*>(image->object->DriverUnload));
        }
    }
    // Each check returns text naming what is left, or empty for nothing; texts are joined with ";
    // ".
    for (const auto& [name, check] : unloadChecks_) {
        std::string left = check(*image);
        if (left.empty())
            continue;
        if (leaksAreFatal_)
            Verifier::fail("driver unloaded with objects still referenced", left,
                           reinterpret_cast<void*>(image->object->DriverUnload));
        if (!report.empty())
            report += "; ";
        report += left;
    }
    if (leaks)
        *leaks = report;
    // Copied out because erasing the entry destroys the image.
    std::filesystem::path module = image->module;
    void* handle = image->handle;
    DeleteDriverObject(image->object);
    images_.erase(it);
    if (handle) {
        dlclose(handle);
        // RTLD_NOLOAD returns a handle only if the module is still loaded; that handle's own
        // reference is dropped before the failure is reported.
        if (void* still = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(still);
            Verifier::fail("driver module stayed resident after unload",
                           module.string() + " (its globals would survive a reload; build it with pelgar_add_driver)",
                           nullptr);
        }
    }
    return STATUS_SUCCESS;
}

void DriverLoader::addUnloadCheck(const std::string& name, UnloadCheck check)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    unloadChecks_[name] = std::move(check);
}

std::string DriverLoader::lastError() const
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    return lastError_;
}

// Runs after the registering call returns, through runReinitializations at the end of load or
// loadBuiltin.
void DriverLoader::queueReinitialization(PDRIVER_OBJECT driver, PDRIVER_REINITIALIZE routine, PVOID context)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    reinitializations_.push_back({driver, routine, context});
}

void DriverLoader::runReinitializations()
{
    // Taken out under the lock and run outside it. A routine that queues another adds it to the
    // emptied list, which runs at the next load and not in this pass; each routine gets 1 as its
    // count.
    std::vector<Reinitialization> due;
    {
        std::lock_guard<std::recursive_mutex> held(lock_);
        due.swap(reinitializations_);
    }
    ProcessScope system(nullptr);
    for (const auto& r : due)
        r.routine(r.driver, r.context, 1);
}

} // namespace pelgar::kernel
