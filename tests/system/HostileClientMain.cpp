// pelgar-hostile-client: a client of the streaming driver that does what a
// careless or malicious program can, for the multi-process tests; driven line
// by line on standard input like pelgar-driver-client (the machine is found
// through PELGAR_MACHINE). Each request prints one answer line; failures
// start with "error".
//   open N               open control interface N (0 or 1: two devices)
//   close N              close it
//   map                  map device 0's status block with both commands
//   rings KEY            shared memory for KEY on device 0 with a playback and
//                        a capture ring for ASIO channels 1 to 5, registered
//                        and started, and a canary buffer (KEY + 1) right
//                        after it that nobody may write; a thread keeps the
//                        capture rings empty and the playback rings full
//   tamper SEED          two threads scribble over every word of the mapped
//                        status block and every header field of the rings:
//                        one with extreme and random values, one flipping
//                        fields between their sound value and a bad one
//   calm                 stops them: "calm N writes"
//   spoil                the mapped status block left full of nonsense: no
//                        frames per period, rate and transfer count all ones,
//                        keep-alive 1, every other word all ones
//   kick                 KickEngine on device 0 (the engine restarts with
//                        whatever the status block holds now)
//   canary               "canary N": bytes of the canary buffer not zero
//   positions            "positions W1 ... W5": the write positions of the
//                        capture rings of channels 1 to 5
//   cross A B KEY ROUNDS shared memory through device A carrying a capture
//                        ring registered and started on device B; freed
//                        through A and as many buffers of its size allocated
//                        again, each with a ring laid out and registered
//                        nowhere: "cross wrote N", bytes of them written since
//   cross-hold A B KEY   the same ring registered and started, then left:
//                        "cross holding, ring written 1" once B wrote into it
//   free N               AllocSharedMemory size 0 on device N (frees what
//                        this handle holds)
//   event SLOT KIND      an event handle whose descriptor is replaced by
//                        KIND (full-pipe: a pipe nobody reads, filled;
//                        closed-pipe: a pipe without reader; blocking-eventfd:
//                        an eventfd made blocking, its counter full;
//                        eventfd: the event as made) handed
//                        to device 0 as SLOT (asio: SetAsioEvent; change:
//                        SetChangeEvent): "event accepted" or "event refused
//                        (error N)"
//   notify N             a window with N device-change registrations for the
//                        control interface class: "notifying N"
#include <windows.h>
#include <dbt.h>
#include <setupapi.h>

#include "Shared/ClientGroup.h"
#include "Shared/CommandBlock.h"
#include "Shared/Interfaces.h"
#include "Shared/Rings.h"
#include "Shared/StatusBlock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int DeviceSlots = 2;
constexpr uint32_t HostileChannels = 0x3E; // ASIO channels 1 to 5
constexpr int HostileRings = 10;           // a playback and a capture ring each
constexpr uint32_t CanaryBytes = 65536;

HANDLE g_devices[DeviceSlots] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
StatusBlock* g_blocks[2] = {};   // panel and ASIO mappings of device 0
uint8_t* g_rings = nullptr;      // HostileRings rings back to back
uint8_t* g_canary = nullptr;
InlineRing g_soundRing{};        // a ring header as initialised
StatusBlock g_soundBlock{};      // the block as first mapped

std::atomic<bool> g_calm{false};
std::atomic<uint64_t> g_writes{0};
std::vector<std::thread> g_tamperers;
std::thread g_drain;

