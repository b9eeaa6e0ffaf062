// pelgar-driver-client: a client of the streaming driver for the multi-process
// tests, driven line by line on standard input (the machine is found through
// PELGAR_MACHINE). Each request prints one answer line; failures start with
// "error".
//   open                 open the first control interface
//   map | map-asio       map the status block (panel or ASIO command)
//   unmap | unmap-asio   unmap it; answers whether the pages are gone here
//   block                the mapped block: frames, rate, capture and
//                        playback meters
//   shared KEY BYTES     shared memory for KEY, every page written
//   events               change, ASIO period and shutdown events registered
//   clear-events         the three event slots emptied
//   rings KEY            playback and capture rings of ASIO channel 0 in
//                        KEY's memory (two rings' worth), registered and
//                        started; answers once the period event has come
//   streams GROUP DIR    the QueryStreams answer for GROUP and direction DIR
//                        (negative: either)
//   memory               what the process holds of the machine's memory:
//                        open descriptors of memory objects and the bytes
//                        of its mappings of them
//   close                close the handle
#include <windows.h>
#include <setupapi.h>

#include "Shared/ClientGroup.h"
#include "Shared/CommandBlock.h"
#include "Shared/Interfaces.h"
#include "Shared/Rings.h"
#include "Shared/StatusBlock.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Stays INVALID_HANDLE_VALUE until open succeeds; until then, Run refuses every request except
// open.
HANDLE g_device = INVALID_HANDLE_VALUE;
// Slot 0 holds the panel mapping and slot 1 the ASIO one; Block reads the panel slot first.
const StatusBlock* g_mapped[2] = {}; // panel, ASIO
// Key to the address and byte count the driver gave; Rings looks here, and a repeated key replaces
// the entry.
std::map<uint64_t, std::pair<uint8_t*, size_t>> g_shared;
// Change, ASIO period and shutdown events, in the order Events registers them; each is created
// once and kept when cleared.
HANDLE g_events[3] = {};

