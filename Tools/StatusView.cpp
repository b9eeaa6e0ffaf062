/*
 * Shows a device's settings, its USB traffic and its meters, either once (StatusOnce) or redrawn
 * until stopped (StatusWatch), with StatusRequest checking the arguments and choosing between
 * them. The one-shot path opens the devices itself, reads the settings record, maps the status
 * block, asks the machine's control channel for the device's traffic line, prints three blocks of
 * lines and unmaps. In the watch, a device listener owns the device list and drives a Watch
 * through OnWatchEvent: attach maps the block, detach unmaps it and sets reattach for the main
 * loop. That loop reads the block each tick, the settings each second and the traffic each half
 * second, then renders either a full-screen terminal view or plain lines printed on change. SIGINT
 * and SIGTERM only set g_stop, which the loop and WaitUntil poll.
 */
#include "StatusView.h"

#include "ControlChannelClient.h"
#include "CtlCommandLine.h"
#include "DeviceListener.h"
#include "RoutingRequests.h"

#include "Shared/StatusBlock.h"

#include <pelgar/SafeCopy.h>
#include <pelgar/win32/Client.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace pelgar::tools {

namespace {

using Clock = std::chrono::steady_clock;
// The watch loop ticks every RefreshInterval; settings and traffic are fetched only on their
// slower intervals, so GetSettings and the control channel are not asked on every tick.
constexpr auto RefreshInterval = std::chrono::milliseconds(100);
constexpr auto SettingsInterval = std::chrono::seconds(1);
constexpr auto TrafficInterval = std::chrono::milliseconds(500);
// Cells in each MeterBar drawn by MeterLines.
constexpr int BarWidth = 24;
// Indexed by position in the settings record's Feature array, in SettingsLines.
constexpr const char* Label[] = {"output  (unit 9) ", "input   (unit 10)", "monitor (unit 13)"};

// Written from a signal handler, hence volatile sig_atomic_t; read by the watch loop and by
// WaitUntil.
volatile std::sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

// The status block as this process maps it. The driver may unmap it at any
// time (the device leaves), so it is only ever read and written through
// fault-free copies.
struct StatusMapping {
    // Both are filled by ExchangeStatusBlockMapping; an address of 0 means nothing is mapped.
    uint64_t token = 0;
    uint64_t address = 0;

    bool mapped() const { return address != 0; }
    void* at(size_t offset) const { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)) + offset; }

    // Resets first, so a failed exchange leaves mapped() false; it passes 1 here and 0 in unmap.
    bool map(DeviceList* list)
    {
        *this = {};
        ExchangeStatusBlockMapping(list, 1, &token, &address);
        if (!address)
            return false;
        // Meters are computed only while this word is non-zero; set it as
        // the panel does after mapping.
        const uint32_t on = 1;
        SafeCopy(at(offsetof(StatusBlock, MetersEnabled)), &on, sizeof on, false);
        return true;
    }
    // False both when nothing is mapped and when the copy faults; the watch takes either as the
    // device gone.
    bool read(StatusBlock* status) const { return mapped() && SafeCopy(status, at(0), sizeof *status, true); }
    // The driver is asked only when a list is at hand, but the fields are cleared either way, so
    // at() is never used on an old address.
    void unmap(DeviceList* list)
    {
        if (mapped() && list)
            ExchangeStatusBlockMapping(list, 0, &token, &address);
        *this = {};
    }
};

// Everything one render draws; it is reset to {} whenever the device changes, so slot -1 and
// devices 0 mean none.
struct View {
    int devices = 0; // answering Probe
    int slot = -1;   // the one shown
    bool haveSettings = false;
    SettingsRecord settings{};
    bool haveStatus = false;
    StatusBlock status{};
    std::string traffic; // the machine's line for the device: bus frames, packets, xruns
};

