// pelgar-ctl: speaks to a running pelgar-machine. Machine requests go over
// the machine's control channel; driver requests go through the device
// access library, as the panel's do.
#include "ControlChannelClient.h"
#include "CtlCommandLine.h"
#include "RoutingRequests.h"
#include "StatusView.h"

#include "DeviceListener.h"

#include "Shared/Interfaces.h"
#include "Shared/StatusBlock.h"

#include <pelgar/SafeCopy.h>
#include <pelgar/win32/Client.h>
#include <pelgar/win32/Protocol.h>

#include <cfgmgr32.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

// Checks a machine request's words as the machine would, so that a bad one
// is a usage error and nothing is sent. A named side (left, right) becomes
// its number, the machine's word for it.
int CheckMachineRequest(std::vector<std::string>& words)
{
    // The words vector is taken by reference because a named side in words[2] is rewritten in
    // place, and MachineRequest sends the rewritten words. words is never empty here, since main
    // only routes a matched verb.
    const std::string& verb = words[0];
    const size_t n = words.size();
    // value is shared scratch for every parse below. slotOk, ParseSide and the channel check all
    // write into it, so after any call it holds only the last parse's result.
    uint32_t value = 0;
    double real = 0;
    // slotOk checks that the word exists before parsing it, so it can be called on a short
    // request. A slot must parse as a decimal no greater than DeviceSlotCount - 1.
    auto slotOk = [&](size_t i) { return n > i && ParseDecimal(words[i], &value, DeviceSlotCount - 1); };
    if (verb == "plug" || verb == "suspend" || verb == "resume" || verb == "devices" || verb == "pool")
        return n == 1 ? ExitOk : Usage(verb, "takes no arguments");
    // Example: "unplug" alone gets the short hint. "unplug x" gets the long one ending ", not x".
    // "unplug 1 2" gets the long one without the suffix, since n is 3.
    if (verb == "unplug" || verb == "surprise-remove" || verb == "eject") {
        if (n != 2 || !slotOk(1))
            return Usage(verb, n == 1 ? "takes a device SLOT (0..7)"
                                      : "takes one device SLOT, a decimal number 0..7" +
                                            (n == 2 ? ", not " + words[1] : std::string()));
        return ExitOk;
    }
    // From here the request names a side. source describes an input and what it hears; any other
    // verb that reaches this point is checked as an output and what it goes to.
    const bool source = verb == "source";
    const char* side = source ? "INPUT" : "OUTPUT";
    // Four words are the least either form takes: the verb, SLOT, the side and a kind.
    if (n < 4)
        return Usage(verb, std::string("takes SLOT, ") + side + " and what " +
                               (source ? "the input hears" : "the output goes to"));
    if (!slotOk(1))
        return Usage(verb, "SLOT is a device slot, 0..7: " + words[1]);
    if (!ParseSide(words[2], &value))
        return Usage(verb, std::string(side) + " is 0 (left) or 1 (right): " + words[2]);
    // A side given as left or right is replaced by its number, so the machine always receives 0 or
    // 1. Example: "source 2 right sine 440 -6" is sent as "source 2 1 sine 440 -6".
    words[2] = std::to_string(value);
    const std::string& kind = words[3];
    if (!source) {
        // An output takes exactly "nothing", or "wav" plus one PATH word. PATH itself is not
        // inspected here.
        if ((kind == "nothing" && n == 4) || (kind == "wav" && n == 5))
            return ExitOk;
        // When the kind is known but the word count is wrong, the message says so instead of
        // calling the kind unknown.
        return Usage(verb, "after SLOT OUTPUT: nothing, or wav PATH; not " + kind +
                               (kind == "nothing" || kind == "wav" ? " with these words" : ""));
    }
    if ((kind == "silence" || kind == "loopback") && n == 4)
        return ExitOk;
    if (kind == "sine") {
        if (n != 6)
            return Usage(verb, "sine takes HZ and DBFS");
        // The frequency bound is a fixed 24000, whatever rate the device runs at. A HZ of 440 or 0
        // passes; 24000 does not.
        if (!ParseReal(words[4], &real) || real < 0 || real >= 24000)
            return Usage(verb, "HZ is 0 up to half the device's rate (below 24000; 22050 at 44.1 kHz): " +
                                   words[4]);
        // real is reused for both numbers, since only their ranges matter here and nothing is
        // kept.
        if (!ParseReal(words[5], &real) || real < -200 || real > 0)
            return Usage(verb, "DBFS is a level of -200..0: " + words[5]);
        return ExitOk;
    }
    if (kind == "wav" && n >= 5 && n <= 7) {
        bool loop = false, channel = false;
        // The optional words after PATH come in a fixed order: a CHANNEL is only accepted before
        // loop, and each may appear once. Example: "wav a.wav 3 loop" passes, while "wav a.wav
        // loop 3" and "wav a.wav loop loop" are refused on their last word.
        for (size_t i = 5; i < n; ++i) {
            if (words[i] == "loop" && !loop)
                loop = true;
            else if (!channel && !loop && ParseDecimal(words[i], &value, 255))
                channel = true;
            else
                return Usage(verb, "wav takes PATH, then an optional CHANNEL (0..255), then an optional loop: " +
                                       words[i]);
        }
        return ExitOk;
    }
    return Usage(verb, "after SLOT INPUT: silence, sine HZ DBFS, wav PATH [CHANNEL] [loop] or loopback; not " +
                           kind + (kind == "silence" || kind == "loopback" || kind == "sine" || kind == "wav"
                                       ? " with these words"
                                       : ""));
}