std::wstring ControlInterface(DWORD index)
{
    HDEVINFO set = SetupDiGetClassDevsW(&ControlInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    std::wstring path;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &ControlInterfaceGuid, index, &data)) {
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<char> storage(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (required >= sizeof *detail &&
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

bool Send(int device, CommandBlock& block)
{
    DWORD returned = 0;
    return device >= 0 && device < DeviceSlots &&
           DeviceIoControl(g_devices[device], IOCTL_CONTROL_COMMAND, &block, sizeof block, &block, sizeof block,
                           &returned, nullptr) != FALSE;
}

std::string Failed(const char* what)
{
    return std::string("error ") + what + " failed (error " + std::to_string(GetLastError()) + ")";
}

uint8_t* Allocate(int device, uint64_t key, uint32_t bytes)
{
    uint64_t address = 0;
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
    AsioField::SharedSize::Write(block, bytes);
    AsioField::SharedPointerAddress::Write(block, reinterpret_cast<uintptr_t>(&address));
    AsioField::Key::Write(block, key);
    if (!Send(device, block))
        return nullptr;
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

bool FreeShared(int device)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
    AsioField::SharedSize::Write(block, 0);
    return Send(device, block);
}

bool Register(int device, uint32_t direction, uint32_t channel, uint64_t key, const void* ring)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::RegisterAsioRing);
    AsioField::RingDirection::Write(block, direction);
    AsioField::RingChannel::Write(block, channel);
    AsioField::RingAddress::Write(block, reinterpret_cast<uintptr_t>(ring));
    AsioField::Key::Write(block, key);
    return Send(device, block);
}

bool Switch(int device, uint32_t playbackMask, uint32_t captureMask, bool start)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::SwitchAsioChannels);
    AsioField::PlaybackMask::Write(block, playbackMask);
    AsioField::CaptureMask::Write(block, captureMask);
    AsioField::StartFlag::Write(block, start ? 1 : 0);
    return Send(device, block);
}

size_t NonZero(const uint8_t* bytes, size_t length)
{
    size_t n = 0;
    for (size_t i = 0; i < length; ++i)
        n += std::atomic_ref<uint8_t>(const_cast<uint8_t&>(bytes[i])).load(std::memory_order_relaxed) != 0;
    return n;
}

std::string Open(int slot)
{
    if (slot < 0 || slot >= DeviceSlots)
        return "error open N: N is 0 or 1";
    std::wstring path = ControlInterface(static_cast<DWORD>(slot));
    if (path.empty())
        return "error no control interface " + std::to_string(slot);
    g_devices[slot] = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    return g_devices[slot] == INVALID_HANDLE_VALUE ? Failed("open") : "opened " + std::to_string(slot);
}

std::string Map()
{
    CommandBlock blocks[2] = {MakeCommandBlock(CommandFamily::Mixer, MixerCommand::MapStatusBlock),
                              MakeCommandBlock(CommandFamily::Asio, AsioCommand::MapStatusBlockAsio)};
    for (int i = 0; i < 2; ++i) {
        MixerField::MapFlag::Write(blocks[i], 1);
        if (!Send(0, blocks[i]))
            return Failed("map");
        g_blocks[i] = reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(MixerField::MappedAddress::Read(blocks[i])));
        if (!g_blocks[i])
            return "error no mapping";
    }
    std::memcpy(&g_soundBlock, g_blocks[0], sizeof g_soundBlock);
    return "mapped";
}