// The machine's own account of a device (its `devices` line without the
// slot): state, rate, bus frames, packets each way, missed frames and the
// device's underruns, overflows and slips. Empty when the machine does not
// answer or has no such slot.
std::string DeviceTraffic(const std::string& socketPath, int slot)
{
    // A negative slot means no device was chosen, so the machine is not asked.
    if (slot < 0)
        return {};
    // The control channel lives at the socket path plus ".ctl", as in MachineReachable.
    std::string control = socketPath;
    control += ".ctl";
    const ControlReply reply = SendControlRequest(control, "devices");
    // For slot 2 the prefix is "device 2: ", and the first line starting with it is returned
    // without it.
    std::string prefix = "device ";
    prefix += std::to_string(slot);
    prefix += ": ";
    for (const auto& line : reply.lines)
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return {};
}

// The part of a traffic line that counts what went wrong.
std::string TrafficFaults(const std::string& traffic)
{
    // Everything from the first "missed " to the end; empty when absent, which Render takes as
    // nothing to report.
    const size_t at = traffic.find("missed ");
    return at == std::string::npos ? std::string() : traffic.substr(at);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // vsnprintf truncates longer results to 255 characters plus the terminator.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The device takes the low 16 bits of a volume word as its code.
std::string VolumeText(int32_t raw)
{
    // Example: raw 0x0000F400 has low half 0xF400, which is int16 -3072, so the text is 62464
    // (-12.00 dB).
    auto code = static_cast<int16_t>(static_cast<uint32_t>(raw) & 0xFFFFu);
    return Format("%6d (%7.2f dB)", raw, code / 256.0);
}

// Rate, period and buffer count come from the live status block when it was read, else from the
// settings record, marked as such.
std::vector<std::string> SettingsLines(const View& v)
{
    std::vector<std::string> lines;
    lines.push_back(Format("device             %d (%d answering Probe; --device SLOT chooses)", v.slot, v.devices));
    if (v.haveStatus) {
        lines.push_back(Format("sample rate        %u Hz", v.status.SampleRate));
        lines.push_back(Format("frames per period  %u", v.status.FramesPerPeriod));
        lines.push_back(Format("USB buffers        %u", v.status.PlaybackTransferCount));
    } else if (v.haveSettings) {
        lines.push_back(Format("sample rate        %u Hz (settings record)", v.settings.SampleRate));
        lines.push_back(Format("frames per period  %u (settings record)", v.settings.FramesPerPeriod));
        lines.push_back(Format("USB buffers        %u (settings record)", v.settings.PlaybackTransferCount));
    }
    // Without settings the volumes and routing cannot be shown, so the list ends here.
    if (!v.haveSettings) {
        lines.push_back("settings           GetSettings failed");
        return lines;
    }
    lines.push_back("volumes            in 1/256 dB (and dB)");
    for (uint32_t i = 0; i < FeatureControlCount; ++i) {
        const FeatureControl& f = v.settings.Feature[i];
        lines.push_back(std::string(Label[i]) + "  left " + VolumeText(f.VolumeLeft) + "  right " +
                        VolumeText(f.VolumeRight) + "  " + (f.Mute ? "muted" : "unmuted"));
    }
    for (const auto& line : DescribeRouting(v.settings))
        lines.push_back(line);
    if (v.haveStatus)
        lines.push_back(std::string("routing active:    ") + (v.status.RoutingActive ? "yes" : "no"));
    return lines;
}

// Splits the traffic line after its rate and after its packet counts, so the counts stand on lines
// of their own.
std::vector<std::string> TrafficLines(const View& v)
{
    if (v.traffic.empty())
        return {"USB                the machine did not say"};
    // State and rate, then the counts, on lines of their own.
    std::vector<std::string> lines;
    std::string rest = v.traffic;
    const char* label = "USB                ";
    for (const char* split : {" Hz, ", " packets, "}) {
        const size_t at = rest.find(split);
        // A missing split stops the loop, and whatever is left becomes the last line.
        if (at == std::string::npos)
            break;
        // Keeps the split text minus its trailing ", ": with " Hz, " found at 13, end is 16, the
        // line ends at "Hz" and rest resumes at 18, after the comma and space.
        const size_t end = at + std::strlen(split) - 2;
        std::string line = label;
        line += rest.substr(0, end);
        lines.push_back(std::move(line));
        rest = rest.substr(end + 2);
        // Later lines are indented to sit under the text of the first.
        label = "                   ";
    }
    std::string last = label;
    last += rest;
    lines.push_back(std::move(last));
    return lines;
}

// Capture meters first, then playback, each as dBFS text, a bar and the raw byte.
std::vector<std::string> MeterLines(const View& v)
{
    std::vector<std::string> lines;
    if (!v.haveStatus) {
        lines.push_back("meters             status block not mapped");
        return lines;
    }
    const struct {
        const char* name;
        uint8_t byte;
    } meters[] = {{"input  left ", v.status.CaptureMeters[0]},
                  {"input  right", v.status.CaptureMeters[1]},
                  {"output left ", v.status.PlaybackMeters[0]},
                  {"output right", v.status.PlaybackMeters[1]}};
    for (const auto& m : meters)
        lines.push_back(Format("meter %s %s dBFS [%s] %3u", m.name, MeterDbText(m.byte).c_str(),
                               MeterBar(m.byte, BarWidth).c_str(), m.byte));
    // With the word at 0 the meter bytes are not computed, so the lines above do not show live
    // levels.
    if (!v.status.MetersEnabled)
        lines.push_back("meters are switched off (the meters-enabled word is 0)");
    return lines;
}

// What the watch waits for.
std::string WaitingText()
{
    // A negative wanted slot gets the general message; otherwise the message names that slot.
    const int wanted = WantedSlot();
    return wanted < 0 ? std::string("no device answers Probe; waiting for one")
                      : "device " + std::to_string(wanted) + " does not answer Probe; waiting for it";
}

// The meter line when the output is not a terminal.
std::string PlainMeterLine(const View& v)
{
    // dB only, without bars, so the line stays equal while levels hold, and Render prints it only
    // on change.
    return "meters dBFS: input " + MeterDbText(v.status.CaptureMeters[0]) + " " +
           MeterDbText(v.status.CaptureMeters[1]) + ", output " + MeterDbText(v.status.PlaybackMeters[0]) + " " +
           MeterDbText(v.status.PlaybackMeters[1]);
}

// The one-shot status: exits ExitFailed unless both the settings and the status block were read.
int StatusOnce(const std::string& socketPath)
{
    DeviceList* list = OpenDevices();
    if (!list)
        return ExitUnreachable;
    View v;
    v.devices = static_cast<int>(AnsweringSlots().size());
    v.slot = CurrentSlot();
    v.haveSettings = ReadSettings(&v.settings);
    StatusMapping mapping;
    // The result of map is kept apart from the read, so stderr can say which of the two failed.
    bool mapped = mapping.map(list);
    v.haveStatus = mapping.read(&v.status);
    v.traffic = DeviceTraffic(socketPath, v.slot);
    for (const auto& line : SettingsLines(v))
        std::cout << line << "\n";
    for (const auto& line : TrafficLines(v))
        std::cout << line << "\n";
    for (const auto& line : MeterLines(v))
        std::cout << line << "\n";
    // Unmapping uses the list, so it must come before CloseDevices.
    mapping.unmap(list);
    CloseDevices();
    if (!v.haveSettings)
        std::cerr << "pelgar-ctl: GetSettings failed\n";
    if (!mapped)
        std::cerr << "pelgar-ctl: the driver did not map the status block\n";
    return v.haveSettings && v.haveStatus ? ExitOk : ExitFailed;
}

// The watch: the device listener owns the device list, as in the panel;
// attach maps the status block, detach unmaps it (the handles are still open
// during that callback and closed right after it).
struct Watch {
    bool terminal = false;
    StatusMapping mapping;
    View view;
    std::string event; // the last device event, shown on a terminal
    // A byte copy of the settings last printed in plain mode; Render compares it with memcmp.
    SettingsRecord printedSettings{};
    bool headerPrinted = false;
    // The last plain meter line and when it was printed, for print-on-change with a one-second
    // repeat.
    std::string printedMeters;
    Clock::time_point metersPrinted{};
    std::string printedFaults;
    // A device left: every handle of the list closes after that event,
    // whichever device it was, so the watch selects again and then says
    // whether it still has the device it had (lostSlot).
    bool reattach = false;
    // True while the main loop re-dispatches Init, so OnWatchEvent stays quiet and the loop writes
    // its own message.
    bool reattaching = false;
    int lostSlot = -1;

    // On a terminal the text shows only on the next Render, as "last event"; otherwise it is
    // printed at once.
    void note(const std::string& text)
    {
        event = text;
        if (!terminal)
            std::cout << text << "\n" << std::flush;
    }

    // The listener's list holds every device answering Probe; the watch
    // keeps only the chosen one. False when that one is not among them.
    bool attach(DeviceList* list)
    {
        // Clears the view before SelectDevice, so a failed selection leaves slot -1 and devices 0.
        view = {};
        std::vector<int> answering;
        view.slot = SelectDevice(list, &answering);
        if (view.slot < 0)
            return false;
        view.devices = static_cast<int>(answering.size());
        view.haveSettings = ReadSettings(&view.settings);
        // An existing mapping is kept; clearing headerPrinted makes plain output print the
        // settings block again.
        if (!mapping.mapped() && !mapping.map(list))
            note("the driver did not map the status block");
        headerPrinted = false;
        return true;
    }

    void lose(DeviceList* list, const std::string& why)
    {
        mapping.unmap(list);
        view = {};
        note("device gone: " + why + "; waiting for a device (Ctrl-C ends)");
    }
};

// Listener callback, run with the listener's list.
void OnWatchEvent(void* context, DeviceList* list, uint32_t event)
{
    auto* watch = static_cast<Watch*>(context);
    switch (event) {
    case ZEL_CallbackEvent_DeviceAttached:
    case ZEL_CallbackEventkIOMessageSystemHasPoweredOn:
        // Attaches only when the list has handles and nothing is mapped, so a second arriving
        // device does not replace the watched one.
        if (list && list->HandleCount > 0 && !watch->mapping.mapped() && watch->attach(list) &&
            !watch->reattaching)
            watch->note("device attached: watching device " + std::to_string(watch->view.slot) + " (" +
                        std::to_string(watch->view.devices) + " answering Probe)");
        break;
    case ZEL_CallbackEvent_DeviceDetached: {
        // With nothing watched there is nothing to lose.
        if (!watch->mapping.mapped() && !watch->view.devices)
            break;
        // The slot is kept so that the main loop, once the list's handles are closed, can tell
        // whether it got the same device back.
        watch->lostSlot = watch->view.slot;
        watch->mapping.unmap(list);
        watch->view = {};
        watch->reattach = true;
        break;
    }
    default:
        break;
    }
}

// A machine that answers "status" on its control channel is up; used to tell a machine that went
// away from a device that did.
bool MachineReachable(const std::string& socketPath)
{
    return SendControlRequest(socketPath + ".ctl", "status").reached;
}

// A terminal gets the whole view redrawn in place; plain output gets only what changed.
void Render(Watch& w, const std::string& title)
{
    std::vector<std::string> lines;
    if (w.mapping.mapped() || w.view.devices) {
        lines = SettingsLines(w.view);
        for (const auto& line : TrafficLines(w.view))
            lines.push_back(line);
        for (const auto& line : MeterLines(w.view))
            lines.push_back(line);
    } else {
        lines.push_back(WaitingText());
    }
    if (w.terminal) {
        // Cursor home, then erase-to-end after each line and erase-below at the end, so lines left
        // from a longer earlier frame disappear.
        std::string screen = "\x1b[H" + title + "\x1b[K\n\x1b[K\n";
        for (const auto& line : lines)
            screen += line + "\x1b[K\n";
        if (!w.event.empty())
            screen += "\x1b[K\nlast event: " + w.event + "\x1b[K\n";
        screen += "\x1b[J";
        std::cout << screen << std::flush;
        return;
    }
    // Plain output stays silent until a status block is mapped.
    if (!w.mapping.mapped())
        return;
    // Settings as a block when they are new or changed, then a meter line.
    if (!w.headerPrinted || std::memcmp(&w.printedSettings, &w.view.settings, sizeof w.printedSettings) != 0) {
        for (const auto& line : SettingsLines(w.view))
            std::cout << line << "\n";
        w.printedSettings = w.view.settings;
        w.headerPrinted = true;
    }
    // The traffic whenever what went wrong on the wire changes: an xrun
    // shows the moment the machine counts it.
    const std::string faults = TrafficFaults(w.view.traffic);
    if (!faults.empty() && faults != w.printedFaults) {
        std::cout << "USB " << w.view.traffic << "\n";
        w.printedFaults = faults;
    }
    // Meters when they change, and at least once a second.
    const std::string meters = PlainMeterLine(w.view);
    const auto now = Clock::now();
    // The repeat prints the meters at least every second, even when they have not changed.
    if (meters != w.printedMeters || now - w.metersPrinted >= std::chrono::seconds(1)) {
        std::cout << meters << "\n" << std::flush;
        w.printedMeters = meters;
        w.metersPrinted = now;
    }
}

// Dispatches device events and waits for the next refresh.
void WaitUntil(Clock::time_point until)
{
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // Returns when the refresh time has come or a stop signal arrived; messages are always
        // drained first.
        if (left <= 0 || g_stop)
            return;
        pollfd p{win32::MessageQueueFd(), POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        // On an error or hangup poll returns at once, so the rest of the wait is slept instead of
        // looping without pause.
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            usleep(static_cast<useconds_t>(left) * 1000); // nothing more will come from it
    }
}

int StatusWatch(double seconds, bool timed, const std::string& socketPath)
{
    // The watch starts only when the machine answers; otherwise it exits ExitUnreachable.
    if (!MachineReachable(socketPath)) {
        std::cerr << "pelgar-ctl: no machine answers at " << socketPath << " (start one: bash scripts/run.sh)\n";
        return ExitUnreachable;
    }
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    Watch w;
    w.terminal = isatty(STDOUT_FILENO) != 0;
    const std::string title = timed ? Format("pelgar-ctl status --watch %g (Ctrl-C ends)", seconds)
                                    : std::string("pelgar-ctl status --watch (Ctrl-C ends)");
    // Hides the cursor and clears the screen; the cursor is shown again at the end.
    if (w.terminal)
        std::cout << "\x1b[?25l\x1b[2J" << std::flush;
    else
        std::cout << "watching the device" << (timed ? Format(" for %g s", seconds) : std::string()) << "\n";

    StartDeviceListener(&w, OnWatchEvent);
    int result = ExitOk;
    if (!DeviceListenerWindow()) {
        std::cerr << "pelgar-ctl: the listener window could not be created\n";
        result = ExitFailed;
    }
    // Only when no device is mapped by then is the waiting text noted.
    if (result == ExitOk && !w.mapping.mapped())
        w.note(WaitingText() + " (Ctrl-C ends)");

    const auto start = Clock::now();
    // Used only when timed; an untimed watch has seconds 0.
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto nextSettings = start + SettingsInterval;
    // Traffic is fetched on the first tick; settings only after a second, since attach has just
    // read them.
    auto nextTraffic = start;
    bool machineGone = false;
    while (result == ExitOk && !g_stop && (!timed || Clock::now() < deadline)) {
        const auto tick = Clock::now();
        DeviceList* list = GetDeviceList(false);
        // Acts only once the list has no handles left, which the listener brings about after a
        // detach, then selects again.
        if (w.reattach && (!list || list->HandleCount == 0)) {
            w.reattach = false;
            w.reattaching = true;
            DispatchDeviceEvent(ZEL_CallbackEvent_Init);
            w.reattaching = false;
            list = GetDeviceList(false);
            const std::string still = std::to_string(w.view.devices) + " answering Probe";
            // Mapped again at the lost slot means another device left; any other outcome is
            // reported as removal, plus a new attach when one was made.
            if (w.mapping.mapped() && w.view.slot == w.lostSlot) {
                w.note("another device left; still watching device " + std::to_string(w.view.slot) + " (" + still +
                       ")");
            } else {
                w.note("device gone: removed; waiting for a device (Ctrl-C ends)");
                if (w.mapping.mapped())
                    w.note("device attached: watching device " + std::to_string(w.view.slot) + " (" + still + ")");
            }
        }
        // The block is read every tick, and a failed read drops the device.
        if (w.mapping.mapped()) {
            w.view.haveStatus = w.mapping.read(&w.view.status);
            if (!w.view.haveStatus)
                w.lose(list, "the status block went away");
        }
        if (tick >= nextSettings) {
            nextSettings = tick + SettingsInterval;
            if (list && list->HandleCount > 0) {
                // A failed read is laid to the machine when it no longer answers, ending the
                // watch; otherwise the device is dropped and its handles closed.
                if (ReadSettings(&w.view.settings)) {
                    w.view.haveSettings = true;
                } else if (!MachineReachable(socketPath)) {
                    machineGone = true;
                    break;
                } else if (w.mapping.mapped() || w.view.devices) {
                    w.lose(list, "it does not answer");
                    CloseDevices();
                }
            } else if (!MachineReachable(socketPath)) {
                machineGone = true;
                break;
            } else {
                // Look again now and then: another device may remain after
                // one left, and an event may have come before the listener.
                DispatchDeviceEvent(ZEL_CallbackEvent_Init);
            }
        }
        if (tick >= nextTraffic) {
            nextTraffic = tick + TrafficInterval;
            // Traffic is asked for only while a device is mapped; otherwise it is cleared.
            w.view.traffic = w.mapping.mapped() ? DeviceTraffic(socketPath, w.view.slot) : std::string();
        }
        Render(w, title);
        WaitUntil(tick + RefreshInterval);
    }

    // Exit codes: ExitOk still mapped, ExitFailed a device without its block, ExitUnreachable no
    // device.
    const bool present = w.mapping.mapped();
    const bool unmapped = !present && w.view.devices > 0;
    // Unmapping needs the list; the mapping is cleared either way before the listener stops.
    if (DeviceList* list = GetDeviceList(false))
        w.mapping.unmap(list);
    w.mapping = {};
    StopDeviceListener();
    if (w.terminal)
        std::cout << "\x1b[?25h\n" << std::flush;
    if (machineGone) {
        std::cerr << "pelgar-ctl: the machine went away\n";
        return ExitUnreachable;
    }
    if (result != ExitOk)
        return result;
    std::cout << "watch ended" << (present ? "" : unmapped ? " without the status block" : " without a device")
              << "\n";
    return present ? ExitOk : unmapped ? ExitFailed : ExitUnreachable;
}

} // namespace