int MachineRequest(const std::string& socketPath, std::vector<std::string> words)
{
    // Each byte must lie in 0x21..0x7E because the request is sent as the words joined by single
    // spaces. A space, control byte or non-ASCII byte inside a word would change how the words are
    // split. This check runs before CheckMachineRequest, so no word has been rewritten yet.
    for (const auto& w : words)
        for (char c : w)
            if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
                return Usage(words[0], "arguments must be printable ASCII without spaces: " + w);
    if (int checked = CheckMachineRequest(words); checked != ExitOk)
        return checked;
    std::string request;
    for (const auto& w : words)
        request += (request.empty() ? "" : " ") + w;
    // The control channel sits beside the machine socket, at the socket's path with ".ctl"
    // appended.
    auto reply = pelgar::tools::SendControlRequest(socketPath + ".ctl", request);
    // Reply lines are printed before the outcome is judged, so anything sent back is shown even
    // when the request fails.
    for (const auto& line : reply.lines)
        std::cout << line << "\n";
    // Exit codes tell the two failures apart: not reaching the machine gives ExitUnreachable, and
    // a refusal by the machine gives ExitFailed.
    if (!reply.reached) {
        std::cerr << "pelgar-ctl: " << reply.error << "\n";
        return ExitUnreachable;
    }
    if (!reply.ok) {
        std::cerr << "pelgar-ctl: " << words[0] << ": " << reply.error << "\n";
        return ExitFailed;
    }
    return ExitOk;
}

// The listener ----------------------------------------------------------------------

volatile std::sig_atomic_t g_stop = 0;

// This runs in signal context, so it only sets g_stop. The Listen loop sees the flag within one
// 100 ms poll.
void OnStopSignal(int) { g_stop = 1; }

