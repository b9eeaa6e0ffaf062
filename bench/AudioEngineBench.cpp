// The audio engine's cost per period and stream: N programs each write one
// period (480 frames of 16-bit stereo) and the test adapter moves one period
// through the port (Notify, Service, GetMapping, the mix, ReleaseMapping).
// Compared with a memcpy of the N periods' bytes (Engine/Baseline/N against
// Engine/Period/N).
#include "BenchRatio.h"

#include "AdapterBus.h"
#include "MachineHost.h"
#include "drivers/TestAdapterShared.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

using namespace pelgar;
using portcls::test::AdapterBus;

// 16-bit stereo takes four bytes per frame.
constexpr size_t PeriodBytes = TestAdapterPeriodFrames * 4;

// One machine with the test adapter started, for the whole run.
class Rig {
public:
    // Builds a machine in a temporary folder, named by process id, with a manifest for the test
    // adapter and a manual clock; any failure to boot or install aborts.
    Rig()
    {
        folder_ = std::filesystem::temp_directory_path() / ("pelgar-engine-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "manifest.toml")
            << "[[driver]]\nservice = \"testadapter\"\nmodule = \"test_adapter.so\"\n"
               "hardware_ids = ['PELGAR\\TESTADAPTER']\n";
        host::MachineHostOptions o;
        o.manifest = folder_ / "manifest.toml";
        o.driverFolders = {PELGAR_TEST_ADAPTER_FOLDER};
        o.stateFolder = folder_ / "state";
        o.clock = kernel::ClockMode::Manual;
        host_ = std::make_unique<host::MachineHost>(o, log_);
        if (!host_->boot() || !NT_SUCCESS(AdapterBus::install()))
            std::abort();
        AdapterBus::keepPlayed(false);
        host_->machine()->pnp().deviceArrived(AdapterBus::createDevice(L"PELGAR\\TESTADAPTER"));
        // Records the render endpoint's id; if there are several, the last one seen is kept.
        for (const auto& e : host_->audio()->endpoints())
            if (e.kind == portcls::EndpointKind::Render)
                render_ = e.id;
    }
    // Machine first, then the adapters, then the host, and only then the folder is removed.
    ~Rig()
    {
        host_->machine()->shutdown();
        AdapterBus::deleteAll();
        host_->shutdown();
        std::filesystem::remove_all(folder_);
    }
    portcls::AudioEngine& engine() { return *host_->audio(); }
    portcls::EndpointId render() const { return render_; }

private:
    std::filesystem::path folder_;
    std::ostringstream log_;
    std::unique_ptr<host::MachineHost> host_;
    portcls::EndpointId render_ = 0;
};

// Built on first use and shared by every EnginePeriod run; the baseline never builds it.
Rig& TheRig()
{
    static Rig rig;
    return rig;
}

void EngineBaseline(benchmark::State& state)
{
    // One period's bytes per stream: range 4 gives 4 * PeriodBytes.
    const size_t bytes = PeriodBytes * size_t(state.range(0));
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

void EnginePeriod(benchmark::State& state)
{
    Rig& rig = TheRig();
    const portcls::AudioFormat format{48000, 2, 16, 16, 3};
    std::vector<portcls::StreamId> streams(size_t(state.range(0)));
    for (auto& s : streams) {
        rig.engine().openStream(rig.render(), format, {}, &s);
        rig.engine().start(s);
    }
    std::vector<uint8_t> period(PeriodBytes, 1);
    // Each iteration writes one period per stream, then ticks the adapter once to move one period
    // through the port; accepted is not checked.
    for (auto _ : state) {
        for (auto s : streams) {
            size_t accepted = 0;
            rig.engine().write(s, period.data(), period.size(), &accepted);
        }
        AdapterBus::tick(1);
    }
    // Streams are closed so the next argument starts from a fresh set.
    for (auto s : streams)
        rig.engine().closeStream(s);
}

BENCHMARK(EngineBaseline)->Name("Engine/Baseline")->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(EnginePeriod)->Name("Engine/Period")->Arg(1)->Arg(2)->Arg(4);

} // namespace

PELGAR_BENCH_MAIN()
