// Command dispatch of the control path. Every caller address carried in a
// block is probed and reached through guarded copies in the caller's process;
// a bad one fails the command with the copy's status and changes nothing.
#include "CntrlDriver/ControlCommands.h"

#include "CntrlDriver/DeviceContext.h"
#include "CntrlDriver/DriverDispatch.h"
#include "CntrlDriver/SharedMemoryTable.h"
#include "CntrlDriver/StatusRules.h"
#include "Shared/ClientGroup.h"
#include "Shared/Interfaces.h"
#include "Shared/SettingsRecord.h"

#include <pelgar/kernel/UserAccess.h>

#include <cstring>

namespace {

using pelgar::kernel::CopyFromUser;
using pelgar::kernel::CopyToUser;

constexpr ULONG MinFramesAccepted = 32;
constexpr uint32_t AsioChannelCount = 6;

// The commands a surprise-removed device still serves, so that clients can
// release what they hold.
bool AllowedAfterSurpriseRemoval(const CommandBlock& block)
{
    if (block.Family == static_cast<uint32_t>(CommandFamily::Asio))
        return block.Command == static_cast<uint32_t>(AsioCommand::AllocSharedMemory) ||
               block.Command == static_cast<uint32_t>(AsioCommand::RegisterAsioRing);
    if (block.Family == static_cast<uint32_t>(CommandFamily::Mixer))
        return block.Command == static_cast<uint32_t>(MixerCommand::MapStatusBlock);
    return false;
}

// A referenced event in a slot, held for the caller's handle; handle 0
// empties it. A handle that cannot be referenced leaves the slot empty and
// answers the reference's status.
NTSTATUS SetEventFromHandle(DeviceContext& context, PFILE_OBJECT file, ULONG slot, uint64_t handle)
{
    if (handle == 0) {
        context.Events().Set(slot, nullptr, file);
        return STATUS_SUCCESS;
    }
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)),
                                                EVENT_MODIFY_STATE | SYNCHRONIZE, *ExEventObjectType, UserMode,
                                                &object, nullptr);
    context.Events().Set(slot, NT_SUCCESS(status) ? static_cast<PKEVENT>(object) : nullptr, file);
    return status;
}

// Reads a whole settings record from the caller's address.
NTSTATUS ReadCallerSettings(uint64_t address, SettingsRecord* record)
{
    const void* user = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
    NTSTATUS status = ProbeForRead(user, sizeof(SettingsRecord), alignof(uint32_t));
    if (!NT_SUCCESS(status))
        return status;
    return CopyFromUser(record, user, sizeof(SettingsRecord));
}

// AllocSharedMemory: size 0 frees the caller's own buffers; key 0 allocates
// nothing; else the table does the rest as one operation (refusals, the new
// buffer and its address, the key's old buffers freed).
NTSTATUS AllocSharedMemoryCommand(DeviceContext& context, PFILE_OBJECT file, CommandBlock& block)
{
    SIZE_T bytes = AsioField::SharedSize::Read(block);
    ULONGLONG key = AsioField::Key::Read(block);
    void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(AsioField::SharedPointerAddress::Read(block)));
    if (bytes == 0) {
        SharedMemoryTable::FreeOwner(file);
        return STATUS_SUCCESS;
    }
    if (key == 0) {
        // Nothing to find the memory by later: nothing is allocated.
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "UPPPPSSSSS\n");
        return STATUS_SUCCESS;
    }
    NTSTATUS status = ProbeForWrite(pointer, sizeof(uint64_t), alignof(uint32_t));
    if (!NT_SUCCESS(status))
        return status;
    return SharedMemoryTable::Allocate(context.Engine().Mixer(), bytes, key, file, pointer);
}

NTSTATUS MapStatusBlockCommand(DeviceContext& context, StatusMappingSlot slot, PFILE_OBJECT file,
                               CommandBlock& block)
{
    if (CommandField<uint32_t, 12>::Read(block) != 1) {
        context.StatusMappings().Unmap(slot, file);
        return STATUS_SUCCESS;
    }
    void* user = nullptr;
    PMDL token = nullptr;
    // A process at its quota is refused; a mapping that cannot be made
    // returns no address and the command succeeds.
    NTSTATUS status = context.StatusMappings().Map(slot, file, &user, &token);
    if (status == STATUS_QUOTA_EXCEEDED)
        return status;
    if (NT_SUCCESS(status)) {
        CommandField<uint64_t, 24>::Write(block, reinterpret_cast<uintptr_t>(user));
        CommandField<uint64_t, 32>::Write(block, reinterpret_cast<uintptr_t>(token));
    }
    return STATUS_SUCCESS;
}