std::wstring FirstControlInterface()
{
    // Only present devices exposing the control interface; interface index 0 is taken, and an
    // empty path means none was found.
    HDEVINFO set = SetupDiGetClassDevsW(&ControlInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    std::wstring path;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &ControlInterfaceGuid, 0, &data)) {
        DWORD required = 0;
        // This first call only asks for the size; required stays 0 if it gives none, which the
        // check below catches.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<char> storage(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        // cbSize must be the size of the fixed structure, not of the whole buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (required >= sizeof *detail &&
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

bool Send(CommandBlock& block)
{
    DWORD returned = 0;
    // The block is both input and output, so the driver's answer fields are read back from the
    // same block.
    return DeviceIoControl(g_device, IOCTL_CONTROL_COMMAND, &block, sizeof block, &block, sizeof block, &returned,
                           nullptr) != FALSE;
}

std::string Failed(const char* what)
{
    // Must be called right after the failing call, before anything else changes the last error.
    return std::string("error ") + what + " failed (error " + std::to_string(GetLastError()) + ")";
}

std::string Hex(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// Whether any page of [address, address + length) is mapped in this process.
bool Mapped(const void* address, size_t length)
{
    // Rounds the start down to a page. With 4096-byte pages, address 0x1010 and length 0x20 give
    // start 0x1000, span 0x30 and one page.
    auto start = reinterpret_cast<uintptr_t>(address) & ~uintptr_t(getpagesize() - 1);
    size_t span = reinterpret_cast<uintptr_t>(address) + length - start;
    std::vector<unsigned char> pages((span + getpagesize() - 1) / getpagesize());
    // Only a failure with ENOMEM, which mincore reports for unmapped pages in the range, answers
    // false.
    return mincore(reinterpret_cast<void*>(start), span, pages.data()) == 0 || errno != ENOMEM;
}

std::string Open()
{
    std::wstring path = FirstControlInterface();
    if (path.empty())
        return "error no control interface";
    // Opened without overlapped flags, so every DeviceIoControl through Send blocks until the
    // driver answers.
    g_device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    return g_device == INVALID_HANDLE_VALUE ? Failed("open") : "opened";
}

std::string Map(bool asio, bool map)
{
    CommandBlock block = asio ? MakeCommandBlock(CommandFamily::Asio, AsioCommand::MapStatusBlockAsio)
                              : MakeCommandBlock(CommandFamily::Mixer, MixerCommand::MapStatusBlock);
    // Map and unmap both use this flag, 1 or 0, in either command family.
    MixerField::MapFlag::Write(block, map ? 1 : 0);
    if (!Send(block))
        return Failed("map");
    // A reference, so the assignments below update the global slot.
    const StatusBlock*& mapped = g_mapped[asio ? 1 : 0];
    if (!map) {
        const StatusBlock* old = mapped;
        mapped = nullptr;
        // The old address is checked after the driver has unmapped it; with nothing mapped before,
        // the answer is "pages gone".
        return old && Mapped(old, sizeof *old) ? "unmapped, pages still here" : "unmapped, pages gone";
    }
    uint64_t address = MixerField::MappedAddress::Read(block);
    if (address == 0)
        return "error no mapping";
    // The driver answered with an address in this process, used as is.
    mapped = reinterpret_cast<const StatusBlock*>(static_cast<uintptr_t>(address));
    return "mapped " + Hex(address);
}

std::string Block()
{
    const StatusBlock* block = g_mapped[0] ? g_mapped[0] : g_mapped[1];
    if (!block)
        return "error nothing mapped";
    // The driver stores these words and bytes whole while we read.
    auto word = [](const uint32_t& w) {
        // atomic_ref needs a non-const object, hence the const_cast; these are loads only.
        return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(w)).load(std::memory_order_relaxed);
    };
    auto meter = [](const uint8_t& m) {
        return unsigned(std::atomic_ref<uint8_t>(const_cast<uint8_t&>(m)).load(std::memory_order_relaxed));
    };
    std::ostringstream out;
    out << "block frames " << word(block->FramesPerPeriod) << " rate " << word(block->SampleRate) << " capture "
        << meter(block->CaptureMeters[0]) << " " << meter(block->CaptureMeters[1]) << " playback "
        << meter(block->PlaybackMeters[0]) << " " << meter(block->PlaybackMeters[1]);
    return out.str();
}

std::string Shared(uint64_t key, uint32_t bytes)
{
    uint64_t address = 0;
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
    AsioField::SharedSize::Write(block, bytes);
    // The driver writes the new address into the local variable through this pointer, not into the
    // block.
    AsioField::SharedPointerAddress::Write(block, reinterpret_cast<uintptr_t>(&address));
    AsioField::Key::Write(block, key);
    if (!Send(block))
        return Failed("shared memory");
    if (address == 0)
        return "error no address";
    auto* memory = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
    // Touches one byte every 64 bytes, so every page is written. Each byte gets key + i / 64 cut
    // to 8 bits: key 5 at i = 128 gives 7.
    for (size_t i = 0; i < bytes; i += 64)
        memory[i] = static_cast<uint8_t>(key + i / 64);
    g_shared[key] = {memory, bytes};
    return "shared " + std::to_string(key) + " " + Hex(address);
}

std::string Events(bool set)
{
    // Index i here matches slot i of g_events.
    const std::pair<CommandFamily, uint32_t> commands[3] = {
        {CommandFamily::Mixer, uint32_t(MixerCommand::SetChangeEvent)},
        {CommandFamily::Asio, uint32_t(AsioCommand::SetAsioEvent)},
        {CommandFamily::Mixer, uint32_t(MixerCommand::SetShutdownEvent)},
    };
    for (int i = 0; i < 3; ++i) {
        if (set && !g_events[i])
            g_events[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // Built field by field, so fields not set here stay zero.
        CommandBlock block{};
        block.Family = uint32_t(commands[i].first);
        block.Command = commands[i].second;
        // Clearing sends handle 0 through the same commands.
        uint64_t handle = set ? reinterpret_cast<uintptr_t>(g_events[i]) : 0;
        if (commands[i].first == CommandFamily::Asio)
            AsioField::EventHandle::Write(block, handle);
        else
            MixerField::EventHandle::Write(block, handle);
        // Stops at the first failure; slots registered before it stay registered.
        if (!Send(block))
            return Failed("event registration");
    }
    return set ? "events set" : "events cleared";
}

std::string Rings(uint64_t key)
{
    auto it = g_shared.find(key);
    // The memory must hold two whole rings back to back.
    if (it == g_shared.end() || it->second.second < 2 * AsioRingBytes)
        return "error no shared memory of two rings for that key";
    // events must have run first; the wait below uses the period event.
    if (!g_events[1])
        return "error no period event";
    uint8_t* base = it->second.first;
    const DWORD directions[2] = {DirectionPlayback, DirectionCapture};
    for (int i = 0; i < 2; ++i) {
        // Playback ring at offset 0, capture ring right after it; both are initialized against the
        // same base address.
        auto* ring = reinterpret_cast<InlineRing*>(base + i * AsioRingBytes);
        RingInitialize(ring, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, reinterpret_cast<uintptr_t>(base));
        CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::RegisterAsioRing);
        AsioField::RingDirection::Write(block, directions[i]);
        AsioField::RingChannel::Write(block, 0);
        AsioField::RingAddress::Write(block, reinterpret_cast<uintptr_t>(ring));
        AsioField::Key::Write(block, key);
        if (!Send(block))
            return Failed("ring registration");
    }
    CommandBlock start = MakeCommandBlock(CommandFamily::Asio, AsioCommand::SwitchAsioChannels);
    // Bit 0 of each mask selects channel 0, matching the rings registered above.
    AsioField::PlaybackMask::Write(start, 1);
    AsioField::CaptureMask::Write(start, 1);
    AsioField::StartFlag::Write(start, 1);
    if (!Send(start))
        return Failed("channel start");
    // The switch signals once; periods follow while the engine runs.
    int periods = 0;
    // At most 200 waits of 50 ms, about 10 s. Only signals count, and four signals end the loop
    // early.
    for (int i = 0; i < 200 && periods < 4; ++i)
        periods += WaitForSingleObject(g_events[1], 50) == WAIT_OBJECT_0;
    return periods < 4 ? "error the period event did not come" : "rings running";
}

std::string Streams(uint32_t group, int32_t direction)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::QueryStreams);
    MixerField::StreamGroup::Write(block, group);
    MixerField::StreamDirection::Write(block, direction);
    if (!Send(block))
        return Failed("stream query");
    return "streams " + std::to_string(MixerField::StreamAnswer::Read(block));
}

