// What the machine costs at rest: the streaming driver on the bus with one
// device, both streams running, no client. The machine streams for a fixed
// device time on the real-time clock (frame deadlines, two completion
// threads), and the CPU the whole process used meanwhile is compared with
// the useful work: the same number of bus frames, with the same driver and
// device, run back to back on the manual clock (no waiting, no wake-ups).
//
// Counters (one iteration per run):
//   cpu_share     CPU time of the process / device time, as a share of one core
//   useful_share  the manual clock's CPU time for the same frames / device time
//   cpu_ratio     cpu_share / useful_share: what the machine costs per unit of
//                 useful work (1 would be free wake-ups)
//   frames        bus frames the real-time clock ran
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <thread>

#include "Bus/UsbBus.h"
#include "Device/VirtualAudioDevice.h"

#include <pelgar/kernel/Machine.h>

namespace {

using namespace pelgar;

constexpr uint64_t WarmUpFrames = 200;
constexpr uint64_t DeviceTimeFrames = 3000; // 3 s of device time

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A machine with the streaming driver bound to the device's hardware ID.
std::unique_ptr<kernel::Machine> MakeMachine(kernel::ClockMode clock)
{
    kernel::MachineOptions options;
    options.clock = clock;
    auto machine = std::make_unique<kernel::Machine>(options);
    machine->pnp().setBindingLookup([](const std::wstring& id) -> std::optional<kernel::DriverBinding> {
        if (id == L"USB\\VID_5A45&PID_0160")
            return kernel::DriverBinding{"pelGaroToneDrv", PELGAR_CNTRL_DRIVER_MODULE};
        return std::nullopt;
    });
    return machine;
}

// CPU seconds the process spends streaming `frames` bus frames on the manual
// clock: the work itself.
double UsefulWork(uint64_t frames)
{
    auto machine = MakeMachine(kernel::ClockMode::Manual);
    double cpu = 0;
    {
        usb::UsbBus bus(*machine);
        PDEVICE_OBJECT pdo = bus.plug(std::make_shared<usb::VirtualAudioDevice>());
        bus.runFrames(static_cast<uint32_t>(WarmUpFrames));
        const double before = ProcessCpuSeconds();
        bus.runFrames(static_cast<uint32_t>(frames));
        cpu = ProcessCpuSeconds() - before;
        if (pdo != nullptr)
            bus.unplug(pdo);
        machine->shutdown();
    }
    return cpu;
}

void WaitForFrame(const usb::UsbBus& bus, uint64_t frame)
{
    while (bus.frameNumber() < frame)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void MachineAtRest(benchmark::State& state)
{
    for (auto _ : state) {
        auto machine = MakeMachine(kernel::ClockMode::RealTime);
        double cpu = 0;
        double seconds = 0;
        uint64_t frames = 0;
        bool streaming = false;
        {
            usb::UsbBus bus(*machine, {usb::BusClock::RealTime});
            auto device = std::make_shared<usb::VirtualAudioDevice>();
            PDEVICE_OBJECT pdo = bus.plug(device);
            WaitForFrame(bus, bus.frameNumber() + WarmUpFrames);
            const auto packetsBefore = device->counters();
            const uint64_t first = bus.frameNumber();
            const double cpuBefore = ProcessCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            // The bench thread sleeps in long steps: its own wake-ups are
            // not the machine's cost.
            std::this_thread::sleep_for(std::chrono::milliseconds(DeviceTimeFrames));
            WaitForFrame(bus, first + DeviceTimeFrames);
            cpu = ProcessCpuSeconds() - cpuBefore;
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            frames = bus.frameNumber() - first;
            const auto packetsAfter = device->counters();
            streaming = packetsAfter.playbackPackets - packetsBefore.playbackPackets > frames * 9 / 10 &&
                        packetsAfter.capturePackets - packetsBefore.capturePackets > frames * 9 / 10;
            if (pdo != nullptr)
                bus.unplug(pdo);
            machine->shutdown();
        }
        machine.reset(); // one machine at a time
        if (!streaming) {
            state.SkipWithError("the device did not stream in both directions");
            break;
        }
        state.SetIterationTime(seconds);
        const double useful = UsefulWork(frames);
        state.counters["cpu_share"] = cpu / seconds;
        state.counters["useful_share"] = useful / seconds;
        state.counters["cpu_ratio"] = useful > 0 ? cpu / useful : 0;
        state.counters["frames"] = static_cast<double>(frames);
    }
}

BENCHMARK(MachineAtRest)->Name("Machine/AtRest")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
