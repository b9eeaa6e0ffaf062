// One 1 ms bus frame of the virtual device (an OUT packet taken, the
// converters run with sines on both inputs and the monitor on, an IN packet
// written) against copying the two packets' bytes.
#include <cstring>
#include <vector>

#include "BenchRatio.h"
#include "Device/VirtualAudioDevice.h"
#include "usbaudio.h"

namespace {

using namespace pelgar::usb;

ControlResult send(VirtualAudioDevice& d, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                   std::vector<uint8_t> data)
{
    USB_DEFAULT_PIPE_SETUP_PACKET s{};
    s.bmRequestType.B = type;
    s.bRequest = request;
    s.wValue.W = value;
    s.wIndex.W = index;
    s.wLength = static_cast<uint16_t>(data.size());
    return d.controlRequest(s, data);
}

void Baseline(benchmark::State& state)
{
    std::vector<uint8_t> out(192, 1), in(200), fifo(192), analog(192);
    for (auto _ : state) {
        std::memcpy(fifo.data(), out.data(), out.size());
        std::memcpy(analog.data(), fifo.data(), fifo.size());
        std::memcpy(in.data(), analog.data(), 192);
        benchmark::DoNotOptimize(in.data());
    }
}

void DeviceFrame(benchmark::State& state)
{
    VirtualAudioDevice d;
    send(d, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, {});
    for (uint16_t ep : {0x01, 0x82})
        send(d, 0x22, USB_AUDIO_SET_CUR, 0x0100, ep, {0x80, 0xBB, 0x00});
    send(d, 0x01, USB_REQUEST_SET_INTERFACE, 1, 1, {});
    send(d, 0x01, USB_REQUEST_SET_INTERFACE, 1, 2, {});
    send(d, 0x21, USB_AUDIO_SET_CUR, 0x0100, MonitorUnit << 8, {0});
    d.setInputSine(0, 1000.0, -6.0);
    d.setInputSine(1, 440.0, -6.0);
    std::vector<uint8_t> out(192, 1), in(200);
    for (auto _ : state) {
        d.playbackFrame(out);
        d.captureFrame(in);
        benchmark::DoNotOptimize(in.data());
    }
}

BENCHMARK(Baseline)->Name("DeviceFrame/Baseline");
BENCHMARK(DeviceFrame)->Name("DeviceFrame/PlaybackAndCapture");

} // namespace

PELGAR_BENCH_MAIN()
