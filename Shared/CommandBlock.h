// The 128-byte request and answer of the control path, its three command
// families and the byte offsets each command reads or writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t CommandBlockSize = 128;

enum class CommandFamily : uint32_t {
    General = 1,
    Asio = 2,
    Mixer = 3,
};

struct CommandBlock {
    uint32_t Family;   // CommandFamily
    uint32_t Reserved; // clients write 0
    uint32_t Command;  // number within the family
    uint8_t Parameters[CommandBlockSize - 12];
};

// A zeroed block addressed to one command.
template <typename CommandEnum>
inline CommandBlock MakeCommandBlock(CommandFamily family, CommandEnum command)
{
    CommandBlock block{};
    block.Family = static_cast<uint32_t>(family);
    block.Command = static_cast<uint32_t>(command);
    return block;
}
static_assert(sizeof(CommandBlock) == CommandBlockSize);
static_assert(offsetof(CommandBlock, Family) == 0);
static_assert(offsetof(CommandBlock, Command) == 8);
static_assert(offsetof(CommandBlock, Parameters) == 12);

// A typed field of a command block at a fixed byte offset. Reads and writes go
// through memcpy, so any block buffer may be used whatever its alignment.
template <typename T, size_t Offset>
struct CommandField {
    static_assert(Offset + sizeof(T) <= CommandBlockSize, "field outside the block");
    static_assert(Offset % sizeof(T) == 0, "fields are naturally aligned");
    static constexpr size_t offset = Offset;

    static T Read(const CommandBlock& block)
    {
        T value;
        std::memcpy(&value, reinterpret_cast<const uint8_t*>(&block) + Offset, sizeof(T));
        return value;
    }
    static void Write(CommandBlock& block, T value)
    {
        std::memcpy(reinterpret_cast<uint8_t*>(&block) + Offset, &value, sizeof(T));
    }
};

// The identification pair Probe answers with, and the filler clients preset
// before asking (any value that differs from the answer).
constexpr uint32_t ProbeAnswerWord0 = 0x5A454C31; // "ZEL1"
constexpr uint32_t ProbeAnswerWord1 = 0x6F546F6E; // "oTon"
constexpr uint32_t ProbeFiller = 0xFFFFFFFF;
static_assert(ProbeFiller != ProbeAnswerWord0 && ProbeFiller != ProbeAnswerWord1);

// ---------------------------------------------------------------- General (1)
enum class GeneralCommand : uint32_t {
    Probe = 1,
    GetChannelCounts = 6,
    GetSlotCounts = 7,
    // Served by the WDM audio driver on its own control code only.
    BeginWdmRateChange = 15,
    EndWdmRateChange = 16,
};

namespace GeneralField {
using ProbeWord0 = CommandField<uint32_t, 12>;
using ProbeWord1 = CommandField<uint32_t, 16>;
using InputChannels = CommandField<uint32_t, 44>;  // GetChannelCounts
using OutputChannels = CommandField<uint32_t, 48>;
using SlotGroups = CommandField<uint32_t, 12>;     // GetSlotCounts
using SlotChannels = CommandField<uint32_t, 16>;
using Command11Answer = CommandField<uint32_t, 64>;
using Command14Answer = CommandField<uint32_t, 32>;
using WdmNewRate = CommandField<uint32_t, 68>;     // Begin/EndWdmRateChange
using WdmOldRate = CommandField<uint32_t, 72>;
using WdmReply = CommandField<uint32_t, 12>;
} // namespace GeneralField

// ------------------------------------------------------------------- Asio (2)
enum class AsioCommand : uint32_t {
    SetAsioEvent = 1,
    SetSampleRate = 2,
    DeclareBuffer = 3,
    SwitchAsioChannels16 = 4,
    AllocSharedMemory = 5,
    SwitchAsioChannels = 7,
    KickEngine = 8,
    GetAsioAlive = 9,
    ReadLatch = 11,
    MapStatusBlockAsio = 14,
    RegisterAsioRing = 15,
};

namespace AsioField {
using EventHandle = CommandField<uint64_t, 16>;       // SetAsioEvent
using SampleRate = CommandField<uint32_t, 28>;        // SetSampleRate
using ChannelMask16 = CommandField<uint32_t, 60>;     // SwitchAsioChannels16
using StartFlag = CommandField<uint32_t, 64>;         // 1 start, 0 stop; answered 0
using SharedSize = CommandField<uint32_t, 68>;        // AllocSharedMemory
using SharedPointerAddress = CommandField<uint64_t, 72>;
using Key = CommandField<uint64_t, 104>;              // AllocSharedMemory, RegisterAsioRing
using PlaybackMask = CommandField<uint32_t, 88>;      // SwitchAsioChannels
using CaptureMask = CommandField<uint32_t, 92>;
using KickFlag = CommandField<uint32_t, 64>;          // KickEngine
using Alive = CommandField<uint32_t, 64>;             // GetAsioAlive
using Latch = CommandField<uint32_t, 64>;             // ReadLatch
using MapFlag = CommandField<uint32_t, 12>;           // MapStatusBlockAsio: 1 map
using MappedAddress = CommandField<uint64_t, 24>;
using MappingToken = CommandField<uint64_t, 32>;
using RingDirection = CommandField<uint32_t, 32>;     // RegisterAsioRing
using RingChannel = CommandField<uint32_t, 36>;
using RingAddress = CommandField<uint64_t, 48>;
} // namespace AsioField

// ------------------------------------------------------------------ Mixer (3)
enum class MixerCommand : uint32_t {
    GetSettings = 1,
    ApplySettings = 2,
    MapStatusBlock = 3,
    SetBufferSize = 4,
    GetBufferSize = 5,
    SetChangeEvent = 7,
    ApplyAndSaveSettings = 9,
    QueryStreams = 10,
    SetShutdownEvent = 16,
    StopEngine = 21,
};

namespace MixerField {
using SettingsAddress = CommandField<uint64_t, 16>;   // Get/Apply/ApplyAndSave
using MapFlag = CommandField<uint32_t, 12>;           // MapStatusBlock: 1 map
using MappedAddress = CommandField<uint64_t, 24>;
using MappingToken = CommandField<uint64_t, 32>;
using FramesPerPeriod = CommandField<uint32_t, 40>;   // Set/GetBufferSize
using OnlyWhileIdle = CommandField<uint32_t, 44>;
using EventHandle = CommandField<uint64_t, 80>;       // SetChangeEvent, SetShutdownEvent
using StreamGroup = CommandField<uint32_t, 48>;       // QueryStreams
using StreamDirection = CommandField<int32_t, 52>;
using StreamAnswer = CommandField<uint32_t, 88>;
} // namespace MixerField

// Event slots of a device; only three are used.
constexpr uint32_t EventSlotCount = 16;
constexpr uint32_t ChangeEventSlot = 0;
constexpr uint32_t AsioPeriodEventSlot = 1;
constexpr uint32_t ShutdownEventSlot = 3;
