/*
 * Runs the machine process's boot and shutdown and keeps its device slots and pool report. boot
 * reads the manifest, makes the kernel machine, the audio engine, the drivers, the ASIO
 * registration, the binding lookup and the USB bus in that order, then plugs slot 0. The slot
 * methods change slots_ only under devicesLock_ and refuse once bus_ is gone. shutdown prints the
 * traffic counters while the bus still exists, shuts the machine down, then drops the audio engine
 * and the bus before the machine itself.
 */
#include "MachineHost.h"

#include <pelgar/kernel/Objects.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>

namespace pelgar::host {

namespace {

// Converts each wide character to a char one by one, with no encoding step.
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

// Formats as eight upper-case hex digits; STATUS_UNSUCCESSFUL, -1073741823 as a signed value,
// prints as "0xC0000001".
std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// {"a", "b"} gives "a, b"; an empty list gives the placeholder, so messages never end in an empty
// "in ".
std::string Join(const std::vector<std::filesystem::path>& folders)
{
    std::string text;
    for (const auto& f : folders)
        text += (text.empty() ? "" : ", ") + f.string();
    return text.empty() ? "(no driver folders)" : text;
}

// Blocks and bytes of one kind of pool.
struct PoolCount {
    size_t blocks = 0;
    size_t bytes = 0;
};

struct PoolUse {
    PoolCount nonPaged;
    PoolCount paged;

