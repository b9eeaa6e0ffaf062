// One port of the bus with the device plugged into it: the physical device
// object's state. Answers the URBs a function driver submits (control URBs
// synchronously through the device's default pipe, isochronous transfers
// queued per pipe) and serves the queued packets one bus frame at a time.
//
// Requests the port owns while they wait are linked through
// Tail.Overlay.ListEntry; DriverContext holds the URB, the transfer buffer,
// the pipe and the next packet index. Nothing on the submit, frame or
// completion paths allocates.
#pragma once

#include <wdm.h>
#include <usbdi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Device/VirtualAudioDevice.h"

namespace pelgar::usb {

// Requests finished in one frame (or by one abort), linked through
// Tail.Overlay.ListEntry, completed once the port's lock is released.
class CompletionList {
public:
    CompletionList() { InitializeListHead(&head_); }
    CompletionList(const CompletionList&) = delete;
    CompletionList& operator=(const CompletionList&) = delete;

    void push(PIRP irp) { InsertTailList(&head_, &irp->Tail.Overlay.ListEntry); }
    PIRP pop();
    bool empty() const { return IsListEmpty(&head_); }
    // Moves every request of `other` to the end of this list.
    void append(CompletionList& other);
    // Completes every request at DISPATCH_LEVEL, in order.
    void completeAll();

private:
    LIST_ENTRY head_;
};

// The real-time bus clock as a port sees it: the frame a transfer submitted
// now may start in at the earliest (while the clock lets idle frames wait to
// run them in a batch, the frame in progress by the clock; 0 while it runs
// every frame), and a word when a transfer is queued that completes before
// the clock planned to wake. Called with the port's lock held; it takes no
// lock of a port.
class FrameClock {
public:
    virtual uint64_t earliestStart() const = 0;
    virtual void transferQueued(bool out, uint64_t completionFrame) = 0;

protected:
    ~FrameClock() = default;
};

class UsbPort {
public:
    static constexpr size_t MaxPipes = 32;
    static constexpr size_t MaxInterfaces = 32;
    static constexpr size_t MaxEndpointsPerInterface = 30;
    // How far ahead an explicit start frame may lie.
    static constexpr uint32_t MaxStartFrameLead = 1024;

    // `clock` is the real-time clock, nullptr for the manual one.
    UsbPort(uint32_t number, std::shared_ptr<VirtualAudioDevice> device, uint64_t firstFrame,
            FrameClock* clock = nullptr);
    ~UsbPort();
    UsbPort(const UsbPort&) = delete;
    UsbPort& operator=(const UsbPort&) = delete;

    uint32_t number() const { return number_; }
    VirtualAudioDevice& device() { return *device_; }
    const std::shared_ptr<VirtualAudioDevice>& devicePointer() const { return device_; }
    PDEVICE_OBJECT pdo() const { return pdo_; }
    void setPdo(PDEVICE_OBJECT pdo) { pdo_ = pdo; }
    bool connected() const { return connected_.load(std::memory_order_acquire); }
    // Ejected (removed in order by the user's request) while still plugged
    // in: the removal request leaves the physical device object in place.
    bool ejected() const { return ejected_.load(std::memory_order_acquire); }
    void setEjected(bool ejected) { ejected_.store(ejected, std::memory_order_release); }
    // The device descriptor read at enumeration.
    const USB_DEVICE_DESCRIPTOR& deviceDescriptor() const { return deviceDescriptor_; }

    // Enumeration at plug time: bus reset, device descriptor through the
    // default pipe. STATUS_SUCCESS or why the device cannot be used.
    NTSTATUS enumerate();

    // IRP_MJ_INTERNAL_DEVICE_CONTROL on the physical device object.
    NTSTATUS dispatchInternalControl(PIRP irp);

    // One bus frame: the OUT packet due on the playback pipe, then the
    // device's capture frame (with the IN packet due, or none). Finished
    // transfers go to the lists, to be completed by the caller.
    void runFrame(uint64_t frame, CompletionList& playbackDone, CompletionList& captureDone);

    // The cable was pulled: every waiting transfer ends with
    // STATUS_DEVICE_NOT_CONNECTED / USBD_STATUS_DEVICE_GONE, new ones fail so.
    void disconnect(CompletionList& done);
    // The stack is going away (surprise removal or removal request):
    // waiting transfers end as after a disconnect; the port takes no more.
    void shutDown(CompletionList& done);

