// A small USB bus for the driver tests: one physical device object for the
// virtual audio device, answering the URBs a function driver sends (control
// requests, configuration and interface selection, pipe resets, isochronous
// transfers). Isochronous transfers wait in per-endpoint queues and complete
// one per bus frame when the test runs frames, at dispatch level. Faults can
// be injected per completion.
#pragma once

#include <wdm.h>
#include <usb.h>

#include "Device/VirtualAudioDevice.h"

#include <cstdint>
#include <vector>

namespace cntrl::test {

struct ClassRequestRecord {
    UCHAR requestType;
    UCHAR request;
    USHORT value;
    USHORT index;
    std::vector<uint8_t> data;
};

// A completion the next transfer of a direction gets instead of the device's.
struct InjectedCompletion {
    NTSTATUS irpStatus;
    USBD_STATUS urbStatus;
    USBD_STATUS packetStatus;
};

struct FrameRecord {
    uint32_t playbackBytes; // 0 when no OUT transfer was queued
    bool captureServed;
};

class UsbTestBus {
public:
    static void install(pelgar::usb::VirtualAudioDevice& device);
    static PDEVICE_OBJECT plugIn();
    // One bus frame per count: the OUT packet first, then the IN packet.
    static void runFrames(uint32_t count);
    // Only one direction's side of `count` frames (the two sides may run on
    // two threads at once, as two processors would complete them).
    static void runFrames(pelgar::usb::Direction direction, uint32_t count);
    // The device goes away: queued transfers complete with
    // STATUS_DEVICE_NOT_CONNECTED, new ones fail at once.
    static void unplug();
    static void inject(pelgar::usb::Direction direction, InjectedCompletion completion, uint32_t count = 1);
    // A stack slow to cancel: cancellation requests are noted but the
    // transfers stay queued until frames serve them.
    static void setIgnoreCancel(bool ignore);
    static size_t queued(pelgar::usb::Direction direction);
    static std::vector<ClassRequestRecord> takeClassRequests();
    static std::vector<FrameRecord> takeFrames();
    static uint32_t isoSubmissions(pelgar::usb::Direction direction);
    static void deleteAll();
};

} // namespace cntrl::test
