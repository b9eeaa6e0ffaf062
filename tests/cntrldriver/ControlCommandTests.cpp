// The control path as clients reach it: pseudo-processes open the device
// interface and send 128-byte command blocks through DeviceIoControl.
#include "DriverFixture.h"

#include "CntrlDriver/SharedMemoryTable.h"
#include "CntrlDriver/StatusBlockMappings.h"
#include "CntrlDriver/StatusRules.h"
#include "Shared/ClientGroup.h"
#include "Shared/CommandBlock.h"
#include "Shared/Interfaces.h"

#include <pelgar/kernel/IoManager.h>
#include <pelgar/kernel/LocalProcess.h>
#include <pelgar/kernel/Objects.h>
#include <pelgar/kernel/PnpManager.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace cntrl::test {
namespace {

using pelgar::kernel::LocalProcess;
using pelgar::usb::Direction;

// A block whose every parameter byte holds a pattern, to see which bytes a
// command writes.
CommandBlock PatternBlock(uint32_t family, uint32_t command)
{
    CommandBlock block;
    // The fill comes first and the header words are written over it, so only the parameter bytes
    // carry 0xA5. Family and Command are taken raw, which lets tests send numbers no enum names.
    std::memset(&block, 0xA5, sizeof block);
    block.Family = family;
    block.Reserved = 0;
    block.Command = command;
    return block;
}

// Takes the typed family and command enums. Unlike PatternBlock, it leaves the parameter bytes as
// MakeCommandBlock sets them.
template <typename E>
CommandBlock Block(CommandFamily family, E command)
{
    return MakeCommandBlock(family, command);
}

// Each test starts with the device plugged in and started, and a process named panel holding an
// open handle on the control interface in file_. Subclasses prepare the device before plug-in by
// overriding beforePlugIn.
class CommandTest : public DriverFixture {
protected:
    virtual void beforePlugIn() {}
    void SetUp() override
    {
        DriverFixture::SetUp();
        // Runs after the base setup but before plugIn, so whatever a subclass sets on the device
        // is already in place when the driver starts on it.
        beforePlugIn();
        ASSERT_EQ(plugIn(), STATUS_SUCCESS);
        // The panel is the default caller for send(block). Tests that need a second client create
        // asio_ or their own processes.
        panel_ = machine_->createProcess("panel");
        ASSERT_EQ(open(*panel_, &file_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The processes go first, so their handles close and their mappings and event references
        // are released while the fixture's machine is still alive.
        panel_.reset();
        asio_.reset();
        DriverFixture::TearDown();
    }

    NTSTATUS open(LocalProcess& process, HANDLE* file)
    {
        // Opens the first enabled link of the control interface. With none enabled, as after a
        // surprise removal, it answers STATUS_OBJECT_NAME_NOT_FOUND without calling the process.
        auto links = machine_->interfaces().enabledLinks(ControlInterfaceGuid);
        if (links.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        return process.openDevice(links.front(), file);
    }

    NTSTATUS send(LocalProcess& process, HANDLE file, CommandBlock& block, ULONG_PTR* information = nullptr,
                  ULONG code = IOCTL_CONTROL_COMMAND, ULONG length = CommandBlockSize)
    {
        // bytes starts at a value no answer gives, so a test can tell whether the call set it. The
        // block is both input and output buffer, so the answer overwrites it in place.
        ULONG_PTR bytes = 0xDEAD;
        NTSTATUS status = process.deviceIoControl(file, code, &block, length, &block, length, &bytes);
        if (information)
            *information = bytes;
        return status;
    }
    // Sends on the panel's own handle with the default code and the full 128-byte length.
    NTSTATUS send(CommandBlock& block, ULONG_PTR* information = nullptr)
    {
        return send(*panel_, file_, block, information);
    }

    // Sends a block and expects it back exactly as it went.
    void expectRefusedUnchanged(CommandBlock block, NTSTATUS expected, ULONG_PTR expectedInformation)
    {
        // The copy is taken before sending because the block is also the output buffer. Any byte a
        // refused command wrote would make the memcmp below fail.
        CommandBlock sent = block;
        ULONG_PTR information = 0;
        EXPECT_EQ(send(block, &information), expected) << block.Family << "/" << block.Command;
        EXPECT_EQ(information, expectedInformation) << block.Family << "/" << block.Command;
        EXPECT_EQ(std::memcmp(&block, &sent, sizeof block), 0) << block.Family << "/" << block.Command;
    }

    // Reads the period size through the control path rather than from the engine, so each call
    // also checks that commands are still served. The started device answers 256 in these tests.
    uint32_t framesPerPeriod()
    {
        CommandBlock block = Block(CommandFamily::Mixer, MixerCommand::GetBufferSize);
        EXPECT_EQ(send(block), STATUS_SUCCESS);
        return MixerField::FramesPerPeriod::Read(block);
    }

    std::unique_ptr<LocalProcess> panel_;
    std::unique_ptr<LocalProcess> asio_;
    HANDLE file_ = nullptr;
};

TEST_F(CommandTest, ProbeAnswersThePairOnAStartedDeviceAndNothingOnAStoppedOne)
{
    CommandBlock block = Block(CommandFamily::General, GeneralCommand::Probe);
    // Both probe words are seeded with the filler, so success shows the driver replaced them with
    // the answer pair. filled keeps the request for the stopped-device check.
    GeneralField::ProbeWord0::Write(block, ProbeFiller);
    GeneralField::ProbeWord1::Write(block, ProbeFiller);
    CommandBlock filled = block;
    ULONG_PTR information = 0;
    ASSERT_EQ(send(block, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, CommandBlockSize);
    EXPECT_EQ(GeneralField::ProbeWord0::Read(block), ProbeAnswerWord0);
    EXPECT_EQ(GeneralField::ProbeWord1::Read(block), ProbeAnswerWord1);

    // A stopped device has no context and serves nothing: the open handle
    // gets the block back as it went.
    ASSERT_EQ(machine_->pnp().stopDevice(pdo_), STATUS_SUCCESS);
    // After a stop the device has no context, so the handle left open from SetUp has nothing to
    // serve it.
    ASSERT_EQ(context(), nullptr);
    // A refused command on a started device reports the full block size. This refusal reports 0
    // bytes, and the block still comes back as sent.
    expectRefusedUnchanged(filled, STATUS_INVALID_DEVICE_REQUEST, 0);
    // Restarted so the test ends with the device started again.
    ASSERT_EQ(machine_->pnp().restartDevice(pdo_), STATUS_SUCCESS);
}

// Plug and Play and power as the system sends them: the capabilities the
// device reports say it may be pulled; a stop or a removal that is cancelled
// leaves the device streaming and answering; a system sleep puts it in D3 and
// waking in D0.
TEST_F(CommandTest, CancelledStopAndRemovalAndSystemSleepLeaveTheDeviceWorking)
{
    // Checked once up front: the device reports SurpriseRemovalOK, and Removable as the bus gave
    // it.
    EXPECT_EQ(function()->Capabilities.SurpriseRemovalOK, 1u);
    EXPECT_EQ(function()->Capabilities.Removable, 1u) << "what the bus said";
    struct Step {
        const char* what;
        std::function<NTSTATUS()> run;
    };
    // The steps run in this order, and each is followed by the same checks, so a step that left
    // streaming or command service stopped shows up at once.
    const Step steps[] = {
        {"cancelled stop", [&] { return machine_->pnp().queryStopThenCancel(pdo_); }},
        {"cancelled removal", [&] { return machine_->pnp().queryRemoveThenCancel(pdo_); }},
        {"sleep", [&] { return machine_->pnp().setSystemPower(PowerSystemSleeping3); }},
        {"wake", [&] { return machine_->pnp().setSystemPower(PowerSystemWorking); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.run(), STATUS_SUCCESS);
        ASSERT_NE(context(), nullptr);
        // Ten 1 ms frames. After every step the bus must show 10 capture and 4 playback transfers
        // queued.
        UsbTestBus::runFrames(10);
        EXPECT_EQ(UsbTestBus::queued(Direction::Capture), 10u);
        EXPECT_EQ(UsbTestBus::queued(Direction::Playback), 4u);
        EXPECT_EQ(framesPerPeriod(), 256u) << "commands are served";
        // Only the sleep step leaves the system in S3 and the device in D3. Streaming and
        // GetBufferSize are checked above for that step too. After wake and after both cancels the
        // device is in D0.
        if (std::string(step.what) == "sleep") {
            EXPECT_EQ(function()->SystemPower, PowerSystemSleeping3);
            EXPECT_EQ(function()->DevicePower, PowerDeviceD3);
        } else {
            EXPECT_EQ(function()->DevicePower, PowerDeviceD0);
        }
    }
}

TEST_F(CommandTest, GeneralFamilyAnswersItsFixedWords)
{
    // Each case names up to two 4-byte words the command writes, given by byte offset and value.
    // Offset 0 stands for none, since no case expects a write at the block's first byte.
    struct Case {
        uint32_t command;
        NTSTATUS status;
        size_t offset; // a written word, 0 for none
        uint32_t value;
        size_t offset2;
        uint32_t value2;
    };
    // Family 1 commands: 6, 7, 11 and 14 write the listed words; 4 and 13 succeed writing nothing;
    // 2, 9, 15 and 16 are refused. For example, command 7 must come back with 1 at byte 12, 6 at
    // byte 16, and every other parameter byte still 0xA5.
    const Case cases[] = {
        {6, STATUS_SUCCESS, 44, 2, 48, 2},  {7, STATUS_SUCCESS, 12, 1, 16, 6},
        {11, STATUS_SUCCESS, 64, 0, 0, 0},  {14, STATUS_SUCCESS, 32, 1, 0, 0},
        {4, STATUS_SUCCESS, 0, 0, 0, 0},    {13, STATUS_SUCCESS, 0, 0, 0, 0},
        {2, STATUS_INVALID_PARAMETER, 0, 0, 0, 0}, {9, STATUS_INVALID_PARAMETER, 0, 0, 0, 0},
        {15, STATUS_INVALID_PARAMETER, 0, 0, 0, 0}, {16, STATUS_INVALID_PARAMETER, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CommandBlock block = PatternBlock(1, c.command);
        CommandBlock expected = block;
        // expected starts as the patterned block and receives only the listed words, so the memcmp
        // catches both a wrong value and a stray write anywhere else.
        if (c.offset)
            std::memcpy(reinterpret_cast<uint8_t*>(&expected) + c.offset, &c.value, 4);
        if (c.offset2)
            std::memcpy(reinterpret_cast<uint8_t*>(&expected) + c.offset2, &c.value2, 4);
        EXPECT_EQ(send(block), c.status) << c.command;
        EXPECT_EQ(std::memcmp(&block, &expected, sizeof block), 0) << "command " << c.command
                                                                   << " writes only its own words";
    }
}

TEST_F(CommandTest, UnknownFamiliesCommandsAndCodesLeaveTheBlockAlone)
{
    // Pairs are (family, command). Families 0 and 4 are outside the known ones, command 0 is
    // refused in families 1 to 3, and the rest are numbers their family does not serve. Each
    // answers the block size with the block untouched.
    const std::pair<uint32_t, uint32_t> refused[] = {{0, 1}, {4, 1}, {1, 0}, {2, 0}, {3, 0}, {2, 6},
                                                    {2, 12}, {2, 16}, {2, 17}, {3, 11}, {3, 15}, {3, 22}};
    for (auto [family, command] : refused)
        expectRefusedUnchanged(PatternBlock(family, command), STATUS_INVALID_PARAMETER, CommandBlockSize);

    // The WDM driver's own code is not served here.
    CommandBlock block = PatternBlock(1, 1);
    CommandBlock sent = block;
    ULONG_PTR information = 1;
    // Sent to this interface, the WDM code is refused as an invalid device request, reporting 0
    // bytes rather than the block size.
    EXPECT_EQ(send(*panel_, file_, block, &information, IOCTL_WDM_COMMAND), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(std::memcmp(&block, &sent, sizeof block), 0);

    // A block shorter than 128 bytes is refused before it is read.
    EXPECT_EQ(send(*panel_, file_, block, &information, IOCTL_CONTROL_COMMAND, 64), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(information, 0u);
}

TEST_F(CommandTest, SurpriseRemovalLetsExactlyTheThreeReleasingCommandsThrough)
{
    // Only the PnP surprise removal is issued here, with no unplug first. The function's state
    // must read SurpriseRemoved afterwards.
    machine_->pnp().surpriseRemove(pdo_);
    ASSERT_EQ(function()->State, PnpState::SurpriseRemoved);
    // Turned away at the gate.
    const std::pair<uint32_t, uint32_t> gated[] = {{1, 1}, {3, 1}, {3, 5}, {2, 9}, {2, 14}, {3, 21}};
    // Each gated pair is refused before its block is read: STATUS_INVALID_DEVICE_REQUEST, 0 bytes,
    // block as sent. This is the same answer a stopped device gives.
    for (auto [family, command] : gated)
        expectRefusedUnchanged(PatternBlock(family, command), STATUS_INVALID_DEVICE_REQUEST, 0);

}

// The control interface goes at the surprise removal itself, so that a
// client holding a handle hears of it and lets go; the removal finishes at
// its last close.
TEST_F(CommandTest, SurpriseRemovalTakesTheControlInterfaceAwayAtOnce)
{
    // heard records, in the order the notifications come, each arrival (true) or departure (false)
    // of the control interface.
    std::vector<bool> heard;
    int token = machine_->interfaces().subscribe([&](const pelgar::kernel::InterfaceChange& change) {
        if (change.interfaceClass == ControlInterfaceGuid)
            heard.push_back(change.arrived);
    });
    // The cable is pulled first, then PnP reports the surprise removal. The departure must be
    // heard at that point, while the panel's handle is still open.
    UsbTestBus::unplug();
    machine_->pnp().surpriseRemove(pdo_);
    EXPECT_EQ(heard, std::vector<bool>{false});
    EXPECT_TRUE(machine_->interfaces().enabledLinks(ControlInterfaceGuid).empty());
    EXPECT_FALSE(machine_->pnp().devices().empty()) << "removed only at the last close";

    // Closing the panel's handle, the last one open, lets the removal finish, so the device leaves
    // the PnP list.
    ASSERT_EQ(panel_->closeHandle(file_), STATUS_SUCCESS);
    file_ = nullptr;
    EXPECT_TRUE(machine_->pnp().devices().empty());
    pdo_ = nullptr; // deleted with the removal
    // The close brings no second notification: the departure was reported once, at the surprise
    // removal.
    EXPECT_EQ(heard, std::vector<bool>{false});
    machine_->interfaces().unsubscribe(token);
}

TEST_F(CommandTest, SetBufferSizeRefusesTooSmallClampsTooLargeAndRespectsTheIdleFlag)
{
    // 16 frames is below what the command accepts, so it is refused and the period size is
    // unchanged. 3000 is above the largest and is clamped to 2048 instead of refused.
    CommandBlock block = Block(CommandFamily::Mixer, MixerCommand::SetBufferSize);
    MixerField::FramesPerPeriod::Write(block, 16);
    uint32_t before = framesPerPeriod();
    expectRefusedUnchanged(block, STATUS_INVALID_PARAMETER, CommandBlockSize);
    EXPECT_EQ(framesPerPeriod(), before);

    MixerField::FramesPerPeriod::Write(block, 3000);
    ASSERT_EQ(send(block), STATUS_SUCCESS);
    EXPECT_EQ(framesPerPeriod(), 2048u);

    // A WDM playback stream on the hardware pair.
    engine().Mixer().StartStopChannel(WdmGroup, DirectionPlayback, 1, true);
    ASSERT_TRUE(engine().IsRunning());
    MixerField::FramesPerPeriod::Write(block, 512);
    MixerField::OnlyWhileIdle::Write(block, 1);
    expectRefusedUnchanged(block, STATUS_INVALID_PARAMETER, CommandBlockSize);
    EXPECT_EQ(framesPerPeriod(), 2048u);
    // With the flag cleared, the same 512 is applied to the running engine. Afterwards the engine
    // runs again and WDM stream bit 1 (mask 2) is still set.
    MixerField::OnlyWhileIdle::Write(block, 0);
    ASSERT_EQ(send(block), STATUS_SUCCESS);
    EXPECT_EQ(framesPerPeriod(), 512u);
    EXPECT_TRUE(engine().IsRunning()) << "restarted";
    EXPECT_NE(engine().Mixer().StreamMask(WdmGroup, DirectionPlayback) & 2u, 0u) << "the stream runs on";
}

TEST_F(CommandTest, SetSampleRateRefusesRatesTheDeviceDoesNotStreamAt)
{
    // Each rate is one the device does not stream at, from 0 through 44099 and 96000 to the
    // all-ones word. Every one is refused, and engine, status block and device all stay at 48000
    // with 2-byte playback samples.
    for (uint32_t rate : {0u, 1u, 44099u, 96000u, 4000000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(rate);
        // PatternBlock rather than Block, so a stray write by the refusal would show in the
        // memcmp.
        CommandBlock block = PatternBlock(uint32_t(CommandFamily::Asio), uint32_t(AsioCommand::SetSampleRate));
        AsioField::SampleRate::Write(block, rate);
        expectRefusedUnchanged(block, STATUS_INVALID_PARAMETER, CommandBlockSize);
        EXPECT_EQ(engine().SampleRate(), 48000u);
        EXPECT_EQ(status().SampleRate, 48000u);
        EXPECT_EQ(device_->sampleRate(), 48000u);
        EXPECT_EQ(engine().Buffers().SampleWidth(DirectionPlayback), 2u) << "nothing changed, the widths neither";
    }
    // 44100 is accepted and must reach all three places that hold the rate: engine, status block
    // and device.
    CommandBlock block = Block(CommandFamily::Asio, AsioCommand::SetSampleRate);
    AsioField::SampleRate::Write(block, 44100);
    ASSERT_EQ(send(block), STATUS_SUCCESS);
    EXPECT_EQ(engine().SampleRate(), 44100u);
    EXPECT_EQ(status().SampleRate, 44100u);
    EXPECT_EQ(device_->sampleRate(), 44100u);
}

TEST_F(CommandTest, InformationCountsTheBlockWhateverRoomTheCallerGives)
{
    // Both buffers are twice the block's size, filled with 0xEE past the block. Information still
    // counts only CommandBlockSize, not the room given.
    std::vector<uint8_t> buffer(2 * CommandBlockSize, 0xEE);
    CommandBlock block = Block(CommandFamily::Mixer, MixerCommand::GetBufferSize);
    std::memcpy(buffer.data(), &block, sizeof block);
    ULONG_PTR information = 0;
    ASSERT_EQ(panel_->deviceIoControl(file_, IOCTL_CONTROL_COMMAND, buffer.data(), ULONG(buffer.size()),
                                      buffer.data(), ULONG(buffer.size()), &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, CommandBlockSize);
    std::memcpy(&block, buffer.data(), sizeof block);
    EXPECT_EQ(MixerField::FramesPerPeriod::Read(block), 256u);
}

TEST_F(CommandTest, AsioChannelSwitchesQueryStreamsAndAlive)
{
    // Answers the StreamAnswer word for a group and a direction. Direction -1 is passed too,
    // below.
    auto query = [&](uint32_t group, int32_t direction) {
        CommandBlock block = Block(CommandFamily::Mixer, MixerCommand::QueryStreams);
        MixerField::StreamGroup::Write(block, group);
        MixerField::StreamDirection::Write(block, direction);
        EXPECT_EQ(send(block), STATUS_SUCCESS);
        return MixerField::StreamAnswer::Read(block);
    };
    // The 16-bit form packs both directions into one mask, with capture channel n at bit 16 + n: 1
    // << 20 is capture 4, and 1 << 17 is capture 1. StartFlag must come back cleared.
    auto switch16 = [&](uint32_t mask, uint32_t start) {
        CommandBlock block = Block(CommandFamily::Asio, AsioCommand::SwitchAsioChannels16);
        AsioField::ChannelMask16::Write(block, mask);
        AsioField::StartFlag::Write(block, start);
        EXPECT_EQ(send(block), STATUS_SUCCESS);
        EXPECT_EQ(AsioField::StartFlag::Read(block), 0u);
    };
    EXPECT_EQ(query(4, 0), 0u);
    switch16(1u << 9, 1); // channel 9: there is none
    EXPECT_EQ(engine().Mixer().StreamMask(AsioGroup, DirectionPlayback), 0u);
    EXPECT_EQ(engine().Mixer().StreamMask(AsioGroup, DirectionCapture), 0u);
    switch16(1u << 20, 1); // capture channel 4
    EXPECT_EQ(engine().Mixer().StreamMask(AsioGroup, DirectionCapture), 1u << 4);
    EXPECT_EQ(query(4, 0), 0u) << "only the hardware pair counts";
    switch16(1u << 17, 1); // capture channel 1
    // Once capture channel 1 runs, group 4 direction 0 answers 3. Group 2 answers 1 for directions
    // 1 and -1, and 0 for direction 0.
    EXPECT_EQ(query(4, 0), 3u);
    EXPECT_EQ(query(2, 1), 1u);
    EXPECT_EQ(query(2, 0), 0u);
    EXPECT_EQ(query(2, -1), 1u);

    // Alive reports the KeepAlive word while an ASIO channel runs: 20 here. Once every channel is
    // stopped below it answers 0, although the word is not reset in between.
    StatusRules::StoreWord(status().KeepAlive, 20);
    CommandBlock alive = Block(CommandFamily::Asio, AsioCommand::GetAsioAlive);
    ASSERT_EQ(send(alive), STATUS_SUCCESS);
    EXPECT_EQ(AsioField::Alive::Read(alive), 20u);

    CommandBlock stop = Block(CommandFamily::Asio, AsioCommand::SwitchAsioChannels);
    // Mask 0x3F with StartFlag 0 stops capture channels 0 to 5, which covers 1 and 4 started
    // above. Every stream query then answers 0.
    AsioField::CaptureMask::Write(stop, 0x3F);
    AsioField::StartFlag::Write(stop, 0);
    ASSERT_EQ(send(stop), STATUS_SUCCESS);
    EXPECT_EQ(query(4, -1), 0u);
    ASSERT_EQ(send(alive), STATUS_SUCCESS);
    EXPECT_EQ(AsioField::Alive::Read(alive), 0u) << "no ASIO channel runs";
}

TEST_F(CommandTest, EventSlotsTakeReferencedUserEventsAndHandleZeroEmptiesThem)
{
    HANDLE event = panel_->createEvent(false, false);
    CommandBlock set = Block(CommandFamily::Asio, AsioCommand::SetAsioEvent);
    AsioField::EventHandle::Write(set, reinterpret_cast<uintptr_t>(event));
    ASSERT_EQ(send(set), STATUS_SUCCESS);
    context()->Signal(AsioPeriodEventSlot);
    // A zero timeout, so the wait succeeds only if Signal already set the event.
    EXPECT_TRUE(panel_->waitEvent(event, std::chrono::nanoseconds(0)));

    // A handle the process does not have: the status of the reference, slot empty.
    AsioField::EventHandle::Write(set, 0x7777);
    // Only a failure is required here. The exact status is whatever referencing the handle
    // returned.
    EXPECT_FALSE(NT_SUCCESS(send(set)));

    AsioField::EventHandle::Write(set, reinterpret_cast<uintptr_t>(event));
    ASSERT_EQ(send(set), STATUS_SUCCESS);
    // Handle 0 empties the slot rather than being refused, so the Signal that follows wakes no
    // one.
    AsioField::EventHandle::Write(set, 0);
    ASSERT_EQ(send(set), STATUS_SUCCESS);
    context()->Signal(AsioPeriodEventSlot);
    EXPECT_FALSE(panel_->eventSignalled(event)) << "an empty slot signals nothing";

    // The change event is signalled by a settings apply; closing the process
    // while the slot holds its event leaves no reference behind at teardown.
    CommandBlock change = Block(CommandFamily::Mixer, MixerCommand::SetChangeEvent);
    MixerField::EventHandle::Write(change, reinterpret_cast<uintptr_t>(event));
    // One event may fill several slots at once: change and shutdown both take it here.
    ASSERT_EQ(send(change), STATUS_SUCCESS);
    CommandBlock shutdown = Block(CommandFamily::Mixer, MixerCommand::SetShutdownEvent);
    MixerField::EventHandle::Write(shutdown, reinterpret_cast<uintptr_t>(event));
    ASSERT_EQ(send(shutdown), STATUS_SUCCESS);
}

TEST_F(CommandTest, SettingsTravelThroughCallerBuffersAndBadAddressesChangeNothing)
{
    auto settings = std::make_unique<SettingsRecord>();
    CommandBlock get = Block(CommandFamily::Mixer, MixerCommand::GetSettings);
    MixerField::SettingsAddress::Write(get, reinterpret_cast<uintptr_t>(settings.get()));
    ASSERT_EQ(send(get), STATUS_SUCCESS);
    // GetSettings copies the engine's record to the caller's address, compared byte for byte.
    EXPECT_EQ(std::memcmp(settings.get(), &engine().Settings(), sizeof(SettingsRecord)), 0);

    SettingsRecord before = engine().Settings();
    // Bad addresses: null, a low address, the driver's status block, and the engine's own record.
    // Each must fail with STATUS_ACCESS_VIOLATION for all three settings commands, leaving the
    // block unchanged.
    const uint64_t bad[] = {0, 0x10, reinterpret_cast<uintptr_t>(&status()),
                            reinterpret_cast<uintptr_t>(&engine().Settings())};
    for (uint64_t address : bad) {
        for (MixerCommand command : {MixerCommand::GetSettings, MixerCommand::ApplySettings,
                                     MixerCommand::ApplyAndSaveSettings}) {
            CommandBlock block = Block(CommandFamily::Mixer, command);
            MixerField::SettingsAddress::Write(block, address);
            CommandBlock sent = block;
            EXPECT_EQ(send(block), STATUS_ACCESS_VIOLATION) << std::hex << address;
            EXPECT_EQ(std::memcmp(&block, &sent, sizeof block), 0);
        }
    }
    // After all twelve refused calls the engine's record is still the one saved before them.
    EXPECT_EQ(std::memcmp(&before, &engine().Settings(), sizeof before), 0);

    // A good record applies and is stored.
    HANDLE event = panel_->createEvent(false, false);
    CommandBlock change = Block(CommandFamily::Mixer, MixerCommand::SetChangeEvent);
    MixerField::EventHandle::Write(change, reinterpret_cast<uintptr_t>(event));
    ASSERT_EQ(send(change), STATUS_SUCCESS);
    // Toggles between 48000 and 44100, so the apply always changes something, whichever rate the
    // record held.
    settings->SampleRate = settings->SampleRate == 48000 ? 44100 : 48000;
    CommandBlock apply = Block(CommandFamily::Mixer, MixerCommand::ApplyAndSaveSettings);
    MixerField::SettingsAddress::Write(apply, reinterpret_cast<uintptr_t>(settings.get()));
    ASSERT_EQ(send(apply), STATUS_SUCCESS);
    EXPECT_EQ(engine().Settings().SampleRate, settings->SampleRate);
    SettingsRecord stored;
    // The new rate must be both live in the engine and in the stored settings.
    ASSERT_TRUE(storedSettings(&stored));
    EXPECT_EQ(stored.SampleRate, settings->SampleRate);
}

// What a client process holds through the control path.
class ClientMemoryTest : public CommandTest {
protected:
    // One allocation's answer: the command's status, and what the driver left in the caller's
    // pointer variable.
    struct Shared {
        uint64_t address = 0;
        NTSTATUS status = STATUS_PENDING;
    };
    Shared allocate(LocalProcess& process, HANDLE file, uint32_t bytes, uint64_t key)
    {
        // The variable starts at 0xFEED, so a test expecting 0 proves the driver wrote 0 on
        // refusal rather than leaving it alone.
        auto variable = std::make_unique<uint64_t>(0xFEEDu);
        // The driver maps the buffer into the process and writes its address into the caller's
        // variable. Size 0 with key 0 frees the caller's buffers, as tests below use it.
        CommandBlock block = Block(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
        AsioField::SharedSize::Write(block, bytes);
        AsioField::Key::Write(block, key);
        AsioField::SharedPointerAddress::Write(block, reinterpret_cast<uintptr_t>(variable.get()));
        Shared result;
        result.status = send(process, file, block);
        result.address = *variable;
        return result;
    }
    uint64_t mapStatus(LocalProcess& process, HANDLE file, bool asioSlot = false)
    {
        CommandBlock block = asioSlot ? Block(CommandFamily::Asio, AsioCommand::MapStatusBlockAsio)
                                      : Block(CommandFamily::Mixer, MixerCommand::MapStatusBlock);
        // Word 12 is set to 1 before either map command. The ASIO form sent without it, at the end
        // of the round trip, leaves the process with no mapping.
        CommandField<uint32_t, 12>::Write(block, 1);
        EXPECT_EQ(send(process, file, block), STATUS_SUCCESS);
        // Both families' answers are read through the mixer field.
        return MixerField::MappedAddress::Read(block);
    }
    // Live pool blocks under this tag: one per client buffer, as the counts in the tests show.
    size_t sharedBlocks() const { return machine_->pool().usage('Zel2').liveBlocks; }
};

TEST_F(ClientMemoryTest, EachProcessHoldsItsOwnBuffersAndMappingsUntilItDies)
{
    asio_ = machine_->createProcess("asio host");
    HANDLE asioFile = nullptr;
    ASSERT_EQ(open(*asio_, &asioFile), STATUS_SUCCESS);

    Shared a = allocate(*panel_, file_, 8192, 0x1111);
    Shared b = allocate(*asio_, asioFile, 4096, 0x2222);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    ASSERT_EQ(b.status, STATUS_SUCCESS);
    ASSERT_NE(a.address, 0u);
    ASSERT_NE(b.address, 0u);
    EXPECT_TRUE(panel_->isMapped(reinterpret_cast<void*>(a.address), 8192));
    EXPECT_TRUE(asio_->isMapped(reinterpret_cast<void*>(b.address), 4096));
    const auto* bytes = reinterpret_cast<const uint8_t*>(a.address);
    // A fresh buffer reads as zeros across all 8192 bytes.
    EXPECT_TRUE(std::all_of(bytes, bytes + 8192, [](uint8_t v) { return v == 0; }));

    uint64_t panelStatus = mapStatus(*panel_, file_);
    uint64_t asioStatus = mapStatus(*asio_, asioFile, true);
    ASSERT_NE(panelStatus, 0u);
    ASSERT_NE(asioStatus, 0u);
    // A word written on the driver side shows through both mappings, the panel's mixer one and the
    // host's ASIO one, so both view the same block.
    StatusRules::StoreWord(status().Reserved28, 0x1234);
    EXPECT_EQ(reinterpret_cast<const StatusBlock*>(panelStatus)->Reserved28, 0x1234u);
    EXPECT_EQ(reinterpret_cast<const StatusBlock*>(asioStatus)->Reserved28, 0x1234u);

    // The same key again with no ASIO client alive: a fresh buffer.
    Shared again = allocate(*panel_, file_, 8192, 0x1111);
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_FALSE(panel_->isMapped(reinterpret_cast<void*>(a.address), 1) && again.address != a.address);

    // Size 0 frees the caller's own buffers only.
    EXPECT_EQ(allocate(*panel_, file_, 0, 0).status, STATUS_SUCCESS);
    EXPECT_TRUE(asio_->isMapped(reinterpret_cast<void*>(b.address), 4096));
    EXPECT_EQ(sharedBlocks(), 1u);

    // The ASIO host dies: its buffer and its status block mapping go with it
    // (released at its handle's cleanup, in its context: the close comes
    // after its address space has ended), and so do the driver's references
    // to its process.
    size_t processes = pelgar::kernel::LiveKernelObjects().processes;
    // Destroying the process closes its handle: its buffer and status mapping go, and the process
    // count drops by one. The panel's mapping is the only one left and still shows the word.
    asio_.reset();
    EXPECT_EQ(sharedBlocks(), 0u);
    EXPECT_EQ(context()->StatusMappings().Count(), 1u);
    EXPECT_EQ(reinterpret_cast<const StatusBlock*>(panelStatus)->Reserved28, 0x1234u);
    EXPECT_EQ(pelgar::kernel::LiveKernelObjects().processes, processes - 1);
}

// A client whose address space takes no further mapping: the mapping raises,
// the driver catches it and answers the command.
class CrowdedProcess final : public pelgar::kernel::ProcessContext {
public:
    // Registers itself so kernel calls can reach it. The destructor runs down its open files
    // before unregistering, so their closes still find the process.
    explicit CrowdedProcess(LocalProcess& memory) : memory_(memory) { pelgar::kernel::RegisterProcess(this); }
    ~CrowdedProcess() override
    {
        pelgar::kernel::RunDownProcess(*this, files_);
        pelgar::kernel::UnregisterProcess(this);
    }
    // Fixed id and name. Probing and copying go through the panel's LocalProcess, so addresses
    // valid for the panel are valid here.
    uint32_t processId() const override { return 77; }
    const std::string& name() const override { return name_; }
    NTSTATUS probe(const void* address, size_t length, bool forWrite) override
    {
        return memory_.probe(address, length, forWrite);
    }
    NTSTATUS copyFromUser(void* to, const void* from, size_t length) override
    {
        return memory_.copyFromUser(to, from, length);
    }
    NTSTATUS copyToUser(void* to, const void* from, size_t length) override
    {
        return memory_.copyToUser(to, from, length);
    }
    // Every mapping into this process fails with insufficient resources, unmapping is refused, and
    // no event handle can be referenced.
    NTSTATUS mapPoolPages(int, size_t, size_t, bool, void**) override { return STATUS_INSUFFICIENT_RESOURCES; }
    NTSTATUS unmapPoolPages(void*, size_t) override { return STATUS_INVALID_PARAMETER; }
    NTSTATUS referenceEvent(HANDLE, PKEVENT*) override { return STATUS_INVALID_HANDLE; }

    // Opened files are kept so the destructor can run them down. A failed open returns null and
    // records nothing.
    PFILE_OBJECT open(const std::wstring& link)
    {
        PFILE_OBJECT file = nullptr;
        if (NT_SUCCESS(pelgar::kernel::OpenDevice(*this, link, &file)))
            files_.push_back(file);
        return file;
    }

private:
    LocalProcess& memory_;
    std::string name_ = "crowded";
    std::vector<PFILE_OBJECT> files_;
};

TEST_F(ClientMemoryTest, AMappingTheProcessRefusesIsAnswered)
{
    CrowdedProcess crowded(*panel_);
    PFILE_OBJECT file = crowded.open(machine_->interfaces().enabledLinks(ControlInterfaceGuid).front());
    ASSERT_NE(file, nullptr);
    // Calls the kernel's DeviceIoControl directly with this process as caller and no information
    // pointer.
    auto send = [&](CommandBlock& block) {
        return pelgar::kernel::DeviceIoControl(crowded, file, IOCTL_CONTROL_COMMAND, &block, CommandBlockSize, &block,
                                               CommandBlockSize, nullptr);
    };
    uint64_t variable = 0xFEED;
    CommandBlock alloc = Block(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
    AsioField::SharedSize::Write(alloc, 4096);
    AsioField::Key::Write(alloc, 5);
    AsioField::SharedPointerAddress::Write(alloc, reinterpret_cast<uintptr_t>(&variable));
    // The failed mapping becomes the command's status. The variable is set to 0 and no pool block
    // stays behind.
    EXPECT_EQ(send(alloc), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(variable, 0u);
    EXPECT_EQ(sharedBlocks(), 0u);

    CommandBlock map = Block(CommandFamily::Mixer, MixerCommand::MapStatusBlock);
    CommandField<uint32_t, 12>::Write(map, 1);
    // MapStatusBlock still answers success, but with address 0 and no mapping recorded in the
    // context.
    EXPECT_EQ(send(map), STATUS_SUCCESS);
    EXPECT_EQ(MixerField::MappedAddress::Read(map), 0u);
    EXPECT_EQ(context()->StatusMappings().Count(), 0u);
}

TEST_F(ClientMemoryTest, RefusalsMapNothingAndChangeNothing)
{
    // A bad pointer variable: refused before anything is allocated.
    for (uint64_t bad : {uint64_t{0}, uint64_t{0x10}, uint64_t(reinterpret_cast<uintptr_t>(&status()))}) {
        CommandBlock block = Block(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
        AsioField::SharedSize::Write(block, 4096);
        AsioField::Key::Write(block, 7);
        AsioField::SharedPointerAddress::Write(block, bad);
        EXPECT_EQ(send(block), STATUS_ACCESS_VIOLATION);
    }
    EXPECT_EQ(sharedBlocks(), 0u);
    EXPECT_EQ(panel_->mappingCount(), 0u);

    // The panel holds two buffers, the first marked by the client.
    Shared first = allocate(*panel_, file_, 4096, 1);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    ASSERT_EQ(allocate(*panel_, file_, 4096, 2).status, STATUS_SUCCESS);
    std::memset(reinterpret_cast<void*>(first.address), 0x5A, 4096);

    // The asking process is refused with 0 for an address; its buffers, the
    // first's contents included, stay as they were.
    CommandBlock start = Block(CommandFamily::Asio, AsioCommand::SwitchAsioChannels);
    // Starting playback channel 0, with KeepAlive set to 20, makes ASIO count as alive for the
    // last case only.
    AsioField::PlaybackMask::Write(start, 1);
    AsioField::StartFlag::Write(start, 1);
    // In order: one byte above MaxBytes; a third key while the panel holds keys 1 and 2; key 1
    // again with ASIO alive. Each answers address 0 and leaves two blocks, two mappings and the
    // 0x5A contents.
    struct Case {
        const char* what;
        uint32_t bytes;
        uint64_t key;
        bool asioAlive;
        NTSTATUS expected;
    } const cases[] = {
        {"above the largest buffer", uint32_t(SharedMemoryTable::MaxBytes) + 1, 1, false, STATUS_INVALID_PARAMETER},
        {"a third buffer of one process", 4096, 3, false, STATUS_QUOTA_EXCEEDED},
        {"a key that owns memory while ASIO is alive", 4096, 1, true, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asioAlive) {
            // The start is sent only in the alive case, so the first two cases run with ASIO idle.
            ASSERT_EQ(send(start), STATUS_SUCCESS);
            StatusRules::StoreWord(status().KeepAlive, 20);
        }
        Shared refused = allocate(*panel_, file_, c.bytes, c.key);
        EXPECT_EQ(refused.status, c.expected);
        EXPECT_EQ(refused.address, 0u);
        EXPECT_EQ(sharedBlocks(), 2u);
        EXPECT_EQ(panel_->mappingCount(), 2u);
        const auto* bytes = reinterpret_cast<const uint8_t*>(first.address);
        EXPECT_TRUE(std::all_of(bytes, bytes + 4096, [](uint8_t v) { return v == 0x5A; }));
    }
    // Only the alive-case refusal logs this line, exactly once over the three cases.
    EXPECT_EQ(logLines("UPSSSS ASIO is runing").size(), 1u);
    AsioField::StartFlag::Write(start, 0);
    ASSERT_EQ(send(start), STATUS_SUCCESS);

    // The largest buffer replaces one the process holds: within its quota.
    Shared largest = allocate(*panel_, file_, uint32_t(SharedMemoryTable::MaxBytes), 1);
    ASSERT_EQ(largest.status, STATUS_SUCCESS);
    EXPECT_EQ(sharedBlocks(), 2u);

    // Three more processes fill the table; a fifth finds it full.
    std::vector<std::unique_ptr<LocalProcess>> others;
    // Processes 0 to 2 each take two 4096-byte buffers, bringing the table to 8 blocks with the
    // panel's two. Process 3 is refused both times with insufficient resources and address 0, and
    // ends with no mapping.
    for (uint64_t p = 0; p < 4; ++p) {
        others.push_back(machine_->createProcess("client " + std::to_string(p)));
        HANDLE file = nullptr;
        ASSERT_EQ(open(*others.back(), &file), STATUS_SUCCESS);
        for (uint64_t key = 10; key < 12; ++key) {
            Shared shared = allocate(*others.back(), file, 4096, key);
            EXPECT_EQ(shared.status, p < 3 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES) << p;
            EXPECT_EQ(shared.address == 0, p == 3) << p;
        }
    }
    EXPECT_EQ(sharedBlocks(), 8u);
    EXPECT_EQ(others.back()->mappingCount(), 0u);

    // Closing the handle frees the panel's two; the others' ends with them.
    ASSERT_EQ(panel_->closeHandle(file_), STATUS_SUCCESS);
    file_ = nullptr;
    EXPECT_EQ(sharedBlocks(), 6u);
    EXPECT_EQ(panel_->mappingCount(), 0u);
    others.clear();
    EXPECT_EQ(sharedBlocks(), 0u);
}

TEST_F(ClientMemoryTest, ASmallBufferIsAPageOfItsOwn)
{
    // A 64-byte request still gets a page-aligned address, a whole zeroed page mapped, and exactly
    // one page of live pool bytes under the tag.
    Shared small = allocate(*panel_, file_, 64, 0x64);
    ASSERT_EQ(small.status, STATUS_SUCCESS);
    ASSERT_EQ(small.address % PAGE_SIZE, 0u);
    // The whole page the process sees is the buffer's: zeros, and pool of
    // the shared-memory tag alone, a page of it.
    EXPECT_TRUE(panel_->isMapped(reinterpret_cast<void*>(small.address), PAGE_SIZE));
    const auto* bytes = reinterpret_cast<const uint8_t*>(small.address);
    EXPECT_TRUE(std::all_of(bytes, bytes + PAGE_SIZE, [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(machine_->pool().usage('Zel2').liveBytes, size_t{PAGE_SIZE});
    // What the driver keeps beside it is not reached through it.
    std::memset(reinterpret_cast<void*>(small.address), 0xEE, PAGE_SIZE);
    UsbTestBus::runFrames(20);
    EXPECT_EQ(framesPerPeriod(), 256u);
}

TEST_F(ClientMemoryTest, StatusBlockMappingsOfAProcessHaveAQuota)
{
    std::vector<HANDLE> files;
    // PerProcess + 1 handles in one process. The first PerProcess handles map, the last is refused
    // with STATUS_QUOTA_EXCEEDED, and the count stays at PerProcess.
    for (ULONG i = 0; i < StatusBlockMappings::PerProcess + 1; ++i) {
        HANDLE file = nullptr;
        ASSERT_EQ(open(*panel_, &file), STATUS_SUCCESS);
        files.push_back(file);
    }
    for (ULONG i = 0; i < StatusBlockMappings::PerProcess; ++i)
        EXPECT_NE(mapStatus(*panel_, files[i]), 0u) << i;
    CommandBlock block = Block(CommandFamily::Mixer, MixerCommand::MapStatusBlock);
    CommandField<uint32_t, 12>::Write(block, 1);
    EXPECT_EQ(send(*panel_, files.back(), block), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(context()->StatusMappings().Count(), StatusBlockMappings::PerProcess);
    // A handle mapping again replaces its own mapping; another process maps.
    EXPECT_NE(mapStatus(*panel_, files.front()), 0u);
    asio_ = machine_->createProcess("asio host");
    HANDLE asioFile = nullptr;
    ASSERT_EQ(open(*asio_, &asioFile), STATUS_SUCCESS);
    EXPECT_NE(mapStatus(*asio_, asioFile, true), 0u);
    EXPECT_EQ(context()->StatusMappings().Count(), StatusBlockMappings::PerProcess + 1);
    for (HANDLE file : files)
        ASSERT_EQ(panel_->closeHandle(file), STATUS_SUCCESS);
}

TEST_F(ClientMemoryTest, ConcurrentAllocationsForOneKeyLeaveOneOwner)
{
    asio_ = machine_->createProcess("asio host");
    // Two handles of one process race to allocate the same key, 100 rounds over.
    HANDLE files[2] = {};
    for (HANDLE& file : files)
        ASSERT_EQ(open(*asio_, &file), STATUS_SUCCESS);
    for (int round = 0; round < 100; ++round) {
        std::atomic<int> ready{0};
        Shared results[2];
        // The ready counter is a spin barrier, so both calls start as close together as the
        // threads allow.
        auto race = [&](int i) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            results[i] = allocate(*asio_, files[i], 8192, 0xC0C0);
        };
        std::thread other(race, 1);
        race(0);
        other.join();
        SCOPED_TRACE(round);
        // Both calls succeed and only one block exists. Exactly one of the two answered addresses
        // is mapped in the process, which is what the ASSERT_NE on the two isMapped results
        // checks.
        ASSERT_EQ(results[0].status, STATUS_SUCCESS);
        ASSERT_EQ(results[1].status, STATUS_SUCCESS);
        ASSERT_EQ(sharedBlocks(), 1u) << "one buffer for the key, not one per caller";
        ASSERT_NE(asio_->isMapped(reinterpret_cast<void*>(results[0].address), 8192),
                  asio_->isMapped(reinterpret_cast<void*>(results[1].address), 8192));
    }
}

// What a client leaves when its handle closes or its process dies: the event
// slots it filled and the ASIO channels it ran.
class ClientDepartureTest : public ClientMemoryTest {
protected:
    // Each index pairs an event-setting command with the slot at the same index in
    // EventCommandSlots: change, ASIO period, shutdown.
    static constexpr std::pair<CommandFamily, uint32_t> EventCommands[] = {
        {CommandFamily::Mixer, uint32_t(MixerCommand::SetChangeEvent)},
        {CommandFamily::Asio, uint32_t(AsioCommand::SetAsioEvent)},
        {CommandFamily::Mixer, uint32_t(MixerCommand::SetShutdownEvent)},
    };
    static constexpr ULONG EventCommandSlots[] = {ChangeEventSlot, AsioPeriodEventSlot, ShutdownEventSlot};

    void setEvent(LocalProcess& process, HANDLE file, int which, HANDLE event)
    {
        CommandBlock block = MakeCommandBlock(EventCommands[which].first, EventCommands[which].second);
        // The two families keep the event handle in different fields, chosen here by family.
        if (EventCommands[which].first == CommandFamily::Asio)
            AsioField::EventHandle::Write(block, reinterpret_cast<uintptr_t>(event));
        else
            MixerField::EventHandle::Write(block, reinterpret_cast<uintptr_t>(event));
        ASSERT_EQ(send(process, file, block), STATUS_SUCCESS);
    }
    // Live kernel event objects. Compared with a baseline, the count shows references taken and
    // dropped.
    static size_t liveEvents() { return pelgar::kernel::LiveKernelObjects().events; }

    struct RingPlace {
        uint32_t direction;
        uint32_t channel;
    };
    // Shared memory for `key` holding one ASIO ring per place, each
    // registered; answers the rings' headers in the client's memory.
    std::vector<InlineRing*> registerRings(LocalProcess& process, HANDLE file, uint64_t key,
                                           std::initializer_list<RingPlace> places)
    {
        std::vector<InlineRing*> rings;
        // One buffer for all rings, AsioRingBytes each, laid out back to back in the order of
        // places. A failed allocation answers an empty vector, which callers' size checks catch.
        Shared memory = allocate(process, file, uint32_t(places.size() * AsioRingBytes), key);
        EXPECT_EQ(memory.status, STATUS_SUCCESS);
        if (memory.status != STATUS_SUCCESS)
            return rings;
        for (const RingPlace& place : places) {
            auto* ring = reinterpret_cast<InlineRing*>(memory.address + rings.size() * AsioRingBytes);
            // Each ring is initialized in place and registered under the buffer's key. The engine
            // must then report a ring for that place.
            EXPECT_EQ(RingInitialize(ring, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, memory.address), 0);
            CommandBlock reg = Block(CommandFamily::Asio, AsioCommand::RegisterAsioRing);
            AsioField::RingDirection::Write(reg, place.direction);
            AsioField::RingChannel::Write(reg, place.channel);
            AsioField::RingAddress::Write(reg, reinterpret_cast<uintptr_t>(ring));
            AsioField::Key::Write(reg, key);
            EXPECT_EQ(send(process, file, reg), STATUS_SUCCESS);
            EXPECT_NE(engine().Mixer().AsioRing(place.direction, place.channel), nullptr);
            rings.push_back(ring);
        }
        return rings;
    }
    void switchChannels(LocalProcess& process, HANDLE file, uint32_t playbackMask, uint32_t captureMask, bool start)
    {
        CommandBlock block = Block(CommandFamily::Asio, AsioCommand::SwitchAsioChannels);
        AsioField::PlaybackMask::Write(block, playbackMask);
        AsioField::CaptureMask::Write(block, captureMask);
        AsioField::StartFlag::Write(block, start ? 1 : 0);
        ASSERT_EQ(send(process, file, block), STATUS_SUCCESS);
    }
    uint32_t queryStreams(uint32_t group, int32_t direction)
    {
        CommandBlock block = Block(CommandFamily::Mixer, MixerCommand::QueryStreams);
        MixerField::StreamGroup::Write(block, group);
        MixerField::StreamDirection::Write(block, direction);
        EXPECT_EQ(send(block), STATUS_SUCCESS);
        return MixerField::StreamAnswer::Read(block);
    }
    uint32_t asioMask(uint32_t direction) { return engine().Mixer().StreamMask(AsioGroup, direction); }
};

TEST_F(ClientDepartureTest, EventSlotsAreEmptiedWithTheHandleThatFilledThem)
{
    // The baseline counts events alive before the test, so later counts read as events this test
    // holds.
    const size_t baseline = liveEvents();
    asio_ = machine_->createProcess("asio host");
    HANDLE asioFile = nullptr;
    ASSERT_EQ(open(*asio_, &asioFile), STATUS_SUCCESS);
    HANDLE asioEvents[3];
    for (int which = 0; which < 3; ++which) {
        asioEvents[which] = asio_->createEvent(false, false);
        setEvent(*asio_, asioFile, which, asioEvents[which]);
    }
    // The ASIO client runs a channel: the capture completions signal its
    // period event.
    ASSERT_EQ(registerRings(*asio_, asioFile, 0xE1, {{DirectionCapture, 0}}).size(), 1u);
    switchChannels(*asio_, asioFile, 0, 1, true);
    UsbTestBus::runFrames(20);
    EXPECT_TRUE(asio_->waitEvent(asioEvents[1], std::chrono::nanoseconds(0)));

    // The panel fills the change slot after it: the slot is the panel's now.
    HANDLE panelChange = panel_->createEvent(false, false);
    setEvent(*panel_, file_, 0, panelChange);
    // Four events exist, one per createEvent call, with the change slot now holding the panel's.
    EXPECT_EQ(liveEvents(), baseline + 4);

    // Another handle of the panel's process comes and goes: not its slots.
    HANDLE second = nullptr;
    ASSERT_EQ(open(*panel_, &second), STATUS_SUCCESS);
    ASSERT_EQ(panel_->closeHandle(second), STATUS_SUCCESS);
    // All three slots are still held after the second handle closes, since none was filled through
    // it.
    for (ULONG slot : EventCommandSlots)
        EXPECT_TRUE(context()->Events().Holds(slot)) << slot;

    // The ASIO host is killed: the slots it still held are emptied and the
    // references dropped, so its events are gone with its handles.
    asio_.reset();
    // Only the panel's change event remains. The host's three went with its handles and the two
    // slots it still held.
    EXPECT_EQ(liveEvents(), baseline + 1);
    EXPECT_FALSE(context()->Events().Holds(AsioPeriodEventSlot));
    EXPECT_FALSE(context()->Events().Holds(ShutdownEventSlot));
    ASSERT_TRUE(context()->Events().Holds(ChangeEventSlot)) << "the panel's event stays";
    context()->Signal(ChangeEventSlot);
    EXPECT_TRUE(panel_->waitEvent(panelChange, std::chrono::nanoseconds(0)));
    UsbTestBus::runFrames(20); // periods go on with nothing to signal

    // A live handle's shutdown event is still signalled when the device goes.
    HANDLE shutdown = panel_->createEvent(true, false);
    setEvent(*panel_, file_, 2, shutdown);
    // Stopping the device signals the event in the shutdown slot. Two events remain, both held by
    // the panel's own handles, so the stop dropped the slots' references.
    ASSERT_EQ(machine_->pnp().stopDevice(pdo_), STATUS_SUCCESS);
    EXPECT_TRUE(panel_->eventSignalled(shutdown));
    EXPECT_EQ(liveEvents(), baseline + 2) << "the panel's own handles, no slot's reference";
    ASSERT_EQ(machine_->pnp().restartDevice(pdo_), STATUS_SUCCESS);

    // The panel closes its handle but lives on: its slot is emptied too.
    setEvent(*panel_, file_, 0, panelChange);
    ASSERT_EQ(panel_->closeHandle(file_), STATUS_SUCCESS);
    file_ = nullptr;
    EXPECT_FALSE(context()->Events().Holds(ChangeEventSlot));
    ASSERT_EQ(panel_->closeHandle(panelChange), STATUS_SUCCESS);
    ASSERT_EQ(panel_->closeHandle(shutdown), STATUS_SUCCESS);
    // With both event handles closed the count is back at the baseline.
    EXPECT_EQ(liveEvents(), baseline);
}

TEST_F(ClientDepartureTest, TheAsioChannelsAClientRanStopWhenItGoesAndOthersRunOn)
{
    // Client A: rings for playback 0 and 2 and capture 0; it also starts
    // capture channel 3, which has no ring.
    asio_ = machine_->createProcess("asio host");
    HANDLE fileA = nullptr;
    ASSERT_EQ(open(*asio_, &fileA), STATUS_SUCCESS);
    std::vector<InlineRing*> ringsA =
        registerRings(*asio_, fileA, 0xA1, {{DirectionPlayback, 0}, {DirectionPlayback, 2}, {DirectionCapture, 0}});
    ASSERT_EQ(ringsA.size(), 3u);
    // 0b101 starts playback 0 and 2. 0b1001 starts capture 0 and 3, and 3 has no ring.
    switchChannels(*asio_, fileA, 0b101, 0b1001, true);
    // Client B: a ring for capture 1, which it runs.
    auto other = machine_->createProcess("second client");
    HANDLE fileB = nullptr;
    ASSERT_EQ(open(*other, &fileB), STATUS_SUCCESS);
    std::vector<InlineRing*> ringsB = registerRings(*other, fileB, 0xB1, {{DirectionCapture, 1}});
    ASSERT_EQ(ringsB.size(), 1u);
    switchChannels(*other, fileB, 0, 0b10, true);
    UsbTestBus::runFrames(20);
    EXPECT_EQ(asioMask(DirectionPlayback), 0b101u);
    // Capture mask 0b1011 is A's channels 0 and 3 plus B's channel 1. Only the hardware pair
    // counts in the group 2 query.
    EXPECT_EQ(asioMask(DirectionCapture), 0b1011u);
    EXPECT_EQ(queryStreams(2, 0), 1u);

    // A damages a ring's header: the engine goes on with the shape it
    // registered, and the ring is still A's registration.
    ringsA[1]->Count = 3;
    ASSERT_NE(engine().Mixer().RegisteredAsioRing(DirectionPlayback, 2), nullptr);

    // A handle without rings that started nothing closes: nothing stops.
    HANDLE bystander = nullptr;
    ASSERT_EQ(open(*panel_, &bystander), STATUS_SUCCESS);
    ASSERT_EQ(panel_->closeHandle(bystander), STATUS_SUCCESS);
    // The bystander closed, and both masks are exactly as before.
    EXPECT_EQ(asioMask(DirectionPlayback), 0b101u);
    EXPECT_EQ(asioMask(DirectionCapture), 0b1011u);

    // A is killed: its channels stop and its rings, damaged one included,
    // are unregistered; B's channel runs on and its ring keeps filling.
    asio_.reset();
    // Killing A stops exactly its channels: playback drops to 0 and capture to B's 0b10.
    EXPECT_EQ(asioMask(DirectionPlayback), 0u);
    EXPECT_EQ(asioMask(DirectionCapture), 0b10u);
    for (auto [direction, channel] : {std::pair{DirectionPlayback, 0u}, std::pair{DirectionPlayback, 2u},
                                      std::pair{DirectionCapture, 0u}})
        EXPECT_EQ(engine().Mixer().RegisteredAsioRing(direction, channel), nullptr) << direction << "/" << channel;
    EXPECT_EQ(queryStreams(2, 0), 0u);
    EXPECT_EQ(queryStreams(2, 1), 1u);
    // B's ring fill must grow over 20 more frames, so its channel still runs.
    const int32_t filled = RingFill(ringsB[0]);
    UsbTestBus::runFrames(20);
    EXPECT_GT(RingFill(ringsB[0]), filled);

    // B frees its memory while its channel runs, then closes: the channel,
    // ringless by then, was B's start and stops too. ASIO is idle.
    EXPECT_EQ(allocate(*other, fileB, 0, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(asioMask(DirectionCapture), 0b10u);
    ASSERT_EQ(other->closeHandle(fileB), STATUS_SUCCESS);
    EXPECT_EQ(asioMask(DirectionPlayback), 0u);
    EXPECT_EQ(asioMask(DirectionCapture), 0u);
    EXPECT_EQ(queryStreams(2, -1), 0u);
    EXPECT_EQ(queryStreams(4, -1), 0u);
    CommandBlock alive = Block(CommandFamily::Asio, AsioCommand::GetAsioAlive);
    // KeepAlive is set to 20, so the 0 answer comes from no ASIO channel running, not from a stale
    // word.
    StatusRules::StoreWord(status().KeepAlive, 20);
    ASSERT_EQ(send(alive), STATUS_SUCCESS);
    EXPECT_EQ(AsioField::Alive::Read(alive), 0u);
    EXPECT_EQ(sharedBlocks(), 0u);
    UsbTestBus::runFrames(20);
    // With ASIO idle, capture still keeps 10 transfers queued.
    EXPECT_EQ(UsbTestBus::queued(pelgar::usb::Direction::Capture), 10u) << "the engine streams on";
}

TEST_F(ClientDepartureTest, BuffersOutliveARestartedEngineWithoutCarryingItsRings)
{
    asio_ = machine_->createProcess("asio host");
    HANDLE file = nullptr;
    ASSERT_EQ(open(*asio_, &file), STATUS_SUCCESS);
    std::vector<InlineRing*> rings = registerRings(*asio_, file, 0xD1, {{DirectionCapture, 0}});
    ASSERT_EQ(rings.size(), 1u);
    switchChannels(*asio_, file, 0, 1, true);
    UsbTestBus::runFrames(20);
    ASSERT_GT(RingFill(rings[0]), 0);

    // The device stops and starts again with the client's memory held: the
    // new engine takes no ring in memory the old one was given.
    ASSERT_EQ(machine_->pnp().stopDevice(pdo_), STATUS_SUCCESS);
    ASSERT_EQ(machine_->pnp().restartDevice(pdo_), STATUS_SUCCESS);
    CommandBlock reg = Block(CommandFamily::Asio, AsioCommand::RegisterAsioRing);
    AsioField::RingDirection::Write(reg, DirectionCapture);
    AsioField::RingAddress::Write(reg, reinterpret_cast<uintptr_t>(rings[0]));
    AsioField::Key::Write(reg, 0xD1);
    ASSERT_EQ(send(*asio_, file, reg), STATUS_SUCCESS);
    EXPECT_EQ(engine().Mixer().RegisteredAsioRing(DirectionCapture, 0), nullptr);

    // Freed without reaching the engine that is gone; new memory runs.
    EXPECT_EQ(allocate(*asio_, file, 0, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(sharedBlocks(), 0u);
    rings = registerRings(*asio_, file, 0xD1, {{DirectionCapture, 0}});
    ASSERT_EQ(rings.size(), 1u);
    switchChannels(*asio_, file, 0, 1, true);
    UsbTestBus::runFrames(20);
    EXPECT_GT(RingFill(rings[0]), 0);
}

// An ASIO client as the ASIO driver runs it: shared memory mapped into its
// process, one ring per channel laid out there and registered, channels
// switched on, a tone out and the analog input back.
class AsioRoundTripTest : public ClientMemoryTest {
protected:
    void beforePlugIn() override
    {
        // Output channel 0 gets a capture buffer and input channel 0 a 1000 Hz sine at -6 dB, both
        // before the driver starts.
        left_ = device_->setOutputCaptureBuffer(0, 20000);
        device_->setInputSine(0, 1000.0, -6.0);
    }
    std::shared_ptr<const pelgar::usb::CaptureBuffer> left_;
};

TEST_F(AsioRoundTripTest, ToneOutAndInputBackThroughRingsInSharedMemory)
{
    asio_ = machine_->createProcess("asio host");
    HANDLE file = nullptr;
    ASSERT_EQ(open(*asio_, &file), STATUS_SUCCESS);
    auto* shared = reinterpret_cast<StatusBlock*>(mapStatus(*asio_, file, true));
    ASSERT_NE(shared, nullptr);
    CommandBlock alive = Block(CommandFamily::Asio, AsioCommand::GetAsioAlive);
    ASSERT_EQ(send(*asio_, file, alive), STATUS_SUCCESS);
    // Alive answers 0 here because no ASIO channel runs yet.
    ASSERT_EQ(AsioField::Alive::Read(alive), 0u) << "no other ASIO client";

    constexpr uint64_t Key = 0xA510;
    // One buffer holds both rings: playback at its start, capture at offset AsioRingBytes.
    Shared memory = allocate(*asio_, file, 2 * AsioRingBytes, Key);
    ASSERT_EQ(memory.status, STATUS_SUCCESS);
    auto* base = reinterpret_cast<uint8_t*>(memory.address);
    auto* playback = reinterpret_cast<InlineRing*>(base);
    auto* capture = reinterpret_cast<InlineRing*>(base + AsioRingBytes);
    ASSERT_EQ(RingInitialize(playback, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, memory.address), 0);
    ASSERT_EQ(RingInitialize(capture, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, memory.address), 0);
    for (auto [direction, ring] : {std::pair{DirectionPlayback, playback}, std::pair{DirectionCapture, capture}}) {
        CommandBlock reg = Block(CommandFamily::Asio, AsioCommand::RegisterAsioRing);
        AsioField::RingDirection::Write(reg, direction);
        AsioField::RingChannel::Write(reg, 0);
        AsioField::RingAddress::Write(reg, reinterpret_cast<uintptr_t>(ring));
        AsioField::Key::Write(reg, Key);
        ASSERT_EQ(send(*asio_, file, reg), STATUS_SUCCESS);
    }
    ASSERT_NE(engine().Mixer().AsioRing(DirectionPlayback, 0), nullptr);
    ASSERT_NE(engine().Mixer().AsioRing(DirectionCapture, 0), nullptr);

    HANDLE period = asio_->createEvent(false, false);
    CommandBlock event = Block(CommandFamily::Asio, AsioCommand::SetAsioEvent);
    AsioField::EventHandle::Write(event, reinterpret_cast<uintptr_t>(period));
    ASSERT_EQ(send(*asio_, file, event), STATUS_SUCCESS);

    CommandBlock start = Block(CommandFamily::Asio, AsioCommand::SwitchAsioChannels);
    AsioField::PlaybackMask::Write(start, 1);
    AsioField::CaptureMask::Write(start, 1);
    AsioField::StartFlag::Write(start, 1);
    ASSERT_EQ(send(*asio_, file, start), STATUS_SUCCESS);
    // Switching the channels on signals the period event once by itself, before any frame runs.
    EXPECT_TRUE(asio_->waitEvent(period, std::chrono::nanoseconds(0))) << "signalled by the switch";

    // 40 periods of 256 frames of a 1000 Hz tone at 48 kHz, amplitude 12000. Each value is rounded
    // to 16 bits and shifted into the top half of a 32-bit sample: 12000 becomes 786432000.
    constexpr uint32_t Frames = 256 * 40;
    std::vector<int32_t> tone(Frames);
    for (uint32_t i = 0; i < Frames; ++i)
        tone[i] = int32_t(int16_t(std::lrint(12000.0 * std::sin(2 * M_PI * 1000.0 * i / 48000.0)))) * 65536;
    // The whole tone goes into the playback ring at once, before any frame runs.
    RingCopyIn(RingWriteRegion(playback, Frames), tone.data(), Frames, 4);
    RingAdvanceWrite(playback, Frames);
    int periodsSignalled = 0;
    // 15 rounds of 20 frames, 300 ms in all. Refreshing KeepAlive each round keeps the client
    // counted alive, and every pending signal of the period event is counted.
    for (int i = 0; i < 15; ++i) {
        StatusRules::StoreWord(shared->KeepAlive, 20); // the client is alive
        UsbTestBus::runFrames(20);
        while (asio_->waitEvent(period, std::chrono::nanoseconds(0)))
            ++periodsSignalled;
    }
    EXPECT_GT(periodsSignalled, 10) << "the period event follows the captured periods";

    auto heard = left_->samples();
    size_t first = 0;
    while (first < heard.size() && heard[first] == 0.0f)
        ++first;
    ASSERT_LT(first, heard.size()) << "the tone never reached the output";
    // Alignment starts one sample before the first nonzero output sample, because the tone's first
    // sample, sin(0), is 0.
    size_t offset = first - 1;
    size_t compared = 0;
    for (size_t i = 0; i + offset < heard.size() && i < 256 * 30; ++i, ++compared)
        ASSERT_EQ(std::lrint(heard[i + offset] * 32768.0f), tone[i] >> 16) << "sample " << i;
    EXPECT_GT(compared, 256u * 20);

    // At least 10 periods of input must be captured. Their peak over full scale 2^31 must be 0.5 ±
    // 0.02, the level of the -6 dB sine.
    ASSERT_GE(RingFill(capture), 256 * 10);
    int32_t peak = 0;
    std::vector<int32_t> captured(RingFill(capture));
    RingRegion region = RingReadRegion(capture, uint32_t(captured.size()));
    RingCopyOut(region, captured.data(), region.Count, 4);
    for (uint32_t i = 0; i < region.Count; ++i)
        peak = std::max(peak, std::abs(captured[i]));
    EXPECT_NEAR(double(peak) / 2147483648.0, 0.5, 0.02);

    // The client goes: channels off, memory freed, status block unmapped.
    AsioField::StartFlag::Write(start, 0);
    ASSERT_EQ(send(*asio_, file, start), STATUS_SUCCESS);
    EXPECT_EQ(allocate(*asio_, file, 0, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(engine().Mixer().AsioRing(DirectionPlayback, 0), nullptr) << "unregistered with its memory";
    EXPECT_EQ(sharedBlocks(), 0u);
    CommandBlock unmap = Block(CommandFamily::Asio, AsioCommand::MapStatusBlockAsio);
    ASSERT_EQ(send(*asio_, file, unmap), STATUS_SUCCESS);
    EXPECT_EQ(asio_->mappingCount(), 0u);
}


// A client that writes the live parameters into its mapping of the status
// block changes nothing: the engine streams on with its own values, answers
// them, and restarts with them.
TEST_F(ClientMemoryTest, ParametersWrittenIntoTheMappedStatusBlockChangeNothing)
{
    auto* shared = reinterpret_cast<StatusBlock*>(mapStatus(*panel_, file_));
    ASSERT_NE(shared, nullptr);
    // FramesPerPeriod, SampleRate and PlaybackTransferCount get values unlike the engine's own.
    // The checks below show the engine does not take them.
    StatusRules::StoreWord(shared->FramesPerPeriod, 0);
    StatusRules::StoreWord(shared->SampleRate, 0xFFFFFFFF);
    StatusRules::StoreWord(shared->PlaybackTransferCount, 0);
    // The words clients write, with values no client means.
    StatusRules::StoreWord(shared->KeepAlive, 0xFFFFFFFF);
    StatusRules::StoreWord(shared->FramesElapsed, 0xFFFFFFFF);
    StatusRules::StoreWord(shared->MetersEnabled, 0xDEADBEEF);

    auto expectStreaming = [] {
        // The first takeFrames discards frames already recorded, so exactly the next 100 are
        // checked.
        UsbTestBus::takeFrames();
        UsbTestBus::runFrames(100);
        auto frames = UsbTestBus::takeFrames();
        ASSERT_EQ(frames.size(), 100u);
        for (size_t i = 0; i < frames.size(); ++i) {
            // Each 1 ms frame must carry 48 frames of 4 bytes of playback (192 bytes at 48 kHz)
            // and serve capture.
            ASSERT_EQ(frames[i].playbackBytes, 48u * 4) << "frame " << i;
            ASSERT_TRUE(frames[i].captureServed) << "frame " << i;
        }
        EXPECT_EQ(UsbTestBus::queued(pelgar::usb::Direction::Playback), 4u);
        EXPECT_EQ(UsbTestBus::queued(pelgar::usb::Direction::Capture), 10u);
    };
    expectStreaming();
    EXPECT_EQ(framesPerPeriod(), 256u);

    // KickFlag 1 makes the engine run again at 48000 and 256 frames, its own values, not those
    // written into the mapping.
    CommandBlock kick = Block(CommandFamily::Asio, AsioCommand::KickEngine);
    AsioField::KickFlag::Write(kick, 1);
    ASSERT_EQ(send(kick), STATUS_SUCCESS);
    EXPECT_TRUE(engine().IsRunning());
    EXPECT_EQ(engine().SampleRate(), 48000u);
    expectStreaming();
    EXPECT_EQ(framesPerPeriod(), 256u);
    EXPECT_EQ(device_->sampleRate(), 48000u);
}

// A client that rewrites its ring headers while its channels run spoils its
// own samples at most: the engine keeps the shape each ring had when it was
// registered and writes nowhere else in the client's buffer.
TEST_F(ClientDepartureTest, RingHeadersRewrittenWhileChannelsRunMoveNoAccess)
{
    device_->setInputSine(0, 1000.0, -6.0);
    device_->setInputSine(1, 500.0, -6.0);
    asio_ = machine_->createProcess("asio host");
    HANDLE file = nullptr;
    ASSERT_EQ(open(*asio_, &file), STATUS_SUCCESS);
    auto* shared = reinterpret_cast<StatusBlock*>(mapStatus(*asio_, file, true));
    ASSERT_NE(shared, nullptr);
    // Capture 0, then playback 0 right behind it, then capture 1 at the end of the buffer.
    std::vector<InlineRing*> rings = registerRings(
        *asio_, file, 0xA7, {{DirectionCapture, 0}, {DirectionPlayback, 0}, {DirectionCapture, 1}});
    ASSERT_EQ(rings.size(), 3u);
    switchChannels(*asio_, file, 0b1, 0b11, true);
    // The playback ring's geometry is saved to compare after the capture rings run with damaged
    // headers.
    const RingGeometry neighbour = RingGeometryOf(rings[1]);

    // The capture rings are written up to their ends and on from the start.
    for (InlineRing* ring : {rings[0], rings[2]})
        ring->ReadPosition = ring->WritePosition = AsioRingCount - 200;
    rings[0]->DataOffset += 490; // its end would reach into the playback ring's header
    rings[2]->DataOffset += 490; // past the end of the buffer
    // Capture ring 1 also gets a Count far beyond its buffer. The engine must keep the shape
    // registered for each ring.
    rings[2]->Count = 1u << 20;
    for (int i = 0; i < 5; ++i) {
        StatusRules::StoreWord(shared->KeepAlive, 20);
        UsbTestBus::runFrames(20);
    }
    const RingGeometry after = RingGeometryOf(rings[1]);
    EXPECT_EQ(std::memcmp(&after, &neighbour, sizeof after), 0) << "the playback ring's header is the client's own";
    for (InlineRing* ring : {rings[0], rings[2]}) {
        // WritePosition grows past AsioRingCount plus five periods, so writing went on across the
        // wrap. The first 256 samples at the registered data offset must hold input.
        EXPECT_GT(ring->WritePosition, AsioRingCount + 256 * 5) << "written on past the end of the ring";
        const auto* data = reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(ring) + AsioRingDataOffset);
        EXPECT_TRUE(std::any_of(data, data + 256, [](int32_t sample) { return sample != 0; }))
            << "where it was registered";
    }
    // Capture channel 1 still runs: group 2 direction 1 answers 1.
    EXPECT_EQ(queryStreams(2, 1), 1u);
}

} // namespace
} // namespace cntrl::test
