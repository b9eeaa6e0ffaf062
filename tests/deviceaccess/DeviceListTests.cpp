// Discovery, the device list and the command calls against the access test
// driver: what the library sends, to which device, and what it makes of the
// answers.
#include "DeviceAccessFixture.h"
#include "FlexRoutePreset.h"

#include <cstring>

namespace pelgar::deviceaccess::test {
namespace {

std::vector<AccessTestEntry> Entries(const AccessTestLog& log)
{
    // The driver's count can run past the stored entries, so it is clamped to the array's size
    // before copying.
    uint32_t count = log.count < AccessTestLogEntries ? log.count : AccessTestLogEntries;
    return {log.entries, log.entries + count};
}

bool IsCommand(const AccessTestEntry& e, CommandFamily family, uint32_t command)
{
    return e.family == static_cast<uint32_t>(family) && e.command == command;
}

// Counts the entries of one family and command; the template lets each family's own command enum
// be passed.
template <typename E>
size_t CountOf(const std::vector<AccessTestEntry>& entries, CommandFamily family, E command)
{
    size_t n = 0;
    for (const auto& e : entries)
        n += IsCommand(e, family, static_cast<uint32_t>(command));
    return n;
}

// A list filled by enumeration, commands addressed to the last accepted
// device, as the listener leaves it.
DeviceList* OpenList()
{
    DeviceList* list = GetDeviceList(true);
    // When enumeration accepts nothing, CurrentIndex is left as it was.
    if (list && EnumerateDevices(list) > 0)
        list->CurrentIndex = list->HandleCount - 1;
    return list;
}

// Each ApplySettings entry overwrites the copy, so the last one wins; with none, an all-zero
// record comes back.
SettingsRecord LastApplied(const std::vector<AccessTestEntry>& entries)
{
    SettingsRecord record{};
    for (const auto& e : entries)
        if (IsCommand(e, CommandFamily::Mixer, static_cast<uint32_t>(MixerCommand::ApplySettings)))
            std::memcpy(&record, e.applied, sizeof record);
    return record;
}

TEST_F(DeviceAccessTest, WithoutAListEveryAccessorIsNeutralAndSendsNothing)
{
    uint8_t record[SettingsRecordSize] = {};
    auto check = [&] {
        EXPECT_EQ(GetDeviceList(false), nullptr);
        EXPECT_EQ(GetSampleRate(), 0.0);
        EXPECT_FALSE(ChangeSampleRate(44100));
        EXPECT_EQ(GetUrbCount(), 0u);
        EXPECT_FALSE(SetUrbCount(3));
        EXPECT_FALSE(GetMute(1));
        EXPECT_FALSE(SetMute(1, true));
        EXPECT_EQ(GetVolume(0, 0), 0.0);
        EXPECT_FALSE(SetVolume(0, 0, -256));
        EXPECT_FALSE(SetMonitorVolume(-256));
        // WriteRouting returns nothing; that it sent nothing is shown only by the log count
        // checked after the second run.
        WriteRouting(record);
        EXPECT_FALSE(CopySettings(record));
    };
    // No device at all: nothing to enumerate, nothing to open.
    check();
    DeviceList* list = GetDeviceList(true);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(EnumerateDevices(list), 0);
    FreeDeviceList();
    // With no device present, the calls that open an interface on their own also give their
    // neutral results.
    EXPECT_EQ(OpenFirstInterface(WdmInterfaceGuid), INVALID_HANDLE_VALUE);
    EXPECT_EQ(BeginWdmRateChange(48000, 44100), 0u);
    EXPECT_EQ(GetDeviceBufferSize(), 0u);

    // A device present but no list: still nothing reaches the driver.
    machine_.plug();
    // The log is reset after plug so that only commands sent by check would be counted.
    ResetLog();
    check();
    EXPECT_EQ(Log().count, 0u);
}

TEST_F(DeviceAccessTest, TwoDevicesAreKeptAndCommandsGoToTheLastAccepted)
{
    machine_.plug();
    machine_.plug();
    ResetLog();
    DeviceList* list = OpenList();
    ASSERT_EQ(list->HandleCount, 2);
    EXPECT_NE(list->Handles[0], nullptr);
    EXPECT_NE(list->Handles[1], nullptr);
    // OpenList points CurrentIndex at the last accepted member, which is index 1 here.
    EXPECT_EQ(list->CurrentIndex, 1);

    // Each probe carried the filler in both answer words.
    auto probes = Entries(Log());
    // Two members were accepted, so there is one probe for each.
    ASSERT_EQ(CountOf(probes, CommandFamily::General, GeneralCommand::Probe), 2u);
    for (const auto& e : probes) {
        EXPECT_EQ(e.word12, ProbeFiller);
        EXPECT_EQ(e.word16, ProbeFiller);
    }

    ResetLog();
    // The reply comes from the device at CurrentIndex 1, the second member in the setup API's
    // order.
    EXPECT_EQ(GetSampleRate(), 48000.0);
    auto entries = Entries(Log());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].device, OrdinalOf(1));
}

