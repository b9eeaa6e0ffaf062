/*
 * Serves pelgar-ctl's command line: help built from the Requests table, usage errors that answer
 * ExitUsage, number and name parsing, and finding the device a driver request goes to. SetTarget
 * records the socket and the wanted slot before anything else runs. OpenDevices asks the
 * configuration manager for the present control interfaces, derives a slot from each path, opens
 * and probes them in slot order, and keeps the first suitable one as the list's only handle. When
 * none is kept, it explains whether the machine, the wanted device or any device is missing.
 * CurrentSlot, AnsweringSlots and DevicePrefix report what the last OpenDevices found, and
 * CloseDevices releases the list.
 */
#include "CtlCommandLine.h"

#include "ControlChannelClient.h"

#include "Shared/Interfaces.h"

#include <cfgmgr32.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace pelgar::tools {

namespace {

// One help entry. An empty verb marks a heading that FullHelp prints but RequestHelp never
// matches.
struct RequestText {
    const char* verb; // "" for a heading line
    const char* text;
};

// Every request's help, in the order --help shows them.
const RequestText Requests[] = {
    {"", "The machine (its control channel: the machine socket's path + \".ctl\"):\n"},
    {"plug", "  plug                              plug a new device into the first free slot (0..7)\n"},
    {"unplug", "  unplug SLOT                       pull the cable of the device in SLOT (0..7)\n"},
    {"surprise-remove", "  surprise-remove SLOT              the same: a USB device leaves only that way\n"},
    {"eject", "  eject SLOT                        safely remove the device: refused while a program holds\n"
              "                                    it open (\"in use\", nothing changes) or a driver vetoes;\n"
              "                                    then it has no driver until unplugged and plugged again\n"},
    {"suspend", "  suspend | resume                  power broadcast to every window\n"},
    {"resume", "  suspend | resume                  power broadcast to every window\n"},
    {"source", "  source SLOT INPUT silence | sine HZ DBFS | wav PATH [CHANNEL] [loop] | loopback\n"
               "                                    what analog input INPUT (0 left, 1 right) of the device\n"
               "                                    in SLOT hears: a sine of 0 up to (not including) half the\n"
               "                                    device's rate in Hz, at -200..0 dBFS; a 16-bit WAV file\n"
               "                                    (its CHANNEL 0..255, looped or not); its own output\n"},
    {"sink", "  sink SLOT OUTPUT nothing | wav PATH\n"
             "                                    where analog output OUTPUT (0 left, 1 right) of the\n"
             "                                    device in SLOT goes: nowhere, or a mono WAV file that is\n"
             "                                    complete once the sink is replaced or the device goes\n"},
    {"devices", "  devices                           the plugged devices, their state and packets\n"},
    {"pool", "  pool                              pool in use per driver module and tag, kernel objects\n"},
    {"", "\nThe driver (through the device access library, on the device --device SLOT names,\n"
         "else the first device answering Probe; every line names the device):\n"},
    {"status", "  status [--watch [SECONDS]]        device, rate, period, USB buffers, volumes and mutes,\n"
               "                                    fold flags, routes and the level meters (dBFS) of the\n"
               "                                    mapped status block. --watch refreshes 10 times a\n"
               "                                    second until SIGINT or SIGTERM (or SECONDS): redrawn in\n"
               "                                    place on a terminal, else a line of meters when they\n"
               "                                    change (at least once a second). When the device goes\n"
               "                                    away it says so and waits for it to come back; exit 3\n"
               "                                    when the watch ends without a device or the machine\n"
               "                                    went away\n"},
    {"probe", "  probe                             which devices answer Probe and which one requests use\n"},
    {"settings", "  settings                          the settings record's fields as stored\n"},
    {"rate", "  rate [HZ]                         show or change the sample rate (44100 or 48000)\n"},
    {"urbs", "  urbs [N]                          show or set the USB buffer count (2..9)\n"},
    {"mute", "  mute CONTROL [on|off]             show or set a mute; CONTROL: output, input, monitor\n"
             "                                    (or 0, 1, 2)\n"},
    {"volume", "  volume CONTROL SIDE [VALUE]       show or set a volume in 1/256 dB (-32768..32767;\n"
               "                                    -1536 is -6 dB); SIDE: left or right (or 0, 1)\n"},
    {"buffer-size", "  buffer-size [FRAMES]              frames per period (32..2048)\n"},
    {"fold", "  fold 3/4|5/6 [on|off]             show or set a fold: playback channels 3 and 4 (or 5\n"
             "                                    and 6) of wdm and asio also go to the hardware output\n"
             "                                    (\"34\" and \"56\" work too)\n"},
    {"route", "  route GROUP CHANNEL               show one FlexROUTE entry\n"
              "  route GROUP CHANNEL feed BUSGROUP BUSCHANNEL [exclusive]\n"
              "                                    playback channel CHANNEL of GROUP (group input: the\n"
              "                                    hardware input) also feeds bus BUSGROUP BUSCHANNEL;\n"
              "                                    exclusive: no longer heard on the hardware output\n"
              "  route GROUP CHANNEL feed off      stop that feed\n"
              "  route GROUP CHANNEL record on|off capture channel CHANNEL of GROUP records from its own\n"
              "                                    bus (GROUP CHANNEL) instead of the hardware input\n"
              "  route GROUP CHANNEL off           the whole entry off\n"
              "                                    GROUP: wdm, wdm-alt (stream slot 9), asio, input (or 0,\n"
              "                                    1, 2, 3); CHANNEL 1..6 as the panel counts them, input\n"
              "                                    1 and 2 only (feeds only)\n"},
    {"routing", "  routing                           fold flags and every route in use\n"
                "  routing clear                     fold flags and the whole route table off\n"
                "  routing export FILE               save the routing as a 776-byte preset file\n"
                "                                    (*.PelGarOToneFlexRoute; a longer file keeps its tail)\n"
                "  routing import FILE               load a preset file: routes out of range are corrected\n"
                "                                    (with a warning), the routing is cleared, then the\n"
                "                                    file's routing applied; other settings stay\n"},
    {"query-streams", "  query-streams GROUP DIRECTION     QueryStreams answer word for GROUP (0..3) and\n"
                      "                                    DIRECTION (0 playback, 1 capture, -1 both), raw\n"},
    {"status-block", "  status-block                      map the status block and print it\n"},
    {"raw", "  raw FAMILY COMMAND [u32@OFFSET=VALUE | u64@OFFSET=VALUE]...\n"
            "                                    send one command block, print the reply\n"},
    {"listen", "  listen [SECONDS]                  run the device-change listener and print its events\n"
               "                                    (until SIGINT or SIGTERM, or for SECONDS)\n"},
};

// Preamble and Closing go before and after the Requests texts in FullHelp.
const char* const Preamble = "usage: pelgar-ctl [--socket PATH] [--device SLOT] REQUEST [ARGUMENTS]\n"
                             "       pelgar-ctl REQUEST --help\n\n";

const char* const Closing =
    "\nOptions:\n"
    "  --socket PATH   the machine socket (default $PELGAR_MACHINE, else\n"
    "                  $XDG_RUNTIME_DIR/pelgar/machine.sock, else /tmp/pelgar-<uid>/machine.sock)\n"
    "  --device SLOT   the device (slot 0..7, as `devices` lists them) driver requests go to;\n"
    "                  default: the first device answering Probe\n"
    "  --help          this text; after a request, that request's help\n"
    "\n"
    "Every argument is checked before anything is sent. Setters read the whole settings\n"
    "record, change it, write it back and print what the driver now holds.\n"
    "Exit codes: 0 done, 1 refused or failed, 2 bad usage (nothing sent), 3 no machine or\n"
    "no device.\n";

// The array index is the value ParseFeature and ParseSide yield and FeatureName and SideName take
// back, so the order is the numbering: output 0, input 1, monitor 2; left 0, right 1.
const char* const FeatureNames[] = {"output", "input", "monitor"};
const char* const SideNames[] = {"left", "right"};

// Set by SetTarget; MachineAnswers appends ".ctl" to reach the control channel.
std::string g_socket;
// -1 accepts the first device that answers Probe.
int g_wantedSlot = -1;
// The slot the last OpenDevices chose; -1 before that or after a failure.
int g_currentSlot = -1;
// Every slot that answered Probe in the last SelectDevice run through OpenDevices.
std::vector<int> g_answering;

// Names are tried first, then a plain decimal of 0..count-1. For the features, "monitor" and "2"
// both give 2, while "3" fails.
bool ParseName(const std::string& text, const char* const* names, uint32_t count, uint32_t* value)
{
    for (uint32_t i = 0; i < count; ++i)
        if (text == names[i]) {
            *value = i;
            return true;
        }
    return ParseDecimal(text, value, count - 1);
}

std::vector<std::wstring> PresentInterfaces(const GUID& interfaceClass)
{
    GUID guid = interfaceClass;
    ULONG chars = 0;
    // A two-step query: first the size in WCHARs, then the list itself. A size of 0 means no
    // interface is present, and an empty vector is returned.
    if (CM_Get_Device_Interface_List_SizeW(&chars, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
            CR_SUCCESS ||
        chars == 0)
        return {};
    std::vector<WCHAR> buffer(chars, L'\0');
    if (CM_Get_Device_Interface_ListW(&guid, nullptr, buffer.data(), chars, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
        CR_SUCCESS)
        return {};
    std::vector<std::wstring> paths;
    // The buffer holds NUL-separated paths ended by an extra NUL. Each step skips one path and its
    // NUL, and the walk stops at the empty string or the buffer's end.
    for (const WCHAR* p = buffer.data(); p < buffer.data() + chars && *p; p += paths.back().size() + 1)
        paths.emplace_back(p);
    return paths;
}

// Joins slots with commas, e.g. {1, 3} gives "1, 3".
std::string SlotList(const std::vector<int>& slots)
{
    std::string text;
    for (int s : slots)
        text += (text.empty() ? "" : ", ") + std::to_string(s);
    return text;
}

} // namespace

std::string FullHelp()
{
    std::string text = Preamble;
    const char* previous = nullptr;
    for (const RequestText& r : Requests) {
        // Only adjacent entries with the same text are folded, so suspend and resume must stay
        // next to each other in Requests.
        if (previous && std::string(previous) == r.text)
            continue; // suspend and resume share a line
        text += r.text;
        previous = r.text;
    }
    return text + Closing;
}

// Returns an empty string for an unknown verb, which is how Usage decides to print the whole help
// instead.
std::string RequestHelp(const std::string& verb)
{
    for (const RequestText& r : Requests)
        if (*r.verb && verb == r.verb)
            return r.text;
    return "";
}

int Usage(const std::string& verb, const std::string& problem)
{
    std::string help = RequestHelp(verb);
    std::cerr << "pelgar-ctl: " << verb << ": " << problem << "\n";
    if (help.empty())
        std::cerr << "\n" << FullHelp();
    else
        std::cerr << "usage:\n" << help << "(pelgar-ctl --help lists every request)\n";
    return ExitUsage;
}

int Usage(const std::string& problem)
{
    std::cerr << "pelgar-ctl: " << problem << "\n\n" << FullHelp();
    return ExitUsage;
}

// "0x" is taken as a prefix only when something follows it, so "0x" alone is read in base 10 and
// fails at the x, while "0x1F" gives 31. For an unsigned target, from_chars takes no sign.
// Requiring ptr == end rejects trailing text such as "12a", and a value too large for 64 bits
// fails through ec.
bool ParseUnsigned(const std::string& text, uint64_t* value, uint64_t high)
{
    int base = 10;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    auto result = std::from_chars(begin, end, *value, base);
    return !text.empty() && result.ec == std::errc() && result.ptr == end && *value <= high;
}

// Decimal only. from_chars takes a leading minus but not a plus, and both bounds are inclusive.
bool ParseSigned(const std::string& text, int64_t* value, int64_t low, int64_t high)
{
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, *value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end && *value >= low && *value <= high;
}

// "0x10" stops at the x, so ptr misses end and the text is refused.
bool ParseDecimal(const std::string& text, uint32_t* value, uint32_t high)
{
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, *value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end && *value <= high;
}

bool ParseReal(const std::string& text, double* value)
{
    // Plain decimals only: strtod would also take "inf", "nan" and hexadecimal.
    if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string::npos)
        return false;
    // The character filter still lets malformed text such as "1-2" through; strtod stopping early
    // catches it. isfinite rejects overflow such as "1e999", which strtod turns into infinity.
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(*value);
}

bool ParseFeature(const std::string& text, uint32_t* index) { return ParseName(text, FeatureNames, 3, index); }
bool ParseSide(const std::string& text, uint32_t* channel) { return ParseName(text, SideNames, 2, channel); }
// "?" stands for any index outside the name tables.
const char* FeatureName(uint32_t index) { return index < 3 ? FeatureNames[index] : "?"; }
const char* SideName(uint32_t channel) { return channel < 2 ? SideNames[channel] : "?"; }

void SetTarget(const std::string& socketPath, int deviceSlot)
{
    g_socket = socketPath;
    g_wantedSlot = deviceSlot;
}

const std::string& MachineSocket() { return g_socket; }

int WantedSlot() { return g_wantedSlot; }

// Only reached is checked, so any answer counts, even an error line to "status".
bool MachineAnswers() { return SendControlRequest(g_socket + ".ctl", "status").reached; }

// Parses the digits between the '#' before "#{" and that "#{", e.g. "...#3#{...}" gives port 3 and
// slot 2. guid == 0 is refused first so that guid - 1 cannot wrap. guid - start of 2..3 allows one
// or two digits. Ports 1..DeviceSlotCount map to slots 0..7, so "0" or "9" gives -1.
int InterfaceSlot(const std::wstring& path)
{
    // The instance ID is the part before the class GUID: "...#N#{guid}".
    size_t guid = path.find(L"#{");
    if (guid == std::wstring::npos || guid == 0)
        return -1;
    size_t start = path.rfind(L'#', guid - 1);
    if (start == std::wstring::npos || guid - start < 2 || guid - start > 3)
        return -1;
    int port = 0;
    for (size_t i = start + 1; i < guid; ++i) {
        if (path[i] < L'0' || path[i] > L'9')
            return -1;
        port = port * 10 + (path[i] - L'0');
    }
    return port >= 1 && port <= DeviceSlotCount ? port - 1 : -1;
}

// Paths that name no slot are dropped. Two interfaces on one slot would give that slot twice.
std::vector<int> PresentSlots()
{
    std::vector<int> slots;
    for (const auto& path : PresentInterfaces(ControlInterfaceGuid))
        if (int slot = InterfaceSlot(path); slot >= 0)
            slots.push_back(slot);
    std::sort(slots.begin(), slots.end());
    return slots;
}

// The list is emptied first, so a failed selection leaves no old handle behind. Pairs are sorted
// by slot, then by path, which makes "first answering" mean the lowest slot. Interfaces that fail
// to open are skipped without a message. Probing goes on after a device is chosen so that
// answering lists every responding slot: with slot 4 wanted and slots 1 and 4 answering, answering
// is {1, 4} and 4 is returned.
int SelectDevice(DeviceList* list, std::vector<int>* answering)
{
    CloseDeviceList(list);
    answering->clear();
    std::vector<std::pair<int, std::wstring>> interfaces;
    for (const auto& path : PresentInterfaces(ControlInterfaceGuid))
        if (int slot = InterfaceSlot(path); slot >= 0)
            interfaces.emplace_back(slot, path);
    std::sort(interfaces.begin(), interfaces.end());
    int chosen = -1;
    for (const auto& [slot, path] : interfaces) {
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        // CreateFileW reports failure as INVALID_HANDLE_VALUE; the null check also covers a zero
        // handle.
        if (!handle || handle == INVALID_HANDLE_VALUE)
            continue;
        const bool answers = ProbeHandle(handle);
        if (answers)
            answering->push_back(slot);
        // Only the first match becomes Handles[0]; every other handle, answering or not, is closed
        // right away.
        if (answers && chosen < 0 && (g_wantedSlot < 0 || g_wantedSlot == slot)) {
            list->Handles[0] = handle;
            list->HandleCount = 1;
            list->CurrentIndex = 0;
            chosen = slot;
        } else {
            CloseHandle(handle);
        }
    }
    return chosen;
}

DeviceList* OpenDevices()
{
    DeviceList* list = GetDeviceList(true);
    // A null list from GetDeviceList counts like a device that does not answer.
    g_currentSlot = list ? SelectDevice(list, &g_answering) : -1;
    if (g_currentSlot >= 0)
        return list;
    // The causes are checked from the outside in: first whether the machine answers at all, which
    // costs one control request, then the wanted slot, which lists the slots that did answer, then
    // any device.
    if (!MachineAnswers())
        std::cerr << "pelgar-ctl: no machine answers at " << g_socket << " (start one: bash scripts/run.sh)\n";
    else if (g_wantedSlot >= 0)
        std::cerr << "pelgar-ctl: device " << g_wantedSlot << " does not answer Probe ("
                  << (g_answering.empty() ? "no device does" : "devices that do: " + SlotList(g_answering))
                  << "; `pelgar-ctl devices` lists the slots)\n";
    else
        std::cerr << "pelgar-ctl: no device answers Probe at " << g_socket
                  << " (none plugged in, or none with its driver: `pelgar-ctl devices`)\n";
    // Releases the list even though nothing was chosen, so a failed call holds no handles.
    CloseDevices();
    return nullptr;
}

int CurrentSlot() { return g_currentSlot; }

const std::vector<int>& AnsweringSlots() { return g_answering; }

// Reads whatever g_currentSlot holds, so before a successful OpenDevices it gives "device -1: ".
std::string DevicePrefix() { return "device " + std::to_string(g_currentSlot) + ": "; }

void CloseDevices()
{
    // Passing false to GetDeviceList lets this act only on a list that is already there.
    if (DeviceList* list = GetDeviceList(false)) {
        CloseDeviceList(list);
        FreeDeviceList();
    }
}

} // namespace pelgar::tools
