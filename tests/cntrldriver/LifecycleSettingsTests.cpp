// Device lifecycle and settings persistence: the module loads, starts and
// unloads without leaking; the child's IDs; start failures; the registry value
// read at start (short, long, missing, out of range) and written after every
// change; apply, rate and period changes as the device sees them.
#include "DriverFixture.h"
#include "EngineHarness.h"

#include <pelgar/kernel/PnpManager.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace cntrl::test {
namespace {

using enginetest::AsioRing;
using enginetest::WdmRing;
using pelgar::usb::DescriptorFault;
using pelgar::usb::Direction;

// The fixture supplies plugIn, the machine, the virtual device and the settings helpers the tests
// below share.
class LifecycleTest : public DriverFixture {};

// The default configuration queues 10 capture and 4 playback transfers, and sends one playback
// packet per frame, so 100 frames give 100 packets.
TEST_F(LifecycleTest, TheModuleStartsStreamsAndUnloadsWithoutLeaks)
{
    useModule_ = true;
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    UsbTestBus::runFrames(100);
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u);
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 4u);
    EXPECT_EQ(device_->counters().playbackPackets, 100u);
    // The child device for the WDM audio driver, with its IDs.
    auto devices = machine_->pnp().devices();
    bool child = false;
    // The child is found by its device ID; it must carry instance "0001" and exactly one hardware
    // ID, equal to that device ID.
    for (const auto& d : devices)
        if (d.deviceId == L"ZEL\\PELGAROTONE_01") {
            child = true;
            EXPECT_EQ(d.instanceId, L"0001");
            ASSERT_EQ(d.hardwareIds.size(), 1u);
            EXPECT_EQ(d.hardwareIds[0], L"ZEL\\PELGAROTONE_01");
        }
    EXPECT_TRUE(child);
    // The control interface link is enabled while the device runs, and removal disables it.
    EXPECT_EQ(machine_->interfaces().enabledLinks(ControlInterfaceGuid).size(), 1u);
    // Removal, then unload with the loader's leak check (TearDown).
    EXPECT_EQ(machine_->pnp().removeDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(machine_->interfaces().enabledLinks(ControlInterfaceGuid).size(), 0u);
    // Exactly one unload entry means the module was unloaded once.
    EXPECT_EQ(logLines("DRV DriverUnload").size(), 1u);
}

TEST_F(LifecycleTest, DescriptorFaultsFailTheStart)
{
    // `count` is how many descriptor reads in a row get the fault. Two short answers still start,
    // because the third read is whole; three failing reads fail the start for each fault kind.
    struct Case {
        DescriptorFault fault;
        uint32_t count;
        bool starts;
    };
    const Case cases[] = {
        {DescriptorFault::ShortAnswer, 2, true},  // retried twice, the third answer is whole
        {DescriptorFault::ShortAnswer, 3, false}, // three short answers
        {DescriptorFault::WrongType, 3, false},
        {DescriptorFault::BadTotalLength, 3, false},
    };
    for (const Case& c : cases) {
        // The fault is set before plugIn, so the start's own descriptor reads meet it.
        device_->setDescriptorFault(c.fault, c.count);
        NTSTATUS status = plugIn();
        if (c.starts) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_NE(context(), nullptr);
        } else {
            EXPECT_NE(status, STATUS_SUCCESS) << int(c.fault);
            auto info = machine_->pnp().device(pdo_);
            ASSERT_TRUE(info);
            EXPECT_NE(info->state, pelgar::kernel::DeviceState::Started);
            // A failed start must free every pool block the driver took.
            EXPECT_EQ(driverPoolBlocks(), 0u) << "a failed start leaves nothing behind";
        }
        // The fault is cleared and the machine restarted, so each case begins on a fresh machine.
        device_->setDescriptorFault(DescriptorFault::None, 0);
        restartMachine();
    }
}

