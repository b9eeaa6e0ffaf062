// What pelgar-machine does, apart from its command line and signals: boot the
// kernel stand-in, read the installation manifest, load the driver modules it
// names that exist, bind them to their hardware IDs for the Plug and Play
// manager, and shut everything down with a leak report.
#pragma once

#include "InstallManifest.h"

#include <pelgar/kernel/Machine.h>

#include "Bus/UsbBus.h"
#include "Device/VirtualAudioDevice.h"

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace pelgar::host {

struct MachineHostOptions {
    std::filesystem::path manifest;
    std::vector<std::filesystem::path> driverFolders; // searched in order for module files
    std::filesystem::path stateFolder;
    kernel::ClockMode clock = kernel::ClockMode::RealTime;
    bool echoDebugLog = false;
};

class MachineHost {
public:
    // Writes what it does, one line per step, to out.
    MachineHost(MachineHostOptions options, std::ostream& out);
    ~MachineHost();

    // Boots the machine and loads the drivers; false (with the reason written)
    // when the machine cannot run: an unreadable manifest or a damaged registry.
    bool boot();

    // Removes every device and unloads every driver; answers whether
    // everything left cleanly (no pool leaked).
    bool shutdown();

    kernel::Machine* machine() { return machine_.get(); }
    const std::vector<std::string>& loadedServices() const { return loaded_; }
    const std::vector<std::string>& missingModules() const { return missing_; }

private:
    MachineHostOptions options_;
    std::ostream& out_;
    std::optional<InstallManifest> manifest_;
    std::unique_ptr<kernel::Machine> machine_;
    // The USB bus with the one virtual device plugged in at boot (destroyed
    // before the machine).
    std::unique_ptr<usb::UsbBus> bus_;
    std::shared_ptr<usb::VirtualAudioDevice> device_;
    std::vector<std::string> loaded_;
    std::vector<std::string> missing_;
    bool shutDown_ = false;
};

// Where the machine keeps its state unless told otherwise:
// $XDG_STATE_HOME/pelgar, else ~/.local/state/pelgar, else /tmp/pelgar-<uid>.
std::filesystem::path DefaultStateFolder();

} // namespace pelgar::host