// What the listener's list holds is enumerated when it is empty, so its
// count is of the devices it holds, not of every device present.
void PrintEvent(void*, DeviceList* list, uint32_t event)
{
    // A null list counts as holding no handles.
    int32_t handles = list ? list->HandleCount : 0;
    // present counts the control interfaces from PresentSlots, apart from the listener's list, so
    // the two numbers printed can differ.
    const size_t present = PresentSlots().size();
    switch (event) {
    case ZEL_CallbackEvent_DeviceAttached:
        std::cout << "attached: " << present << " control interface(s) present; the listener's list holds "
                  << handles << " device(s) answering Probe\n";
        break;
    case ZEL_CallbackEvent_DeviceDetached:
        std::cout << "detached: " << present << " control interface(s) left; the listener closes its " << handles
                  << " handle(s) and enumerates again at the next event\n";
        break;
    case ZEL_CallbackEvent_Init:
        std::cout << "init: no device answers Probe\n";
        break;
    case ZEL_CallbackEventkIOMessageSystemHasPoweredOn:
        std::cout << "powered on: the listener's list holds " << handles << " device(s)\n";
        break;
    default:
        // Events without a case of their own are printed by number.
        std::cout << "event " << event << "\n";
        break;
    }
    // Flushing after every event keeps the output current when standard output is a pipe or a
    // file.
    std::cout.flush();
}

int Listen(const std::vector<std::string>& words)
{
    uint64_t seconds = 0;
    // A second word is a limit in seconds, at most 86400. "listen 0" passes, and the loop then
    // ends at once because its deadline has already passed.
    if (words.size() > 2 || (words.size() == 2 && !ParseUnsigned(words[1], &seconds, 86400)))
        return Usage("listen", "takes an optional number of seconds (up to 86400)");
    // The machine is checked before any handler or listener is set up, so an absent machine leaves
    // nothing to tear down.
    if (!MachineAnswers()) {
        std::cerr << "pelgar-ctl: no machine answers at " << MachineSocket() << "\n";
        return ExitUnreachable;
    }
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    // The deadline is always computed, but the loop ignores it when only one word was given.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::cout << "listening on " << MachineSocket() << "\n" << std::flush;
    // PrintEvent ignores its first argument, so no context is passed.
    StartDeviceListener(nullptr, PrintEvent);
    if (!DeviceListenerWindow()) {
        std::cerr << "pelgar-ctl: the listener window could not be created\n";
        return ExitFailed;
    }
    // Each round drains and dispatches the queued window messages. It then waits up to 100 ms on
    // the message queue's descriptor, so a new message wakes the loop at once, and g_stop and the
    // deadline are checked at least every 100 ms.
    while (!g_stop && (words.size() < 2 || std::chrono::steady_clock::now() < deadline)) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        pollfd p{pelgar::win32::MessageQueueFd(), POLLIN, 0};
        poll(&p, 1, 100);
    }
    // The listener is stopped whichever way the loop ends: by a signal or by the deadline.
    StopDeviceListener();
    std::cout << "stopped\n";
    return ExitOk;
}

// Driver requests ----------------------------------------------------------------

// The record's fields as stored (numbers, not names; route entries by
// their indices in the table).
void PrintSettings(const SettingsRecord& r)
{
    // Values are printed as the record stores them, with labels only and no unit conversion.
    std::cout << "sample rate        " << r.SampleRate << " Hz\n"
              << "frames per period  " << r.FramesPerPeriod << "\n"
              << "USB buffers        " << r.PlaybackTransferCount << "\n";
    // Each feature name is padded to 19 columns so its values line up with the labels above.
    for (uint32_t i = 0; i < FeatureControlCount; ++i)
        std::cout << FeatureName(i) << std::string(19 - std::strlen(FeatureName(i)), ' ')
                  << (r.Feature[i].Mute ? "muted" : "unmuted") << ", volume " << r.Feature[i].VolumeLeft << " / "
                  << r.Feature[i].VolumeRight << " (1/256 dB)\n";
    std::cout << "fold 3/4, 5/6      " << r.FoldChannels3And4 << ", " << r.FoldChannels5And6 << "\n";
    for (uint32_t g = 0; g < ClientGroupCount; ++g)
        for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
            const RouteEntry& e = r.Routes[g][c];
            // Only entries with Enabled or RecordFromBus set are shown, so an all-off table prints
            // no route lines.
            if (e.Enabled || e.RecordFromBus)
                std::cout << "Routes[" << g << "][" << c << "]       enabled " << e.Enabled << ", from bus "
                          << e.RecordFromBus << ", bus " << e.BusGroup << "." << e.BusChannel << ", exclusive "
                          << e.Exclusive << "\n";
        }
}

