/*
 * Wraps each command of the USB streaming driver in one call. A command block is made for a family
 * and a command, and the request's fields are written into it. SendCommand exchanges the block
 * with the device, and any answer is read back from the same block. A failed exchange gives 0 or
 * false, or leaves the outputs untouched. Device handles are looked up in the process-wide device
 * list on every call.
 */
#include "DeviceCommands.h"

#include "Shared/CommandBlock.h"
#include "Shared/SettingsRecord.h"

namespace asio_commands {

HANDLE Device(int k)
{
    DeviceList* list = GetDeviceList(false);
    // An index is valid only below both the list's handle count and the number of slots, so a
    // count larger than the slot array still yields null beyond it.
    if (!list || k < 0 || k >= list->HandleCount || k >= DeviceListSlots)
        return nullptr;
    return list->Handles[k];
}

int DeviceCount()
{
    DeviceList* list = GetDeviceList(false);
    return list ? list->HandleCount : 0;
}

uint32_t GetAsioAlive(HANDLE device)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::GetAsioAlive);
    // A failed exchange returns 0, the same answer as a device whose ASIO channels are not
    // running.
    if (!SendCommand(device, block))
        return 0;
    return AsioField::Alive::Read(block);
}

void MapStatusBlock(HANDLE device, bool map, uint64_t* token, uint64_t* address)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::MapStatusBlockAsio);
    AsioField::MapFlag::Write(block, map ? 1 : 0);
    // Null pointers send 0 and are not written back; when the exchange fails, both outputs keep
    // what they held.
    AsioField::MappedAddress::Write(block, address ? *address : 0);
    AsioField::MappingToken::Write(block, token ? *token : 0);
    if (!SendCommand(device, block))
        return;
    if (address)
        *address = AsioField::MappedAddress::Read(block);
    if (token)
        *token = AsioField::MappingToken::Read(block);
}

uint32_t GetBufferSize(HANDLE device)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::GetBufferSize);
    if (!SendCommand(device, block))
        return 0;
    return MixerField::FramesPerPeriod::Read(block);
}

bool GetSettings(HANDLE device, void* record)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::GetSettings);
    // The driver fills the record through its address carried in the block; only success or
    // failure comes back.
    MixerField::SettingsAddress::Write(block, reinterpret_cast<uintptr_t>(record));
    return SendCommand(device, block);
}

bool SetBufferSize(HANDLE device, uint32_t frames)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::SetBufferSize);
    MixerField::FramesPerPeriod::Write(block, frames);
    MixerField::OnlyWhileIdle::Write(block, 0);
    return SendCommand(device, block);
}

bool AllocSharedMemory(HANDLE device, uint32_t size, uint64_t key, uint64_t* address)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
    AsioField::SharedSize::Write(block, size);
    // The block carries the address of the caller's variable, not its value, so the new memory's
    // address arrives in *address rather than in the block.
    AsioField::SharedPointerAddress::Write(block, reinterpret_cast<uintptr_t>(address));
    AsioField::Key::Write(block, key);
    return SendCommand(device, block);
}

bool RegisterRing(HANDLE device, uint32_t direction, uint32_t channel, const void* ring, uint64_t key)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::RegisterAsioRing);
    AsioField::RingDirection::Write(block, direction);
    AsioField::RingChannel::Write(block, channel);
    // A null ring travels as 0, which detaches the channel.
    AsioField::RingAddress::Write(block, reinterpret_cast<uintptr_t>(ring));
    CommandField<uint32_t, 56>::Write(block, 1);
    AsioField::Key::Write(block, key);
    return SendCommand(device, block);
}

bool SetSampleRate(HANDLE device, uint32_t rate)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::SetSampleRate);
    AsioField::SampleRate::Write(block, rate);
    return SendCommand(device, block);
}

bool SetAsioEvent(HANDLE device, HANDLE event)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::SetAsioEvent);
    AsioField::EventHandle::Write(block, reinterpret_cast<uintptr_t>(event));
    return SendCommand(device, block);
}

bool SwitchAsioChannels(HANDLE device, uint32_t startFlag, uint32_t playbackMask, uint32_t captureMask)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::SwitchAsioChannels);
    // The masks are per device; SwitchChannels passes six bits of each direction for device k.
    AsioField::StartFlag::Write(block, startFlag);
    AsioField::PlaybackMask::Write(block, playbackMask);
    AsioField::CaptureMask::Write(block, captureMask);
    return SendCommand(device, block);
}

} // namespace asio_commands