TEST_F(DeviceAccessTest, AnInterfaceAnsweringProbeWronglyIsClosedAndNotCounted)
{
    machine_.plug();
    machine_.plug();
    // Member 1 is configured to answer the probe wrongly, so only member 0 should be kept.
    Configure(1, {0, 0, 1});
    uint32_t goodOrdinal = OrdinalOf(0);
    AccessTestLog before = Log();
    DeviceList* list = OpenList();
    AccessTestLog after = Log();
    ASSERT_EQ(list->HandleCount, 1);
    // The rejected interface leaves its slot empty and the count at one.
    EXPECT_EQ(list->Handles[1], nullptr);
    // Two opened, the one that failed the probe closed again.
    EXPECT_EQ(after.creates - before.creates - 1, 2u); // minus the log read's own open
    EXPECT_EQ(after.closes - before.closes - 1, 1u);   // minus the first log read's close

    ResetLog();
    GetUrbCount();
    auto entries = Entries(Log());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].device, goodOrdinal);
}

TEST_F(DeviceAccessTest, ANinthAcceptedInterfaceIsClosedNotStored)
{
    for (int i = 0; i < 9; ++i)
        machine_.plug();
    ASSERT_EQ(ControlPaths().size(), 9u);
    AccessTestLog before = Log();
    DeviceList* list = OpenList();
    AccessTestLog after = Log();
    // Only DeviceListSlots handles are stored, even though nine members were probed.
    ASSERT_EQ(list->HandleCount, DeviceListSlots);
    for (HANDLE handle : list->Handles)
        EXPECT_NE(handle, nullptr);
    EXPECT_EQ(list->CurrentIndex, DeviceListSlots - 1);
    // Nine opened by the enumeration; one of them closed at once. (Each
    // Log() opens and closes one handle of its own.)
    EXPECT_EQ(after.creates - before.creates - 1, 9u);
    EXPECT_EQ(after.closes - before.closes, 1u + 1u);

    ResetLog();
    EXPECT_EQ(QueryBufferSize(list), AccessTestInitialFrames);
    auto entries = Entries(Log());
    ASSERT_EQ(entries.size(), 1u);
    // The current slot is the last stored one, which holds the eighth member, index 7.
    EXPECT_EQ(entries[0].device, OrdinalOf(7));

    // Closing the list clears every slot and resets the count.
    CloseDeviceList(list);
    EXPECT_EQ(list->HandleCount, 0);
    for (HANDLE handle : list->Handles)
        EXPECT_EQ(handle, nullptr);
}

TEST_F(DeviceAccessTest, SettersReadThenWriteTheWholeRecord)
{
    machine_.plug();
    OpenList();

    EXPECT_TRUE(SetMute(1, true));
    EXPECT_TRUE(GetMute(1));
    EXPECT_FALSE(GetMute(0));
    EXPECT_TRUE(SetVolume(0, 1, -1536.9));
    // Volumes are cut toward zero to whole steps: -1536.9 reads back as -1536, and the other
    // channel of control 0 stays 0.
    EXPECT_EQ(GetVolume(0, 1), -1536.0);
    EXPECT_EQ(GetVolume(0, 0), 0.0);
    // The monitor volume lands on both channels of control 2, with -512.5 becoming -512.
    EXPECT_TRUE(SetMonitorVolume(-512.5));
    EXPECT_EQ(GetVolume(2, 0), -512.0);
    EXPECT_EQ(GetVolume(2, 1), -512.0);
    EXPECT_TRUE(SetUrbCount(6));
    EXPECT_EQ(GetUrbCount(), 6u);

    // Routing takes the fold flags and the route table of the source only.
    SettingsRecord source{};
    source.SampleRate = 44100;
    source.Feature[0].VolumeLeft = -9999;
    source.FoldChannels3And4 = 1;
    source.FoldChannels5And6 = 1;
    source.Routes[3][1].Enabled = 1;
    source.Routes[3][1].BusChannel = 5;
    ResetLog();
    WriteRouting(&source);
    // The source's sample rate of 44100 and its -9999 volume are not taken. The applied record
    // keeps the device's 48000, the earlier volume, the mute and the transfer count of 6, and
    // gains the source's fold flags and route.
    SettingsRecord applied = LastApplied(Entries(Log()));
    EXPECT_EQ(applied.SampleRate, 48000u);
    EXPECT_EQ(applied.Feature[0].VolumeLeft, 0);
    EXPECT_EQ(applied.Feature[0].VolumeRight, -1536);
    EXPECT_EQ(applied.Feature[1].Mute, 1u);
    EXPECT_EQ(applied.PlaybackTransferCount, 6u);
    EXPECT_EQ(applied.FoldChannels3And4, 1u);
    EXPECT_EQ(applied.FoldChannels5And6, 1u);
    EXPECT_EQ(applied.Routes[3][1].Enabled, 1);
    EXPECT_EQ(applied.Routes[3][1].BusChannel, 5);

    SettingsRecord copy{};
    // CopySettings reads back exactly the record that was last applied.
    EXPECT_TRUE(CopySettings(&copy));
    EXPECT_EQ(std::memcmp(&copy, &applied, sizeof copy), 0);

    // Indices outside the three feature controls are refused, not written.
    ResetLog();
    // Control index 3, control -1 and channel 2 are each out of range, so none of them writes.
    EXPECT_FALSE(SetMute(3, true));
    EXPECT_FALSE(SetVolume(-1, 0, 0));
    EXPECT_FALSE(SetVolume(0, 2, 0));
    EXPECT_EQ(CountOf(Entries(Log()), CommandFamily::Mixer, MixerCommand::ApplySettings), 0u);
}