TEST_F(LifecycleTest, StopAndStartRecreateTheContextAndReloadTheSettings)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    SettingsRecord record = engine().Settings();
    // -0x0A00 is -10 dB in USB Audio's 1/256 dB volume units.
    record.Feature[1].VolumeLeft = -0x0A00;
    engine().ApplySettings(record);
    // Stopping frees the context, leaves no capture transfers queued and has the record saved to
    // the registry.
    ASSERT_EQ(machine_->pnp().stopDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(context(), nullptr);
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 0u);
    SettingsRecord stored{};
    ASSERT_TRUE(storedSettings(&stored));
    EXPECT_EQ(stored.Feature[1].VolumeLeft, -0x0A00);
    // Editing the stored value while stopped shows that the restart reads the registry, not the
    // old context.
    stored.Feature[1].VolumeLeft = -0x1400; // changed while stopped
    storeSettings(&stored, sizeof(stored));
    ASSERT_EQ(machine_->pnp().restartDevice(pdo_), STATUS_SUCCESS);
    ASSERT_NE(context(), nullptr);
    EXPECT_EQ(engine().Settings().Feature[1].VolumeLeft, -0x1400);
    UsbTestBus::runFrames(20);
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 4u);
}

TEST_F(LifecycleTest, QueryRemoveIsVetoedWhileTheDirectCallInterfaceIsHeld)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    // A held direct-call reference makes removal fail, and streaming goes on; once the count drops
    // back, removal succeeds.
    InterlockedIncrement(&function()->DirectCallReferences);
    EXPECT_NE(machine_->pnp().removeDevice(pdo_), STATUS_SUCCESS);
    ASSERT_NE(context(), nullptr);
    UsbTestBus::runFrames(5);
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u) << "still streaming after the veto";
    InterlockedDecrement(&function()->DirectCallReferences);
    EXPECT_EQ(machine_->pnp().removeDevice(pdo_), STATUS_SUCCESS);
}

class SettingsTest : public DriverFixture {};