    // Transfers waiting (queued or lost) on all pipes.
    size_t pendingTransfers() const;
    // The first frame at whose end a queued transfer completes (OUT
    // transfers only, or all); UINT64_MAX when none is queued.
    uint64_t nextCompletion(bool outOnly) const;

private:
    struct Pipe {
        bool open = false;
        uint32_t generation = 0;
        uint8_t interfaceNumber = 0;
        uint8_t endpointAddress = 0;
        uint8_t interval = 0;
        uint16_t maxPacket = 0;
        USBD_PIPE_TYPE type = UsbdPipeTypeControl;
        uint64_t nextFreeFrame = 0;
        LIST_ENTRY queue;   // scheduled transfers in start-frame order
        LIST_ENTRY lost;    // transfers whose packet vanished: they wait for cancel or abort
    };
    struct Interface {
        bool used = false;
        uint8_t number = 0;
        uint8_t alternate = 0;
        uint8_t pipeCount = 0;
        uint8_t pipes[MaxEndpointsPerInterface] = {};
    };
    struct EndpointList {
        uint8_t count = 0;
        const USB_ENDPOINT_DESCRIPTOR* endpoints[MaxEndpointsPerInterface] = {};
    };

    static void CancelTransfer(PDEVICE_OBJECT device, PIRP irp);

    NTSTATUS finishControl(PIRP irp, PURB urb, USBD_STATUS status);
    USBD_STATUS controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                void* buffer, ULONG* length);
    USBD_STATUS descriptorRequest(PURB urb);
    USBD_STATUS classOrVendorRequest(PURB urb);
    USBD_STATUS rawControlTransfer(PURB urb);
    USBD_STATUS selectConfiguration(PURB urb);
    USBD_STATUS selectInterface(PURB urb);
    USBD_STATUS pipeRequest(PURB urb);
    NTSTATUS submitIsochronous(PIRP irp, PURB urb);

    // The endpoints of an interface setting in the stored configuration.
    bool endpointsOf(const USB_INTERFACE_DESCRIPTOR* setting, EndpointList& list) const;
    const USB_INTERFACE_DESCRIPTOR* findSetting(uint8_t number, uint8_t alternate) const;
    // Opens the pipes of `setting` into `iface` and fills `info`; the caller
    // has checked that free pipe slots suffice.
    void openPipes(Interface& iface, const USB_INTERFACE_DESCRIPTOR* setting, const EndpointList& endpoints,
                   PUSBD_INTERFACE_INFORMATION info);
    void closePipes(Interface& iface, CompletionList& aborted);
    void closeAll(CompletionList& aborted);
    size_t freePipeSlots() const;
    Pipe* pipeFromHandle(USBD_PIPE_HANDLE handle);
    Interface* interfaceByNumber(uint8_t number);
    // Ends every transfer of the pipe with `status` / `usbdStatus`.
    void flushPipe(Pipe& pipe, NTSTATUS status, USBD_STATUS usbdStatus, CompletionList& done);
    // Where a pipe's packets go: the device's OUT or IN packet path, or
    // nowhere (an endpoint the device does not have).
    enum class Endpoint { Playback, Capture, Absent };
    void serve(Pipe* pipe, uint64_t frame, Endpoint endpoint, CompletionList& done);
    // Takes the transfer off its list for completion; false when a cancel
    // routine already owns it.
    bool takeForCompletion(PIRP irp);

    USBD_PIPE_HANDLE handleOf(size_t slot) const;
    // The frame a transfer submitted now may start in (lock held).
    uint64_t currentFrame() const;
    USBD_CONFIGURATION_HANDLE configurationHandle() const;

    const uint32_t number_;
    const std::shared_ptr<VirtualAudioDevice> device_;
    PDEVICE_OBJECT pdo_ = nullptr;
    FrameClock* const clock_;
    std::atomic<bool> connected_{true};
    std::atomic<bool> accepting_{true};
    std::atomic<bool> ejected_{false};
    USB_DEVICE_DESCRIPTOR deviceDescriptor_{};

    mutable std::mutex lock_;
    uint64_t nextFrame_;                   // the frame this port serves next
    uint32_t generation_ = 0;              // bumps with every pipe opened and every configuration
    uint32_t configurationGeneration_ = 0; // 0: unconfigured
    std::vector<uint8_t> configuration_;   // the selected configuration, as the driver passed it
    std::array<Pipe, MaxPipes> pipes_;
    std::array<Interface, MaxInterfaces> interfaces_;
};

// The NTSTATUS a request ends with for a USBD status.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status);

} // namespace pelgar::usb