// Takes everything the driver wrote and gives it all it can read, every
// millisecond, so that both sides of every ring keep working.
void Drain()
{
    for (;;) {
        for (int i = 0; i < HostileRings; ++i) {
            auto* ring = reinterpret_cast<InlineRing*>(g_rings + i * AsioRingBytes);
            auto word = [](uint32_t& w) { return std::atomic_ref<uint32_t>(w); };
            const uint32_t mask = 2 * AsioRingCount - 1;
            if (i % 2)
                word(ring->ReadPosition).store(word(ring->WritePosition).load() & mask);
            else
                word(ring->WritePosition).store((word(ring->ReadPosition).load() + AsioRingCount) & mask);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string Rings(uint64_t key)
{
    if (g_rings)
        return "error rings already there";
    g_rings = Allocate(0, key, HostileRings * AsioRingBytes);
    if (!g_rings)
        return Failed("ring memory");
    // First fit puts the next block right after the rings' last page.
    g_canary = Allocate(0, key + 1, CanaryBytes);
    if (!g_canary)
        return Failed("canary memory");
    for (int i = 0; i < HostileRings; ++i) {
        auto* ring = reinterpret_cast<InlineRing*>(g_rings + i * AsioRingBytes);
        RingInitialize(ring, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, reinterpret_cast<uintptr_t>(ring));
        if (!Register(0, i % 2 ? DirectionCapture : DirectionPlayback, 1 + i / 2, key, ring))
            return Failed("ring registration");
    }
    std::memcpy(&g_soundRing, g_rings, sizeof g_soundRing);
    g_drain = std::thread(Drain);
    g_drain.detach(); // runs until the process ends
    return Switch(0, HostileChannels, HostileChannels, true) ? "rings running" : Failed("channel start");
}

// Every 32-bit word the tamperers write, with its sound value.
struct Target {
    uint32_t* word;
    uint32_t sound;
    uint32_t reach = 0; // a data offset pointing into the canary buffer
};

std::vector<Target> Targets()
{
    std::vector<Target> targets;
    for (StatusBlock* block : g_blocks) {
        if (!block)
            continue;
        auto* words = reinterpret_cast<uint32_t*>(block);
        const auto* sound = reinterpret_cast<const uint32_t*>(&g_soundBlock);
        for (size_t i = 0; i < sizeof(StatusBlock) / 4; ++i)
            targets.push_back({words + i, sound[i]});
    }
    if (g_rings)
        for (int r = 0; r < HostileRings; ++r) {
            auto* words = reinterpret_cast<uint32_t*>(g_rings + r * AsioRingBytes);
            const auto* sound = reinterpret_cast<const uint32_t*>(&g_soundRing);
            for (size_t i = 0; i < sizeof(InlineRing) / 4; ++i)
                targets.push_back({words + i, sound[i]});
            const uint32_t ringsEnd = (HostileRings * AsioRingBytes + 4095) / 4096 * 4096;
            targets[targets.size() - 4].reach = ringsEnd - r * AsioRingBytes + 64;
        }
    return targets;
}

uint32_t BadValue(std::mt19937& random)
{
    static const uint32_t extremes[] = {0,          1,          2,          3,          31,         4095,
                                        16383,      16384,      16385,      32767,      32768,      65535,
                                        65536,      65576,      0x10000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0,
                                        0xFFFFFFFC, 0xFFFFFFFF};
    return random() % 4 == 0 ? static_cast<uint32_t>(random()) : extremes[random() % std::size(extremes)];
}

void Store(uint32_t* word, uint32_t value)
{
    std::atomic_ref<uint32_t>(*word).store(value, std::memory_order_relaxed);
    g_writes.fetch_add(1, std::memory_order_relaxed);
}

// Spoils one target at a time with extreme and random values and puts its
// sound value back (so that the others look sound meanwhile), and now and
// then spoils all at once.
void Scribble(std::vector<Target> targets, uint32_t seed)
{
    std::mt19937 random(seed);
    for (uint64_t sweep = 0; !g_calm.load(); ++sweep) {
        if (sweep % 50 == 49) {
            for (const Target& t : targets)
                Store(t.word, BadValue(random));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (const Target& t : targets) {
            for (int i = 0; i < 8; ++i)
                Store(t.word, BadValue(random));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            Store(t.word, t.sound);
        }
    }
}

// Flips one field at a time between its sound value and a bad one for 10 ms
// without pause, so that a check reading one and a use reading the other
// meet; a data offset reaching past the rings is flipped most often.
void Flip(std::vector<Target> targets, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<size_t> weighted;
    for (size_t i = 0; i < targets.size(); ++i)
        weighted.insert(weighted.end(), targets[i].reach != 0 ? 10 : 1, i);
    while (!g_calm.load()) {
        const Target& t = targets[weighted[random() % weighted.size()]];
        const uint32_t bad = t.reach != 0 && random() % 2 ? t.reach : BadValue(random);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        std::atomic_ref<uint32_t> word(*t.word);
        uint64_t writes = 0;
        for (; std::chrono::steady_clock::now() < until; writes += 1000)
            for (int i = 0; i < 500; ++i) {
                word.store(bad, std::memory_order_relaxed);
                word.store(t.sound, std::memory_order_relaxed);
            }
        g_writes.fetch_add(writes, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::string Tamper(uint32_t seed)
{
    std::vector<Target> targets = Targets();
    if (targets.empty())
        return "error nothing mapped to tamper with";
    if (!g_tamperers.empty())
        return "error already tampering";
    g_calm = false;
    g_tamperers.emplace_back(Scribble, targets, seed);
    g_tamperers.emplace_back(Flip, targets, seed + 1);
    return "tampering with " + std::to_string(targets.size()) + " words";
}

std::string Calm()
{
    g_calm = true;
    for (auto& t : g_tamperers)
        t.join();
    g_tamperers.clear();
    return "calm " + std::to_string(g_writes.load()) + " writes";
}

std::string Spoil()
{
    if (!g_blocks[0])
        return "error nothing mapped";
    auto* words = reinterpret_cast<uint32_t*>(g_blocks[0]);
    for (size_t i = 0; i < sizeof(StatusBlock) / 4; ++i)
        Store(words + i, 0xFFFFFFFF);
    Store(&g_blocks[0]->FramesPerPeriod, 0);
    Store(&g_blocks[0]->KeepAlive, 1);
    return "spoiled";
}

std::string Kick()
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::KickEngine);
    AsioField::KickFlag::Write(block, 1);
    return Send(0, block) ? "kicked" : Failed("kick");
}

// A capture ring in memory of device a, registered and started on device b
// as ASIO channel 1 (the right hardware input; channel 0 is the other
// client's).
constexpr uint32_t CrossChannel = 1;

uint8_t* CrossRing(int a, int b, uint64_t key)
{
    uint8_t* memory = Allocate(a, key, AsioRingBytes);
    if (!memory)
        return nullptr;
    auto* ring = reinterpret_cast<InlineRing*>(memory);
    RingInitialize(ring, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, reinterpret_cast<uintptr_t>(ring));
    Register(b, DirectionCapture, CrossChannel, key, ring);
    Switch(b, 0, 1u << CrossChannel, true);
    return memory;
}

std::string Cross(int a, int b, uint64_t key, int rounds)
{
    size_t written = 0;
    for (int round = 0; round < rounds; ++round) {
        if (!CrossRing(a, b, key))
            return Failed("cross-device memory");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!FreeShared(a))
            return Failed("free");
        // The same size again, as many as the table takes: first fit hands
        // out the freed pool block to one of them.
        std::vector<uint8_t*> fresh;
        for (uint64_t k = key + 100; fresh.size() < 6; ++k) {
            uint8_t* memory = Allocate(a, k, AsioRingBytes);
            if (!memory)
                break;
            // Laid out as the next ASIO client lays out its memory, and
            // registered nowhere.
            auto* ring = reinterpret_cast<InlineRing*>(memory);
            RingInitialize(ring, AsioRingElementSize, AsioRingCount, AsioRingDataOffset,
                           reinterpret_cast<uintptr_t>(ring));
            fresh.push_back(memory);
        }
        if (fresh.empty())
            return Failed("fresh memory");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (uint8_t* memory : fresh)
            written += NonZero(memory + AsioRingDataOffset, AsioRingBytes - AsioRingDataOffset) +
                       NonZero(memory + offsetof(InlineRing, WritePosition), sizeof(uint32_t));
        Switch(b, 0, 1u << CrossChannel, false);
        Register(b, DirectionCapture, CrossChannel, key, nullptr);
        FreeShared(a);
    }
    return "cross wrote " + std::to_string(written);
}

// The eventfd descriptors open in this process.
std::set<int> EventFds()
{
    std::set<int> fds;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return fds;
    while (dirent* entry = readdir(folder)) {
        char target[64] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strcmp(target, "anon_inode:[eventfd]") == 0)
            fds.insert(std::atoi(entry->d_name));
    }
    closedir(folder);
    return fds;
}

std::string Event(const std::string& slot, const std::string& kind)
{
    std::set<int> before = EventFds();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    int fd = -1;
    for (int candidate : EventFds())
        if (!before.count(candidate))
            fd = candidate;
    if (!event || fd < 0)
        return "error no event descriptor found";
    if (kind == "full-pipe" || kind == "closed-pipe") {
        int ends[2];
        if (pipe(ends) != 0)
            return "error pipe";
        if (kind == "full-pipe") {
            fcntl(ends[1], F_SETPIPE_SZ, 4096);
            fcntl(ends[1], F_SETFL, O_NONBLOCK);
            char bytes[512] = {};
            while (write(ends[1], bytes, sizeof bytes) > 0 || write(ends[1], bytes, 1) > 0) {
            }
            fcntl(ends[1], F_SETFL, 0);
            // The read end stays open and is never read.
        } else {
            close(ends[0]);
        }
        dup2(ends[1], fd);
        close(ends[1]);
    } else if (kind == "blocking-eventfd") {
        fcntl(fd, F_SETFL, 0);
        uint64_t full = 0xFFFFFFFFFFFFFFFEull;
        if (write(fd, &full, sizeof full) != sizeof full)
            return "error eventfd counter";
    } else if (kind != "eventfd") { // eventfd: the event as made
        return "error unknown kind " + kind;
    }
    CommandBlock block;
    if (slot == "asio") {
        block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::SetAsioEvent);
        AsioField::EventHandle::Write(block, reinterpret_cast<uintptr_t>(event));
    } else if (slot == "change") {
        block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::SetChangeEvent);
        MixerField::EventHandle::Write(block, reinterpret_cast<uintptr_t>(event));
    } else {
        return "error unknown slot " + slot;
    }
    if (!Send(0, block))
        return "event refused (error " + std::to_string(GetLastError()) + ")";
    return "event accepted";
}

LRESULT CALLBACK IgnoreMessages(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

std::string Notify(int count)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = IgnoreMessages;
    wc.lpszClassName = L"pelgar hostile listener";
    if (!RegisterClassExW(&wc))
        return Failed("window class");
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!window)
        return Failed("window");
    int registered = 0;
    for (int i = 0; i < count; ++i) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = ControlInterfaceGuid;
        registered += RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE) != nullptr;
    }
    return "notifying " + std::to_string(registered);
}

