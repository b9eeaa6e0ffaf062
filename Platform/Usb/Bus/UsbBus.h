// The USB bus: a built-in bus driver ("usbbus") whose physical device
// objects are the devices plugged into its ports, and the bus clock that
// runs the 1 ms frames.
//
//   kernel::Machine machine(options);
//   UsbBus bus(machine);                                  // manual clock
//   auto device = std::make_shared<VirtualAudioDevice>();
//   PDEVICE_OBJECT pdo = bus.plug(device);                // enumerated, reported, driver started
//   bus.runFrames(10);                                    // ten frames on this thread
//   bus.eject(pdo);                                       // safely removed: no driver, still plugged in
//   bus.unplug(pdo);                                      // cable pulled: surprise removal
//   machine.shutdown();                                   // before the bus goes
//
// Manual clock: nothing moves until runFrames(n); every transfer due in those
// frames completes on the calling thread before it returns. Real-time clock:
// a frame thread runs frame k at start + k ms (absolute deadlines, so late
// frames are caught up and the rate never drifts); capture completions run on
// one completion thread, playback completions on another.
//
// In each frame and for each connected device the bus sends the OUT packet
// due on the playback pipe, then runs the device's capture frame (with the
// IN packet due, or with none: the device's analog side is clocked by it).
#pragma once

#include <wdm.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Bus/UsbPort.h"
#include "Device/VirtualAudioDevice.h"

namespace pelgar::kernel {
class Machine;
}

namespace pelgar::usb {

enum class BusClock { Manual, RealTime };

struct UsbBusOptions {
    BusClock clock = BusClock::Manual;
};

class UsbBus {
public:
    static constexpr size_t MaxDevices = 8;

    // Loads the built-in bus driver "usbbus" into the machine (one bus per
    // machine) and, with the real-time clock, starts the frame and
    // completion threads.
    explicit UsbBus(kernel::Machine& machine, UsbBusOptions options = {});
    // Stops the threads. Devices still plugged are unplugged first; shut
    // the machine down before destroying the bus to remove them in order.
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs a device into the first free port: a bus reset and the device
    // descriptor read through the default pipe, then a physical device
    // object reported to the PnP manager (which binds, adds and starts the
    // function driver before this returns). nullptr when every port is taken
    // or the device does not enumerate; *status says why.
    PDEVICE_OBJECT plug(std::shared_ptr<VirtualAudioDevice> device, NTSTATUS* status = nullptr);
    // The cable is pulled: the device is gone (VirtualAudioDevice::surpriseRemove),
    // its waiting transfers end with STATUS_DEVICE_NOT_CONNECTED /
    // USBD_STATUS_DEVICE_GONE, and the PnP manager is told (surprise removal,
    // then the removal request on which the PDO deletes itself).
    void unplug(PDEVICE_OBJECT pdo);
    // The user's "safely remove": an orderly removal through the PnP manager
    // (PnpManager::ejectDevice: refused with STATUS_DEVICE_BUSY while handles
    // are open, vetoable by the drivers; nothing changes then). Once done the
    // device stays plugged in without a driver: connected and clocked, its
    // transfers refused, its PDO known to PnP as removed, until unplug()
    // takes it off the bus. STATUS_NO_SUCH_DEVICE for a device not (or no
    // longer) plugged in, STATUS_INVALID_DEVICE_STATE when already ejected.
    NTSTATUS eject(PDEVICE_OBJECT pdo);
    bool isEjected(PDEVICE_OBJECT pdo) const;

    // Manual clock only: runs n frames on the calling thread.
    void runFrames(uint32_t n);
    // The number of the next frame to run (frames run so far).
    uint64_t frameNumber() const { return frame_.load(std::memory_order_acquire); }

    BusClock clock() const { return options_.clock; }
    // The device in the port of a PDO this bus made, or nullptr.
    std::shared_ptr<VirtualAudioDevice> deviceOf(PDEVICE_OBJECT pdo) const;
    // Devices whose PDO still exists (unplugged ones until their removal).
    size_t deviceCount() const;
    // Transfers the bus holds for the device of `pdo` (queued or lost).
    size_t pendingTransfers(PDEVICE_OBJECT pdo) const;

private:
    friend struct BusDispatch;

    void runOneFrame(CompletionList& playbackDone, CompletionList& captureDone);
    void frameThread();
    void completionThread(int direction);
    void releasePort(UsbPort* port);
    UsbPort* portOf(PDEVICE_OBJECT pdo) const;

    kernel::Machine& machine_;
    const UsbBusOptions options_;
    PDRIVER_OBJECT driver_ = nullptr;

    mutable std::mutex portsLock_; // the port table; taken before a port's lock
    std::array<std::unique_ptr<UsbPort>, MaxDevices> ports_;
    std::mutex plugLock_;          // one plug or unplug at a time

    std::atomic<uint64_t> frame_{0};
    std::mutex runLock_;           // one frame at a time

    // Real-time clock: completed transfers handed to the completion threads.
    struct CompletionQueue {
        std::mutex lock;
        std::condition_variable ready;
        CompletionList requests;
        bool busy = false;  // a batch is being completed
        bool stop = false;
        std::condition_variable drained;
    };
    CompletionQueue queues_[2]; // [0] playback, [1] capture
    std::atomic<bool> stopping_{false};
    std::thread frameThread_;
    std::thread completionThreads_[2];
};

} // namespace pelgar::usb
