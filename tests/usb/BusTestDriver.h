// A small function driver for the bus tests ("usbtestfn", built in): it
// attaches to the bus's physical device object, reads the descriptors and
// selects the configuration when the device starts, and streams through
// IsoStream: a set of isochronous transfers resubmitted from their own
// completion routines, as a streaming driver does.
#pragma once

#include <wdm.h>
#include <usbdi.h>
#include <usbdlib.h>

#include <pelgar/kernel/Machine.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace pelgar::usb::test {

// What the driver found at start.
struct FunctionDevice {
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    NTSTATUS startStatus = STATUS_PENDING;
    USB_DEVICE_DESCRIPTOR deviceDescriptor{};
    PUSB_CONFIGURATION_DESCRIPTOR configuration = nullptr; // pool
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    PURB selectUrb = nullptr; // the select-configuration answer (pool)
    std::atomic<bool> surpriseRemoved{false};
    std::atomic<bool> removed{false};
};

class TestFunctionDriver {
public:
    // Loads the driver and binds it to every "USB\VID_5A45&PID_0160" device.
    static void install(kernel::Machine& machine);
    // The device object stack of the most recently added device.
    static FunctionDevice* last();
};

// Sends one URB down synchronously (passive level) and answers the request's status.
NTSTATUS SubmitUrb(PDEVICE_OBJECT lower, PURB urb);

// Descriptor read through URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE.
struct DescriptorAnswer {
    NTSTATUS status;
    USBD_STATUS usbdStatus;
    std::vector<uint8_t> bytes; // as many as the device sent
};
DescriptorAnswer ReadDescriptor(PDEVICE_OBJECT lower, UCHAR type, UCHAR index, ULONG length,
                                USHORT function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);

// Selects an alternate setting; answers the status and the new interface
// information (a copy, pipes included).
struct SelectedInterface {
    NTSTATUS status;
    USBD_STATUS usbdStatus;
    std::vector<uint8_t> info; // USBD_INTERFACE_INFORMATION bytes
    const USBD_INTERFACE_INFORMATION* interface() const
    {
        return reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(info.data());
    }
};
SelectedInterface SelectInterface(FunctionDevice& device, UCHAR number, UCHAR alternate, ULONG pipes);

// Class SET_CUR of the sampling frequency on an endpoint.
NTSTATUS SetSampleRate(PDEVICE_OBJECT lower, UCHAR endpoint, ULONG rate);
// SYNC_RESET_PIPE_AND_CLEAR_STALL (or another pipe function).
NTSTATUS PipeRequest(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE pipe, USHORT function,
                     USBD_STATUS* usbdStatus = nullptr);

// A stream of `transfers` one-packet isochronous transfers on one pipe,
// ASAP scheduled and resubmitted from the completion routine until stopped or
// until a transfer ends with a cancel or device-gone status (then it
// retires). Capture: records every received frame count and the samples;
// playback: sends rate/1000 frames per packet (plus one when the fractional
// accumulator says so) taken from a test signal.
class IsoStream {
public:
    static constexpr uint32_t MaxTransfers = 10;
    static constexpr uint32_t HistoryLength = 8192;
    static constexpr uint32_t BufferBytes = 512;

    IsoStream(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE pipe, bool in, uint32_t transfers, uint32_t rate);
    ~IsoStream(); // requires no transfer in flight (stop first)

    // Playback: the frames (stereo, int16) sent in order, repeated.
    void setPlaybackSignal(std::vector<int16_t> interleaved);
    // Capture: keep up to `frames` received frames.
    void keepCapture(size_t frames);

    NTSTATUS start();
    // Aborts the pipe until every transfer has retired (they end cancelled).
    void stop();
    bool cancelOne(uint32_t index);

    uint32_t inFlight() const { return inFlight_.load(std::memory_order_acquire); }
    uint64_t completions() const { return completions_.load(std::memory_order_acquire); }
    uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
    // Per completion: frames in the packet (capture: received; playback: sent).
    std::vector<uint16_t> history() const;
    // Statuses seen when transfers retired: request status, URB status,
    // first packet status.
    struct Retired {
        NTSTATUS status;
        USBD_STATUS urbStatus;
        USBD_STATUS packetStatus;
    };
    std::vector<Retired> retired() const;
    // Completions whose packet carried an error status.
    uint64_t packetErrors() const { return packetErrors_.load(std::memory_order_acquire); }
    USBD_STATUS lastPacketStatus() const { return lastPacketStatus_.load(std::memory_order_acquire); }
    USBD_STATUS lastUrbStatus() const { return lastUrbStatus_.load(std::memory_order_acquire); }
    NTSTATUS lastStatus() const { return lastStatus_.load(std::memory_order_acquire); }
    std::vector<int16_t> captured() const;
    // Resubmit a transfer that came back with STATUS_DEVICE_NOT_CONNECTED
    // (once per transfer: the retry fails the same way and retires).
    void resubmitWhenGone() { resubmitWhenGone_ = true; }
    uint64_t goneResubmits() const { return goneResubmits_.load(std::memory_order_acquire); }
    std::thread::id completionThread() const { return completionThread_.load(std::memory_order_acquire); }

private:
    struct Slot {
        IsoStream* stream;
        uint32_t index;
        PIRP irp;
        PURB urb;
        uint8_t* buffer;
        bool retried;
    };
    static NTSTATUS Completion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    void build(Slot& slot);
    void send(Slot& slot);
    void retire(Slot& slot);

    PDEVICE_OBJECT lower_;
    USBD_PIPE_HANDLE pipe_;
    bool in_;
    uint32_t count_;
    uint32_t rate_;
    uint32_t accumulator_ = 0;
    Slot slots_[MaxTransfers]{};
    std::atomic<uint32_t> inFlight_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> completions_{0};
    std::atomic<uint64_t> frames_{0};
    std::atomic<uint64_t> packetErrors_{0};
    std::atomic<USBD_STATUS> lastPacketStatus_{0};
    std::atomic<USBD_STATUS> lastUrbStatus_{0};
    std::atomic<NTSTATUS> lastStatus_{0};
    std::vector<uint16_t> history_;
    std::atomic<uint32_t> historyCount_{0};
    std::vector<Retired> retired_;
    std::atomic<uint32_t> retiredCount_{0};
    std::atomic<uint32_t> retiredSlots_{0};
    bool resubmitWhenGone_ = false;
    std::atomic<uint64_t> goneResubmits_{0};
    std::atomic<std::thread::id> completionThread_{};
    std::vector<int16_t> playback_;
    size_t playbackPosition_ = 0;
    std::vector<int16_t> capture_;
    std::atomic<size_t> captureCount_{0};
};

} // namespace pelgar::usb::test