TEST_F(SettingsTest, StoredValuesAreLoadedAndNormalised)
{
    // `bytes` is the size of the stored registry value. The `expect` fields are what the start
    // should end with after it reads that value.
    struct Case {
        const char* what;
        size_t bytes;
        bool stored;
        uint32_t rate, frames, transfers;
        uint32_t expectRate, expectFrames, expectTransfers;
    };
    // A missing value gives the defaults 48000/256/4. A 700-byte value is taken as it stands. An
    // 800-byte value is ignored for the defaults. In a 776-byte value, 96000 Hz is replaced by
    // 48000 and 12 transfers by 4, while 512 frames are kept.
    const Case cases[] = {
        {"missing", 0, false, 0, 0, 0, 48000, 256, 4},
        {"700 bytes", 700, true, 44100, 128, 6, 44100, 128, 6},
        {"800 bytes", 800, true, 44100, 128, 6, 48000, 256, 4},
        {"96000 Hz", 776, true, 96000, 512, 12, 48000, 512, 4},
    };
    for (const Case& c : cases) {
        if (c.stored) {
            std::vector<uint8_t> value(c.bytes, 0);
            SettingsRecord record{};
            record.SampleRate = c.rate;
            record.FramesPerPeriod = c.frames;
            record.PlaybackTransferCount = c.transfers;
            record.Feature[2].Mute = 1;
            // Copies at most the record's size; whatever lies past the record in a longer value
            // stays zero.
            std::memcpy(value.data(), &record, std::min(c.bytes, sizeof(record)));
            storeSettings(value.data(), value.size(), REG_BINARY);
        }
        ASSERT_EQ(plugIn(), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(status().SampleRate, c.expectRate) << c.what;
        EXPECT_EQ(status().FramesPerPeriod, c.expectFrames) << c.what;
        EXPECT_EQ(status().PlaybackTransferCount, c.expectTransfers) << c.what;
        EXPECT_EQ(engine().Settings().SampleRate, c.expectRate) << c.what;
        EXPECT_EQ(engine().Settings().AlwaysOne, 1u);
        EXPECT_EQ(device_->sampleRate(), c.expectRate) << c.what;
        EXPECT_EQ(UsbTestBus::queued(Direction::Playback), c.expectTransfers) << c.what;
        SettingsRecord written{};
        uint32_t type = 0;
        size_t bytes = 0;
        ASSERT_TRUE(storedSettings(&written, &type, &bytes)) << c.what;
        // Whatever it read, the start rewrites the value at 776 bytes with type 4, even when it
        // found REG_BINARY or nothing at all.
        EXPECT_EQ(bytes, 776u);
        EXPECT_EQ(type, 4u) << "written with the value's historical type";
        EXPECT_EQ(written.SampleRate, c.expectRate) << c.what;
        // Restarting and deleting the value makes each case start from only the value it stores
        // itself.
        restartMachine();
        machine_->registry().deleteValue(driverKey(), SettingsValueName);
    }
}

TEST_F(SettingsTest, ApplyingOneChangedVolumeSendsExactlyOneRequest)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    // Draining the requests that came during the start leaves only those sent by this apply.
    UsbTestBus::takeClassRequests();
    SettingsRecord record = engine().Settings();
    // Apply compares the new record with the current one and sends requests only for fields that
    // changed.
    record.Feature[1].VolumeLeft = -0x0100; // unit 10, channel 1
    ASSERT_EQ(engine().ApplySettings(record), STATUS_SUCCESS);
    auto requests = UsbTestBus::takeClassRequests();
    ASSERT_EQ(requests.size(), 1u);
    // 0x21 is a class request to an interface, host to device, and 0x01 is SET_CUR. wValue 0x0201
    // is control selector 2 (volume) on channel 1, and wIndex 0x0A00 is unit 10 on interface 0.
    // -0x0100 as little-endian 16 bits is 00 FF.
    EXPECT_EQ(requests[0].requestType, 0x21);
    EXPECT_EQ(requests[0].request, 0x01);
    EXPECT_EQ(requests[0].value, 0x0201);
    EXPECT_EQ(requests[0].index, 0x0A00);
    EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{0x00, 0xFF}));
    EXPECT_EQ(device_->featureUnit(10)->volume(1), -0x0100);
    SettingsRecord stored{};
    ASSERT_TRUE(storedSettings(&stored));
    EXPECT_EQ(stored.Feature[1].VolumeLeft, -0x0100) << "saved after the change";
}

TEST_F(SettingsTest, FeatureRequestsGoOutInUnitOrder9_13_10)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    UsbTestBus::takeClassRequests();
    SettingsRecord record = engine().Settings();
    // Changing every field of all three features makes nine requests: one mute and two volumes per
    // unit.
    for (auto& feature : record.Feature) {
        feature.Mute = 5;
        feature.VolumeLeft = -0x200;
        feature.VolumeRight = -0x300;
    }
    engine().ApplySettings(record);
    auto requests = UsbTestBus::takeClassRequests();
    ASSERT_EQ(requests.size(), 9u);
    // Units go out in the order 9, 13, 10. Within each unit, the mute uses selector 1 on the
    // master channel (0x0100), then the left and right volumes use selector 2 on channels 1 and 2.
    const uint16_t units[] = {9, 13, 10};
    const uint16_t values[] = {0x0100, 0x0201, 0x0202};
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(requests[i].index, units[i / 3] << 8) << i;
        EXPECT_EQ(requests[i].value, values[i % 3]) << i;
    }
    // A mute of 5 is sent as the single byte 1.
    EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{1})) << "a mute is one byte, 1 for any non-zero value";
}

TEST_F(SettingsTest, PeriodSizeIsStoredByApplyButChangedOnlyBySetFramesPerPeriod)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    SettingsRecord record = engine().Settings();
    // Apply keeps 512 in the stored record, but the engine period stays at 256; only
    // SetFramesPerPeriod changes the running period, and it saves the new value too.
    record.FramesPerPeriod = 512;
    engine().ApplySettings(record);
    EXPECT_EQ(status().FramesPerPeriod, 256u);
    EXPECT_EQ(engine().Settings().FramesPerPeriod, 512u);

    engine().SetFramesPerPeriod(100);
    EXPECT_EQ(status().FramesPerPeriod, 100u);
    SettingsRecord stored{};
    ASSERT_TRUE(storedSettings(&stored));
    EXPECT_EQ(stored.FramesPerPeriod, 100u);
    // 5000 is clamped to 2048, whereas apply replaces an out-of-range period with 256.
    engine().SetFramesPerPeriod(5000);
    EXPECT_EQ(status().FramesPerPeriod, 2048u);
    UsbTestBus::runFrames(10);
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 4u) << "restarted after the change";
}