// Memory objects (memfd) the process holds open, and the bytes it maps of them.
std::string Memory()
{
    size_t descriptors = 0;
    // Counts open descriptors below 4096 whose /proc link target names a memfd.
    for (int fd = 0; fd < 4096; ++fd) {
        char link[64];
        char target[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink does not add a terminator, so only the n bytes returned are used.
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)).find("memfd:") != std::string::npos)
            ++descriptors;
    }
    size_t mapped = 0;
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps)
        return "error no maps";
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long long begin = 0, end = 0;
        // Each memfd mapping line adds end minus begin, so two mappings of one object count twice.
        if (std::strstr(line, "memfd:") && std::sscanf(line, "%llx-%llx", &begin, &end) == 2)
            mapped += size_t(end - begin);
    }
    std::fclose(maps);
    return "memory descriptors " + std::to_string(descriptors) + " mapped " + std::to_string(mapped);
}

std::string Run(const std::string& line)
{
    std::istringstream words(line);
    std::string verb;
    // A blank line gives an empty verb, which falls through to the unknown-request answer.
    words >> verb;
    if (verb == "open")
        return Open();
    if (g_device == INVALID_HANDLE_VALUE)
        return "error not open";
    if (verb == "map" || verb == "map-asio" || verb == "unmap" || verb == "unmap-asio")
        return Map(verb.ends_with("asio"), verb.starts_with("map"));
    if (verb == "block")
        return Block();
    if (verb == "memory")
        return Memory();
    if (verb == "shared") {
        uint64_t key = 0;
        uint32_t bytes = 0;
        if (!(words >> key >> bytes))
            return "error shared KEY BYTES";
        return Shared(key, bytes);
    }
    if (verb == "events" || verb == "clear-events")
        return Events(verb == "events");
    if (verb == "rings") {
        uint64_t key = 0;
        if (!(words >> key))
            return "error rings KEY";
        return Rings(key);
    }
    if (verb == "streams") {
        uint32_t group = 0;
        int32_t direction = 0;
        if (!(words >> group >> direction))
            return "error streams GROUP DIRECTION";
        return Streams(group, direction);
    }
    if (verb == "close") {
        // Only the handle is dropped; g_mapped, g_shared and g_events keep their entries, and
        // later requests except open answer "error not open".
        CloseHandle(g_device);
        g_device = INVALID_HANDLE_VALUE;
        return "closed";
    }
    return "error unknown request " + verb;
}

} // namespace

int main()
{
    // Line buffering sends each answer into the pipe at once, where the test reads it line by line
    // under a timeout.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // One answer line per request line; the loop ends when standard input is closed.
    for (std::string line; std::getline(std::cin, line);)
        std::printf("%s\n", Run(line).c_str());
    return 0;
}
