// What pelgar-machine does, apart from its command line and signals: boot the
// kernel stand-in, read the installation manifest, load the driver modules it
// names that exist, bind them to their hardware IDs for the Plug and Play
// manager, and shut everything down with a leak report.
#pragma once

#include "ClientRegistry.h"
#include "InstallManifest.h"

#include <pelgar/kernel/Machine.h>
#include <pelgar/portcls/AudioEngine.h>

#include "Bus/UsbBus.h"
#include "Device/VirtualAudioDevice.h"

#include <filesystem>
#include <memory>
#include <mutex>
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
    // What programs read of the machine's registry (from the manifest), for
    // the server to publish; null before boot.
    std::shared_ptr<const ClientRegistry> clientRegistry() const { return clientRegistry_; }

    // The audio engine: the endpoints of the adapter drivers' filters
    // (named by the manifest's [[endpoint]] table) and the programs' streams.
    portcls::AudioEngine* audio() { return audio_.get(); }

    // Devices on the bus, in up to eight slots (slot 0 is plugged at boot).
    static constexpr int DeviceSlots = 8;
    // Plugs a new virtual device into the first free slot; its number, or
    // -1 with the reason in *error.
    int plugDevice(std::string* error);
    // The cable of the device in slot is pulled; false with *error when the
    // slot holds no device.
    bool unplugDevice(int slot, std::string* error);
    // The user's "safely remove" of the device in slot: query-remove, then
    // remove through the PnP manager. The device stays in its slot without a
    // driver (still plugged in and clocked) until it is unplugged; plugging
    // it back in is a new `plug`. An NTSTATUS: STATUS_DEVICE_BUSY while a
    // handle is open, a driver's veto, STATUS_INVALID_DEVICE_STATE when
    // already ejected, STATUS_NO_SUCH_DEVICE for an empty slot; nothing
    // changes on any of them.
    NTSTATUS ejectDevice(int slot);
    // The device in slot (nullptr when empty or out of range).
    std::shared_ptr<usb::VirtualAudioDevice> device(int slot);
    // One line per occupied slot: number, Plug and Play state, rate, packets;
    // then one line per unplugged device whose removal still waits for its
    // open handles ("unplugged device: ...").
    std::vector<std::string> deviceStatus();
    // Pool in use (blocks and bytes, non-paged and paged) in total, per
    // loaded driver module (every one listed; "machine" is the kernel
    // stand-in and its built-in drivers) and per tag, then the kernel's other
    // live objects. See README.md for the lines.
    std::vector<std::string> poolReport();
    const std::vector<std::string>& loadedServices() const { return loaded_; }
    const std::vector<std::string>& missingModules() const { return missing_; }

private:
    MachineHostOptions options_;
    std::ostream& out_;
    std::optional<InstallManifest> manifest_;
    std::shared_ptr<ClientRegistry> clientRegistry_;
    std::unique_ptr<kernel::Machine> machine_;
    std::unique_ptr<portcls::AudioEngine> audio_; // built after the machine, gone before it
    std::mutex outLock_;                          // endpoint lines come from Plug and Play threads
    // The USB bus and the devices plugged into it (destroyed before the
    // machine). Slots are changed under devicesLock_.
    struct Slot {
        std::shared_ptr<usb::VirtualAudioDevice> device;
        PDEVICE_OBJECT pdo = nullptr;
    };
    std::unique_ptr<usb::UsbBus> bus_;
    std::mutex devicesLock_;
    Slot slots_[DeviceSlots];
    std::vector<std::string> loaded_;
    std::vector<std::string> missing_;
    bool shutDown_ = false;
};

// Where the machine keeps its state unless told otherwise:
// $XDG_STATE_HOME/pelgar, else ~/.local/state/pelgar, else /tmp/pelgar-<uid>.
std::filesystem::path DefaultStateFolder();

} // namespace pelgar::host