// An applied record holds only values the engine takes: out-of-range scalars
// are replaced before anything compares, stores, saves or returns them.
TEST_F(SettingsTest, AppliedRecordsAreNormalisedBeforeTheyAreStored)
{
    struct Case {
        const char* what;
        uint32_t rate, frames, transfers;
        uint32_t expectRate, expectFrames, expectTransfers;
    };
    // A period of 0 or 4096 becomes 256, 12 transfers become 2, and 96000 Hz becomes 48000. The
    // loop checks both the engine's record and the saved one.
    const Case cases[] = {
        {"frames 0", 48000, 0, 4, 48000, 256, 4},
        {"frames 4096", 48000, 4096, 4, 48000, 256, 4},
        {"12 transfers", 48000, 256, 12, 48000, 256, 2},
        {"96000 Hz", 96000, 256, 4, 48000, 256, 4},
    };
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsRecord record = engine().Settings();
        record.SampleRate = c.rate;
        record.FramesPerPeriod = c.frames;
        record.PlaybackTransferCount = c.transfers;
        ASSERT_EQ(engine().ApplySettings(record), STATUS_SUCCESS);
        SettingsRecord stored{};
        ASSERT_TRUE(storedSettings(&stored));
        for (const SettingsRecord* r : {&engine().Settings(), const_cast<const SettingsRecord*>(&stored)}) {
            EXPECT_EQ(r->SampleRate, c.expectRate);
            EXPECT_EQ(r->FramesPerPeriod, c.expectFrames);
            EXPECT_EQ(r->PlaybackTransferCount, c.expectTransfers);
        }
        // Apply never changes the running period, but the transfer count it sets takes effect.
        EXPECT_EQ(status().FramesPerPeriod, 256u);
        EXPECT_EQ(status().PlaybackTransferCount, c.expectTransfers);
        // Setting the transfer count back to 4 lets each case start from the same state.
        record = engine().Settings();
        record.PlaybackTransferCount = 4;
        engine().ApplySettings(record);
    }
}

// A new transfer count restarts the engine with that many playback
// transfers, and the channels that ran run again.
TEST_F(SettingsTest, ANewTransferCountRestartsTheEngineWithTheChannelsPutBack)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    FlexRouteMixer& mixer = engine().Mixer();
    AsioRing out;
    // The stream masks hold one bit per running channel: ASIO playback channel 0 gives 1, and WDM
    // capture channels 0 and 1 give 3.
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 0, out.header, out.Extent()));
    mixer.StartStopChannel(AsioGroup, DirectionPlayback, 0, true);
    mixer.StartStopChannel(WdmGroup, DirectionCapture, 0, true);
    mixer.StartStopChannel(WdmGroup, DirectionCapture, 1, true);
    SettingsRecord record = engine().Settings();
    // A transfer count of 12 is replaced by 2. The engine restarts with 2 playback transfers, and
    // the masks come back as they were.
    record.PlaybackTransferCount = 12;
    ASSERT_EQ(engine().ApplySettings(record), STATUS_SUCCESS);
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 2u);
    EXPECT_EQ(engine().TransfersInFlight(DirectionPlayback), 2u);
    EXPECT_EQ(status().PlaybackTransferCount, 2u);
    EXPECT_EQ(mixer.StreamMask(AsioGroup, DirectionPlayback), 1u);
    EXPECT_EQ(mixer.StreamMask(WdmGroup, DirectionCapture), 3u);
    UsbTestBus::runFrames(20);
    EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 2u);
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u);
}