NTSTATUS RegisterAsioRingCommand(DeviceContext& context, CommandBlock& block)
{
    SharedMemoryTable::RegisterAsioRing(context.Engine().Mixer(), AsioField::RingDirection::Read(block),
                                        AsioField::RingChannel::Read(block), AsioField::Key::Read(block),
                                        AsioField::RingAddress::Read(block));
    return STATUS_SUCCESS;
}

bool HardwarePairRuns(FlexRouteMixer& mixer)
{
    for (uint32_t g = 0; g < ClientGroupCount; ++g)
        for (uint32_t d = 0; d < DirectionCount; ++d)
            if (mixer.HardwarePairRuns(g, d))
                return true;
    return false;
}

// Starts or stops the ASIO channels of the two masks, channel 0 upwards,
// playback before capture; a start records the handle that asked.
void SwitchAsioChannels(DeviceContext& context, PFILE_OBJECT file, uint32_t playbackMask, uint32_t captureMask,
                        bool start)
{
    FlexRouteMixer& mixer = context.Engine().Mixer();
    for (uint32_t c = 0; c < AsioChannelCount; ++c)
        for (uint32_t d : {DirectionPlayback, DirectionCapture})
            if ((((d == DirectionPlayback ? playbackMask : captureMask) >> c) & 1u) != 0) {
                if (start)
                    context.SetAsioStarter(d, c, file);
                mixer.StartStopChannel(AsioGroup, d, c, start);
            }
}

// The ASIO channels a closing handle ran stop, as a stop switch stops them.
// A running channel belongs to the handle whose shared memory holds its
// registered ring, or, without a ring, to the handle that started it; a
// channel whose ring lies in another handle's memory runs on.
void StopAsioChannelsOf(DeviceContext& context, PFILE_OBJECT file)
{
    CommandLock lock(context);
    FlexRouteMixer& mixer = context.Engine().Mixer();
    uint32_t ringsHeld[DirectionCount];
    SharedMemoryTable::AsioRingsOf(file, mixer, ringsHeld);
    uint32_t stop[DirectionCount] = {};
    for (uint32_t d = 0; d < DirectionCount; ++d) {
        for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
            const bool belongs = mixer.RegisteredAsioRing(d, c) != nullptr ? ((ringsHeld[d] >> c) & 1u) != 0
                                                                            : context.AsioStarter(d, c) == file;
            if (belongs)
                stop[d] |= 1u << c;
            // The file object may be reused for a later handle.
            if (context.AsioStarter(d, c) == file)
                context.SetAsioStarter(d, c, nullptr);
        }
        stop[d] &= mixer.StreamMask(AsioGroup, d);
    }
    SwitchAsioChannels(context, file, stop[DirectionPlayback], stop[DirectionCapture], false);
}

