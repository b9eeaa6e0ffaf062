// The port class library and the audio engine with a small adapter driver,
// loaded through an installation manifest by the machine as pelgar-machine
// runs it (manual clock): start-up and registration, endpoints with their
// manifest names, formats, pin states, mappings and Service, positions,
// mixing, recording, withdrawal and a leak at unload.
#include "AdapterBus.h"
#include "drivers/TestAdapterShared.h"

#include "MachineHost.h"

#include <pelgar/kernel/Verifier.h>
#include <pelgar/portcls/AudioEngine.h>
#include <pelgar/portcls/PortClass.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace pelgar::portcls::test {
namespace {

// The format every stream is opened with. The render case expects the adapter's intersection to
// answer exactly this format.
const AudioFormat Stereo48k16{48000, 2, 16, 16, 3};

// One driver entry ties service "testadapter" to the given module and to the hardware ID that
// start gives the PDO. It is followed by two endpoint entries whose display names the engine is
// expected to show.
std::string Manifest(const std::string& module)
{
    std::string text = "[[driver]]\nservice = \"testadapter\"\nmodule = \"";
    text += module;
    text += "\"\nhardware_ids = ['PELGAR\\TESTADAPTER']\n\n"
            "[[endpoint]]\npin_name = \"{0C6F2A11-7D35-4E2B-8A90-1F2E3D4C5B61}\"\ndisplay_name = \"Test Speakers\"\n\n"
            "[[endpoint]]\npin_name = \"{0C6F2A12-7D35-4E2B-8A90-1F2E3D4C5B61}\"\ndisplay_name = \"Test Line In\"\n";
    return text;
}

class AudioEngineTest : public ::testing::Test {
protected:
    void SetUp() override { start("test_adapter.so"); }
    // Shuts the machine down first, then deletes the bus devices, then shuts the host down, whose
    // result reports whether anything was left behind. The leak test sets expectClean_ to false so
    // its expected report does not fail here. host_ is null only when start stopped before
    // creating it.
    void TearDown() override
    {
        if (!host_)
            return;
        host_->machine()->shutdown();
        AdapterBus::deleteAll();
        bool clean = host_->shutdown();
        if (expectClean_) {
            EXPECT_TRUE(clean) << out_.str();
        }
        host_.reset();
        std::filesystem::remove_all(folder_);
    }

    // Each test gets its own folder, named by process id and counter, so concurrent runs do not
    // share state. The manual clock means nothing plays until AdapterBus::tick. The PDO's hardware
    // ID matches the manifest, so its arrival loads and starts the adapter.
    void start(const std::string& module)
    {
        folder_ = std::filesystem::temp_directory_path() /
                  ("pelgar-portcls-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "manifest.toml") << Manifest(module);
        host::MachineHostOptions o;
        o.manifest = folder_ / "manifest.toml";
        o.driverFolders = {PELGAR_TEST_ADAPTER_FOLDER};
        o.stateFolder = folder_ / "state";
        o.clock = kernel::ClockMode::Manual;
        host_ = std::make_unique<host::MachineHost>(o, out_);
        ASSERT_TRUE(host_->boot()) << out_.str();
        ASSERT_EQ(AdapterBus::install(), STATUS_SUCCESS);
        pdo_ = AdapterBus::createDevice(L"PELGAR\\TESTADAPTER");
        ASSERT_EQ(host_->machine()->pnp().deviceArrived(pdo_), STATUS_SUCCESS) << out_.str();
    }

    AudioEngine& engine() { return *host_->audio(); }
    // Returns the first endpoint of that kind, or 0 after recording a failure.
    EndpointId endpointOf(EndpointKind kind)
    {
        for (const auto& e : engine().endpoints())
            if (e.kind == kind)
                return e.id;
        ADD_FAILURE() << "no endpoint of that kind";
        return 0;
    }
    StreamId open(EndpointKind kind, std::function<void()> notify = {})
    {
        StreamId id = 0;
        EXPECT_EQ(engine().openStream(endpointOf(kind), Stereo48k16, {std::move(notify), 0}, &id), STATUS_SUCCESS);
        return id;
    }
    // Lengths are in bytes, two per sample, and every byte written must be accepted.
    void write(StreamId stream, const std::vector<int16_t>& samples)
    {
        size_t accepted = 0;
        ASSERT_EQ(engine().write(stream, samples.data(), samples.size() * 2, &accepted), STATUS_SUCCESS);
        ASSERT_EQ(accepted, samples.size() * 2);
    }
    StreamStatus status(StreamId stream)
    {
        StreamStatus s;
        EXPECT_EQ(engine().status(stream, &s), STATUS_SUCCESS);
        return s;
    }
    AudioEngine::PinActivity activity(EndpointKind kind)
    {
        AudioEngine::PinActivity a;
        EXPECT_EQ(engine().pinActivity(endpointOf(kind), &a), STATUS_SUCCESS);
        return a;
    }
    // Counts debug log lines containing the fragment; tests compare counts taken before and after
    // an action.
    size_t logCount(const std::string& fragment)
    {
        size_t n = 0;
        for (const auto& line : host_->machine()->debugLog().lines())
            n += line.text.find(fragment) != std::string::npos;
        return n;
    }

    static inline int counter_ = 0;
    std::filesystem::path folder_;
    std::ostringstream out_;
    std::unique_ptr<host::MachineHost> host_;
    PDEVICE_OBJECT pdo_ = nullptr;
    bool expectClean_ = true;
};

// Expects the Wave filter to be registered before Topology, and the miniport to hold exactly one
// DMA adapter.
TEST_F(AudioEngineTest, StartupRegistersTheFiltersAndTheEngineListsTheEndpointsByTheirManifestNames)
{
    std::vector<FilterInfo> filters = RegisteredFilters();
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].name, L"Wave");
    EXPECT_EQ(filters[0].kind, PortKind::WavePci);
    EXPECT_EQ(filters[1].name, L"Topology");
    EXPECT_EQ(filters[1].kind, PortKind::Topology);
    EXPECT_EQ(RegisteredConnections().size(), 2u);
    EXPECT_EQ(AdapterBus::dmaAdaptersOut(), 1); // the miniport's master DMA channel