// A period change while WDM streams run: the engine restarts at the new
// period, the streams' rings start empty and the channels run again.
TEST_F(SettingsTest, APeriodChangeResetsTheRingsOfRunningWdmStreams)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    FlexRouteMixer& mixer = engine().Mixer();
    WdmRing capture(2, 4096);
    for (uint32_t c : {0u, 1u}) {
        ASSERT_TRUE(mixer.RegisterWdmRing(WdmGroup, DirectionCapture, c, &capture.header));
        mixer.StartStopChannel(WdmGroup, DirectionCapture, c, true);
    }
    // 30 frames put captured data in the ring before the period change.
    UsbTestBus::runFrames(30);
    ASSERT_GT(capture.Fill(), 0);
    // Clearing the flag lets the test see whether the period change sets it again.
    capture.header.ResetFlag = 0;
    ASSERT_EQ(engine().SetFramesPerPeriod(128), STATUS_SUCCESS);
    EXPECT_EQ(status().FramesPerPeriod, 128u);
    EXPECT_EQ(capture.Fill(), 0);
    EXPECT_EQ(capture.header.ResetFlag, 1u);
    EXPECT_EQ(mixer.StreamMask(WdmGroup, DirectionCapture), 3u);
    UsbTestBus::runFrames(10);
    // Ten frames of 48 give 480 frames, enough for three whole 128-frame periods but not a fourth,
    // which would need 512.
    EXPECT_EQ(capture.Fill(), 384) << "three periods of 128 frames";
}

// A fold flag that goes off while nothing plays on the hardware pair: the
// mixed periods still waiting are dropped, so the folded channel falls silent
// once the transfers already filled have gone out.
TEST_F(SettingsTest, AFoldChangeWhileTheHardwarePairIsIdleStartsFromACleanMix)
{
    // Records one second of output channel 0 at 48 kHz.
    auto left = device_->setOutputCaptureBuffer(0, 48000);
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    // With 2048-frame periods, mixed periods outlast the four transfers in flight, so the drop on
    // a fold change can be seen.
    ASSERT_EQ(engine().SetFramesPerPeriod(2048), STATUS_SUCCESS);
    FlexRouteMixer& mixer = engine().Mixer();
    AsioRing out;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 2, out.header, out.Extent()));
    SettingsRecord record = engine().Settings();
    record.FoldChannels3And4 = 1;
    engine().ApplySettings(record);
    mixer.StartStopChannel(AsioGroup, DirectionPlayback, 2, true);
    // 0x20000000 is a quarter of 32-bit full scale, so the folded left output reads about 0.25,
    // above the 0.2 check.
    out.Push(enginetest::Constant(16000, 0x20000000));
    UsbTestBus::runFrames(100);
    const size_t before = left->size();
    ASSERT_GT(left->samples()[before - 1], 0.2f) << "channel 3 folded into the left output";

    record.FoldChannels3And4 = 0;
    engine().ApplySettings(record);
    UsbTestBus::runFrames(50);
    const auto heard = left->samples();
    // Finds the last non-zero sample after the fold went off; it must fall within 5 frames of 48
    // samples, 240 in all.
    size_t lastSound = before;
    for (size_t i = before; i < heard.size(); ++i)
        if (heard[i] != 0.0f)
            lastSound = i;
    EXPECT_LE(lastSound - before, 5u * 48) << "only the four transfers in flight still carried it";
}