NTSTATUS RunGeneral(CommandBlock& block)
{
    switch (block.Command) {
    case 1: { // Probe: the identification pair, one 64-bit store
        uint64_t answer = (static_cast<uint64_t>(ProbeAnswerWord1) << 32) | ProbeAnswerWord0;
        std::memcpy(reinterpret_cast<uint8_t*>(&block) + GeneralField::ProbeWord0::offset, &answer, sizeof answer);
        return STATUS_SUCCESS;
    }
    case 4: case 5: case 8: case 10: case 12: case 13:
        return STATUS_SUCCESS;
    case 6: // GetChannelCounts
        GeneralField::InputChannels::Write(block, 2);
        GeneralField::OutputChannels::Write(block, 2);
        return STATUS_SUCCESS;
    case 7: // GetSlotCounts
        GeneralField::SlotGroups::Write(block, 1);
        GeneralField::SlotChannels::Write(block, 6);
        return STATUS_SUCCESS;
    case 11:
        GeneralField::Command11Answer::Write(block, 0);
        return STATUS_SUCCESS;
    case 14:
        GeneralField::Command14Answer::Write(block, 1);
        return STATUS_SUCCESS;
    default: // 2, 3, 9, the WDM driver's 15 and 16, anything else
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS RunAsio(DeviceContext& context, PFILE_OBJECT file, CommandBlock& block)
{
    StreamEngine& engine = context.Engine();
    switch (block.Command) {
    case uint32_t(AsioCommand::SetAsioEvent):
        return SetEventFromHandle(context, file, AsioPeriodEventSlot, AsioField::EventHandle::Read(block));
    case uint32_t(AsioCommand::SetSampleRate): {
        // A rate the device does not stream at changes nothing.
        const ULONG rate = AsioField::SampleRate::Read(block);
        if (!StreamEngine::IsSupportedRate(rate))
            return STATUS_INVALID_PARAMETER;
        CommandLock lock(context);
        engine.Buffers().SetSampleWidth(DirectionPlayback, 3);
        engine.Buffers().SetSampleWidth(DirectionCapture, 3);
        engine.SetSampleRate(rate, engine.NonPcm(), true);
        return STATUS_SUCCESS;
    }
    case uint32_t(AsioCommand::DeclareBuffer):
        return STATUS_SUCCESS;
    case uint32_t(AsioCommand::SwitchAsioChannels16): {
        CommandLock lock(context);
        uint32_t mask = AsioField::ChannelMask16::Read(block);
        SwitchAsioChannels(context, file, mask & 0xFFFFu, mask >> 16, AsioField::StartFlag::Read(block) != 0);
        AsioField::StartFlag::Write(block, 0);
        return STATUS_SUCCESS;
    }
    case uint32_t(AsioCommand::AllocSharedMemory):
        return AllocSharedMemoryCommand(context, file, block);
    case uint32_t(AsioCommand::SwitchAsioChannels): {
        CommandLock lock(context);
        SwitchAsioChannels(context, file, AsioField::PlaybackMask::Read(block) & 0x3Fu,
                           AsioField::CaptureMask::Read(block) & 0x3Fu, AsioField::StartFlag::Read(block) != 0);
        AsioField::StartFlag::Write(block, 0);
        context.Signal(AsioPeriodEventSlot);
        return STATUS_SUCCESS;
    }
    case uint32_t(AsioCommand::KickEngine): {
        CommandLock lock(context);
        engine.ClearPendingFlags();
        if (AsioField::KickFlag::Read(block) != 0)
            engine.Start();
        return STATUS_SUCCESS;
    }
    case uint32_t(AsioCommand::GetAsioAlive):
        AsioField::Alive::Write(block, engine.Mixer().AsioAlive());
        return STATUS_SUCCESS;
    case 10:
        return STATUS_SUCCESS;
    case uint32_t(AsioCommand::ReadLatch):
        AsioField::Latch::Write(block, 0);
        return STATUS_SUCCESS;
    case uint32_t(AsioCommand::MapStatusBlockAsio):
        return MapStatusBlockCommand(context, StatusMappingSlot::Asio, file, block);
    case uint32_t(AsioCommand::RegisterAsioRing):
        return RegisterAsioRingCommand(context, block);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS RunMixer(DeviceContext& context, PFILE_OBJECT file, CommandBlock& block)
{
    StreamEngine& engine = context.Engine();
    switch (block.Command) {
    case uint32_t(MixerCommand::GetSettings): {
        void* user = reinterpret_cast<void*>(static_cast<uintptr_t>(MixerField::SettingsAddress::Read(block)));
        NTSTATUS status = ProbeForWrite(user, sizeof(SettingsRecord), alignof(uint32_t));
        if (!NT_SUCCESS(status))
            return status;
        SettingsRecord live;
        {
            CommandLock lock(context); // a record whole, never half applied
            live = engine.Settings();
        }
        return CopyToUser(user, &live, sizeof live);
    }
    case uint32_t(MixerCommand::ApplySettings):
    case uint32_t(MixerCommand::ApplyAndSaveSettings): {
        auto* record = static_cast<SettingsRecord*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SettingsRecord), DriverTags::PnpPower));
        if (!record)
            return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = ReadCallerSettings(MixerField::SettingsAddress::Read(block), record);
        if (NT_SUCCESS(status)) {
            CommandLock lock(context);
            engine.ApplySettings(*record); // stores the resulting live record
            status = STATUS_SUCCESS;
        }
        ExFreePoolWithTag(record, DriverTags::PnpPower);
        return status;
    }
    case uint32_t(MixerCommand::MapStatusBlock):
        return MapStatusBlockCommand(context, StatusMappingSlot::Panel, file, block);
    case uint32_t(MixerCommand::SetBufferSize): {
        CommandLock lock(context);
        ULONG frames = MixerField::FramesPerPeriod::Read(block);
        if (frames < MinFramesAccepted)
            return STATUS_INVALID_PARAMETER;
        if (MixerField::OnlyWhileIdle::Read(block) == 1 && HardwarePairRuns(engine.Mixer()))
            return STATUS_INVALID_PARAMETER;
        engine.SetFramesPerPeriod(frames);
        return STATUS_SUCCESS;
    }
    case uint32_t(MixerCommand::GetBufferSize):
        MixerField::FramesPerPeriod::Write(block, engine.FramesPerPeriod());
        return STATUS_SUCCESS;
    case 6:
    case 8:
    case 17:
    case 18:
    case 19:
    case 20:
        return STATUS_SUCCESS;
    case uint32_t(MixerCommand::SetChangeEvent):
        return SetEventFromHandle(context, file, ChangeEventSlot, MixerField::EventHandle::Read(block));
    case uint32_t(MixerCommand::QueryStreams):
        MixerField::StreamAnswer::Write(block, engine.Mixer().QueryStreams(MixerField::StreamGroup::Read(block),
                                                                           MixerField::StreamDirection::Read(block)));
        return STATUS_SUCCESS;
    case uint32_t(MixerCommand::SetShutdownEvent):
        return SetEventFromHandle(context, file, ShutdownEventSlot, MixerField::EventHandle::Read(block));
    case uint32_t(MixerCommand::StopEngine): {
        CommandLock lock(context);
        engine.Stop();
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

} // namespace

NTSTATUS ExecuteCommand(FunctionExtension& device, PFILE_OBJECT file, CommandBlock& block)
{
    DeviceContext* context = device.Context;
    if (!context)
        return STATUS_INVALID_PARAMETER;
    switch (static_cast<CommandFamily>(block.Family)) {
    case CommandFamily::General:
        return RunGeneral(block);
    case CommandFamily::Asio:
        return RunAsio(*context, file, block);
    case CommandFamily::Mixer:
        return RunMixer(*context, file, block);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS DispatchControlRequest(FunctionExtension& device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& parameters = stack->Parameters.DeviceIoControl;
    if (parameters.IoControlCode != IOCTL_CONTROL_COMMAND)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    if (!buffer || parameters.InputBufferLength < CommandBlockSize ||
        parameters.OutputBufferLength < CommandBlockSize)
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);

    CommandBlock block;
    std::memcpy(&block, buffer, sizeof block);
    // Inside the context until the command is done: a stop waits for it.
    // A device on its way to a stop takes no new commands.
    if (!device.Requests.Enter(RequestGate::Command))
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (StateOf(device)) {
    case PnpState::Started:
        break;
    case PnpState::SurpriseRemoved:
        if (AllowedAfterSurpriseRemoval(block))
            break;
        [[fallthrough]];
    default:
        device.Requests.Leave();
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }

    NTSTATUS status = ExecuteCommand(device, stack->FileObject, block);
    device.Requests.Leave();
    // The answer travels back only with success: a failed command leaves the
    // caller's block as the caller wrote it. The block is all a command
    // writes, whatever room the caller's output buffer has.
    if (NT_SUCCESS(status))
        std::memcpy(buffer, &block, sizeof block);
    return CompleteRequest(irp, status, CommandBlockSize);
}

void ReleaseHandleResources(FunctionExtension& device, PFILE_OBJECT file)
{
    if (NT_SUCCESS(device.Lock.Acquire())) {
        // A stop waits for this cleanup before the context goes; once it has
        // gone, so has every ring registered in it.
        const bool inside = device.Requests.Enter(RequestGate::Close);
        if (DeviceContext* context = inside ? device.Context : nullptr) {
            // In the order a client lets go: channels stopped, rings
            // unregistered and memory freed, status block unmapped, events
            // no longer signalled and released.
            StopAsioChannelsOf(*context, file);
            SharedMemoryTable::FreeOwner(file);
            context->StatusMappings().ReleaseOwner(file);
            context->Events().ReleaseOwner(file);
        } else {
            SharedMemoryTable::FreeOwner(file);
        }
        if (inside)
            device.Requests.Leave();
        device.Lock.Release();
    } else {
        // Being removed: the engine is going and its teardown unmaps the
        // status block and empties the event slots; the shared buffers are
        // the image's.
        SharedMemoryTable::FreeOwner(file);
    }
}
