#include "CtlCommandLine.h"

#include <charconv>
#include <iostream>
#include <vector>

namespace pelgar::tools {

namespace {

struct RequestText {
    const char* verb; // "" for a heading line
    const char* text;
};

// Every request's help, in the order --help shows them.
const RequestText Requests[] = {
    {"", "The machine (control channel at the machine socket's path + \".ctl\"):\n"},
    {"plug", "  plug                              plug a new device into the first free slot (0..7)\n"},
    {"unplug", "  unplug SLOT                       pull the device's cable\n"},
    {"surprise-remove", "  surprise-remove SLOT              the same: a USB device leaves only that way\n"},
    {"eject", "  eject SLOT                        safely remove the device: refused while a program holds\n"
              "                                    it open (\"in use\", nothing changes) or a driver vetoes;\n"
              "                                    then it has no driver until unplugged and plugged again\n"},
    {"suspend", "  suspend | resume                  power broadcast to every window\n"},
    {"resume", "  suspend | resume                  power broadcast to every window\n"},
    {"source", "  source SLOT INPUT silence | sine HZ DBFS | wav PATH [CHANNEL] [loop] | loopback\n"
               "                                    what analog input 0 or 1 of device SLOT hears\n"},
    {"sink", "  sink SLOT OUTPUT nothing | wav PATH\n"
             "                                    where analog output 0 or 1 of device SLOT goes\n"},
    {"devices", "  devices                           the plugged devices, their state and packets\n"},
    {"pool", "  pool                              pool in use per driver module and tag, kernel objects\n"},
    {"", "\nThe driver (through the device access library; the last device answering Probe):\n"},
    {"status", "  status [--watch [SECONDS]]        device, rate, period, USB buffers, volumes and mutes,\n"
               "                                    fold flags, routes and the level meters (dBFS) of the\n"
               "                                    mapped status block. --watch refreshes 10 times a\n"
               "                                    second until SIGINT or SIGTERM (or SECONDS): redrawn in\n"
               "                                    place on a terminal, else one line of meters per\n"
               "                                    refresh. When the device goes away it says so and\n"
               "                                    waits for one to come back; exit 3 when the watch ends\n"
               "                                    without a device or the machine went away\n"},
    {"probe", "  probe                             how many control interfaces answer Probe\n"},
    {"settings", "  settings                          the settings record's fields\n"},
    {"rate", "  rate [HZ]                         show or change the sample rate (44100 or 48000)\n"},
    {"urbs", "  urbs [N]                          show or set the USB buffer count (2..9)\n"},
    {"mute", "  mute INDEX [on|off]               feature control 0 output, 1 input, 2 monitor\n"},
    {"volume", "  volume INDEX CHANNEL [VALUE]      volume in 1/256 dB (-32768..32767), channel 0 left,\n"
               "                                    1 right\n"},
    {"buffer-size", "  buffer-size [FRAMES]              frames per period (32..2048)\n"},
    {"fold", "  fold 34|56 [on|off]               show or set a fold flag: virtual playback channels\n"
             "                                    2+3 (34) or 4+5 (56) of groups 0 and 2 also go to the\n"
             "                                    hardware output\n"},
    {"route", "  route GROUP CHANNEL               show one FlexROUTE entry\n"
              "  route GROUP CHANNEL feed BUSGROUP BUSCHANNEL [exclusive]\n"
              "                                    playback channel (group 3: hardware input) CHANNEL of\n"
              "                                    GROUP also feeds bus BUSGROUP BUSCHANNEL; exclusive:\n"
              "                                    no longer heard on the hardware output\n"
              "  route GROUP CHANNEL feed off      stop that feed\n"
              "  route GROUP CHANNEL record on|off capture channel CHANNEL of GROUP records from its own\n"
              "                                    bus (GROUP CHANNEL) instead of the hardware input\n"
              "  route GROUP CHANNEL off           the whole entry off\n"
              "                                    GROUP: 0 wdm, 1 wdm-alt (stream slot 9), 2 asio, 3 input\n"
              "                                    (hardware inputs: channels 0 and 1, feeds only);\n"
              "                                    CHANNEL 0..5; names or numbers\n"},
    {"routing", "  routing                           fold flags and every route in use\n"
                "  routing clear                     fold flags and the whole route table off\n"
                "  routing export FILE               save the routing as a 776-byte preset file\n"
                "                                    (*.PelGarOToneFlexRoute; a longer file keeps its tail)\n"
                "  routing import FILE               load a preset file: routes out of range are corrected\n"
                "                                    (with a warning), the routing is cleared, then the\n"
                "                                    file's routing applied; other settings stay\n"},
    {"query-streams", "  query-streams GROUP DIRECTION     QueryStreams answer word\n"},
    {"status-block", "  status-block                      map the status block and print it\n"},
    {"raw", "  raw FAMILY COMMAND [u32@OFFSET=VALUE | u64@OFFSET=VALUE]...\n"
            "                                    send one command block, print the reply\n"},
    {"listen", "  listen [SECONDS]                  run the device-change listener and print its events\n"
               "                                    (until SIGINT or SIGTERM, or for SECONDS)\n"},
};

const char* const Preamble = "usage: pelgar-ctl [--socket PATH] REQUEST [ARGUMENTS]\n"
                             "       pelgar-ctl REQUEST --help\n\n";

const char* const Closing =
    "\nOptions:\n"
    "  --socket PATH   the machine socket (default $PELGAR_MACHINE, else\n"
    "                  $XDG_RUNTIME_DIR/pelgar/machine.sock, else /tmp/pelgar-<uid>/machine.sock)\n"
    "  --help          this text; after a request, that request's help\n"
    "\n"
    "Setters check every argument before anything is sent, then read the whole settings\n"
    "record, change it and write it back, and print what the driver now holds.\n"
    "Exit codes: 0 done, 1 refused or failed, 2 bad usage (nothing sent), 3 no machine or\n"
    "no device.\n";

} // namespace

std::string FullHelp()
{
    std::string text = Preamble;
    const char* previous = nullptr;
    for (const RequestText& r : Requests) {
        if (previous && std::string(previous) == r.text)
            continue; // suspend and resume share a line
        text += r.text;
        previous = r.text;
    }
    return text + Closing;
}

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

bool ParseSigned(const std::string& text, int64_t* value, int64_t low, int64_t high)
{
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, *value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end && *value >= low && *value <= high;
}

DeviceList* OpenDevices()
{
    DeviceList* list = GetDeviceList(true);
    if (!list || EnumerateDevices(list) == 0) {
        std::cerr << "pelgar-ctl: no device answers Probe (is the machine running with a device plugged in?)\n";
        CloseDevices();
        return nullptr;
    }
    list->CurrentIndex = list->HandleCount - 1;
    return list;
}

void CloseDevices()
{
    if (DeviceList* list = GetDeviceList(false)) {
        CloseDeviceList(list);
        FreeDeviceList();
    }
}

} // namespace pelgar::tools
