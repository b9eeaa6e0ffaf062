/*
 * Carries out one control request, already split into words, on the running machine. It returns an
 * Answer with output lines or a reason. RunControlRequest matches the first word together with the
 * word count and checks numbers with ParseInt and ParseNumber. Device requests go to MachineHost;
 * power broadcasts go to MachineServer. After a source or sink change it waits briefly for the
 * device's frame thread, so that what was replaced is finished on this thread before the answer. A
 * request that matches no verb and count fails with a message naming the verb.
 */
#include "MachineControl.h"

#include "MachineHost.h"
#include "MachineServer.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pelgar::host {

namespace {

// How long a source or sink request waits for the frame thread to take up
// the replacement, in 1 ms bus frames.
constexpr int ReleaseWaitFrames = 500;

// Power broadcast events (wParam of WM_POWERBROADCAST).
constexpr uint32_t PowerSuspend = 0x0004;
// The only two power events sent: one for suspend, one for resume.
constexpr uint32_t PowerResumeSuspend = 0x0007;

using Answer = MachineControlChannel::Answer;

// A failed answer carries only a reason; Ok carries the output lines.
Answer Fail(std::string reason)
{
    Answer answer;
    answer.error = std::move(reason);
    return answer;
}

Answer Ok(std::vector<std::string> lines = {})
{
    Answer answer;
    answer.ok = true;
    answer.lines = std::move(lines);
    return answer;
}

// from_chars accepts no leading space or '+', and the whole text must be consumed. "07" gives 7;
// "7x", " 7" and any value outside low..high fail.
bool ParseInt(const std::string& text, long low, long high, long* value)
{
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, *value);
    return result.ec == std::errc() && result.ptr == end && *value >= low && *value <= high;
}

// strtod must consume the whole text. isfinite refuses "inf", "nan" and values that overflow to
// infinity; "1e3" gives 1000.
bool ParseNumber(const std::string& text, double* value)
{
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(*value);
}

// Formats the status as eight upper-case hex digits; a status of -1 prints 0xFFFFFFFF.
std::string HexStatus(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

} // namespace