    std::vector<EndpointInfo> endpoints = engine().endpoints();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].kind, EndpointKind::Render);
    EXPECT_EQ(endpoints[0].displayName, "Test Speakers");
    EXPECT_EQ(endpoints[0].formFactor, "Speakers");
    EXPECT_EQ(endpoints[0].filterName, "Wave");
    EXPECT_EQ(endpoints[0].formats, std::vector<AudioFormat>{Stereo48k16});
    EXPECT_EQ(endpoints[1].kind, EndpointKind::Capture);
    EXPECT_EQ(endpoints[1].displayName, "Test Line In");
    EXPECT_EQ(endpoints[1].formFactor, "Line");
    EXPECT_NE(out_.str().find("audio endpoint 1 arrived: render \"Test Speakers\" (Wave)"), std::string::npos)
        << out_.str();
}

TEST_F(AudioEngineTest, AFormatIsNegotiatedThroughTheMiniportsIntersectionAndOthersAreRefused)
{
    EndpointId render = endpointOf(EndpointKind::Render);
    struct Case {
        const char* name;
        AudioFormat format;
        NTSTATUS expected;
    } cases[] = {
        {"the intersection's format", Stereo48k16, STATUS_SUCCESS},
        {"another rate", {44100, 2, 16, 16, 3}, STATUS_NO_MATCH},
        {"24 bits", {48000, 2, 24, 24, 3}, STATUS_NO_MATCH},
        {"mono", {48000, 1, 16, 16, 4}, STATUS_NO_MATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine().isFormatSupported(render, c.format), c.expected);
        StreamId id = 0;
        EXPECT_EQ(engine().openStream(render, c.format, {}, &id), c.expected);
        engine().closeStream(id);
    }
    EXPECT_EQ(engine().isFormatSupported(999, Stereo48k16), STATUS_NOT_FOUND);

    // The port asks the miniport with the client's range; its answer lies inside both ranges.
    KSDATARANGE_AUDIO client{};
    client.DataRange.FormatSize = sizeof client;
    client.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    client.MaximumChannels = 8;
    client.MinimumBitsPerSample = 8;
    client.MaximumBitsPerSample = 32;
    client.MinimumSampleFrequency = 8000;
    client.MaximumSampleFrequency = 192000;
    std::vector<uint8_t> format;
    ASSERT_EQ(IntersectFormat(RegisteredFilters()[0].port, 0, client, &format), STATUS_SUCCESS);
    ASSERT_EQ(format.size(), sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
    AudioFormat f;
    ASSERT_EQ(ParseWaveFormat(format.data() + sizeof(KSDATAFORMAT), format.size() - sizeof(KSDATAFORMAT), &f),
              STATUS_SUCCESS);
    EXPECT_EQ(f, Stereo48k16);
    client.MinimumBitsPerSample = client.MaximumBitsPerSample = 24;
    EXPECT_EQ(IntersectFormat(RegisteredFilters()[0].port, 0, client, &format), STATUS_NO_MATCH);
}

TEST(WaveFormatTest, ReadsPcmAndExtensiblePcmAndRefusesInconsistentOrOtherFormats)
{
    // Builds a wave format header: tag at 0, channels at 2, rate at 4, byte rate at 8, block align
    // at 12, bits at 14 and the extra size at 16. With 22 or more extra bytes it also writes valid
    // bits at 18, a channel mask at 20 and the sub-format GUID bytes at 24.
    auto waveFormat = [](uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t blockAlign,
                         uint32_t byteRate, uint16_t extra) {
        std::vector<uint8_t> b(18 + extra, 0);
        auto put16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
        auto put32 = [&](size_t at, uint32_t v) { put16(at, uint16_t(v)), put16(at + 2, uint16_t(v >> 16)); };
        put16(0, tag), put16(2, channels), put32(4, rate), put32(8, byteRate), put16(12, blockAlign), put16(14, bits);
        put16(16, extra);
        if (extra >= 22) {
            put16(18, bits), put32(20, 3);
            const uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
            std::memcpy(b.data() + 24, pcm, 16);
        }
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        NTSTATUS expected;
    } cases[] = {
        {"PCM", waveFormat(1, 2, 48000, 16, 4, 192000, 0), STATUS_SUCCESS},
        {"extensible PCM", waveFormat(0xFFFE, 2, 48000, 16, 4, 192000, 22), STATUS_SUCCESS},
        {"block align that disagrees", waveFormat(1, 2, 48000, 16, 2, 96000, 0), STATUS_INVALID_PARAMETER},
        {"byte rate that disagrees", waveFormat(1, 2, 48000, 16, 4, 190000, 0), STATUS_INVALID_PARAMETER},
        {"no channels", waveFormat(1, 0, 48000, 16, 0, 0, 0), STATUS_INVALID_PARAMETER},
        {"extensible without its extra bytes", waveFormat(0xFFFE, 2, 48000, 16, 4, 192000, 0),
         STATUS_INVALID_PARAMETER},
        {"floating point", waveFormat(3, 2, 48000, 32, 8, 384000, 0), STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioFormat f;
        EXPECT_EQ(ParseWaveFormat(c.bytes.data(), c.bytes.size(), &f), c.expected);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(f, Stereo48k16);
        }
    }
    AudioFormat f;
    // 15 bytes is one short of the 16-byte basic header, so it is refused before anything is read.
    EXPECT_EQ(ParseWaveFormat(cases[0].bytes.data(), 15, &f), STATUS_INVALID_PARAMETER);
}

// A mapping source that never has a mapping, so a pin can change states without moving any data.
class NoMappings : public MappingSource {
public:
    bool nextMapping(PVOID*, PHYSICAL_ADDRESS*, ULONG*, ULONG*) override { return false; }
    void mappingReleased(PVOID, ULONG) override {}
    void mappingRevoked(PVOID) override {}
};

// KSSTATE values run STOP 0, ACQUIRE 1, PAUSE 2, RUN 3, so only a distance of 1 is a legal step.
// For example, STOP → PAUSE has distance 2: it is refused, the state stays STOP, and the miniport
// logs nothing.
TEST_F(AudioEngineTest, PinStatesStepOneAtATimeAndAJumpIsRefusedBeforeTheMiniportSeesIt)
{
    IUnknown* wave = RegisteredFilters()[0].port;
    std::vector<uint8_t> format;
    KSDATARANGE_AUDIO client{};
    client.DataRange.FormatSize = sizeof client;
    client.MaximumChannels = 2;
    client.MinimumBitsPerSample = client.MaximumBitsPerSample = 16;
    client.MinimumSampleFrequency = client.MaximumSampleFrequency = 48000;
    ASSERT_EQ(IntersectFormat(wave, 0, client, &format), STATUS_SUCCESS);
    const KSSTATE states[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
    NoMappings source;
    for (KSSTATE from : states) {
        for (KSSTATE to : states) {
            if (from == to)
                continue;
            SCOPED_TRACE(std::to_string(int(from)) + " -> " + std::to_string(int(to)));
            PinStream* pin = nullptr;
            ASSERT_EQ(OpenPin(wave, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &source, &pin),
                      STATUS_SUCCESS);
            ASSERT_EQ(pin->stepTo(from), STATUS_SUCCESS);
            size_t before = logCount("testadapter: render state");
            bool legal = (to > from ? to - from : from - to) == 1;
            EXPECT_EQ(pin->setState(to), legal ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE);
            EXPECT_EQ(pin->state(), legal ? to : from);
            EXPECT_EQ(logCount("testadapter: render state"), before + (legal ? 1 : 0));
            pin->close();
        }
    }
    // Each close stepped down one state at a time, and the miniport saw no jump.
    for (const auto& line : host_->machine()->debugLog().lines()) {
        int a = 0, b = 0;
        if (std::sscanf(line.text.c_str(), "testadapter: render state %d -> %d", &a, &b) == 2) {
            EXPECT_EQ(std::abs(a - b), 1) << line.text;
        }
    }
    // The pin allows one instance; a second open is refused while the first lives.
    PinStream* first = nullptr;
    PinStream* second = nullptr;
    ASSERT_EQ(OpenPin(wave, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &source, &first), STATUS_SUCCESS);
    EXPECT_EQ(OpenPin(wave, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &source, &second),
              STATUS_INSUFFICIENT_RESOURCES);
    first->close();
}

// Sample i holds start + i, wrapping in int16, so a played stream shows both order and any gap.
std::vector<int16_t> Ramp(size_t samples, int16_t start = 0)
{
    std::vector<int16_t> r(samples);
    for (size_t i = 0; i < samples; ++i)
        r[i] = int16_t(start + int16_t(i));
    return r;
}

// 6144 samples is 3072 frames, or 12288 bytes: three 4096-byte pages. Five periods are 2400
// frames, or 9600 bytes, which passes two pages and enters the third. Hence 3 mappings handed, 2
// released, and Ramp(4800) played. Strict verifier mode checks that none of this allocates at
// dispatch level.
TEST_F(AudioEngineTest, MappingsComeInOrderAreReleasedAndEveryNotifyServicesTheStreamOnce)
{
    kernel::Verifier::setStrict(true);
    kernel::Verifier::resetDispatchAllocations();
    StreamId stream = open(EndpointKind::Render);
    write(stream, Ramp(6144)); // three pages of 16-bit stereo
    ASSERT_EQ(engine().start(stream), STATUS_SUCCESS);
    EXPECT_EQ(activity(EndpointKind::Render).ksState, int(KSSTATE_RUN));

    AdapterBus::tick(5); // 5 periods of 480 frames
    EXPECT_EQ(AdapterBus::takePlayed(), Ramp(4800));
    AudioEngine::PinActivity a = activity(EndpointKind::Render);
    EXPECT_EQ(a.serviceCalls, 5u);
    EXPECT_EQ(a.mappingsHanded, 3u);
    EXPECT_EQ(a.mappingsReleased, 2u); // the third is in use

    ASSERT_EQ(engine().pause(stream), STATUS_SUCCESS);
    AdapterBus::tick(2); // a paused pin is not notified, so not serviced
    EXPECT_EQ(activity(EndpointKind::Render).serviceCalls, 5u);
    EXPECT_EQ(activity(EndpointKind::Render).ksState, int(KSSTATE_PAUSE));
    ASSERT_EQ(engine().start(stream), STATUS_SUCCESS);
    AdapterBus::tick(1);
    // One more period is 480 frames, or 960 samples, continuing from sample 4800.
    EXPECT_EQ(AdapterBus::takePlayed(), Ramp(960, 4800));
    EXPECT_EQ(activity(EndpointKind::Render).serviceCalls, 6u);
    EXPECT_EQ(kernel::Verifier::dispatchAllocations(), 0u);
    kernel::Verifier::setStrict(false);
    engine().closeStream(stream);
}

TEST_F(AudioEngineTest, PositionFollowsWhatTheMiniportReleased)
{
    std::atomic<int> notified{0};
    StreamId stream = open(EndpointKind::Render, [&] { ++notified; });
    write(stream, Ramp(6144)); // 12288 bytes
    ASSERT_EQ(engine().start(stream), STATUS_SUCCESS);
    EXPECT_EQ(status(stream).position, 0u);
    EXPECT_EQ(status(stream).bytesQueued, 12288u);

    // Three periods move 1440 frames, or 5760 bytes. Position counts only released pages, so it
    // stops at 4096 rather than 5760.
    AdapterBus::tick(3); // 5760 bytes moved: the first page of 4096 is done
    EXPECT_EQ(status(stream).position, 4096u);
    EXPECT_EQ(status(stream).position, activity(EndpointKind::Render).bytesReleased);
    EXPECT_GT(notified.load(), 0);

    // Four more periods offer 7680 bytes against the 6528 left, so the whole 12288 bytes play and
    // release.
    AdapterBus::tick(4); // more than was written: everything played, then nothing to map
    EXPECT_EQ(AdapterBus::takePlayed().size(), 6144u);
    EXPECT_EQ(status(stream).position, 12288u);
    EXPECT_EQ(status(stream).bytesQueued, 0u);

    // Reset brings the position back to 0 and the state to Stopped. After close the id is unknown,
    // so status answers STATUS_INVALID_HANDLE.
    ASSERT_EQ(engine().reset(stream), STATUS_SUCCESS);
    EXPECT_EQ(status(stream).position, 0u);
    EXPECT_EQ(status(stream).state, StreamState::Stopped);
    engine().closeStream(stream);
    EXPECT_EQ(engine().status(stream, nullptr), STATUS_INVALID_HANDLE);
}

// Sums are clamped to int16: 30000 + 10000 = 40000 becomes 32767, and -40000 becomes -32768. Each
// vector holds one period of stereo samples, so each stream's position advances by
// TestAdapterPeriodFrames × 4 bytes.
TEST_F(AudioEngineTest, TwoPlayersOnOneEndpointAreMixedWithSaturation)
{
    const std::pair<int16_t, int16_t> pairs[] = {{1000, 2000}, {30000, 10000}, {-30000, -10000}, {-5, 5}};
    const int16_t sums[] = {3000, 32767, -32768, 0};
    std::vector<int16_t> a, b, expected;
    for (size_t i = 0; i < TestAdapterPeriodFrames * 2; ++i) {
        a.push_back(pairs[i % 4].first);
        b.push_back(pairs[i % 4].second);
        expected.push_back(sums[i % 4]);
    }
    StreamId first = open(EndpointKind::Render);
    StreamId second = open(EndpointKind::Render);
    write(first, a);
    write(second, b);
    ASSERT_EQ(engine().start(first), STATUS_SUCCESS);
    ASSERT_EQ(engine().start(second), STATUS_SUCCESS);
    AdapterBus::tick(1);
    EXPECT_EQ(AdapterBus::takePlayed(), expected);
    EXPECT_EQ(status(first).position, TestAdapterPeriodFrames * 4);
    EXPECT_EQ(status(second).position, TestAdapterPeriodFrames * 4);

    // One player stops: the other goes on alone, and the pin keeps running.
    ASSERT_EQ(engine().stop(first), STATUS_SUCCESS);
    write(second, b);
    AdapterBus::tick(1);
    EXPECT_EQ(AdapterBus::takePlayed(), b);
    engine().closeStream(first);
    engine().closeStream(second);
    // Closing the last stream closes the pin itself.
    EXPECT_FALSE(activity(EndpointKind::Render).open);
}

// Keeper holds the pin open, so the second stream takes the first's place on the same pin. 2048
// samples is one 4096-byte page. The page released later belonged to the closed stream, so it must
// not advance the second stream's position.
TEST_F(AudioEngineTest, APagePlayedAfterItsStreamClosedIsNotCreditedToTheNextStreamInItsPlace)
{
    StreamId keeper = open(EndpointKind::Render); // keeps the pin open
    StreamId first = open(EndpointKind::Render);
    write(first, Ramp(2048)); // one page
    ASSERT_EQ(engine().start(first), STATUS_SUCCESS);
    AdapterBus::tick(1); // the page is handed out and partly played
    engine().closeStream(first);
    StreamId second = open(EndpointKind::Render); // takes the closed stream's place
    ASSERT_EQ(engine().start(second), STATUS_SUCCESS);
    AdapterBus::tick(2); // the page is finished and released
    EXPECT_EQ(activity(EndpointKind::Render).mappingsReleased, 1u);
    EXPECT_EQ(status(second).position, 0u);
    engine().closeStream(second);
    engine().closeStream(keeper);
}

TEST_F(AudioEngineTest, EveryRecorderGetsEveryFrame)
{
    StreamId first = open(EndpointKind::Capture);
    StreamId second = open(EndpointKind::Capture);
    ASSERT_EQ(engine().start(first), STATUS_SUCCESS);
    ASSERT_EQ(engine().start(second), STATUS_SUCCESS);
    // Ten periods are 4800 frames. A capture page holds 1024 frames (4096 bytes at 4 per frame),
    // so four pages are complete: 4096 frames, or 16384 bytes.
    AdapterBus::tick(10); // 4800 frames: four pages of 1024 frames are complete
    std::vector<int16_t> sine;
    for (ULONG frame = 0; frame < 4096; ++frame)
        sine.insert(sine.end(), 2, TestAdapterSine(frame));
    for (StreamId s : {first, second}) {
        EXPECT_EQ(status(s).position, 16384u);
        // 100 spare samples filled with 1 expose anything read past the completed pages. Both
        // channels of each frame must carry TestAdapterSine(frame).
        std::vector<int16_t> got(8192 + 100, 1);
        size_t bytes = 0;
        ASSERT_EQ(engine().read(s, got.data(), got.size() * 2, &bytes), STATUS_SUCCESS);
        got.resize(bytes / 2);
        EXPECT_EQ(got, sine);
    }
    size_t bytes = 0;
    int16_t sample;
    // Writing to a capture stream is refused.
    EXPECT_EQ(engine().write(first, &sample, 2, &bytes), STATUS_INVALID_DEVICE_REQUEST);
    engine().closeStream(first);
    engine().closeStream(second);
}

TEST_F(AudioEngineTest, AWithdrawnFilterEndsTheStreamsOpenOnItWithAnError)
{
    std::atomic<int> notified{0};
    std::vector<std::pair<EndpointId, bool>> changes;
    engine().addEndpointListener([&](const EndpointInfo& e, bool arrived) { changes.push_back({e.id, arrived}); });
    StreamId stream = open(EndpointKind::Render, [&] { ++notified; });
    write(stream, Ramp(6144));
    ASSERT_EQ(engine().start(stream), STATUS_SUCCESS);
    AdapterBus::tick(3);
    int before = notified.load();

    // Marking the PDO gone makes its remove delete it. Surprise removal must then notify the
    // stream, stop it with STATUS_DEVICE_REMOVED, and empty the endpoints and filters.
    AdapterBus::markGone(pdo_);
    host_->machine()->pnp().surpriseRemove(pdo_);
    EXPECT_GT(notified.load(), before);
    StreamStatus s = status(stream);
    EXPECT_EQ(s.error, STATUS_DEVICE_REMOVED);
    EXPECT_EQ(s.state, StreamState::Stopped);
    size_t accepted = 0;
    EXPECT_EQ(engine().write(stream, Ramp(4).data(), 8, &accepted), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(engine().start(stream), STATUS_DEVICE_REMOVED);
    EXPECT_TRUE(engine().endpoints().empty());
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_TRUE(RegisteredFilters().empty());
    engine().closeStream(stream);
    // The adapter unloaded with its device and left nothing behind.
    EXPECT_EQ(logCount("testadapter: unloaded"), 1u);
    // After unload, no leak reports and no DMA adapter still out show the adapter released
    // everything.
    EXPECT_TRUE(host_->machine()->pnp().leakReports().empty());
    EXPECT_EQ(AdapterBus::dmaAdaptersOut(), 0);
}

// Sleeping3 then Working must each reach the miniport exactly once, as D3 and then D0.
TEST_F(AudioEngineTest, PowerChangesReachTheMiniportsThatAskForThem)
{
    ASSERT_EQ(host_->machine()->pnp().setSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(host_->machine()->pnp().setSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(logCount("testadapter: power D3"), 1u);
    EXPECT_EQ(logCount("testadapter: power D0"), 1u);
}

class LeakyAdapterTest : public AudioEngineTest {
protected:
    void SetUp() override { start("test_adapter_leaky.so"); }
};

// The leaky module keeps a miniport referenced. Unload must report one pool block tagged 'PcCr',
// together with the Topology port that miniport still holds, and TearDown must not demand a clean
// shutdown.
TEST_F(LeakyAdapterTest, AMiniportLeftReferencedIsReportedAtUnloadLikeLeakedPool)
{
    expectClean_ = false;
    AdapterBus::markGone(pdo_);
    host_->machine()->pnp().surpriseRemove(pdo_);
    std::vector<std::string> reports = host_->machine()->pnp().leakReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("driver testadapter left 1 pool block(s)"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("'PcCr'"), std::string::npos) << reports[0];
    // The leaked miniport still holds its port.
    EXPECT_NE(reports[0].find("port Topology 'Topology', 1 reference(s)"), std::string::npos) << reports[0];
}

} // namespace
} // namespace pelgar::portcls::test