TEST_F(DeviceAccessTest, AFailingGetSettingsStopsTheCheckingSetters)
{
    machine_.plug();
    OpenList();
    // The first configuration field makes GetSettings fail for member 0.
    Configure(0, {1, 0, 0});
    ResetLog();
    EXPECT_FALSE(SetMute(1, true));
    EXPECT_FALSE(SetUrbCount(5));
    EXPECT_EQ(GetUrbCount(), 0u);
    auto entries = Entries(Log());
    // Each of the three calls reads the record once and none goes on to write; GetUrbCount falls
    // back to 0.
    EXPECT_EQ(CountOf(entries, CommandFamily::Mixer, MixerCommand::GetSettings), 3u);
    EXPECT_EQ(CountOf(entries, CommandFamily::Mixer, MixerCommand::ApplySettings), 0u);
}

TEST_F(DeviceAccessTest, APresetIsAppliedOverAClearedRoutingAndNeverOverAStaleRecord)
{
    machine_.plug();
    OpenList();
    // A non-default volume, fold flag and route are set up so that the preset's effect on each can
    // be told apart.
    ASSERT_TRUE(SetVolume(1, 0, -768));
    SettingsRecord old{};
    old.FoldChannels5And6 = 1;
    old.Routes[2][4] = {1, 1, 0, 0, 3, 1, 0};
    WriteRouting(&old);

    SettingsRecord preset{};
    preset.SampleRate = 44100; // never applied from a preset
    preset.FoldChannels3And4 = 1;
    preset.Routes[3][0] = {1, 0, 2, 0, 1, 0, 0};
    ResetLog();
    ASSERT_TRUE(ApplyPresetRouting(preset));
    std::vector<SettingsRecord> applied;
    for (const auto& e : Entries(Log()))
        if (IsCommand(e, CommandFamily::Mixer, static_cast<uint32_t>(MixerCommand::ApplySettings))) {
            applied.emplace_back();
            std::memcpy(&applied.back(), e.applied, sizeof(SettingsRecord));
        }
    // There are two writes: one with the routing and fold flags cleared, then one with the
    // preset's fold flags and routes.
    ASSERT_EQ(applied.size(), 2u);
    const SettingsRecord zero{};
    EXPECT_EQ(applied[0].FoldChannels5And6, 0u);
    EXPECT_EQ(std::memcmp(applied[0].Routes, zero.Routes, sizeof zero.Routes), 0) << "the routing is cleared first";
    EXPECT_EQ(applied[1].FoldChannels3And4, 1u);
    EXPECT_EQ(applied[1].FoldChannels5And6, 0u);
    EXPECT_EQ(std::memcmp(applied[1].Routes, preset.Routes, sizeof preset.Routes), 0);
    // Both writes keep the device's rate and the earlier volume, and ignore the preset's 44100.
    for (const auto& record : applied) {
        EXPECT_EQ(record.SampleRate, 48000u);
        EXPECT_EQ(record.Feature[1].VolumeLeft, -768);
    }

    Configure(0, {1, 0, 0}); // GetSettings fails from now on
    ResetLog();
    // Without a readable record, the preset is refused before any write.
    EXPECT_FALSE(ApplyPresetRouting(preset));
    EXPECT_EQ(CountOf(Entries(Log()), CommandFamily::Mixer, MixerCommand::ApplySettings), 0u);
}

