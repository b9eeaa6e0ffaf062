// pelgar-ctl: speaks to a running pelgar-machine. Machine requests go over
// the machine's control channel; driver requests go through the device
// access library, as the panel's do.
#include "ControlChannelClient.h"
#include "CtlCommandLine.h"
#include "RoutingRequests.h"
#include "StatusView.h"

#include "DeviceListener.h"

#include "Shared/StatusBlock.h"

#include <pelgar/SafeCopy.h>
#include <pelgar/win32/Client.h>
#include <pelgar/win32/Protocol.h>

#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace pelgar::tools;

// Machine requests -------------------------------------------------------------

int MachineRequest(const std::string& socketPath, const std::vector<std::string>& words)
{
    std::string request;
    for (const auto& w : words) {
        for (char c : w)
            if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
                return Usage(words[0], "arguments must be printable ASCII without spaces: " + w);
        request += (request.empty() ? "" : " ") + w;
    }
    auto reply = pelgar::tools::SendControlRequest(socketPath + ".ctl", request);
    for (const auto& line : reply.lines)
        std::cout << line << "\n";
    if (!reply.reached) {
        std::cerr << "pelgar-ctl: " << reply.error << "\n";
        return ExitUnreachable;
    }
    if (!reply.ok) {
        std::cerr << "pelgar-ctl: " << reply.error << "\n";
        return ExitFailed;
    }
    return ExitOk;
}

// The listener ----------------------------------------------------------------------

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

void PrintEvent(void*, DeviceList* list, uint32_t event)
{
    int32_t handles = list ? list->HandleCount : 0;
    switch (event) {
    case ZEL_CallbackEvent_DeviceAttached:
        std::cout << "attached: " << handles << " device(s) answer Probe\n";
        break;
    case ZEL_CallbackEvent_DeviceDetached:
        std::cout << "detached: " << handles << " handle(s) open during the callback\n";
        break;
    case ZEL_CallbackEvent_Init:
        std::cout << "init: no device\n";
        break;
    case ZEL_CallbackEventkIOMessageSystemHasPoweredOn:
        std::cout << "powered on: " << handles << " handle(s)\n";
        break;
    default:
        std::cout << "event " << event << "\n";
        break;
    }
    std::cout.flush();
}

int Listen(const std::vector<std::string>& words)
{
    uint64_t seconds = 0;
    if (words.size() > 2 || (words.size() == 2 && !ParseUnsigned(words[1], &seconds, 86400)))
        return Usage("listen", "takes an optional number of seconds (up to 86400)");
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::cout << "listening\n" << std::flush;
    StartDeviceListener(nullptr, PrintEvent);
    if (!DeviceListenerWindow()) {
        std::cerr << "pelgar-ctl: the listener window could not be created\n";
        return ExitFailed;
    }
    while (!g_stop && (words.size() < 2 || std::chrono::steady_clock::now() < deadline)) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        pollfd p{pelgar::win32::MessageQueueFd(), POLLIN, 0};
        poll(&p, 1, 100);
    }
    StopDeviceListener();
    std::cout << "stopped\n";
    return ExitOk;
}

// Driver requests ----------------------------------------------------------------

void PrintSettings(const SettingsRecord& r)
{
    std::cout << "sample rate        " << r.SampleRate << " Hz\n"
              << "frames per period  " << r.FramesPerPeriod << "\n"
              << "USB buffers        " << r.PlaybackTransferCount << "\n";
    const char* names[3] = {"output", "input", "monitor"};
    for (uint32_t i = 0; i < FeatureControlCount; ++i)
        std::cout << names[i] << (i == 2 ? "            " : i == 1 ? "              " : "             ")
                  << (r.Feature[i].Mute ? "muted" : "unmuted") << ", volume " << r.Feature[i].VolumeLeft << " / "
                  << r.Feature[i].VolumeRight << " (1/256 dB)\n";
    std::cout << "fold 3+4, 5+6      " << r.FoldChannels3And4 << ", " << r.FoldChannels5And6 << "\n";
    for (uint32_t g = 0; g < ClientGroupCount; ++g)
        for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
            const RouteEntry& e = r.Routes[g][c];
            if (e.Enabled || e.RecordFromBus)
                std::cout << "route " << g << "." << c << "          enabled " << e.Enabled << ", from bus "
                          << e.RecordFromBus << ", bus " << e.BusGroup << "." << e.BusChannel << ", exclusive "
                          << e.Exclusive << "\n";
        }
}