    // Each block counts once, in exactly one of the two kinds, chosen by its nonPaged flag.
    void add(const kernel::PoolBlock& block)
    {
        PoolCount& count = block.nonPaged ? nonPaged : paged;
        ++count.blocks;
        count.bytes += block.size;
    }
    std::string text() const
    {
        return "non-paged " + std::to_string(nonPaged.blocks) + " blocks " + std::to_string(nonPaged.bytes) +
               " bytes, paged " + std::to_string(paged.blocks) + " blocks " + std::to_string(paged.bytes) + " bytes";
    }
};

// What crossed the wire so far and what went wrong on it: packets each way,
// bus frames in which a streaming direction got none (the host was late),
// and the device's own playback buffer running dry, over or slipping.
std::string DeviceTraffic(const usb::DeviceCounters& c, uint64_t busFrames)
{
    // Builds one line such as "120 bus frames, 118 OUT / 117 IN packets, missed 2 OUT / 3 IN
    // frames, output frames underrun 0, overflowed 0, slipped 1".
    std::string text;
    auto add = [&text](uint64_t count, const char* after) {
        text += std::to_string(count);
        text += after;
    };
    add(busFrames, " bus frames, ");
    add(c.playbackPackets, " OUT / ");
    add(c.capturePackets, " IN packets, missed ");
    add(c.playbackMissed, " OUT / ");
    add(c.captureMissed, " IN frames, output frames underrun ");
    add(c.playbackUnderruns, ", overflowed ");
    add(c.playbackOverflows, ", slipped ");
    add(c.playbackSlips, "");
    return text;
}

} // namespace

std::filesystem::path DefaultStateFolder()
{
    // A variable that is set but empty counts as unset, so the next choice is tried.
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
    // A manifest that cannot be read stops boot before any machine exists, so a later shutdown
    // finds no machine and returns true at once.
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
    // The error-code form keeps a folder that exists or cannot be made from throwing; boot goes on
    // either way.
    std::filesystem::create_directories(options_.stateFolder, ec);
    kernel::MachineOptions machineOptions;
    machineOptions.stateFolder = options_.stateFolder;
    machineOptions.clock = options_.clock;
    // Leaks do not abort the machine; shutdown lists them and returns false.
    machineOptions.leaksAreFatal = false; // reported at shutdown instead
    machineOptions.echoDebugLog = options_.echoDebugLog;
    machine_ = std::make_unique<kernel::Machine>(machineOptions);
    if (!NT_SUCCESS(machine_->bootStatus())) {
        out_ << "cannot boot: " << machine_->bootError() << "\n";
        // Dropping the machine here makes shutdown and the slot methods treat the host as never
        // booted.
        machine_.reset();
        return false;
    }
    out_ << "kernel booted; state folder " << options_.stateFolder.string() << "\n";
    std::vector<portcls::EndpointDisplayName> names;
    for (const EndpointName& endpoint : manifest_->endpoints)
        names.push_back({endpoint.pinName, endpoint.displayName});
    audio_ = std::make_unique<portcls::AudioEngine>(*machine_, std::move(names));
    // Endpoint events can come from other threads, so these lines take outLock_ to keep them
    // whole.
    audio_->addEndpointListener([this](const portcls::EndpointInfo& endpoint, bool arrived) {
        std::lock_guard<std::mutex> held(outLock_);
        out_ << "audio endpoint " << endpoint.id << (arrived ? " arrived: " : " withdrawn: ")
             << (endpoint.kind == portcls::EndpointKind::Render ? "render" : "capture") << " \""
             << endpoint.displayName << "\" (" << endpoint.filterName << ")\n";
    });

    for (const DriverBinding& binding : manifest_->drivers) {
        std::string ids;
        for (const auto& id : binding.hardwareIds)
            ids += (ids.empty() ? "" : ", ") + Narrow(id);
        auto module = FindModule(binding.module, options_.driverFolders);
        // A module that is not found or does not load is recorded in missing_ and skipped; boot
        // still succeeds with the rest.
        if (!module) {
            out_ << "driver " << binding.service << " (" << ids << "): not built yet (no " << binding.module
                 << " in " << Join(options_.driverFolders) << "); its devices stay without this driver\n";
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
    // The ASIO driver, registered where hosts and COM look for it.
    clientRegistry_ = std::make_shared<ClientRegistry>();
    if (manifest_->asio) {
        const AsioRegistration& asio = *manifest_->asio;
        if (auto module = FindModule(asio.module, options_.driverFolders)) {
            PublishAsioDriver(*clientRegistry_, asio, std::filesystem::absolute(*module));
            out_ << "ASIO driver \"" << asio.name << "\": registered for hosts, module " << module->string() << "\n";
        } else {
            out_ << "ASIO driver \"" << asio.name << "\": not built yet (no " << asio.module << " in "
                 << Join(options_.driverFolders) << "); hosts do not see it\n";
        }
    }

    // The lookup keeps a pointer into manifest_, which lives as long as the host, and its own copy
    // of the folder list.
    InstallManifest* manifest = &*manifest_;
    std::vector<std::filesystem::path> folders = options_.driverFolders;
    machine_->pnp().setBindingLookup(
        [manifest, folders](const std::wstring& id) -> std::optional<kernel::DriverBinding> {
            const DriverBinding* binding = manifest->DriverFor(id);
            // An ID with no binding, or with a binding whose module is not found, gets no driver.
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
    std::string error;
    // A failed plug is only reported; boot still returns true.
    int slot = plugDevice(&error);
    auto node = slot >= 0 ? machine_->pnp().device(slots_[slot].pdo) : std::nullopt;
    if (!node)
        out_ << "device USB\\VID_5A45&PID_0160: not plugged in (" << error << ")\n";
    else
        out_ << "device " << Narrow(node->deviceId) << ": " << kernel::DeviceStateName(node->state)
             << (node->service.empty() ? "" : " by " + node->service) << "\n";
    return true;
}

bool MachineHost::shutdown()
{
    // Repeated calls, and calls after a failed boot, do nothing and report success.
    if (shutDown_ || !machine_)
        return true;
    shutDown_ = true;
    if (bus_) {
        std::lock_guard<std::mutex> held(devicesLock_);
        // The counters are read before the machine shuts down, while bus_ still exists for its
        // frame number.
        for (int i = 0; i < DeviceSlots; ++i)
            if (slots_[i].device) {
                out_ << "device " << i << ": " << DeviceTraffic(slots_[i].device->counters(), bus_->frameNumber())
                     << "\n";
            }
    }
    // The machine shuts down first; the audio engine and the bus go after it, and machine_ is
    // released last.
    std::vector<std::string> leaks = machine_->shutdown();
    audio_.reset();
    bus_.reset();
    // Lists every service loaded at boot, whatever the shutdown found.
    for (const auto& service : loaded_)
        out_ << "driver " << service << " unloaded\n";
    for (const auto& report : leaks)
        out_ << "leak: " << report << "\n";
    if (leaks.empty())
        out_ << "stopped cleanly: no pool left behind\n";
    machine_.reset();
    return leaks.empty();
}

int MachineHost::plugDevice(std::string* error)
{
    std::lock_guard<std::mutex> held(devicesLock_);
    if (!bus_) {
        *error = "the machine is not running";
        return -1;
    }
    int slot = 0;
    // Takes the lowest free slot: with slots 0 and 2 in use the new device gets slot 1.
    while (slot < DeviceSlots && slots_[slot].device)
        ++slot;
    if (slot == DeviceSlots) {
        *error = "all " + std::to_string(DeviceSlots) + " device slots are taken";
        return -1;
    }
    auto device = std::make_shared<usb::VirtualAudioDevice>();
    // Starts as a failure code so the message has a status even if plug does not set one.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = bus_->plug(device, &status);
    // On refusal the slot stays empty and the device is dropped.
    if (!pdo) {
        *error = "the bus refused the device (" + Hex(status) + ")";
        return -1;
    }
    slots_[slot] = {std::move(device), pdo};
    return slot;
}

bool MachineHost::unplugDevice(int slot, std::string* error)
{
    std::lock_guard<std::mutex> held(devicesLock_);
    if (slot < 0 || slot >= DeviceSlots || !slots_[slot].device || !bus_) {
        *error = "no device in slot " + std::to_string(slot);
        return false;
    }
    // The slot is cleared after the bus unplug and can be reused by the next plug.
    bus_->unplug(slots_[slot].pdo);
    slots_[slot] = {};
    return true;
}

NTSTATUS MachineHost::ejectDevice(int slot)
{
    std::lock_guard<std::mutex> held(devicesLock_);
    if (slot < 0 || slot >= DeviceSlots || !slots_[slot].device || !bus_)
        return STATUS_NO_SUCH_DEVICE;
    // The slot keeps its device after an eject; only unplugDevice empties it.
    return bus_->eject(slots_[slot].pdo);
}

std::shared_ptr<usb::VirtualAudioDevice> MachineHost::device(int slot)
{
    std::lock_guard<std::mutex> held(devicesLock_);
    if (slot < 0 || slot >= DeviceSlots)
        return nullptr;
    // Returns a shared reference, so the device object stays usable after it is unplugged.
    return slots_[slot].device;
}

std::vector<std::string> MachineHost::deviceStatus()
{
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> held(devicesLock_);
    for (int i = 0; i < DeviceSlots; ++i) {
        const Slot& slot = slots_[i];
        if (!slot.device)
            continue;
        auto node = machine_ ? machine_->pnp().device(slot.pdo) : std::nullopt;
        usb::DeviceCounters counters = slot.device->counters();
        // Picks the first case that applies: unknown to Plug and Play, then ejected, then the Plug
        // and Play state with its service when it has one.
        std::string state = !node ? std::string("not known to Plug and Play")
                            : bus_ && bus_->isEjected(slot.pdo)
                                ? std::string("ejected (no driver until unplugged and plugged again)")
                                : std::string(kernel::DeviceStateName(node->state)) +
                                      (node->service.empty() ? "" : " by " + node->service);
        std::string line = "device " + std::to_string(i) + ": ";
        line += state;
        line += ", rate ";
        line += std::to_string(slot.device->sampleRate());
        line += " Hz, ";
        // Without a bus the frame count is shown as 0.
        line += DeviceTraffic(counters, bus_ ? bus_->frameNumber() : 0);
        lines.push_back(std::move(line));
    }
    // Unplugged devices whose removal waits for the handles still open on them.
    if (machine_)
        for (const auto& node : machine_->pnp().devices()) {
            // Only top-level nodes, those with no parent PDO, in the surprise-removed state are
            // listed.
            if (node.parentPdo || node.state != kernel::DeviceState::SurpriseRemoved)
                continue;
            lines.push_back("unplugged device " + Narrow(node.deviceId) + "\\" + Narrow(node.instanceId) +
                            ": surprise removed" + (node.service.empty() ? "" : " by " + node.service) +
                            ", removal waits for its open handles");
        }
    return lines;
}

std::vector<std::string> MachineHost::poolReport()
{
    if (!machine_)
        return {"the machine is not running"};
    struct Module {
        std::string name;
        const void* begin;
        const void* end;
        PoolUse use;
    };
    std::vector<Module> modules;
    for (const auto& service : machine_->drivers().loaded()) {
        kernel::DriverImage* image = machine_->drivers().find(service);
        // Only images with a module file and a known code range can own blocks; every other block
        // counts as the machine's.
        if (image && !image->module.empty() && image->codeBegin)
            modules.push_back({service, image->codeBegin, image->codeEnd, {}});
    }
    PoolUse total;
    PoolUse machineOwn;
    std::map<std::string, PoolUse> tags;
    for (const auto& block : machine_->pool().liveBlocks()) {
        total.add(block);
        // Tags are kept in a std::map, so their lines come out sorted by tag name.
        tags[kernel::Pool::tagName(block.tag)].add(block);
        PoolUse* owner = &machineOwn;
        // A block belongs to the module whose code range, from begin up to but not including end,
        // holds its caller address; if ranges overlap the last match wins.
        for (auto& module : modules)
            if (block.caller >= module.begin && block.caller < module.end)
                owner = &module.use;
        owner->add(block);
    }
    std::vector<std::string> lines;
    // Lines come in a fixed order: the total, each module, the machine's share, each tag, then the
    // kernel object counts.
    lines.push_back("total: " + total.text());
    for (const auto& module : modules)
        lines.push_back("module " + module.name + ": " + module.use.text());
    lines.push_back("module machine: " + machineOwn.text());
    for (const auto& [tag, use] : tags)
        lines.push_back("tag '" + tag + "': " + use.text());
    kernel::KernelObjectCounts objects = kernel::LiveKernelObjects();
    lines.push_back("kernel objects: " + std::to_string(objects.events) + " events, " +
                    std::to_string(objects.mdls) + " MDLs, " + std::to_string(objects.userMappings) +
                    " user mappings, " + std::to_string(objects.requests) + " requests, " +
                    std::to_string(objects.files) + " open files");
    return lines;
}

} // namespace pelgar::host
