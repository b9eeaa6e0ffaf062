// The bus with the manual clock: plugging and PnP, control URBs through the
// device, the isochronous schedule frame by frame, cancel, unplug and faults.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <numeric>

#include "BusFixture.h"
#include "usbaudio.h"

namespace pelgar::usb::test {
namespace {

using BusTest = BusFixture;

TEST_F(BusTest, PlugReportsTheDeviceAndTheDriverConfiguresIt)
{
    // The fixture has already plugged the device and let the driver start it, so the PnP record
    // can be read at once. The hardware ids run from most to least specific: the
    // revision-qualified id first, then the same id as the device id.
    auto info = machine->pnp().device(pdo);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->state, kernel::DeviceState::Started);
    EXPECT_EQ(info->deviceId, L"USB\\VID_5A45&PID_0160");
    ASSERT_EQ(info->hardwareIds.size(), 2u);
    EXPECT_EQ(info->hardwareIds[0], L"USB\\VID_5A45&PID_0160&REV_0100");
    EXPECT_EQ(info->hardwareIds[1], L"USB\\VID_5A45&PID_0160");
    EXPECT_EQ(info->service, "usbtestfn");

    EXPECT_EQ(device->configuration(), ConfigurationValue);
    ASSERT_NE(fn->configurationHandle, nullptr);
    // The select-configuration URB kept by the driver holds one USBD_INTERFACE_INFORMATION per
    // interface, packed back to back. Each entry's Length includes its pipe array, so adding
    // Length to the entry's address steps to the next one. At alternate setting 0 no interface has
    // pipes.
    auto* iface = &fn->selectUrb->UrbSelectConfiguration.Interface;
    for (uint8_t n = 0; n < InterfaceCount; ++n) {
        EXPECT_EQ(iface->InterfaceNumber, n);
        EXPECT_EQ(iface->AlternateSetting, 0);
        EXPECT_EQ(iface->Class, USB_DEVICE_CLASS_AUDIO);
        EXPECT_EQ(iface->NumberOfPipes, 0u);
        EXPECT_NE(iface->InterfaceHandle, nullptr);
        iface = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(iface) + iface->Length);
    }
}