std::string VolumeWords(double raw)
{
    char text[64];
    // raw is taken as int32 and then as int16 before being divided by 256, the number of units per
    // dB. Example: -1536 prints "-1536 (-6.00 dB)".
    std::snprintf(text, sizeof text, "%.0f (%.2f dB)", raw, static_cast<int16_t>(static_cast<int32_t>(raw)) / 256.0);
    return text;
}

// The WDM audio driver brackets a rate change; without it the library says
// "Failed to open device" on standard output. pelgar-ctl says what that
// means on standard error instead.
bool ChangeRate(uint32_t rate)
{
    // A copy is taken because the call wants a non-const GUID pointer.
    GUID wdm = WdmInterfaceGuid;
    ULONG chars = 0;
    // The size is counted in wide characters of a list that ends with an extra terminator. A list
    // with no interface is therefore 1 character long, and more than 1 means at least one WDM
    // interface is present.
    const bool wdmPresent =
        CM_Get_Device_Interface_List_SizeW(&chars, &wdm, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) ==
            CR_SUCCESS &&
        chars > 1;
    if (wdmPresent)
        return ChangeSampleRate(rate);
    std::cerr << "pelgar-ctl: rate: the WDM audio driver is not there (not built yet), so nobody brackets the "
                 "change for ordinary programs; the streaming driver changes the rate alone\n";
    // Standard output is flushed before it is pointed at /dev/null, so text written earlier is not
    // lost. It is flushed again after the call, so the library's buffered text goes to /dev/null
    // rather than appearing once output is restored.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If either descriptor could not be made, output is left as it was and the library's message
    // may show. The rate change still goes ahead.
    if (saved >= 0 && quiet >= 0)
        dup2(quiet, STDOUT_FILENO);
    bool done = ChangeSampleRate(rate);
    std::fflush(stdout);
    if (saved >= 0 && quiet >= 0)
        dup2(saved, STDOUT_FILENO);
    // The two descriptors are closed separately, since either may be valid without the other.
    if (saved >= 0)
        close(saved);
    if (quiet >= 0)
        close(quiet);
    return done;
}