int DriverRequest(const std::vector<std::string>& words)
{
    const std::string& verb = words[0];
    size_t n = words.size();
    auto bad = [&](const std::string& what) { return Usage(verb, what); };

    // Check the arguments before anything reaches the device.
    uint64_t u = 0;
    int64_t index = 0, channel = 0, value = 0;
    bool set = false;
    if (verb == "probe" || verb == "settings" || verb == "status-block") {
        if (n != 1)
            return bad("takes no arguments");
    } else if (verb == "rate") {
        if (n > 2 || (n == 2 && (!ParseUnsigned(words[1], &u, SettingsLimits::RateHigh) ||
                                 (u != SettingsLimits::RateLow && u != SettingsLimits::RateHigh))))
            return bad("takes an optional rate in Hz: 44100 or 48000");
        set = n == 2;
    } else if (verb == "urbs") {
        if (n > 2 || (n == 2 && (!ParseUnsigned(words[1], &u, SettingsLimits::MaxPlaybackTransfers) ||
                                 u < SettingsLimits::MinPlaybackTransfers)))
            return bad("takes an optional count of 2..9");
        set = n == 2;
    } else if (verb == "buffer-size") {
        if (n > 2 || (n == 2 && (!ParseUnsigned(words[1], &u, SettingsLimits::MaxFramesPerPeriod) ||
                                 u < SettingsLimits::MinFramesPerPeriod)))
            return bad("takes an optional number of frames, 32..2048");
        set = n == 2;
    } else if (verb == "mute") {
        if (n < 2 || n > 3 || !ParseSigned(words[1], &index, 0, 2) ||
            (n == 3 && words[2] != "on" && words[2] != "off"))
            return bad("takes INDEX (0..2) and an optional on or off");
        set = n == 3;
    } else if (verb == "volume") {
        if (n < 3 || n > 4 || !ParseSigned(words[1], &index, 0, 2) || !ParseSigned(words[2], &channel, 0, 1) ||
            (n == 4 && !ParseSigned(words[3], &value, -32768, 32767)))
            return bad("takes INDEX (0..2), CHANNEL (0..1) and an optional value (-32768..32767)");
        set = n == 4;
    } else if (verb == "query-streams") {
        if (n != 3 || !ParseSigned(words[1], &index, 0, 0xFFFFFFFFll) ||
            !ParseSigned(words[2], &channel, INT32_MIN, INT32_MAX))
            return bad("takes GROUP and DIRECTION");
    } else if (verb == "raw") {
        if (n < 3)
            return bad("takes FAMILY, COMMAND and fields");
    } else {
        return Usage("unknown request: " + verb);
    }

    CommandBlock block{};
    if (verb == "raw") {
        uint64_t family, command;
        if (!ParseUnsigned(words[1], &family, 0xFFFFFFFFu) || !ParseUnsigned(words[2], &command, 0xFFFFFFFFu))
            return bad("FAMILY and COMMAND are unsigned 32-bit numbers");
        block.Family = static_cast<uint32_t>(family);
        block.Command = static_cast<uint32_t>(command);
        for (size_t i = 3; i < n; ++i) {
            const std::string& field = words[i];
            size_t at = field.find('@'), eq = field.find('=');
            if (at == std::string::npos || eq == std::string::npos || eq < at)
                return bad("a field is u32@OFFSET=VALUE or u64@OFFSET=VALUE: " + field);
            std::string type = field.substr(0, at);
            size_t width = type == "u32" ? 4 : type == "u64" ? 8 : 0;
            uint64_t offset, fieldValue;
            if (!width || !ParseUnsigned(field.substr(at + 1, eq - at - 1), &offset, CommandBlockSize) ||
                !ParseUnsigned(field.substr(eq + 1), &fieldValue, width == 4 ? 0xFFFFFFFFull : UINT64_MAX))
                return bad("a field is u32@OFFSET=VALUE or u64@OFFSET=VALUE: " + field);
            if (offset < 12 || offset + width > CommandBlockSize || offset % width)
                return bad("field offset must be aligned, at least 12 and inside the 128-byte block: " + field);
            if (width == 4) {
                auto v = static_cast<uint32_t>(fieldValue);
                std::memcpy(reinterpret_cast<uint8_t*>(&block) + offset, &v, 4);
            } else {
                std::memcpy(reinterpret_cast<uint8_t*>(&block) + offset, &fieldValue, 8);
            }
        }
    }

    DeviceList* list = OpenDevices();
    if (!list)
        return ExitUnreachable;
    int result = ExitOk;
    if (verb == "probe") {
        std::cout << list->HandleCount << " device(s) answer Probe; commands go to number " << list->CurrentIndex
                  << "\n";
    } else if (verb == "settings") {
        SettingsRecord record{};
        if (!ReadSettings(&record)) {
            std::cerr << "pelgar-ctl: GetSettings failed\n";
            result = ExitFailed;
        } else {
            PrintSettings(record);
        }
    } else if (verb == "rate") {
        if (set && !ChangeSampleRate(static_cast<double>(u))) {
            std::cerr << "pelgar-ctl: the driver did not take " << u << " Hz\n";
            result = ExitFailed;
        }
        std::cout << GetSampleRate() << " Hz\n";
    } else if (verb == "urbs") {
        if (set && !SetUrbCount(static_cast<uint32_t>(u))) {
            std::cerr << "pelgar-ctl: GetSettings failed; nothing written\n";
            result = ExitFailed;
        }
        std::cout << GetUrbCount() << "\n";
    } else if (verb == "mute") {
        if (set && !SetMute(static_cast<int>(index), words[2] == "on")) {
            std::cerr << "pelgar-ctl: GetSettings failed; nothing written\n";
            result = ExitFailed;
        }
        std::cout << (GetMute(static_cast<int>(index)) ? "on" : "off") << "\n";
    } else if (verb == "volume") {
        if (set)
            SetVolume(static_cast<int>(index), static_cast<int>(channel), static_cast<double>(value));
        std::cout << GetVolume(static_cast<int>(index), static_cast<int>(channel)) << "\n";
    } else if (verb == "buffer-size") {
        if (set) {
            CommandBlock setBlock = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::SetBufferSize);
            MixerField::FramesPerPeriod::Write(setBlock, static_cast<uint32_t>(u));
            if (!SendCommandToCurrent(setBlock)) {
                std::cerr << "pelgar-ctl: SetBufferSize was refused\n";
                result = ExitFailed;
            }
        }
        std::cout << QueryBufferSize(list) << "\n";
    } else if (verb == "query-streams") {
        CommandBlock query = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::QueryStreams);
        MixerField::StreamGroup::Write(query, static_cast<uint32_t>(index));
        MixerField::StreamDirection::Write(query, static_cast<int32_t>(channel));
        if (!SendCommandToCurrent(query)) {
            std::cerr << "pelgar-ctl: QueryStreams was refused\n";
            result = ExitFailed;
        } else {
            std::cout << MixerField::StreamAnswer::Read(query) << "\n";
        }
    } else if (verb == "status-block") {
        uint64_t token = 0, address = 0;
        ExchangeStatusBlockMapping(list, 1, &token, &address);
        if (!address) {
            std::cerr << "pelgar-ctl: the driver did not map the status block\n";
            result = ExitFailed;
        } else {
            StatusBlock status{};
            // The driver may unmap it at any time (the device leaves).
            if (!pelgar::SafeCopy(&status, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                                  sizeof status, true)) {
                std::cerr << "pelgar-ctl: the status block went away while it was read\n";
                result = ExitFailed;
            }
            std::printf("frames per period    %u\nsample rate          %u Hz\nUSB buffers          %u\n"
                        "meters enabled       %u\nplayback meters      %u %u\ncapture meters       %u %u\n"
                        "routing active       %u\nrate change refused  %u\n",
                        status.FramesPerPeriod, status.SampleRate, status.PlaybackTransferCount,
                        status.MetersEnabled, status.PlaybackMeters[0], status.PlaybackMeters[1],
                        status.CaptureMeters[0], status.CaptureMeters[1], status.RoutingActive,
                        status.RateChangeRefused);
            ExchangeStatusBlockMapping(list, 0, &token, &address);
        }
    } else if (verb == "raw") {
        bool ok = SendCommandToCurrent(block);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&block);
        for (size_t i = 0; i < CommandBlockSize; i += 16) {
            std::printf("%3zu:", i);
            for (size_t j = 0; j < 16; ++j)
                std::printf(" %02x", bytes[i + j]);
            std::printf("\n");
        }
        if (!ok) {
            std::cerr << "pelgar-ctl: the driver refused the command\n";
            result = ExitFailed;
        }
    }
    CloseDevices();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words;
    std::string socketPath;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            continue;
        }
        if (arg == "--socket") {
            if (i + 1 >= argc)
                return Usage("--socket needs a path");
            socketPath = argv[++i];
            continue;
        }
        if (arg.rfind("--", 0) == 0 && words.empty())
            return Usage("unknown option " + arg);
        words.push_back(arg);
    }
    if (help) {
        std::string text = words.empty() ? "" : RequestHelp(words[0]);
        std::cout << (text.empty() ? FullHelp() : "usage:\n" + text);
        return ExitOk;
    }
    if (words.empty())
        return Usage("no request given");
    if (socketPath.empty())
        socketPath = pelgar::win32::protocol::DefaultMachineSocketPath();
    else
        pelgar::win32::SetMachineSocket(socketPath);

    static const char* const machineVerbs[] = {"plug",   "unplug", "surprise-remove", "eject", "suspend",
                                               "resume", "source", "sink",            "devices", "pool"};
    for (const char* verb : machineVerbs)
        if (words[0] == verb) {
            if (words[0] == "devices")
                words[0] = "status";
            return MachineRequest(socketPath, words);
        }
    if (words[0] == "listen")
        return Listen(words);
    if (words[0] == "status")
        return StatusRequest(words, socketPath);
    if (IsRoutingRequest(words[0]))
        return RoutingRequest(words);
    return DriverRequest(words);
}