TEST_F(BusTest, DescriptorReadsPassTheDevicesAnswersOn)
{
    // 18 is the full size of a standard device descriptor, so this read asks for exactly the whole
    // descriptor and must match the device's bytes one for one.
    DescriptorAnswer d = ReadDescriptor(fn->lower, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18);
    ASSERT_EQ(d.status, STATUS_SUCCESS);
    EXPECT_EQ(d.usbdStatus, USBD_STATUS_SUCCESS);
    auto expected = deviceDescriptorBytes();
    EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), expected.begin(), expected.end()));

    // Asking for more than the device has gives what it has.
    DescriptorAnswer config = ReadDescriptor(fn->lower, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 4096);
    ASSERT_EQ(config.status, STATUS_SUCCESS);
    EXPECT_EQ(config.bytes.size(), configurationDescriptorBytes().size());

    // A short answer is reported with its true length; the request succeeds.
    device->setDescriptorFault(DescriptorFault::ShortAnswer, 1);
    // The ShortAnswer fault cuts the 18-byte descriptor to 17 bytes. The URB still reports success
    // with that shorter length, so a driver must check the returned length itself.
    DescriptorAnswer shortAnswer = ReadDescriptor(fn->lower, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18);
    EXPECT_EQ(shortAnswer.status, STATUS_SUCCESS);
    EXPECT_EQ(shortAnswer.bytes.size(), 17u);
    device->setDescriptorFault(DescriptorFault::WrongType, 1);
    DescriptorAnswer wrongType = ReadDescriptor(fn->lower, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18);
    EXPECT_EQ(wrongType.status, STATUS_SUCCESS);
    // Byte 1 of a descriptor is its bDescriptorType. The WrongType fault changes it while the
    // request still succeeds.
    EXPECT_NE(wrongType.bytes[1], USB_DEVICE_DESCRIPTOR_TYPE);
    device->setDescriptorFault(DescriptorFault::BadTotalLength, 1);
    DescriptorAnswer badTotal = ReadDescriptor(fn->lower, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9);
    ASSERT_EQ(badTotal.bytes.size(), 9u);
    // Bytes 2 and 3 of a configuration descriptor are wTotalLength. The fault puts 8 in the low
    // byte, which is less than the 9-byte header that was read, so the total length cannot be
    // trusted.
    EXPECT_EQ(badTotal.bytes[2], 8);

    // A descriptor the device does not have stalls.
    DescriptorAnswer missing = ReadDescriptor(fn->lower, USB_STRING_DESCRIPTOR_TYPE, 77, 255);
    // String index 77 is not in the device, so the control transfer stalls. A stall maps to
    // STATUS_UNSUCCESSFUL with USBD_STATUS_STALL_PID in the URB.
    EXPECT_EQ(missing.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(missing.usbdStatus, USBD_STATUS_STALL_PID);

    // A silent device.
    device->setResponding(false);
    DescriptorAnswer silent = ReadDescriptor(fn->lower, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18);
    EXPECT_EQ(silent.usbdStatus, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_TRUE(silent.bytes.empty());
    // Responding is switched back on so the rest of the test leaves the device answering again.
    device->setResponding(true);
}

TEST_F(BusTest, SelectInterfaceOpensPipesAndRejectsWhatTheDeviceLacks)
{
    // The capture interface's streaming alternate carries one isochronous endpoint, so room for
    // one pipe is enough. The returned copy lists the pipe with the endpoint's address, type,
    // packet size and interval.
    SelectedInterface capture = SelectInterface(*fn, CaptureInterface, StreamingAlternateSetting, 1);
    ASSERT_EQ(capture.status, STATUS_SUCCESS);
    const USBD_INTERFACE_INFORMATION* info = capture.interface();
    ASSERT_EQ(info->NumberOfPipes, 1u);
    EXPECT_EQ(info->Pipes[0].EndpointAddress, CaptureEndpoint);
    EXPECT_EQ(info->Pipes[0].PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(info->Pipes[0].MaximumPacketSize, StreamingMaxPacket);
    EXPECT_EQ(info->Pipes[0].Interval, 1);
    EXPECT_NE(info->Pipes[0].PipeHandle, nullptr);
    EXPECT_EQ(device->alternateSetting(CaptureInterface), StreamingAlternateSetting);
    USBD_PIPE_HANDLE handle = info->Pipes[0].PipeHandle;

    // Each case fails the same way, with STATUS_INVALID_PARAMETER, and differs only in the USBD
    // status. A missing interface or alternate gives INTERFACE_NOT_FOUND. Asking for zero pipes
    // where the alternate has one gives BUFFER_TOO_SMALL.
    struct Case {
        const char* name;
        UCHAR number;
        UCHAR alternate;
        ULONG pipes;
        USBD_STATUS usbd;
    } cases[] = {
        {"no interface 5", 5, 0, 0, USBD_STATUS_INTERFACE_NOT_FOUND},
        {"no alternate 2", CaptureInterface, 2, 1, USBD_STATUS_INTERFACE_NOT_FOUND},
        {"no room for the pipe", PlaybackInterface, StreamingAlternateSetting, 0, USBD_STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelectedInterface r = SelectInterface(*fn, c.number, c.alternate, c.pipes);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.usbdStatus, c.usbd);
    }
    // Nothing changed: the capture pipe is still there, the playback
    // interface still idle.
    EXPECT_EQ(PipeRequest(fn->lower, handle, URB_FUNCTION_SYNC_RESET_PIPE), STATUS_SUCCESS);
    EXPECT_EQ(device->alternateSetting(PlaybackInterface), IdleAlternateSetting);

    // Back to the idle setting: the old handle is void.
    ASSERT_EQ(SelectInterface(*fn, CaptureInterface, IdleAlternateSetting, 0).status, STATUS_SUCCESS);
    USBD_STATUS usbd = 0;
    EXPECT_EQ(PipeRequest(fn->lower, handle, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, &usbd),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbd, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(BusTest, ClassRequestsReachTheDevice)
{
    // SetSampleRate sends a class SET_CUR to the capture endpoint. The device then reports 44100
    // as its sample rate.
    ASSERT_EQ(SetSampleRate(fn->lower, CaptureEndpoint, 44100), STATUS_SUCCESS);
    EXPECT_EQ(device->sampleRate(), 44100u);

    // Mute of the input unit, addressed to the control interface.
    URB urb{};
    UCHAR mute = 1;
    // The audio class request puts the unit id in the high byte of wIndex and the interface
    // number, 0 here, in the low byte. The one-byte buffer carries the mute value.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, USB_AUDIO_SET_CUR, 0x0100, InputUnit << 8, &mute, nullptr, 1,
                          nullptr);
    ASSERT_EQ(SubmitUrb(fn->lower, &urb), STATUS_SUCCESS);
    EXPECT_TRUE(device->featureUnit(InputUnit)->muted());

    // Read it back (GET_CUR, device to host).
    UCHAR readBack = 0;
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, USB_AUDIO_GET_CUR, 0x0100, InputUnit << 8, &readBack, nullptr,
                          1, nullptr);
    // The same URB is rebuilt for the IN direction. After completion TransferBufferLength holds
    // the count actually returned, one byte, and the byte holds the mute state set above.
    ASSERT_EQ(SubmitUrb(fn->lower, &urb), STATUS_SUCCESS);
    EXPECT_EQ(readBack, 1);
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 1u);

    // A failing class request comes back as a stall.
    device->setClassRequestFailures(1);
    EXPECT_EQ(SetSampleRate(fn->lower, PlaybackEndpoint, 48000), STATUS_UNSUCCESSFUL);

    // Unknown URB functions and malformed URBs change nothing.
    URB bad{};
    // A URB with only a header and a function code the bus does not handle is rejected with
    // INVALID_URB_FUNCTION.
    bad.UrbHeader.Length = sizeof(_URB_HEADER);
    bad.UrbHeader.Function = 0x0016;
    EXPECT_EQ(SubmitUrb(fn->lower, &bad), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bad.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
    // This endpoint request claims three bytes of data but gives no buffer. The bus refuses it
    // before the device sees it, so the rate set first, 44100, still stands.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, USB_AUDIO_SET_CUR, 0x0100, CaptureEndpoint, nullptr, nullptr,
                          3, nullptr);
    EXPECT_EQ(SubmitUrb(fn->lower, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device->sampleRate(), 44100u);
}

// Frames per 1 ms packet over 1000 frames of capture.
struct TimingCase {
    uint32_t rate;
    // Device clock error in parts per million. For example, +500 on 48000 Hz gives 48000 × 1.0005
    // = 48024 frames a second, and −1000 on 44100 gives 44100 × 0.999 ≈ 44056.
    double driftPpm;
    uint32_t total;  // frames over the second
    uint16_t small;  // the packet sizes seen
    uint16_t large;
};

TEST_F(BusTest, CapturePacketsFollowTheDeviceClock)
{
    const TimingCase cases[] = {
        {44100, 0, 44100, 44, 45},
        {48000, 0, 48000, 48, 48},
        {48000, 500, 48024, 48, 49},
        {44100, -1000, 44056, 44, 45},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.driftPpm << " ppm");
        device->setClockDriftPpm(c.driftPpm);
        openStreaming(c.rate);
        // Ten transfers of one packet each keep a packet queued for every 1 ms frame.
        IsoStream& capture = stream(true, 10, c.rate);
        ASSERT_EQ(capture.start(), STATUS_SUCCESS);
        // The first 20 frames are skipped so the measurement starts with the stream already
        // running. Both the frame count and the history length are sampled here as the baseline.
        bus->runFrames(20); // settle
        uint64_t before = capture.frames();
        size_t first = capture.history().size();
        bus->runFrames(1000);
        std::vector<uint16_t> h = capture.history();
        // Each completion adds one history entry, so exactly 1000 new entries in 1000 frames means
        // no frame went without a completed packet.
        ASSERT_EQ(h.size() - first, 1000u); // one transfer per frame, every frame
        std::vector<uint16_t> second(h.begin() + first, h.end());
        uint64_t total = capture.frames() - before;
        // The packet sizes alternate between two neighbours. For example, 48024 frames a second
        // means 48 per packet with an extra frame about every 42 ms.
        EXPECT_NEAR(double(total), double(c.total), 1.0);
        for (uint16_t n : second)
            ASSERT_TRUE(n == c.small || n == c.large) << n;
        if (c.driftPpm == 0 && c.rate == 44100) {
            // Nine 44s and one 45 in every ten frames.
            for (size_t w = 0; w + 10 <= second.size(); ++w)
                ASSERT_EQ(std::accumulate(second.begin() + w, second.begin() + w + 10, 0), 441) << w;
        }
        // The stream is stopped before streams.clear(), since destroying an IsoStream needs every
        // transfer retired. Both interfaces go back to idle so the next case's openStreaming
        // begins from the idle setting.
        capture.stop();
        streams.clear();
        ASSERT_EQ(SelectInterface(*fn, CaptureInterface, IdleAlternateSetting, 0).status, STATUS_SUCCESS);
        ASSERT_EQ(SelectInterface(*fn, PlaybackInterface, IdleAlternateSetting, 0).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(kernel::Verifier::dispatchAllocations(), 0u);
}

TEST_F(BusTest, ASineAtTheInputArrivesInTheCaptureTransfers)
{
    // The sine drives channel 0 at 1 kHz and −6 dB, and channel 1 is silent. −6 dB is 10^(−6/20) ≈
    // 0.501 of full scale, which the peak check below uses.
    device->setInputSine(0, 1000.0, -6.0);
    device->setInputSilence(1);
    openStreaming(48000);
    IsoStream& capture = stream(true, 10, 48000);
    capture.keepCapture(48000);
    ASSERT_EQ(capture.start(), STATUS_SUCCESS);
    bus->runFrames(250);
    std::vector<int16_t> s = capture.captured();
    // 250 frames at 48 frames each give about 240 ms of stereo samples. Requiring 2 × 48 × 240
    // samples keeps the reads up to frame 48 × 220 inside the vector.
    ASSERT_GE(s.size(), 2u * 48 * 240);
    // Skip the start-up, look at 200 ms of the left channel.
    int peak = 0;
    int crossings = 0;
    int right = 0;
    // Starting at frame 48 × 20 (20 ms) skips the start-up and also keeps s[2 * f − 2], the
    // previous left sample, in range. Each change of sign between neighbouring left samples counts
    // as one zero crossing.
    for (size_t f = 48 * 20; f < 48 * 220; ++f) {
        peak = std::max(peak, std::abs(int(s[2 * f])));
        right = std::max(right, std::abs(int(s[2 * f + 1])));
        if ((s[2 * f] < 0) != (s[2 * f - 2] < 0))
            ++crossings;
    }
    EXPECT_NEAR(peak, 32767 * 0.501, 32767 * 0.01);
    // 200 ms of a 1 kHz sine is 200 cycles, and each cycle crosses zero twice, so about 400
    // crossings.
    EXPECT_NEAR(crossings, 400, 4); // 1 kHz: two per millisecond
    EXPECT_EQ(right, 0);
    EXPECT_EQ(kernel::Verifier::dispatchAllocations(), 0u);
}

TEST_F(BusTest, PlaybackPacketsReachTheAnalogOutput)
{
    // The returned buffer collects up to 48000 output samples from channel 0 of the device's
    // analog output.
    auto out = device->setOutputCaptureBuffer(0, 48000);
    openStreaming(48000);
    IsoStream& playback = stream(false, 4, 48000);
    // A constant quarter of full scale on the left, silence on the right.
    playback.setPlaybackSignal({8192, 0});
    ASSERT_EQ(playback.start(), STATUS_SUCCESS);
    bus->runFrames(100);
    // Four transfers, resubmitted as each completes, give one completion per 1 ms frame, so 100
    // frames give 100 completions and no packet errors.
    EXPECT_EQ(playback.completions(), 100u);
    EXPECT_EQ(playback.packetErrors(), 0u);
    auto samples = out->samples();
    // At 48 frames per millisecond, 90 ms of output is 48 × 90 samples. The check at the midpoint
    // and at the end shows the output held the constant level, not just touched it.
    ASSERT_GE(samples.size(), 48u * 90);
    // Once the device's buffer has filled, the output holds the signal.
    EXPECT_NEAR(samples.back(), 0.25f, 1e-4);
    size_t at = samples.size() / 2;
    EXPECT_NEAR(samples[at], 0.25f, 1e-4);
    EXPECT_EQ(kernel::Verifier::dispatchAllocations(), 0u);
}

TEST_F(BusTest, PlaybackAt44100SendsTheFractionalPattern)
{
    openStreaming(44100);
    IsoStream& playback = stream(false, 2, 44100);
    ASSERT_EQ(playback.start(), STATUS_SUCCESS);
    bus->runFrames(200);
    std::vector<uint16_t> h = playback.history();
    ASSERT_EQ(h.size(), 200u);
    // The sizes come from the stream's fractional accumulator. Each window of ten packets must
    // carry 441 frames. The windows start at 10 and step by 10, so the first ten packets are left
    // out.
    for (size_t w = 10; w + 10 <= h.size(); w += 10)
        EXPECT_EQ(std::accumulate(h.begin() + w, h.begin() + w + 10, 0), 441);
    // The device counts one playback packet per completion, 200 in all, so every sent packet
    // reached it.
    EXPECT_EQ(device->counters().playbackPackets, 200u);
}

TEST_F(BusTest, CancelEndsAQueuedTransferAndLeavesTheOthers)
{
    openStreaming(48000);
    IsoStream& capture = stream(true, 10, 48000);
    ASSERT_EQ(capture.start(), STATUS_SUCCESS);
    bus->runFrames(5);
    // With every completion resubmitted at once, all ten transfers are still queued at the bus
    // after five frames.
    EXPECT_EQ(bus->pendingTransfers(pdo), 10u);
    // The cancel completes the transfer at once, before any frame runs, so it is already in the
    // retired list. Its one packet was never touched by the bus, which the status
    // USBD_STATUS_ISO_NOT_ACCESSED_BY_HW shows.
    ASSERT_TRUE(capture.cancelOne(7));
    ASSERT_EQ(capture.retired().size(), 1u);
    IsoStream::Retired r = capture.retired()[0];
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.urbStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(r.packetStatus, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    EXPECT_EQ(capture.inFlight(), 9u);
    // Nine transfers remain in flight. The completion count below shows how many of the 20 frames
    // still carried a packet.
    uint64_t before = capture.completions();
    bus->runFrames(20);
    // ASAP scheduling closes the gap: only the cancelled transfer's frame
    // stays empty.
    EXPECT_EQ(capture.completions() - before, 19u);
    // stop() aborts the pipe, so every remaining transfer also retires with STATUS_CANCELLED and
    // the bus's queue for the device empties.
    capture.stop();
    EXPECT_EQ(capture.inFlight(), 0u);
    EXPECT_EQ(bus->pendingTransfers(pdo), 0u);
    for (const auto& x : capture.retired())
        EXPECT_EQ(x.status, STATUS_CANCELLED);
}

TEST_F(BusTest, IdleSettingAndMissingRateLeavePacketsUnaccessed)
{
    // Streaming setting selected, but no sampling frequency set: the device
    // does not stream, the packets come back not accessed, the transfers go on.
    openStreaming(0);
    IsoStream& capture = stream(true, 10, 48000);
    ASSERT_EQ(capture.start(), STATUS_SUCCESS);
    bus->runFrames(10);
    EXPECT_EQ(capture.completions(), 10u);
    EXPECT_EQ(capture.packetErrors(), 10u);
    EXPECT_EQ(capture.lastStatus(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(capture.lastUrbStatus(), USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(capture.lastPacketStatus(), USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);

    // Resetting a busy pipe is refused and changes nothing.
    USBD_STATUS usbd = 0;
    // The pipe still has ten transfers queued, so the reset is refused with DEVICE_BUSY and
    // ERROR_BUSY instead of dropping them.
    EXPECT_EQ(PipeRequest(fn->lower, capturePipe, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, &usbd),
              STATUS_DEVICE_BUSY);
    EXPECT_EQ(usbd, USBD_STATUS_ERROR_BUSY);

    // Back to the idle setting with transfers queued: the bus aborts them.
    ASSERT_EQ(SelectInterface(*fn, CaptureInterface, IdleAlternateSetting, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(capture.inFlight(), 0u);
    for (const auto& r : capture.retired()) {
        EXPECT_EQ(r.status, STATUS_CANCELLED);
        EXPECT_EQ(r.urbStatus, USBD_STATUS_CANCELED);
        EXPECT_EQ(r.packetStatus, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    }
    // A transfer on the old handle is refused outright.
    IsoStream& stale = stream(true, 1, 48000);
    // start() reports failure here. The single transfer was refused when sent, so it retires
    // immediately with INVALID_PIPE_HANDLE as its URB status.
    EXPECT_NE(stale.start(), STATUS_SUCCESS);
    ASSERT_EQ(stale.retired().size(), 1u);
    EXPECT_EQ(stale.retired()[0].urbStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(BusTest, DevicePacketFaultsMapToUsbdStatuses)
{
    // Each device fault maps to one USBD packet status. In every case the URB status is
    // ISOCH_REQUEST_FAILED and the request status STATUS_UNSUCCESSFUL.
    struct Case {
        Direction direction;
        PacketStatus fault;
        USBD_STATUS packet;
    } cases[] = {
        {Direction::Capture, PacketStatus::CrcError, USBD_STATUS_CRC},
        {Direction::Capture, PacketStatus::TransactionError, USBD_STATUS_XACT_ERROR},
        {Direction::Capture, PacketStatus::DataOverrun, USBD_STATUS_DATA_OVERRUN},
        {Direction::Capture, PacketStatus::NotResponding, USBD_STATUS_DEV_NOT_RESPONDING},
        {Direction::Playback, PacketStatus::CrcError, USBD_STATUS_CRC},
        {Direction::Playback, PacketStatus::NotResponding, USBD_STATUS_DEV_NOT_RESPONDING},
    };
    openStreaming(48000);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.direction) << " " << int(c.fault));
        bool in = c.direction == Direction::Capture;
        // A single-transfer stream runs two clean frames first. The fault then hits the next
        // packet only, so exactly one completion carries the error and the one after it succeeds.
        IsoStream& s = stream(in, 1, 48000);
        ASSERT_EQ(s.start(), STATUS_SUCCESS);
        bus->runFrames(2);
        device->setPacketFault(c.direction, c.fault, 1);
        bus->runFrames(1);
        EXPECT_EQ(s.lastStatus(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(s.lastUrbStatus(), USBD_STATUS_ISOCH_REQUEST_FAILED);
        EXPECT_EQ(s.lastPacketStatus(), c.packet);
        bus->runFrames(1);
        EXPECT_EQ(s.lastStatus(), STATUS_SUCCESS);
        EXPECT_EQ(s.packetErrors(), 1u);
        s.stop();
    }

    // A dropped packet: its transfer never completes; the others go on, and
    // cancelling it still works.
    IsoStream& capture = stream(true, 4, 48000);
    ASSERT_EQ(capture.start(), STATUS_SUCCESS);
    device->setPacketFault(Direction::Capture, PacketStatus::Dropped, 1);
    bus->runFrames(12);
    EXPECT_EQ(capture.completions(), 11u); // every frame but the dropped one
    EXPECT_EQ(capture.inFlight(), 4u);
    EXPECT_EQ(bus->pendingTransfers(pdo), 4u);
    // stop() cancels the dropped transfer along with the rest, leaving nothing pending at the bus.
    capture.stop();
    EXPECT_EQ(bus->pendingTransfers(pdo), 0u);
    EXPECT_EQ(kernel::Verifier::dispatchAllocations(), 0u);
}

TEST_F(BusTest, UnplugEndsEveryTransferAndRemovesTheDevice)
{
    openStreaming(48000);
    IsoStream& capture = stream(true, 10, 48000);
    IsoStream& playback = stream(false, 3, 48000);
    // Each capture transfer that comes back with STATUS_DEVICE_NOT_CONNECTED is sent once more.
    // The retry fails the same way and the transfer then retires. Playback retires on the first
    // such status.
    capture.resubmitWhenGone();
    ASSERT_EQ(capture.start(), STATUS_SUCCESS);
    ASSERT_EQ(playback.start(), STATUS_SUCCESS);
    bus->runFrames(50);
    // Unplugging completes every queued transfer with STATUS_DEVICE_NOT_CONNECTED and DEVICE_GONE,
    // and the PnP manager then removes the device stack.
    bus->unplug(pdo);

    for (IsoStream* s : {&capture, &playback}) {
        EXPECT_EQ(s->inFlight(), 0u);
        for (const auto& r : s->retired()) {
            EXPECT_EQ(r.status, STATUS_DEVICE_NOT_CONNECTED);
            EXPECT_EQ(r.urbStatus, USBD_STATUS_DEVICE_GONE);
        }
    }
    // Every capture transfer was sent once more after the unplug, and failed.
    EXPECT_EQ(capture.goneResubmits(), 10u);
    EXPECT_EQ(capture.retired().size(), 10u);
    EXPECT_TRUE(device->removed());
    // The PnP manager removed the stack; the PDO deleted itself.
    for (const auto& d : machine->pnp().devices())
        EXPECT_NE(d.pdo, pdo);
    EXPECT_EQ(bus->deviceCount(), 0u);
    // Running frames with no device plugged must still work.
    bus->runFrames(5); // an empty bus keeps running
    EXPECT_EQ(kernel::Verifier::dispatchAllocations(), 0u);
}

// One isochronous request with an explicit start frame, completed into flags.
struct OneTransfer {
    PIRP irp = nullptr;
    // The isochronous URB declares room for only one packet descriptor. A second URB placed right
    // after it gives space for the second descriptor that GET_ISO_URB_SIZE(2) counts.
    URB urb[2]{}; // room for the URB with two packets
    // 400 bytes hold two packets of the default 200 bytes, or one packet of 400.
    uint8_t buffer[400]{};
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;

    // The completion routine stores the status before setting done. A reader that sees done
    // therefore also sees the status. STATUS_MORE_PROCESSING_REQUIRED keeps the IRP with this
    // object, and the destructor frees it.
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* self = static_cast<OneTransfer*>(context);
        self->status = irp->IoStatus.Status;
        self->done = true;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    void submit(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE pipe, ULONG startFrame, ULONG packets, ULONG packetBytes = 200)
    {
        irp = IoAllocateIrp(lower->StackSize, FALSE);
        auto& iso = urb[0].UrbIsochronousTransfer;
        // The header length covers the URB plus one descriptor per packet. TransferBufferLength is
        // the requested total, and each packet starts packetBytes after the previous one.
        iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = pipe;
        iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        iso.TransferBuffer = buffer;
        iso.TransferBufferLength = packetBytes * packets;
        iso.StartFrame = startFrame;
        iso.NumberOfPackets = packets;
        PUSBD_ISO_PACKET_DESCRIPTOR packet = iso.IsoPacket; // runs on past the declared one
        for (ULONG p = 0; p < packets; ++p)
            packet[p].Offset = packetBytes * p;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        // The three TRUE flags run the routine on success, on error and on cancel, so done is set
        // whichever way the request ends.
        IoSetCompletionRoutine(irp, Completed, this, TRUE, TRUE, TRUE);
        IoCallDriver(lower, irp);
    }
    ~OneTransfer()
    {
        if (irp != nullptr)
            IoFreeIrp(irp);
    }
};

TEST_F(BusTest, ExplicitStartFramesAreKeptOrRefused)
{
    openStreaming(48000);
    // After 100 frames the bus reports frame number 100, the base for the explicit start frames
    // below.
    bus->runFrames(100);
    URB frameUrb{};
    frameUrb.UrbHeader.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    frameUrb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    ASSERT_EQ(SubmitUrb(fn->lower, &frameUrb), STATUS_SUCCESS);
    ULONG now = frameUrb.UrbGetCurrentFrameNumber.FrameNumber;
    EXPECT_EQ(now, 100u);

    // Two packets from frame now + 5: done after frame now + 6.
    OneTransfer later;
    later.submit(fn->lower, capturePipe, now + 5, 2);
    // Packets at frames now + 5 and now + 6. After six frames the second packet's frame has not
    // yet been served. The seventh frame completes the transfer.
    bus->runFrames(6);
    EXPECT_FALSE(later.done);
    bus->runFrames(1);
    ASSERT_TRUE(later.done);
    EXPECT_EQ(later.status, STATUS_SUCCESS);
    PUSBD_ISO_PACKET_DESCRIPTOR packets = later.urb[0].UrbIsochronousTransfer.IsoPacket;
    // At 48000 Hz each 1 ms packet holds 48 stereo int16 frames, so 48 × 4 = 192 bytes. The bus
    // rewrites TransferBufferLength to the received total, 2 × 192 = 384, down from the 400
    // requested.
    EXPECT_EQ(packets[1].Length, 192u);
    EXPECT_EQ(later.urb[0].UrbIsochronousTransfer.TransferBufferLength, 384u);

    struct Case {
        const char* name;
        ULONG start;
    } refused[] = {{"in the past", now}, {"too far ahead", now + 7 + 2000}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        OneTransfer t;
        t.submit(fn->lower, capturePipe, c.start, 1);
        ASSERT_TRUE(t.done);
        EXPECT_EQ(t.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(t.urb[0].UrbHeader.Status, USBD_STATUS_BAD_START_FRAME);
    }
    // An OUT packet larger than the endpoint is refused.
    OneTransfer big;
    // A single 400-byte packet exceeds the playback endpoint's maximum packet size. The bus
    // refuses it as soon as it is submitted, before any frame runs.
    big.submit(fn->lower, playbackPipe, now + 20, 1, 400);
    ASSERT_TRUE(big.done);
    EXPECT_EQ(big.status, STATUS_INVALID_PARAMETER);
}

TEST_F(BusTest, TransfersToAnEndpointTheDeviceLacksFailPacketByPacket)
{
    // The driver selects a configuration whose capture endpoint is 0x83;
    // the device has 0x82. The bus builds the pipe from the descriptor it
    // is given; nothing answers on it.
    auto bytes = configurationDescriptorBytes();
    // The descriptor is copied so the change to its endpoint address applies only to this request,
    // not to the bytes the device itself answers with.
    std::vector<uint8_t> config(bytes.begin(), bytes.end());
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    auto* setting = USBD_ParseConfigurationDescriptorEx(c, c, CaptureInterface, StreamingAlternateSetting, -1, -1, -1);
    ASSERT_NE(setting, nullptr);
    auto* ep = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
        USBD_ParseDescriptors(c, c->wTotalLength, setting, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(ep, nullptr);
    ep->bEndpointAddress = 0x83;
    // Every interface is listed at alternate setting 0, and a null entry ends the list that
    // USBD_CreateConfigurationRequestEx expects.
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (UCHAR n = 0; n < InterfaceCount; ++n)
        list.push_back({USBD_ParseConfigurationDescriptorEx(c, c, n, 0, -1, -1, -1), nullptr});
    list.push_back({nullptr, nullptr});
    PURB select = USBD_CreateConfigurationRequestEx(c, list.data());
    ASSERT_NE(select, nullptr);
    ASSERT_EQ(SubmitUrb(fn->lower, select), STATUS_SUCCESS);
    // The new configuration handle replaces the driver's own, so the next SelectInterface uses the
    // altered configuration. The URB came from pool and is freed once the handle has been copied
    // out.
    fn->configurationHandle = select->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(select);

    SelectedInterface capture = SelectInterface(*fn, CaptureInterface, StreamingAlternateSetting, 1);
    ASSERT_EQ(capture.status, STATUS_SUCCESS);
    ASSERT_EQ(capture.interface()->Pipes[0].EndpointAddress, 0x83);
    // The rate is set on the endpoint the device really has, 0x82 (CaptureEndpoint), so the device
    // is configured to stream, yet the pipe opened on 0x83 still finds no answer.
    ASSERT_EQ(SetSampleRate(fn->lower, CaptureEndpoint, 48000), STATUS_SUCCESS);
    streams.push_back(
        std::make_unique<IsoStream>(fn->lower, capture.interface()->Pipes[0].PipeHandle, true, 4, 48000));
    IsoStream& s = *streams.back();
    ASSERT_EQ(s.start(), STATUS_SUCCESS);
    // All eight frames complete a transfer, and each packet fails with XACT_ERROR because no
    // endpoint answers on 0x83.
    bus->runFrames(8);
    EXPECT_EQ(s.completions(), 8u);
    EXPECT_EQ(s.packetErrors(), 8u);
    EXPECT_EQ(s.lastPacketStatus(), USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(s.lastUrbStatus(), USBD_STATUS_ISOCH_REQUEST_FAILED);
    // The device's own capture path ran all the same (no packet posted to it).
    EXPECT_EQ(device->counters().capturePackets, 0u);
}

TEST(BusPorts, EightDevicesStreamSideBySideAndANinthFindsNoPort)
{
    // This test builds its own machine and bus instead of the fixture, so it can fill every port.
    kernel::Machine machine{kernel::MachineOptions{}};
    TestFunctionDriver::install(machine);
    {
        UsbBus bus(machine);
        std::vector<std::shared_ptr<VirtualAudioDevice>> devices;
        std::vector<FunctionDevice*> functions;
        for (size_t i = 0; i < UsbBus::MaxDevices; ++i) {
            devices.push_back(std::make_shared<VirtualAudioDevice>());
            ASSERT_NE(bus.plug(devices.back()), nullptr);
            functions.push_back(TestFunctionDriver::last());
            ASSERT_EQ(functions.back()->startStatus, STATUS_SUCCESS);
        }
        NTSTATUS status = STATUS_SUCCESS;
        // Once all UsbBus::MaxDevices ports are taken, plug returns null and reports
        // STATUS_INSUFFICIENT_RESOURCES through the status pointer.
        EXPECT_EQ(bus.plug(std::make_shared<VirtualAudioDevice>(), &status), nullptr);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);

        // Capture on the first and the last device, at different rates.
        std::vector<std::unique_ptr<IsoStream>> streams;
        for (size_t i : {size_t(0), UsbBus::MaxDevices - 1}) {
            uint32_t rate = i == 0 ? 44100 : 48000;
            SelectedInterface s = SelectInterface(*functions[i], CaptureInterface, StreamingAlternateSetting, 1);
            ASSERT_EQ(s.status, STATUS_SUCCESS);
            ASSERT_EQ(SetSampleRate(functions[i]->lower, CaptureEndpoint, rate), STATUS_SUCCESS);
            streams.push_back(
                std::make_unique<IsoStream>(functions[i]->lower, s.interface()->Pipes[0].PipeHandle, true, 10, rate));
            ASSERT_EQ(streams.back()->start(), STATUS_SUCCESS);
        }
        // The counts are exact with no settle frames: at 44100 Hz ten packets carry 441 frames, so
        // 100 frames give 4410. At 48000 Hz, 100 packets of 48 give 4800.
        bus.runFrames(100);
        EXPECT_EQ(streams[0]->frames(), 4410u);
        EXPECT_EQ(streams[1]->frames(), 4800u);
        // The streams are stopped and destroyed before the machine shuts down, since an IsoStream
        // may not be destroyed with transfers in flight. The shutdown then leaves the bus with no
        // devices, which is checked while it is still in scope.
        for (auto& s : streams)
            s->stop();
        streams.clear();
        machine.shutdown();
        EXPECT_EQ(bus.deviceCount(), 0u);
    }
}

} // namespace
} // namespace pelgar::usb::test