int DriverRequest(const std::vector<std::string>& words)
{
    // The request is handled in two passes: every word is checked first, and only then are devices
    // opened. A usage error therefore never touches a device.
    const std::string& verb = words[0];
    size_t n = words.size();
    auto bad = [&](const std::string& what) { return Usage(verb, what); };

    // Check the arguments before anything reaches the device.
    uint64_t u = 0;
    uint32_t feature = 0, side = 0;
    int64_t index = 0, channel = 0, value = 0;
    // set marks a request that writes a value. Without it the verb only reads and prints.
    bool set = false;
    if (verb == "probe" || verb == "settings" || verb == "status-block") {
        if (n != 1)
            return bad("takes no arguments");
    } else if (verb == "rate") {
        // ParseUnsigned caps the value at RateHigh, and then only the two exact rates pass.
        // Example: "rate 46000" parses but is refused, while "rate" alone just reports the current
        // rate.
        if (n > 2 || (n == 2 && (!ParseUnsigned(words[1], &u, SettingsLimits::RateHigh) ||
                                 (u != SettingsLimits::RateLow && u != SettingsLimits::RateHigh))))
            return bad("takes an optional rate in Hz: 44100 or 48000");
        set = n == 2;
    } else if (verb == "urbs") {
        // A count outside MinPlaybackTransfers..MaxPlaybackTransfers is refused here, before any
        // device is opened.
        if (n > 2 || (n == 2 && (!ParseUnsigned(words[1], &u, SettingsLimits::MaxPlaybackTransfers) ||
                                 u < SettingsLimits::MinPlaybackTransfers)))
            return bad("takes an optional count of 2..9");
        set = n == 2;
    } else if (verb == "buffer-size") {
        // Frames are bounded the same way, by MinFramesPerPeriod and MaxFramesPerPeriod.
        if (n > 2 || (n == 2 && (!ParseUnsigned(words[1], &u, SettingsLimits::MaxFramesPerPeriod) ||
                                 u < SettingsLimits::MinFramesPerPeriod)))
            return bad("takes an optional number of frames, 32..2048");
        set = n == 2;
    } else if (verb == "mute") {
        // CONTROL goes through ParseFeature into feature. The optional third word must be exactly
        // on or off.
        if (n < 2 || n > 3 || !ParseFeature(words[1], &feature) ||
            (n == 3 && words[2] != "on" && words[2] != "off"))
            return bad("takes CONTROL (output, input, monitor or 0..2) and an optional on or off");
        set = n == 3;
    } else if (verb == "volume") {
        // The value is checked against the signed 16-bit range, and side comes from ParseSide.
        if (n < 3 || n > 4 || !ParseFeature(words[1], &feature) || !ParseSide(words[2], &side) ||
            (n == 4 && !ParseSigned(words[3], &value, -32768, 32767)))
            return bad("takes CONTROL (output, input, monitor or 0..2), SIDE (left, right or 0, 1) and an optional "
                       "value (-32768..32767)");
        set = n == 4;
    } else if (verb == "query-streams") {
        // index holds the GROUP (0..0xFFFFFFFF) and channel holds the DIRECTION (any int32). Both
        // are narrowed to 32 bits when written into the block.
        if (n != 3 || !ParseSigned(words[1], &index, 0, 0xFFFFFFFFll) ||
            !ParseSigned(words[2], &channel, INT32_MIN, INT32_MAX))
            return bad("takes GROUP and DIRECTION (0 playback, 1 capture, -1 both)");
    } else if (verb == "raw") {
        // raw words are only counted here. They are parsed below, still before any device is
        // opened.
        if (n < 3)
            return bad("takes FAMILY, COMMAND and fields");
    } else {
        // Unknown verbs end here, because main sends every verb it does not claim to this
        // function.
        return Usage("unknown request: " + verb);
    }

    // block starts zero-filled, so bytes that no field names stay zero.
    CommandBlock block{};
    if (verb == "raw") {
        uint64_t family, command;
        if (!ParseUnsigned(words[1], &family, 0xFFFFFFFFu) || !ParseUnsigned(words[2], &command, 0xFFFFFFFFu))
            return bad("FAMILY and COMMAND are unsigned 32-bit numbers");
        block.Family = static_cast<uint32_t>(family);
        block.Command = static_cast<uint32_t>(command);
        for (size_t i = 3; i < n; ++i) {
            const std::string& field = words[i];
            // A field has the form TYPE@OFFSET=VALUE, and the '@' must come before the '='.
            size_t at = field.find('@'), eq = field.find('=');
            if (at == std::string::npos || eq == std::string::npos || eq < at)
                return bad("a field is u32@OFFSET=VALUE or u64@OFFSET=VALUE: " + field);
            std::string type = field.substr(0, at);
            // width 0 marks an unknown type, which is rejected together with a bad number.
            size_t width = type == "u32" ? 4 : type == "u64" ? 8 : 0;
            uint64_t offset, fieldValue;
            if (!width || !ParseUnsigned(field.substr(at + 1, eq - at - 1), &offset, CommandBlockSize) ||
                !ParseUnsigned(field.substr(eq + 1), &fieldValue, width == 4 ? 0xFFFFFFFFull : UINT64_MAX))
                return bad("a field is u32@OFFSET=VALUE or u64@OFFSET=VALUE: " + field);
            // Offsets below 12 are refused, a field must end within CommandBlockSize, and it must
            // start on a multiple of its width. Example: u32@12=1 passes, but u64@12=1 fails
            // because 12 is not a multiple of 8.
            if (offset < 12 || offset + width > CommandBlockSize || offset % width)
                return bad("field offset must be aligned, at least 12 and inside the 128-byte block: " + field);
            if (width == 4) {
                auto v = static_cast<uint32_t>(fieldValue);
                // The value is copied in at its byte offset. A later field that covers the same
                // bytes overwrites an earlier one.
                std::memcpy(reinterpret_cast<uint8_t*>(&block) + offset, &v, 4);
            } else {
                std::memcpy(reinterpret_cast<uint8_t*>(&block) + offset, &fieldValue, 8);
            }
        }
    }

    // A null list means no device could be opened. Nothing is open then, so the function returns
    // without closing.
    DeviceList* list = OpenDevices();
    if (!list)
        return ExitUnreachable;
    int result = ExitOk;
    // The prefix is put before each message about the current device.
    const std::string device = DevicePrefix();
    if (verb == "probe") {
        std::string slots;
        for (int slot : AnsweringSlots())
            slots += (slots.empty() ? "" : ", ") + std::to_string(slot);
        std::cout << "devices answering Probe: " << slots << "; requests go to device " << CurrentSlot()
                  << " (--device SLOT chooses)\n";
    } else if (verb == "settings") {
        SettingsRecord record{};
        if (!ReadSettings(&record)) {
            std::cerr << "pelgar-ctl: GetSettings failed\n";
            result = ExitFailed;
        } else {
            PrintSettings(record);
        }
    } else if (verb == "rate") {
        // The rate is read back and printed every time, whether or not a change was asked for and
        // whether or not it worked.
        if (set && !ChangeRate(static_cast<uint32_t>(u))) {
            std::cerr << "pelgar-ctl: " << device << "the driver did not take " << u << " Hz\n";
            result = ExitFailed;
        }
        std::cout << device << "sample rate " << GetSampleRate() << " Hz\n";
    } else if (verb == "urbs") {
        // A set is checked twice. A false result from SetUrbCount is reported as the settings read
        // failing, and a read-back that differs from the request means the driver did not keep the
        // value.
        if (set && !SetUrbCount(static_cast<uint32_t>(u))) {
            std::cerr << "pelgar-ctl: " << device << "GetSettings failed; nothing written\n";
            result = ExitFailed;
        } else if (set && GetUrbCount() != u) {
            std::cerr << "pelgar-ctl: " << device << "the driver did not take " << u << " USB buffers\n";
            result = ExitFailed;
        }
        std::cout << device << "USB buffers " << GetUrbCount() << "\n";
    } else if (verb == "mute") {
        const int control = static_cast<int>(feature);
        if (set && !SetMute(control, words[2] == "on")) {
            std::cerr << "pelgar-ctl: " << device << "GetSettings failed; nothing written\n";
            result = ExitFailed;
        } else if (set && GetMute(control) != (words[2] == "on")) {
            std::cerr << "pelgar-ctl: " << device << "the driver did not keep the mute\n";
            result = ExitFailed;
        }
        // The final state is printed from a fresh GetMute after any set.
        std::cout << device << FeatureName(feature) << " " << (GetMute(control) ? "muted" : "unmuted") << "\n";
    } else if (verb == "volume") {
        const int control = static_cast<int>(feature), left = static_cast<int>(side);
        if (set && !SetVolume(control, left, static_cast<double>(value))) {
            std::cerr << "pelgar-ctl: " << device << "GetSettings failed; nothing written\n";
            result = ExitFailed;
        } else if (set && GetVolume(control, left) != static_cast<double>(value)) {
            std::cerr << "pelgar-ctl: " << device << "the driver did not keep the volume\n";
            result = ExitFailed;
        }
        std::cout << device << FeatureName(feature) << " volume " << SideName(side) << " "
                  << VolumeWords(GetVolume(control, left)) << "\n";
    } else if (verb == "buffer-size") {
        if (set) {
            // Buffer size has no setter call of its own. A Mixer SetBufferSize block carrying the
            // frame count is sent to the current device, and QueryBufferSize then reads back what
            // the device holds.
            CommandBlock setBlock = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::SetBufferSize);
            MixerField::FramesPerPeriod::Write(setBlock, static_cast<uint32_t>(u));
            if (!SendCommandToCurrent(setBlock)) {
                std::cerr << "pelgar-ctl: " << device << "SetBufferSize was refused\n";
                result = ExitFailed;
            }
        }
        std::cout << device << "frames per period " << QueryBufferSize(list) << "\n";
    } else if (verb == "query-streams") {
        // The answer comes back in the same block and is read with StreamAnswer after a successful
        // send.
        CommandBlock query = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::QueryStreams);
        MixerField::StreamGroup::Write(query, static_cast<uint32_t>(index));
        MixerField::StreamDirection::Write(query, static_cast<int32_t>(channel));
        if (!SendCommandToCurrent(query)) {
            std::cerr << "pelgar-ctl: QueryStreams was refused\n";
            result = ExitFailed;
        } else {
            std::cout << device << "QueryStreams group " << index << " direction " << channel << ": answer "
                      << MixerField::StreamAnswer::Read(query) << "\n";
        }
    } else if (verb == "status-block") {
        uint64_t token = 0, address = 0;
        // Passing 1 asks for the status block to be mapped, with token and address filled in. A
        // zero address is reported as the driver not mapping it.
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
            // Passing 0 with the same token and address gives the mapping back once the copy is
            // taken.
            ExchangeStatusBlockMapping(list, 0, &token, &address);
        }
    } else if (verb == "raw") {
        // The block is dumped after the send, so it shows whatever the send left in it, just as
        // query-streams reads its answer from its block.
        bool ok = SendCommandToCurrent(block);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&block);
        // Each row shows its byte offset followed by 16 bytes in hex.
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
    // Devices are closed on every path once OpenDevices has succeeded, and result carries any
    // failure.
    CloseDevices();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words;
    std::string socketPath;
    // -1 means no --device was given. Machine verbs refuse any other value.
    int deviceSlot = -1;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // --help may sit anywhere on the line. It is acted on only after all words are read, so
        // "pelgar-ctl volume --help" shows that request's help.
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
        if (arg == "--device") {
            uint32_t slot = 0;
            // The slot word is checked before it is consumed, so a bad or missing slot is a usage
            // error.
            if (i + 1 >= argc || !ParseDecimal(argv[i + 1], &slot, DeviceSlotCount - 1))
                return Usage("--device needs a device slot, 0..7");
            deviceSlot = static_cast<int>(slot);
            ++i;
            continue;
        }
        // Words starting with "--" count as options only before the request word. After it they
        // are kept as request words.
        if (arg.rfind("--", 0) == 0 && words.empty())
            return Usage("unknown option " + arg);
        words.push_back(arg);
    }
    if (help) {
        // When RequestHelp knows no such verb, the full help is shown instead.
        std::string text = words.empty() ? "" : RequestHelp(words[0]);
        std::cout << (text.empty() ? FullHelp() : "usage:\n" + text);
        return ExitOk;
    }
    if (words.empty())
        return Usage("no request given");
    // A path given on the command line is also handed to the win32 client library, so its
    // connections use the same socket as the control channel.
    if (socketPath.empty())
        socketPath = pelgar::win32::protocol::DefaultMachineSocketPath();
    else
        pelgar::win32::SetMachineSocket(socketPath);
    SetTarget(socketPath, deviceSlot);

    // The machine's own verbs go over the control channel and carry their own SLOT.
    static const char* const machineVerbs[] = {"plug",   "unplug", "surprise-remove", "eject", "suspend",
                                               "resume", "source", "sink",            "devices", "pool"};
    for (const char* verb : machineVerbs)
        if (words[0] == verb) {
            if (deviceSlot >= 0)
                return Usage(words[0], "--device is for driver requests; this request names its SLOT itself");
            return MachineRequest(socketPath, words);
        }
    // Machine verbs, listen, status and routing requests are claimed first. DriverRequest takes
    // the rest and rejects any it does not know.
    if (words[0] == "listen")
        return Listen(words);
    if (words[0] == "status")
        return StatusRequest(words, socketPath);
    if (IsRoutingRequest(words[0]))
        return RoutingRequest(words);
    return DriverRequest(words);
}