std::string Run(const std::string& line)
{
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "open" || verb == "close" || verb == "free") {
        int slot = -1;
        if (!(words >> slot) || slot < 0 || slot >= DeviceSlots)
            return "error " + verb + " N";
        if (verb == "open")
            return Open(slot);
        if (verb == "free")
            return FreeShared(slot) ? "freed" : Failed("free");
        CloseHandle(g_devices[slot]);
        g_devices[slot] = INVALID_HANDLE_VALUE;
        return "closed";
    }
    if (verb == "map")
        return Map();
    if (verb == "rings") {
        uint64_t key = 0;
        return words >> key ? Rings(key) : "error rings KEY";
    }
    if (verb == "tamper") {
        uint32_t seed = 0;
        return words >> seed ? Tamper(seed) : "error tamper SEED";
    }
    if (verb == "calm")
        return Calm();
    if (verb == "spoil")
        return Spoil();
    if (verb == "kick")
        return Kick();
    if (verb == "positions") {
        if (!g_rings)
            return "error no rings";
        std::string answer = "positions";
        for (int i = 1; i < HostileRings; i += 2)
            answer.append(" ").append(std::to_string(std::atomic_ref<uint32_t>(
                                               reinterpret_cast<InlineRing*>(g_rings + i * AsioRingBytes)->WritePosition)
                                               .load(std::memory_order_relaxed)));
        return answer;
    }
    if (verb == "canary")
        return g_canary ? "canary " + std::to_string(NonZero(g_canary, CanaryBytes)) : "error no canary";
    if (verb == "cross" || verb == "cross-hold") {
        int a = 0, b = 0, rounds = 1;
        uint64_t key = 0;
        if (!(words >> a >> b >> key) || (verb == "cross" && !(words >> rounds)))
            return "error " + verb + " A B KEY" + (verb == "cross" ? " ROUNDS" : "");
        if (verb == "cross")
            return Cross(a, b, key, rounds);
        uint8_t* memory = CrossRing(a, b, key);
        if (!memory)
            return Failed("cross-device memory");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return "cross holding, ring written " + std::to_string(NonZero(memory, AsioRingBytes) > 0 ? 1 : 0);
    }
    if (verb == "event") {
        std::string slot, kind;
        return words >> slot >> kind ? Event(slot, kind) : "error event SLOT KIND";
    }
    if (verb == "notify") {
        int count = 0;
        return words >> count ? Notify(count) : "error notify N";
    }
    return "error unknown request " + verb;
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (std::string line; std::getline(std::cin, line);)
        std::printf("%s\n", Run(line).c_str());
    if (!g_tamperers.empty())
        Calm();
    return 0;
}
