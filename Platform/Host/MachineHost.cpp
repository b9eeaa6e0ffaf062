#include "MachineHost.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace pelgar::host {

namespace {

std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::string Join(const std::vector<std::filesystem::path>& folders)
{
    std::string text;
    for (const auto& f : folders)
        text += (text.empty() ? "" : ", ") + f.string();
    return text.empty() ? "(no driver folders)" : text;
}

} // namespace

std::filesystem::path DefaultStateFolder()
{
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        return std::filesystem::path(state) / "pelgar";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "state" / "pelgar";
    return std::filesystem::path("/tmp") / ("pelgar-" + std::to_string(getuid()));
}

MachineHost::MachineHost(MachineHostOptions options, std::ostream& out) : options_(std::move(options)), out_(out) {}

MachineHost::~MachineHost() { shutdown(); }

bool MachineHost::boot()
{
    ManifestResult result = LoadInstallManifest(options_.manifest);
    if (!result.manifest) {
        out_ << "cannot read the installation manifest: " << result.error << "\n";
        return false;
    }
    manifest_ = std::move(result.manifest);
    out_ << "manifest " << options_.manifest.string() << ": " << manifest_->drivers.size() << " driver(s), "
         << manifest_->endpoints.size() << " endpoint name(s)"
         << (manifest_->asio ? ", ASIO driver \"" + manifest_->asio->name + "\"" : std::string()) << "\n";

    std::error_code ec;
    std::filesystem::create_directories(options_.stateFolder, ec);
    kernel::MachineOptions machineOptions;
    machineOptions.stateFolder = options_.stateFolder;
    machineOptions.clock = options_.clock;
    machineOptions.leaksAreFatal = false; // reported at shutdown instead
    machineOptions.echoDebugLog = options_.echoDebugLog;
    machine_ = std::make_unique<kernel::Machine>(machineOptions);
    if (!NT_SUCCESS(machine_->bootStatus())) {
        out_ << "cannot boot: " << machine_->bootError() << "\n";
        machine_.reset();
        return false;
    }
    out_ << "kernel booted; state folder " << options_.stateFolder.string() << "\n";

    for (const DriverBinding& binding : manifest_->drivers) {
        std::string ids;
        for (const auto& id : binding.hardwareIds)
            ids += (ids.empty() ? "" : ", ") + Narrow(id);
        auto module = FindModule(binding.module, options_.driverFolders);
        if (!module) {
            out_ << "driver " << binding.service << " (" << ids << "): module " << binding.module
                 << " not found in " << Join(options_.driverFolders) << "\n";
            missing_.push_back(binding.service);
            continue;
        }
        kernel::DriverImage* image = nullptr;
        NTSTATUS status = machine_->drivers().load(binding.service, *module, &image);
        if (!NT_SUCCESS(status)) {
            out_ << "driver " << binding.service << " (" << ids << "): " << machine_->drivers().lastError() << " ("
                 << Hex(status) << ")\n";
            missing_.push_back(binding.service);
            continue;
        }
        out_ << "driver " << binding.service << " (" << ids << "): loaded " << module->string() << "\n";
        loaded_.push_back(binding.service);
    }

    // Devices reach their drivers through the manifest's bindings.
    InstallManifest* manifest = &*manifest_;
    std::vector<std::filesystem::path> folders = options_.driverFolders;
    machine_->pnp().setBindingLookup(
        [manifest, folders](const std::wstring& id) -> std::optional<kernel::DriverBinding> {
            const DriverBinding* binding = manifest->DriverFor(id);
            if (!binding)
                return std::nullopt;
            auto module = FindModule(binding->module, folders);
            if (!module)
                return std::nullopt;
            return kernel::DriverBinding{binding->service, *module};
        });
    // The USB bus, with the device plugged into its first port.
    bus_ = std::make_unique<usb::UsbBus>(
        *machine_, usb::UsbBusOptions{options_.clock == kernel::ClockMode::RealTime ? usb::BusClock::RealTime
                                                                                     : usb::BusClock::Manual});
    device_ = std::make_shared<usb::VirtualAudioDevice>();
    NTSTATUS plugged = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = bus_->plug(device_, &plugged);
    auto node = pdo ? machine_->pnp().device(pdo) : std::nullopt;
    if (!node)
        out_ << "device USB\\VID_5A45&PID_0160: not plugged in (" << Hex(plugged) << ")\n";
    else
        out_ << "device " << Narrow(node->deviceId) << ": " << kernel::DeviceStateName(node->state)
             << (node->service.empty() ? "" : " by " + node->service) << "\n";
    return true;
}

bool MachineHost::shutdown()
{
    if (shutDown_ || !machine_)
        return true;
    shutDown_ = true;
    if (bus_ && device_) {
        usb::DeviceCounters counters = device_->counters();
        out_ << "device: " << counters.playbackPackets << " OUT and " << counters.capturePackets
             << " IN packets in " << bus_->frameNumber() << " bus frames\n";
    }
    std::vector<std::string> leaks = machine_->shutdown();
    bus_.reset();
    for (const auto& service : loaded_)
        out_ << "driver " << service << " unloaded\n";
    for (const auto& report : leaks)
        out_ << "leak: " << report << "\n";
    if (leaks.empty())
        out_ << "stopped cleanly: no pool left behind\n";
    machine_.reset();
    return leaks.empty();
}

} // namespace pelgar::host
