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
// frame k ends at start + (k + 1) ms (absolute deadlines, so late frames are
// caught up and the rate never drifts). Like a host controller the bus wakes
// when a transfer is due to complete, not every frame: the capture completion
// thread sleeps until the end of the next frame in which any transfer ends (or
// an idle tick), runs the frames due, hands the playback completions over and
// completes the capture ones; the playback completion thread sleeps until a
// little after the end of the frame in which its next transfer ends and
// completes what it was handed. Neither wakes the other while both keep time.
//
// In each frame and for each connected device the bus sends the OUT packet
// due on the playback pipe, then runs the device's capture frame (with the
// IN packet due, or with none: the device's analog side is clocked by it).
#pragma once

#include <wdm.h>

#include <array>
#include <atomic>
#include <chrono>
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

class UsbBus : private FrameClock {
public:
    static constexpr size_t MaxDevices = 8;
    // With nothing due the real-time clock still runs the devices' frames
    // (their analog side) at least this often, a batch at a time.
    static constexpr uint64_t IdleFrames = 10;
    // The playback thread wakes this long after the end of its frame, by when
    // the capture thread has run the frame and handed its completions over.
    static constexpr std::chrono::microseconds PlaybackLag{250};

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
    using Clock = std::chrono::steady_clock;

    void runOneFrame(CompletionList& playbackDone, CompletionList& captureDone);

    // ---- The real-time clock ----
    uint64_t earliestStart() const override;
    // The frame in progress by the clock (frames whose end has passed).
    uint64_t frameInProgress() const;
    void transferQueued(bool out, uint64_t completionFrame) override;
    Clock::time_point frameEnd(uint64_t frame) const { return origin_ + std::chrono::milliseconds(frame + 1); }
    // The first frame in which a queued transfer (OUT only, or any) ends.
    uint64_t nextCompletion(bool outOnly) const;
    void captureThread();
    void playbackThread();
    // The capture thread: playback completions of the frames just run go
    // to the playback thread; while catching up, they finish first.
    void handOverPlayback(CompletionList& done, uint64_t framesRun, bool catchingUp);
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

    // Real-time clock. Each completion thread sleeps until a planned frame
    // ends; a transfer queued that ends sooner wakes it (the submission
    // count tells a thread about queueing it may have missed while planning).
    Clock::time_point origin_;
    struct Sleeper {
        std::mutex lock;
        std::condition_variable wake;
        std::atomic<uint64_t> plannedFrame{0}; // 0 while awake: nobody needs waking
    };
    Sleeper sleepers_[2]; // [0] playback, [1] capture
    std::atomic<uint64_t> submissions_{0};
    // Nothing queued: the capture thread runs the frames in idle batches, so
    // a new transfer starts at the frame in progress by the clock.
    std::atomic<bool> idle_{true};
    // Playback completions handed from the capture thread to the playback thread.
    struct HandOver {
        std::mutex lock;
        std::condition_variable ready;   // signalled only for a thread that waits
        std::condition_variable drained;
        CompletionList requests;
        uint64_t framesHanded = 0;       // frames whose playback completions are in requests
        bool waiting = false;            // the playback thread waits for a frame
        bool busy = false;               // a batch is being completed
    } handOver_;
    std::atomic<bool> stopping_{false};         // the capture thread stops
    std::atomic<bool> playbackStopping_{false}; // the playback thread finishes what it holds and stops
    std::thread completionThreads_[2];
};

} // namespace pelgar::usb