TEST_F(DeviceAccessTest, SampleRateChangeIsBracketedForTheWdmDriver)
{
    machine_.plug();
    OpenList();

    // A driver that keeps 48000: begin only, and false.
    Configure(0, {0, 1, 0});
    ResetLog();
    EXPECT_FALSE(ChangeSampleRate(44100));
    auto entries = Entries(Log());
    ASSERT_EQ(CountOf(entries, CommandFamily::General, GeneralCommand::BeginWdmRateChange), 1u);
    EXPECT_EQ(CountOf(entries, CommandFamily::General, GeneralCommand::EndWdmRateChange), 0u);
    // Entries bound for the WDM driver carry the new rate in word68 and the old one in word72.
    for (const auto& e : entries)
        if (e.wdm) {
            EXPECT_EQ(e.word68, 44100u);
            EXPECT_EQ(e.word72, 48000u);
        }

    // A driver that takes it: begin, the write, the check, end.
    Configure(0, {0, 0, 0});
    ResetLog();
    EXPECT_TRUE(ChangeSampleRate(44100));
    EXPECT_EQ(GetSampleRate(), 44100.0);
    entries = Entries(Log());
    std::vector<std::pair<uint32_t, uint32_t>> sequence;
    for (const auto& e : entries)
        sequence.emplace_back(e.family, e.command);
    std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {3, 1}, {1, 15}, {3, 2}, {3, 1}, {1, 16}, {3, 1}};
    // The six entries must match in family, command and order.
    EXPECT_EQ(sequence, expected);
    ASSERT_GE(entries.size(), 5u);
    // The fifth entry goes to the WDM driver with the new rate and a zero in word72.
    EXPECT_TRUE(entries[4].wdm);
    EXPECT_EQ(entries[4].word68, 44100u);
    EXPECT_EQ(entries[4].word72, 0u);

    // Called directly, both bracket calls return the driver's fixed reply.
    EXPECT_EQ(BeginWdmRateChange(44100, 48000), AccessTestWdmReply);
    EXPECT_EQ(EndWdmRateChange(48000), AccessTestWdmReply);
}

TEST_F(DeviceAccessTest, StatusBlockMappingVariables)
{
    machine_.plug();
    DeviceList* list = OpenList();

    // Both variables absent: zeros go out; the token's low half comes back.
    ResetLog();
    EXPECT_EQ(ExchangeStatusBlockMapping(list, 1, nullptr, nullptr), static_cast<uint32_t>(AccessTestMappingToken));
    auto entries = Entries(Log());
    ASSERT_EQ(entries.size(), 1u);
    // word12 carries the second argument, and the zeros sit in word24 and word32.
    EXPECT_EQ(entries[0].word12, 1u);
    EXPECT_EQ(entries[0].word24, 0u);
    EXPECT_EQ(entries[0].word32, 0u);

    // Present variables carry their values and take the reply's.
    uint64_t token = 5, address = 7;
    ResetLog();
    ExchangeStatusBlockMapping(list, 1, &token, &address);
    entries = Entries(Log());
    ASSERT_EQ(entries.size(), 1u);
    // The address 7 goes in word24 and the token 5 in word32.
    EXPECT_EQ(entries[0].word24, 7u);
    EXPECT_EQ(entries[0].word32, 5u);
    EXPECT_EQ(token, AccessTestMappingToken);
    EXPECT_EQ(address, AccessTestMappedAddress);

    // A zero reply leaves them as they were.
    EXPECT_EQ(ExchangeStatusBlockMapping(list, 0, &token, &address), 0u);
    EXPECT_EQ(token, AccessTestMappingToken);
    EXPECT_EQ(address, AccessTestMappedAddress);

    // A failing call zeroes both.
    DeviceList empty{};
    // A list with no handles makes the call fail.
    EXPECT_EQ(ExchangeStatusBlockMapping(&empty, 1, &token, &address), 0u);
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(address, 0u);
}

TEST_F(DeviceAccessTest, BufferSizeThroughTheListAndThroughAFreshHandle)
{
    machine_.plug();
    DeviceList* list = OpenList();
    EXPECT_EQ(QueryBufferSize(list), AccessTestInitialFrames);
    EXPECT_TRUE(SetDeviceBufferSize(128));
    EXPECT_EQ(GetDeviceBufferSize(), 128u);
    // QueryBufferSize asks through the list's current handle and GetDeviceBufferSize through a
    // handle of its own, and both see the 128 set just before.
    EXPECT_EQ(QueryBufferSize(list), 128u);
    DeviceList empty{};
    // An empty list gives 0 without reaching a driver.
    EXPECT_EQ(QueryBufferSize(&empty), 0u);
}

} // namespace
} // namespace pelgar::deviceaccess::test
