// The bus calls the playback and capture paths from two threads at once while
// a third sends control requests and changes the analog side. Run under the
// thread sanitizer, this shows the paths share nothing unguarded.
#include <atomic>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "DeviceFixture.h"

namespace pelgar::usb::test {
namespace {

using Concurrency = DeviceFixture;

TEST_F(Concurrency, PacketPathsAndControlRequestsRunAtOnce)
{
    startStreaming(48000);
    constexpr int Frames = 4000;
    std::atomic<bool> go{false};
    std::atomic<int> playbackOk{0}, captureOk{0};

    std::thread playback([&] {
        while (!go.load()) {
        }
        std::vector<uint8_t> bytes(45 * 4, 0x11);
        for (int i = 0; i < Frames; ++i)
            if (device.playbackFrame(bytes).status == PacketStatus::Ok)
                playbackOk.fetch_add(1);
    });
    std::thread capture([&] {
        while (!go.load()) {
        }
        uint8_t packet[StreamingMaxPacket];
        for (int i = 0; i < Frames; ++i)
            if (device.captureFrame(packet).status == PacketStatus::Ok)
                captureOk.fetch_add(1);
    });

    const std::string wavPath =
        (std::filesystem::temp_directory_path() / ("usb_concurrency_" + std::to_string(::getpid()) + ".wav")).string();
    go.store(true);
    std::shared_ptr<const CaptureBuffer> buffer;
    for (int i = 0; i < 300; ++i) {
        setVolume(static_cast<uint8_t>(i % 2 ? InputUnit : OutputUnit), 1, static_cast<int16_t>(-i * 16));
        setMute(MonitorUnit, i % 3 == 0);
        setRate(i % 2 ? PlaybackEndpoint : CaptureEndpoint, i % 4 < 2 ? 44100 : 48000);
        out(StdOutInterface, USB_REQUEST_SET_INTERFACE, static_cast<uint16_t>(i % 5 != 0), PlaybackInterface);
        out(StdOutEndpoint, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, CaptureEndpoint);
        device.setClockDriftPpm((i % 7) * 10.0 - 30.0);
        switch (i % 4) {
        case 0: device.setInputSine(0, 100.0 + i, -6.0); break;
        case 1: device.setInputLoopback(0); break;
        case 2: device.setInputSilence(0); break;
        default: buffer = device.setOutputCaptureBuffer(1, 4096); break;
        }
        if (i % 50 == 0) // a file sink with its writer thread, replaced while frames run
            device.setOutputWavFile(0, wavPath);
        device.setPacketFault(Direction::Capture, i % 10 == 0 ? PacketStatus::CrcError : PacketStatus::Ok, 1);
        if (buffer)
            (void)buffer->samples(); // a reader while the device writes
        std::this_thread::yield();
    }
    playback.join();
    capture.join();

    device.setOutputNothing(0);
    device.captureFrame({});
    device.releaseDetached();
    std::filesystem::remove(wavPath);

    DeviceCounters c = device.counters();
    EXPECT_EQ(c.playbackPackets, static_cast<uint64_t>(playbackOk.load()));
    EXPECT_EQ(c.capturePackets, static_cast<uint64_t>(captureOk.load()));
    EXPECT_GT(c.analogFrames, 0u);
}

} // namespace
} // namespace pelgar::usb::test