// A capture channel that stops recording from its bus starts from a clean
// ring: the period that resets it already follows the new record, so no bus
// period lands in it afterwards. The completions run on a thread of their
// own, as on a real bus, while the record is applied.
TEST_F(SettingsTest, RecordFromBusGoingOffLeavesItsRingSilent)
{
    // A real-time clock runs completions on their own thread, and the machine is restarted so the
    // new mode takes effect.
    clockMode_ = pelgar::kernel::ClockMode::RealTime;
    restartMachine();
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    FlexRouteMixer& mixer = engine().Mixer();
    AsioRing out, in;
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionPlayback, 2, out.header, out.Extent()));
    ASSERT_TRUE(mixer.RegisterAsioRing(DirectionCapture, 2, in.header, in.Extent()));
    SettingsRecord record = engine().Settings();
    // Routes ASIO playback 2 onto bus channel (2, 2). RecordFromBus lets ASIO capture 2 read that
    // bus channel, so the constant played comes back in `in`.
    record.Routes[AsioGroup][2].Enabled = 1; // ASIO playback 2 -> bus (2, 2)
    record.Routes[AsioGroup][2].BusGroup = AsioGroup;
    record.Routes[AsioGroup][2].BusChannel = 2;
    record.Routes[AsioGroup][2].RecordFromBus = 1;
    engine().ApplySettings(record);
    mixer.StartStopChannel(AsioGroup, DirectionPlayback, 2, true);
    mixer.StartStopChannel(AsioGroup, DirectionCapture, 2, true);
    out.Push(enginetest::Constant(16000, 0x10000));
    UsbTestBus::runFrames(30);
    ASSERT_GT(in.Fill(), 0);
    ASSERT_EQ(in.Take(256)[0], 0x10000) << "the bus reaches the ring";

    std::atomic<bool> applied{false};
    // The apply runs on its own thread while this one pumps a frame every 100 µs, so bus periods
    // interleave with the record change.
    std::thread apply([&] {
        record.Routes[AsioGroup][2].RecordFromBus = 0;
        engine().ApplySettings(record);
        applied = true;
    });
    while (!applied) {
        UsbTestBus::runFrames(1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    apply.join();
    UsbTestBus::runFrames(30);
    // Takes everything captured since the change; every sample must be zero.
    const std::vector<int32_t> after = in.Take(uint32_t(in.Fill()));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(std::count(after.begin(), after.end(), 0), std::ptrdiff_t(after.size()))
        << "a virtual channel that reads no bus receives silence, and nothing else";
}

TEST_F(SettingsTest, SampleRateChanges)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    // Draining leaves only the rate requests. They go to endpoints 0x01 and 0x82, and 44100 is
    // 0x00AC44, sent low byte first as 44 AC 00.
    UsbTestBus::takeClassRequests();
    // Idle and not forced: sent on its own; the rate as three bytes, low first.
    engine().SetSampleRate(44100, 0, false);
    auto requests = UsbTestBus::takeClassRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].index, 0x01);
    EXPECT_EQ(requests[1].index, 0x82);
    EXPECT_EQ(requests[1].data, (std::vector<uint8_t>{0x44, 0xAC, 0x00}));
    EXPECT_EQ(status().SampleRate, 44100u);
    EXPECT_EQ(device_->sampleRate(), 44100u);
    UsbTestBus::takeFrames();
    UsbTestBus::runFrames(30);
    // 44100 Hz is 44.1 frames per bus frame, so a packet holds at most 45 frames of 4 bytes
    // (16-bit stereo), which is 180 bytes.
    for (auto frame : UsbTestBus::takeFrames())
        EXPECT_LE(frame.playbackBytes, 45u * 4);

    // A refused rate, idle and not forced: nothing changes.
    device_->setClassRequestFailures(2);
    // With two class requests set to fail, an unforced change leaves both the running rate and the
    // stored rate at 44100.
    engine().SetSampleRate(48000, 0, false);
    EXPECT_EQ(status().SampleRate, 44100u);
    EXPECT_EQ(engine().Settings().SampleRate, 44100u);

    // Forced: the engine restarts and takes the rate even when refused.
    device_->setClassRequestFailures(2);
    // A forced change restarts the engine and takes 48000 even though both requests fail.
    engine().SetSampleRate(48000, 0, true);
    EXPECT_EQ(status().SampleRate, 48000u);
    EXPECT_EQ(engine().Settings().SampleRate, 48000u);
    // With failures cleared, capture runs again with its 10 transfers queued.
    device_->setClassRequestFailures(0);
    UsbTestBus::runFrames(10);
    EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u);
}

} // namespace
} // namespace cntrl::test