// 128 counts as full scale: byte 64 gives -6.0, byte 127 gives -0.1.
std::string MeterDbText(unsigned byte)
{
    if (byte == 0)
        return "  -inf";
    return Format("%6.1f", 20.0 * std::log10(byte / 128.0));
}

std::string MeterBar(unsigned byte, int width)
{
    int filled = 0;
    if (byte > 0) {
        double db = 20.0 * std::log10(byte / 128.0);
        // Maps -48..0 dB onto 0..width: byte 64 is -6.02 dB, (41.98/48)*24 = 20.99, so 21 cells;
        // byte 1 is -42.1 dB, 3 cells.
        filled = static_cast<int>(std::lround((db + 48.0) / 48.0 * width));
        // Keeps the count within 0..width.
        filled = filled < 0 ? 0 : filled > width ? width : filled;
    }
    return std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '-');
}

int StatusRequest(const std::vector<std::string>& words, const std::string& socketPath)
{
    const size_t n = words.size();
    // Plain "status" runs once; otherwise the second word must be --watch or -w, with at most a
    // count of seconds.
    if (n == 1)
        return StatusOnce(socketPath);
    if (words[1] != "--watch" && words[1] != "-w")
        return Usage("status", "takes only --watch [SECONDS], not " + words[1]);
    if (n > 3)
        return Usage("status", "--watch takes at most a number of seconds");
    double seconds = 0;
    if (n == 3) {
        char* end = nullptr;
        seconds = std::strtod(words[2].c_str(), &end);
        // strtod must use the whole word and give a value in (0, 86400]; "2s", "0" and NaN are all
        // rejected.
        if (words[2].empty() || *end || !(seconds > 0 && seconds <= 86400))
            return Usage("status", "SECONDS is a number above 0 and at most 86400: " + words[2]);
    }
    return StatusWatch(seconds, n == 3, socketPath);
}

} // namespace pelgar::tools
