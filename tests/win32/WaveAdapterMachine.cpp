/*
 * Builds, in this process, a machine on a manual clock from a manifest written to a folder of its
 * own, starts the port class test adapter on a device made by the adapter bus, and puts a server
 * with the audio engine's wave sessions in front of it. The constructor never throws on a failed
 * step: it records the reason in State::error for ready() to report, and connect() returns -1
 * while no server exists. shutdown takes things down server first, then the wave engine, the
 * machine, the bus devices, the host and the folder. The destructor calls it too, and a second
 * call finds no host and returns true. The static members pass straight through to the adapter bus
 * and the adapter's shared definitions.
 */
#include "WaveAdapterMachine.h"

#include "AdapterBus.h"
#include "drivers/TestAdapterShared.h"

#include "AudioEngineWave.h"
#include "MachineHost.h"
#include "MachineServer.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace pelgar::win32::test {

using portcls::test::AdapterBus;

struct WaveAdapterMachine::State {
    std::filesystem::path folder;
    std::ostringstream out;
    std::unique_ptr<host::MachineHost> host;
    PDEVICE_OBJECT pdo = nullptr;
    std::unique_ptr<host::AudioEngineWave> wave;
    std::unique_ptr<host::MachineServer> server;
    std::string error;
};

WaveAdapterMachine::WaveAdapterMachine() : state_(std::make_unique<State>())
{
    // The process id plus this counter gives each machine its own folder, e.g. the second machine
    // of process 4242 uses pelgar-wave-adapter-4242-1.
    static int counter = 0;
    State& s = *state_;
    s.folder = std::filesystem::temp_directory_path() /
               ("pelgar-wave-adapter-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // Clears whatever a folder of the same name still holds before the manifest is written.
    std::filesystem::remove_all(s.folder);
    std::filesystem::create_directories(s.folder);
    // One driver, matched by the same hardware id later given to createDevice, and two endpoints
    // whose display names become the wave device names the tests check.
    std::ofstream(s.folder / "manifest.toml")
        << "[[driver]]\nservice = \"testadapter\"\nmodule = \"test_adapter.so\"\n"
           "hardware_ids = ['PELGAR\\TESTADAPTER']\n\n"
           "[[endpoint]]\npin_name = \"{0C6F2A11-7D35-4E2B-8A90-1F2E3D4C5B61}\"\ndisplay_name = \"Test Speakers\"\n\n"
           "[[endpoint]]\npin_name = \"{0C6F2A12-7D35-4E2B-8A90-1F2E3D4C5B61}\"\ndisplay_name = \"Test Line In\"\n";
    host::MachineHostOptions o;
    o.manifest = s.folder / "manifest.toml";
    o.driverFolders = {PELGAR_TEST_ADAPTER_FOLDER};
    o.stateFolder = s.folder / "state";
    // With the manual clock, time moves only when a test ticks the adapter.
    o.clock = kernel::ClockMode::Manual;
    s.host = std::make_unique<host::MachineHost>(o, s.out);
    // The host is built before boot, so it exists even when this fails and shutdown still tears it
    // down; the host's output so far goes into the error.
    if (!s.host->boot() || AdapterBus::install() != STATUS_SUCCESS) {
        s.error = "the machine did not boot: " + s.out.str();
        return;
    }
    s.pdo = AdapterBus::createDevice(L"PELGAR\\TESTADAPTER");
    if (s.host->machine()->pnp().deviceArrived(s.pdo) != STATUS_SUCCESS) {
        s.error = "the test adapter did not start: " + s.out.str();
        return;
    }
    // The engine wraps the host's audio, and the server is told of it only after both exist;
    // shutdown drops them in the reverse order.
    s.wave = std::make_unique<host::AudioEngineWave>(*s.host->audio());
    s.server = std::make_unique<host::MachineServer>(*s.host->machine(), [](const std::string&) {});
    s.server->setWaveEngine(s.wave.get());
}

WaveAdapterMachine::~WaveAdapterMachine()
{
    std::string report;
    // The report is discarded here; only a test calling shutdown itself sees it.
    shutdown(&report);
}

bool WaveAdapterMachine::shutdown(std::string* report)
{
    State& s = *state_;
    if (s.server)
        s.server->stop(); // every client's sessions end before the engine goes
    s.server.reset();
    s.wave.reset();
    // The host is null only after an earlier shutdown, so a repeated call returns true and leaves
    // *report untouched.
    if (!s.host)
        return true;
    // The machine stops and the bus devices go before the host's own shutdown, whose result says
    // whether anything was left behind.
    s.host->machine()->shutdown();
    AdapterBus::deleteAll();
    bool clean = s.host->shutdown();
    *report = s.out.str();
    s.host.reset();
    std::filesystem::remove_all(s.folder);
    return clean;
}

bool WaveAdapterMachine::ready(std::string* why) const
{
    *why = state_->error;
    // Ready needs both no recorded error and a built server.
    return state_->error.empty() && state_->server;
}

int WaveAdapterMachine::connect() { return state_->server ? state_->server->connectInProcess() : -1; }

uint32_t WaveAdapterMachine::periodFrames() { return TestAdapterPeriodFrames; }
int16_t WaveAdapterMachine::sine(uint32_t frame) { return TestAdapterSine(frame); }
void WaveAdapterMachine::tick(int periods) { AdapterBus::tick(periods); }
std::vector<int16_t> WaveAdapterMachine::takePlayed() { return AdapterBus::takePlayed(); }

void WaveAdapterMachine::surpriseRemove()
{
    // The bus marks the device gone before the PnP manager is told of the removal.
    AdapterBus::markGone(state_->pdo);
    state_->host->machine()->pnp().surpriseRemove(state_->pdo);
}

} // namespace pelgar::win32::test