Answer RunControlRequest(MachineHost& host, MachineServer& server, const std::vector<std::string>& words)
{
    // at(0) would throw on an empty list; SplitRequest never passes one.
    const std::string& verb = words.at(0);
    size_t n = words.size();
    if (verb == "plug" && n == 1) {
        std::string error;
        // A negative slot means nothing was plugged in, and error says why.
        int slot = host.plugDevice(&error);
        if (slot < 0)
            return Fail(error);
        return Ok({"plugged device " + std::to_string(slot)});
    }
    if ((verb == "unplug" || verb == "surprise-remove") && n == 2) {
        long slot;
        if (!ParseInt(words[1], 0, MachineHost::DeviceSlots - 1, &slot))
            return Fail("device slot must be 0.." + std::to_string(MachineHost::DeviceSlots - 1));
        std::string error;
        if (!host.unplugDevice(static_cast<int>(slot), &error))
            return Fail(error);
        return Ok({"device " + std::to_string(slot) + " removed"});
    }
    if (verb == "eject" && n == 2) {
        long slot;
        if (!ParseInt(words[1], 0, MachineHost::DeviceSlots - 1, &slot))
            return Fail("device slot must be 0.." + std::to_string(MachineHost::DeviceSlots - 1));
        NTSTATUS status = host.ejectDevice(static_cast<int>(slot));
        std::string device = "device " + words[1];
        // Known statuses get their own messages; any other failure shows its status in hex.
        if (status == STATUS_DEVICE_BUSY)
            return Fail(device + " in use: a program holds it open; nothing was changed");
        if (status == STATUS_NO_SUCH_DEVICE)
            return Fail("no device in slot " + words[1]);
        if (status == STATUS_INVALID_DEVICE_STATE)
            return Fail(device + " is already ejected: unplug it, then plug a device in again");
        if (!NT_SUCCESS(status))
            return Fail(device + ": a driver refused the removal (" + HexStatus(status) + "); nothing was changed");
        return Ok({device + " ejected: safe to unplug; it has no driver until unplugged and plugged again"});
    }
    if ((verb == "suspend" || verb == "resume") && n == 1) {
        server.broadcastPower(verb == "suspend" ? PowerSuspend : PowerResumeSuspend);
        return Ok();
    }
    if ((verb == "devices" || verb == "status") && n == 1) {
        auto lines = host.deviceStatus();
        // An empty status list still answers with one line.
        if (lines.empty())
            lines.push_back("no device plugged in");
        return Ok(lines);
    }
    if (verb == "pool" && n == 1)
        return Ok(host.poolReport());
    if ((verb == "source" || verb == "sink") && n >= 4) {
        long slot, channel;
        if (!ParseInt(words[1], 0, MachineHost::DeviceSlots - 1, &slot))
            return Fail("device slot must be 0.." + std::to_string(MachineHost::DeviceSlots - 1));
        // Channel 0 is the left side and 1 the right, as the answer text shows.
        if (!ParseInt(words[2], 0, 1, &channel))
            return Fail(std::string(verb == "source" ? "input" : "output") + " must be 0 or 1");
        auto device = host.device(static_cast<int>(slot));
        if (!device)
            return Fail("no device in slot " + words[1]);
        auto input = static_cast<uint32_t>(channel);
        const std::string& kind = words[3];
        const std::string which = "device " + words[1] + ": " + (verb == "source" ? "input " : "output ") +
                                  words[2] + (channel == 0 ? " (left)" : " (right)");
        std::string error;
        std::string doneText;
        bool done = false;
        if (verb == "source") {
            if (kind == "silence" && n == 4) {
                done = device->setInputSilence(input);
                doneText = which + " hears silence";
            } else if (kind == "loopback" && n == 4) {
                done = device->setInputLoopback(input);
                doneText = which + " hears its own output";
            } else if (kind == "sine" && n == 6) {
                double hz, dbfs;
                if (!ParseNumber(words[4], &hz) || !ParseNumber(words[5], &dbfs))
                    return Fail("sine needs a frequency in Hz and a level in dBFS");
                // Example: at 48000 Hz the limit is 24000, so 1000 Hz at -6 dBFS passes, while
                // 24000 Hz or +1 dBFS fails.
                const double half = device->sampleRate() / 2.0;
                if (hz < 0 || hz >= half || dbfs > 0 || dbfs < -200)
                    return Fail("a sine is 0 up to (not including) half the rate (" + words[4] + " Hz at " +
                                std::to_string(device->sampleRate()) + " Hz) at -200..0 dBFS");
                done = device->setInputSine(input, hz, dbfs);
                doneText = which + " hears a " + words[4] + " Hz sine at " + words[5] + " dBFS";
            } else if (kind == "wav" && n >= 5 && n <= 7) {
                long fileChannel = 0;
                bool loop = false;
                // Each word after PATH is "loop" or a file channel 0..255. "wav f.wav 2 loop"
                // gives channel 2, looped; a later number replaces an earlier one.
                for (size_t i = 5; i < n; ++i) {
                    if (words[i] == "loop")
                        loop = true;
                    else if (!ParseInt(words[i], 0, 255, &fileChannel))
                        return Fail("wav takes PATH [CHANNEL] [loop]");
                }
                done = device->setInputWavFile(input, words[4], static_cast<uint32_t>(fileChannel), loop, &error);
                // Prefixes the path so the reason names the file.
                if (!done && !error.empty())
                    error = words[4] + ": " + error;
                doneText = which + " plays channel " + std::to_string(fileChannel) + " of " + words[4] +
                            (loop ? ", looped" : "");
            } else {
                return Fail("source takes silence, sine HZ DBFS, wav PATH [CHANNEL] [loop] or loopback");
            }
        } else {
            if (kind == "nothing" && n == 4) {
                done = device->setOutputNothing(input);
                doneText = which + " goes nowhere";
            } else if (kind == "wav" && n == 5) {
                done = device->setOutputWavFile(input, words[4], &error);
                if (!done && !error.empty())
                    error = words[4] + ": " + error;
                doneText = which + " goes into " + words[4] + " (16-bit mono, " +
                            std::to_string(device->sampleRate()) + " Hz; complete once the sink is replaced)";
            } else {
                return Fail("sink takes nothing or wav PATH");
            }
        }
        // What was replaced is finished (a WAV file gets its sizes and is
        // closed) once the device's frame thread has taken up the new one,
        // within a bus frame; here, not on that thread. A device whose frames
        // do not run keeps it until the next change or its end.
        bool released = device->releaseDetached();
        // Polls every 1 ms for up to ReleaseWaitFrames tries, about half a second. The answer
        // follows whether or not the release happened, and the wait also runs when the change was
        // refused.
        for (int frame = 0; !released && frame < ReleaseWaitFrames; ++frame) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            released = device->releaseDetached();
        }
        // A refusal without a reason from the device gets a general message.
        if (!done)
            return Fail(error.empty() ? "the device refused the request" : error);
        return Ok({doneText});
    }
    return Fail("unknown request or wrong number of words: " + verb);
}

} // namespace pelgar::host
