// pelgar-wave: an ordinary audio program on the classic wave API. Lists the
// endpoints, plays a WAV file or a test signal to a render endpoint, records
// a capture endpoint into a WAV file. A file at a rate or channel count the
// endpoint does not take is converted on the way (libsamplerate).
#include "WaveConverter.h"

#include <windows.h>
#include <mmsystem.h>

#include <pelgar/win32/Client.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using pelgar::tools::FromPcm;
using pelgar::tools::ToPcm;
using pelgar::tools::WaveConverter;

// Exit codes as HelpText lists them; 3 stands for a missing endpoint or no machine.
enum Exit { ExitOk = 0, ExitFailed = 1, ExitUsage = 2, ExitNoEndpoint = 3 };

// Four buffers of 50 ms each. At 48000 Hz a buffer is 2400 frames, and about 200 ms is queued at
// once.
constexpr int BufferCount = 4;
constexpr uint32_t BufferMilliseconds = 50;

const char* const UsageText =
    "usage: pelgar-wave -l\n"
    "       pelgar-wave [-D DEVICE] [-q] FILE.wav\n"
    "       pelgar-wave [-D DEVICE] [-q] --sine HZ [--level DBFS] [-d SECONDS]\n"
    "       pelgar-wave -C [-D DEVICE] [-q] [-d SECONDS] [-r RATE] [-c CHANNELS] [-b BITS] FILE.wav\n";

const char* const HelpText =
    "Plays and records through the machine's audio endpoints with the wave API.\n"
    "\n"
    "  -l, --list            list the render and capture endpoints\n"
    "  -C, --record          record FILE.wav from a capture endpoint (else play)\n"
    "  -D, --device DEVICE   the endpoint: its number in the list, or part of its name\n"
    "                        (default: the first)\n"
    "  -d, --duration SECS   play the test signal or record this long (recording\n"
    "                        without it runs until Ctrl-C; default signal 5 s)\n"
    "      --sine HZ         play a sine of HZ instead of a file\n"
    "      --level DBFS      the sine's level, -120..0 (default -12)\n"
    "  -r, --rate RATE       the recording's rate (default: the endpoint's)\n"
    "  -c, --channels N      the recording's channels, 1 or 2 (default: the endpoint's)\n"
    "  -b, --bits BITS       the recording's sample width, 16, 24 or 32 (default 16)\n"
    "  -q, --quiet           no progress line\n"
    "      --socket PATH     the machine's socket (default as every client looks for it)\n"
    "  -h, --help            this text\n"
    "\n"
    "A file or recording at a rate or channel count the endpoint does not take is\n"
    "converted on the way (libsamplerate), and pelgar-wave says so.\n"
    "Exit codes: 0 done, 1 failed (a file, a format the endpoint refuses, the endpoint\n"
    "withdrawn), 2 bad usage, 3 no such endpoint (or no machine).\n";

// Set by the SIGINT and SIGTERM handler. The play and record loops check it after each wait of up
// to 100 ms.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

int Usage(const std::string& problem)
{
    // Every usage error prints the problem, then the whole usage text, and gives ExitUsage.
    std::fprintf(stderr, "pelgar-wave: %s\n%s", problem.c_str(), UsageText);
    return ExitUsage;
}

// Each 16-bit unit becomes one, two or three UTF-8 bytes according to its value. Example: 0xE9
// becomes 0xC3 0xA9.
std::string Narrow(const WCHAR* text)
{
    std::string out;
    for (; *text; ++text) {
        uint32_t c = static_cast<uint32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string ErrorText(MMRESULT m)
{
    char text[MAXERRORLENGTH];
    // waveOutGetErrorTextA serves capture errors as well. When it fails, the code is shown as
    // "error N".
    if (waveOutGetErrorTextA(m, text, sizeof text) != MMSYSERR_NOERROR)
        std::snprintf(text, sizeof text, "error %u", m);
    return text;
}

// Whether the wave API has handed a header back. It is set from another
// thread: read with acquire, so the header's bytes are seen as it left them.
bool IsDone(WAVEHDR& h)
{
    // The flag test yields true once WHDR_DONE is set.
    return std::atomic_ref<DWORD>(h.dwFlags).load(std::memory_order_acquire) & WHDR_DONE;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Endpoint {
    UINT id;
    std::string name;
    DWORD formats;
    WORD channels;
};

// Ids are the wave API's device numbers. A device whose caps query fails is left out of the list.
std::vector<Endpoint> Endpoints(bool capture)
{
    std::vector<Endpoint> list;
    UINT count = capture ? waveInGetNumDevs() : waveOutGetNumDevs();
    for (UINT i = 0; i < count; ++i) {
        if (capture) {
            WAVEINCAPSW caps{};
            if (waveInGetDevCapsW(i, &caps, sizeof caps) == MMSYSERR_NOERROR)
                list.push_back({i, Narrow(caps.szPname), caps.dwFormats, caps.wChannels});
        } else {
            WAVEOUTCAPSW caps{};
            if (waveOutGetDevCapsW(i, &caps, sizeof caps) == MMSYSERR_NOERROR)
                list.push_back({i, Narrow(caps.szPname), caps.dwFormats, caps.wChannels});
        }
    }
    return list;
}

// Each rate's entry combines its four bits (stereo and mono, 16 and 8-bit), so a rate is listed if
// any of them is set. Example: only WAVE_FORMAT_48S16 and WAVE_FORMAT_44M08 give "44100, 48000
// Hz"; no known bit gives "other formats".
std::string FormatList(DWORD formats)
{
    static const struct {
        DWORD bit;
        const char* text;
    } rates[] = {{WAVE_FORMAT_1S16 | WAVE_FORMAT_1M16 | WAVE_FORMAT_1S08 | WAVE_FORMAT_1M08, "11025"},
                 {WAVE_FORMAT_2S16 | WAVE_FORMAT_2M16 | WAVE_FORMAT_2S08 | WAVE_FORMAT_2M08, "22050"},
                 {WAVE_FORMAT_44S16 | WAVE_FORMAT_44M16 | WAVE_FORMAT_44S08 | WAVE_FORMAT_44M08, "44100"},
                 {WAVE_FORMAT_48S16 | WAVE_FORMAT_48M16 | WAVE_FORMAT_48S08 | WAVE_FORMAT_48M08, "48000"},
                 {WAVE_FORMAT_96S16 | WAVE_FORMAT_96M16 | WAVE_FORMAT_96S08 | WAVE_FORMAT_96M08, "96000"}};
    std::string out;
    for (const auto& r : rates)
        if (formats & r.bit) {
            if (!out.empty())
                out += ", ";
            out += r.text;
        }
    return out.empty() ? std::string("other formats") : out + " Hz";
}

// Both lists are gathered first. The function fails only when neither has an endpoint; an empty
// half prints just its heading.
int List()
{
    auto render = Endpoints(false);
    auto capture = Endpoints(true);
    if (render.empty() && capture.empty()) {
        std::fprintf(stderr, "pelgar-wave: no endpoints (is pelgar-machine running with an audio driver loaded?)\n");
        return ExitNoEndpoint;
    }
    std::printf("**** render endpoints ****\n");
    for (const auto& e : render)
        std::printf("%u: %s (%u channels, %s)\n", e.id, e.name.c_str(), e.channels, FormatList(e.formats).c_str());
    std::printf("**** capture endpoints ****\n");
    for (const auto& e : capture)
        std::printf("%u: %s (%u channels, %s)\n", e.id, e.name.c_str(), e.channels, FormatList(e.formats).c_str());
    return ExitOk;
}

// The endpoint -D names: its number, else the first whose name contains the
// words (any case).
bool FindEndpoint(bool capture, const std::string& wanted, Endpoint* found)
{
    auto list = Endpoints(capture);
    if (list.empty())
        return false;
    // Without -D the first endpoint in the list is used.
    if (wanted.empty()) {
        *found = list.front();
        return true;
    }
    char* end = nullptr;
    // A wanted text made only of digits is a position in the list. Anything else leaves end before
    // the terminator and falls through to name matching. A number past the end finds nothing; it
    // is not tried as a name.
    unsigned long n = std::strtoul(wanted.c_str(), &end, 10);
    if (!wanted.empty() && *end == 0) {
        if (n >= list.size())
            return false;
        *found = list[n];
        return true;
    }
    // Both sides are lowered, so "USB" finds a name containing "usb". The first match in list
    // order wins.
    for (const auto& e : list)
        if (Lower(e.name).find(Lower(wanted)) != std::string::npos) {
            *found = e;
            return true;
        }
    return false;
}

// nBlockAlign is the number of bytes per frame, and nAvgBytesPerSec follows from it. Example:
// 48000 Hz, 2 channels and 16 bits give 4 and 192000.
WAVEFORMATEX Pcm(uint32_t rate, uint32_t channels, uint32_t bits)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = static_cast<WORD>(channels);
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = static_cast<WORD>(bits);
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

bool Takes(bool capture, UINT id, uint32_t rate, uint32_t channels, uint32_t bits)
{
    WAVEFORMATEX f = Pcm(rate, channels, bits);
    // WAVE_FORMAT_QUERY only asks whether the format would open. No handle is made, so a null
    // handle pointer is passed.
    MMRESULT m = capture ? waveInOpen(nullptr, id, &f, 0, 0, WAVE_FORMAT_QUERY)
                         : waveOutOpen(nullptr, id, &f, 0, 0, WAVE_FORMAT_QUERY);
    return m == MMSYSERR_NOERROR;
}

// A rate or channel count of zero means not chosen; bits default to 16.
struct Format {
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t bits = 16;
};

// What the endpoint takes that is nearest to want: want itself, else its
// rate with the endpoint's channels, else the endpoint's own rates.
bool NearestFormat(bool capture, const Endpoint& e, Format want, Format* got)
{
    // Rates form the outer loop, so the wanted rate is tried with every channel and width choice
    // before any fallback rate. Example: want 44100 Hz, 2 channels, 24 bits on an endpoint that
    // takes only 48000 Hz stereo 16-bit. Every 44100 try fails, then 48000 with 2 channels and 24
    // bits fails, and 48000, 2, 16 is chosen.
    uint32_t channelChoices[] = {want.channels, e.channels, 2, 1};
    uint32_t rateChoices[] = {want.rate, 48000, 44100, 96000, 22050, 11025};
    uint32_t bitChoices[] = {want.bits, 16};
    for (uint32_t rate : rateChoices)
        for (uint32_t channels : channelChoices)
            for (uint32_t bits : bitChoices)
                if (rate && channels && Takes(capture, e.id, rate, channels, bits)) {
                    *got = Format{rate, channels, bits};
                    return true;
                }
    return false;
}

std::string Describe(const Format& f)
{
    return std::to_string(f.rate) + " Hz, " + std::to_string(f.channels) + (f.channels == 1 ? " channel, " : " channels, ") +
           std::to_string(f.bits) + "-bit";
}

std::string Clock(double seconds)
{
    char text[32];
    int whole = static_cast<int>(seconds);
    // Minutes, seconds and tenths. Example: 75.36 gives "01:15.3".
    std::snprintf(text, sizeof text, "%02d:%02d.%d", whole / 60, whole % 60, static_cast<int>(seconds * 10) % 10);
    return text;
}

// Where the audio to play comes from: a file or a sine, as floats.
class Source {
public:
    virtual ~Source() = default;
    // The rate and channel count that read produces. bits is only the stored width, since read
    // always yields floats.
    virtual Format format() const = 0;
    // Up to frames frames into out; 0 at the end.
    virtual size_t read(float* out, size_t frames) = 0;
    virtual double seconds() const = 0; // the whole length
};

// Owns the handle from sf_open and closes it when destroyed, so an early return after construction
// still closes the file.
class FileSource final : public Source {
public:
    explicit FileSource(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
    ~FileSource() override { sf_close(file_); }
    Format format() const override
    {
        uint32_t bits = 16;
        // The width comes from the subtype: 8, 24 and 32-bit PCM are named, and every other
        // subtype, float included, counts as 16.
        switch (info_.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8:
            bits = 8;
            break;
        case SF_FORMAT_PCM_24:
            bits = 24;
            break;
        case SF_FORMAT_PCM_32:
            bits = 32;
            break;
        default:
            break;
        }
        return Format{static_cast<uint32_t>(info_.samplerate), static_cast<uint32_t>(info_.channels), bits};
    }
    size_t read(float* out, size_t frames) override
    {
        // Reads interleaved frames as floats. A zero or negative count is returned as 0, which
        // ends playback.
        sf_count_t n = sf_readf_float(file_, out, static_cast<sf_count_t>(frames));
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // info_.frames divided by the rate gives the whole length in seconds.
    double seconds() const override { return static_cast<double>(info_.frames) / info_.samplerate; }

private:
    SNDFILE* file_;
    SF_INFO info_;
};

class SineSource final : public Source {
public:
    // step_ is radians per frame and amplitude_ is the linear level. Example: 440 Hz at 48000 Hz
    // steps about 0.0576 rad, -12 dBFS gives about 0.251, and 5 s leaves 240000 frames.
    SineSource(Format f, double hz, double dbfs, double seconds)
        : format_(f), step_(2 * M_PI * hz / f.rate), amplitude_(std::pow(10.0, dbfs / 20)),
          left_(static_cast<uint64_t>(seconds * f.rate)), seconds_(seconds)
    {
    }
    Format format() const override { return format_; }
    size_t read(float* out, size_t frames) override
    {
        // At most left_ frames are given, so the last read is short and the one after it returns
        // 0.
        size_t n = static_cast<size_t>(std::min<uint64_t>(frames, left_));
        for (size_t i = 0; i < n; ++i) {
            float v = static_cast<float>(amplitude_ * std::sin(phase_));
            // The phase is wrapped into 0..2π, so it stays small and precise over long runs.
            phase_ = std::fmod(phase_ + step_, 2 * M_PI);
            // Every channel carries the same sample.
            for (uint32_t c = 0; c < format_.channels; ++c)
                out[i * format_.channels + c] = v;
        }
        left_ -= n;
        return n;
    }
    double seconds() const override { return seconds_; }

private:
    Format format_;
    double step_;
    double amplitude_;
    double phase_ = 0;
    uint64_t left_;
    double seconds_;
};

// A negative duration or sineHz means not given, and a rate or channel count of 0 means the
// endpoint's own. bits starts at 16, which main relies on to refuse -b for playback.
struct Options {
    bool list = false;
    bool record = false;
    bool quiet = false;
    std::string device;
    double duration = -1;
    double sineHz = -1;
    double level = -12;
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t bits = 16;
    std::string file;
    std::string socket;
};

// A progress line on stderr, rewritten in place when stderr is a terminal.
void Progress(const Options& o, const std::string& line, bool last)
{
    if (o.quiet)
        return;
    // Whether stderr is a terminal is asked once and then cached for the process.
    static bool tty = isatty(STDERR_FILENO);
    // On a terminal, \r returns to column 0 and \033[K clears what a longer earlier line left.
    // Elsewhere only the last line is printed, so a log gets one line.
    if (tty)
        std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
    else if (last)
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

int Play(const Options& o)
{
    Endpoint e;
    if (!FindEndpoint(false, o.device, &e)) {
        std::fprintf(stderr, "pelgar-wave: no render endpoint %s\n",
                     o.device.empty() ? "(is pelgar-machine running with an audio driver loaded?)"
                                      : ("matches '" + o.device + "' (pelgar-wave -l lists them)").c_str());
        return ExitNoEndpoint;
    }
    std::unique_ptr<Source> source;
    std::string what;
    Format device;
    if (o.sineHz > 0) {
        // A sine asks for 48000 Hz stereo 16-bit, with NearestFormat's fallbacks. Its source is
        // made at the chosen device format, so it needs no conversion.
        if (!NearestFormat(false, e, Format{48000, 2, 16}, &device)) {
            std::fprintf(stderr, "pelgar-wave: '%s' takes none of the 16-bit PCM formats pelgar-wave plays\n", e.name.c_str());
            return ExitFailed;
        }
        // The frequency must lie below half the chosen rate, which is known only once the endpoint
        // has been queried.
        if (o.sineHz >= device.rate / 2.0)
            return Usage("a sine of " + std::to_string(o.sineHz) + " Hz is at or above half the endpoint's rate");
        // Without -d the sine plays for 5 seconds.
        source = std::make_unique<SineSource>(device, o.sineHz, o.level, o.duration < 0 ? 5.0 : o.duration);
        char text[96];
        std::snprintf(text, sizeof text, "a %g Hz sine at %g dBFS", o.sineHz, o.level);
        what = text;
    } else {
        SF_INFO info{};
        SNDFILE* file = sf_open(o.file.c_str(), SFM_READ, &info);
        if (!file) {
            // sf_strerror with a null handle gives the error of the failed open.
            std::fprintf(stderr, "pelgar-wave: cannot play '%s': %s\n", o.file.c_str(), sf_strerror(nullptr));
            return ExitFailed;
        }
        // The source owns the file from here on, so the early return below closes it.
        source = std::make_unique<FileSource>(file, info);
        what = "'" + o.file + "'";
        if (!NearestFormat(false, e, source->format(), &device)) {
            std::fprintf(stderr, "pelgar-wave: '%s' takes none of the PCM formats pelgar-wave plays\n", e.name.c_str());
            return ExitFailed;
        }
    }
    Format from = source->format();
    // Only rate and channel count need the resampler. A width difference is handled by ToPcm alone
    // and is only reported.
    bool converting = from.rate != device.rate || from.channels != device.channels;
    WaveConverter converter(from.rate, from.channels, device.rate, device.channels);
    if (std::string error; !converter.ok(&error)) {
        std::fprintf(stderr, "pelgar-wave: cannot convert: %s\n", error.c_str());
        return ExitFailed;
    }
    if (!o.quiet) {
        std::fprintf(stderr, "Playing %s to %u: %s, %s\n", what.c_str(), e.id, e.name.c_str(), Describe(device).c_str());
        if (converting)
            std::fprintf(stderr, "Converting from %s to %s (libsamplerate)\n", Describe(from).c_str(),
                         Describe(device).c_str());
        else if (from.bits != device.bits)
            std::fprintf(stderr, "Converting from %u-bit to %u-bit samples\n", from.bits, device.bits);
    }

    // This auto-reset event is signalled by the wave API as buffers finish (CALLBACK_EVENT). The
    // loop waits on it with a 100 ms limit, so a missed signal costs at most that.
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    WAVEFORMATEX wfx = Pcm(device.rate, device.channels, device.bits);
    HWAVEOUT out = nullptr;
    MMRESULT m = waveOutOpen(&out, e.id, &wfx, reinterpret_cast<DWORD_PTR>(done), 0, CALLBACK_EVENT);
    if (m != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "pelgar-wave: cannot open '%s' for %s: %s\n", e.name.c_str(), Describe(device).c_str(),
                     ErrorText(m).c_str());
        CloseHandle(done);
        // A bad device id means the endpoint is gone and gives ExitNoEndpoint. Any other failure,
        // a refused format included, gives ExitFailed.
        return m == WAVERR_BADFORMAT ? ExitFailed : m == MMSYSERR_BADDEVICEID ? ExitNoEndpoint : ExitFailed;
    }

    // Example: 44100 Hz gives 2205 frames per 50 ms buffer.
    const size_t framesPerBuffer = device.rate * BufferMilliseconds / 1000;
    std::vector<std::vector<char>> storage(BufferCount);
    std::vector<WAVEHDR> headers(BufferCount);
    // in holds one buffer of source frames at the source's channel count. pending holds
    // interleaved samples at the device's channel count.
    std::vector<float> in(framesPerBuffer * from.channels);
    std::vector<float> pending; // converted frames not yet in a buffer
    bool sourceDone = false;
    int result = ExitOk;
    uint64_t framesWritten = 0;
    auto fill = [&](int i) -> bool {
        // Enough converted frames for one buffer, or the last of them.
        while (!sourceDone && pending.size() < framesPerBuffer * device.channels) {
            size_t got = source->read(in.data(), framesPerBuffer);
            sourceDone = got == 0;
            converter.convert(in.data(), got, sourceDone, &pending);
        }
        // The last buffer may be shorter than a full one. When nothing is left, fill returns false
        // without touching the header.
        size_t samples = std::min(pending.size(), framesPerBuffer * device.channels);
        if (samples == 0)
            return false;
        storage[i].clear();
        ToPcm(pending.data(), samples, device.bits, &storage[i]);
        // Samples copied into storage are removed from the front of pending, so the rest stays in
        // order for the next buffer.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(samples));
        WAVEHDR& h = headers[i];
        // The header is zeroed before reuse so no flag from its last round remains.
        h = WAVEHDR{};
        h.lpData = storage[i].data();
        h.dwBufferLength = static_cast<DWORD>(storage[i].size());
        waveOutPrepareHeader(out, &h, sizeof h);
        MMRESULT w = waveOutWrite(out, &h, sizeof h);
        // A refused write is unprepared and its flags cleared, so the cleanup below skips it. Its
        // error, left in m, ends the main loop.
        if (w != MMSYSERR_NOERROR) {
            waveOutUnprepareHeader(out, &h, sizeof h);
            h.dwFlags = 0;
            m = w;
            return false;
        }
        // framesWritten counts frames: samples divided by channels.
        framesWritten += samples / device.channels;
        return true;
    };
    int queued = 0;
    // Up to BufferCount buffers are queued before the loop starts; a short source may fill fewer.
    for (int i = 0; i < BufferCount && fill(i); ++i)
        ++queued;
    int next = 0;
    while (queued > 0 && m == MMSYSERR_NOERROR) {
        WaitForSingleObject(done, 100);
        if (g_interrupted)
            break;
        // The ring is walked from next, in the order buffers were written, and stops at the first
        // one not yet done. Each freed header is refilled at once. When fill has nothing left, the
        // queue shrinks, and the outer loop ends once it is empty.
        while (queued > 0 && IsDone(headers[next])) {
            waveOutUnprepareHeader(out, &headers[next], sizeof headers[next]);
            headers[next].dwFlags = 0;
            --queued;
            if (fill(next))
                ++queued;
            next = (next + 1) % BufferCount;
        }
        MMTIME t{};
        t.wType = TIME_MS;
        // The position is asked each round both for the progress line and to notice a withdrawn
        // endpoint, which shows as MMSYSERR_NODRIVER.
        MMRESULT p = waveOutGetPosition(out, &t, sizeof t);
        if (p == MMSYSERR_NODRIVER) {
            m = p;
            break;
        }
        Progress(o, "Playing " + what + ": " + Clock(t.u.ms / 1000.0) + " / " + Clock(source->seconds()), false);
    }
    if (m == MMSYSERR_NOERROR) {
        MMTIME t{};
        t.wType = TIME_MS;
        m = waveOutGetPosition(out, &t, sizeof t); // the endpoint may have gone as the last buffer played
        if (m == MMSYSERR_NOERROR)
            Progress(o, "Playing " + what + ": " + Clock(t.u.ms / 1000.0) + " / " + Clock(source->seconds()), true);
    }
    // The reset hands back any buffers still queued after an interrupt or an error, so each
    // prepared header can be unprepared before the device closes.
    waveOutReset(out);
    for (auto& h : headers)
        if (h.dwFlags & WHDR_PREPARED)
            waveOutUnprepareHeader(out, &h, sizeof h);
    waveOutClose(out);
    CloseHandle(done);
    // An interrupt is checked first and counts as a failure, whatever m holds.
    if (g_interrupted) {
        std::fprintf(stderr, "\npelgar-wave: interrupted\n");
        result = ExitFailed;
    } else if (m == MMSYSERR_NODRIVER) {
        std::fprintf(stderr, "\npelgar-wave: the endpoint '%s' was withdrawn while playing\n", e.name.c_str());
        result = ExitFailed;
    } else if (m != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "\npelgar-wave: playing to '%s' failed: %s\n", e.name.c_str(), ErrorText(m).c_str());
        result = ExitFailed;
    }
    return result;
}

int Record(const Options& o)
{
    Endpoint e;
    if (!FindEndpoint(true, o.device, &e)) {
        std::fprintf(stderr, "pelgar-wave: no capture endpoint %s\n",
                     o.device.empty() ? "(is pelgar-machine running with an audio driver loaded?)"
                                      : ("matches '" + o.device + "' (pelgar-wave -l lists them)").c_str());
        return ExitNoEndpoint;
    }
    Format device;
    // Without -c the recording takes the endpoint's channel count, capped at 2.
    Format want{o.rate, o.channels ? o.channels : std::min<uint32_t>(e.channels, 2), o.bits};
    if (!NearestFormat(true, e, want, &device)) {
        std::fprintf(stderr, "pelgar-wave: '%s' takes none of the PCM formats pelgar-wave records\n", e.name.c_str());
        return ExitFailed;
    }
    // The file keeps the rate asked for, or the device's rate when none was given. It always keeps
    // the channel count and width asked for, while the device may differ in any of them.
    Format file{o.rate ? o.rate : device.rate, want.channels, o.bits};
    // Only rate and channel differences go through the resampler. The width is changed by FromPcm
    // and ToPcm.
    bool converting = file.rate != device.rate || file.channels != device.channels;
    WaveConverter converter(device.rate, device.channels, file.rate, file.channels);
    if (std::string error; !converter.ok(&error)) {
        std::fprintf(stderr, "pelgar-wave: cannot convert: %s\n", error.c_str());
        return ExitFailed;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(file.rate);
    info.channels = static_cast<int>(file.channels);
    // The file is WAV at 16, 24 or 32-bit PCM according to file.bits; main allows no other width.
    info.format = SF_FORMAT_WAV | (file.bits == 24 ? SF_FORMAT_PCM_24 : file.bits == 32 ? SF_FORMAT_PCM_32 : SF_FORMAT_PCM_16);
    SNDFILE* out = sf_open(o.file.c_str(), SFM_WRITE, &info);
    if (!out) {
        std::fprintf(stderr, "pelgar-wave: cannot write '%s': %s\n", o.file.c_str(), sf_strerror(nullptr));
        return ExitFailed;
    }
    if (!o.quiet) {
        std::fprintf(stderr, "Recording from %u: %s, %s into '%s'\n", e.id, e.name.c_str(), Describe(device).c_str(),
                     o.file.c_str());
        if (converting)
            std::fprintf(stderr, "Converting to %s (libsamplerate)\n", Describe(file).c_str());
    }

    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    WAVEFORMATEX wfx = Pcm(device.rate, device.channels, device.bits);
    HWAVEIN in = nullptr;
    MMRESULT m = waveInOpen(&in, e.id, &wfx, reinterpret_cast<DWORD_PTR>(done), 0, CALLBACK_EVENT);
    if (m != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "pelgar-wave: cannot open '%s' for %s: %s\n", e.name.c_str(), Describe(device).c_str(),
                     ErrorText(m).c_str());
        sf_close(out);
        CloseHandle(done);
        return m == MMSYSERR_BADDEVICEID ? ExitNoEndpoint : ExitFailed;
    }
    // block is the number of bytes per frame at the device format. Example: 2 channels of 16 bits
    // give 4 bytes, so a 50 ms buffer at 48000 Hz is 9600 bytes.
    const uint32_t block = device.channels * device.bits / 8;
    const size_t framesPerBuffer = device.rate * BufferMilliseconds / 1000;
    // With no -d the limit is UINT64_MAX, and recording runs until it is interrupted or fails.
    // Example: -d 2 at 48000 Hz gives 96000 frames.
    const uint64_t wanted = o.duration < 0 ? UINT64_MAX : static_cast<uint64_t>(o.duration * device.rate);
    std::vector<std::vector<char>> storage(BufferCount, std::vector<char>(framesPerBuffer * block));
    std::vector<WAVEHDR> headers(BufferCount);
    // Each buffer is prepared and queued before the start. The first refusal stops the loop with m
    // set, and recording then never starts.
    for (int i = 0; i < BufferCount && m == MMSYSERR_NOERROR; ++i) {
        headers[i].lpData = storage[i].data();
        headers[i].dwBufferLength = static_cast<DWORD>(storage[i].size());
        waveInPrepareHeader(in, &headers[i], sizeof headers[i]);
        m = waveInAddBuffer(in, &headers[i], sizeof headers[i]);
    }
    if (m == MMSYSERR_NOERROR)
        m = waveInStart(in);

    uint64_t recorded = 0;
    std::vector<float> samples, converted;
    std::vector<char> pcm;
    // Into the file as PCM of its own width, written as it is (no scaling
    // by the file library: samples that need no conversion stay exact).
    auto write = [&] {
        pcm.clear();
        ToPcm(converted.data(), converted.size(), file.bits, &pcm);
        sf_write_raw(out, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    };
    auto take = [&](WAVEHDR& h) {
        // Frames are cut to what is still wanted, so the last buffer taken ends the file at the
        // exact duration. Example: with 96000 frames wanted and 94000 recorded, a 2400-frame
        // buffer gives 2000.
        uint64_t frames = std::min<uint64_t>(h.dwBytesRecorded / block, wanted - recorded);
        samples.clear();
        converted.clear();
        FromPcm(h.lpData, frames * device.channels, device.bits, &samples);
        // end is false here, so the converter keeps its tail until the flush after the loop.
        converter.convert(samples.data(), frames, false, &converted);
        write();
        recorded += frames;
    };
    int next = 0;
    while (m == MMSYSERR_NOERROR && recorded < wanted && !g_interrupted) {
        WaitForSingleObject(done, 100);
        // Only headers[next] is checked, in queue order. A taken buffer is queued again only while
        // more frames are wanted.
        while (recorded < wanted && IsDone(headers[next])) {
            take(headers[next]);
            if (recorded < wanted && (m = waveInAddBuffer(in, &headers[next], sizeof headers[next])) != MMSYSERR_NOERROR)
                break;
            next = (next + 1) % BufferCount;
        }
        MMTIME t{};
        t.wType = TIME_BYTES;
        // The position is asked only to notice a withdrawn endpoint; the time shown comes from the
        // recorded frames.
        if (m == MMSYSERR_NOERROR && waveInGetPosition(in, &t, sizeof t) == MMSYSERR_NODRIVER)
            m = MMSYSERR_NODRIVER;
        std::string line = "Recording '" + o.file + "': " + Clock(static_cast<double>(recorded) / device.rate);
        if (o.duration >= 0)
            line += " / " + Clock(o.duration);
        Progress(o, line, false);
    }
    // The buffer in progress comes back with what it holds.
    waveInReset(in);
    // Starting at next keeps the returned buffers in queue order, and the recorded < wanted test
    // stops at the duration limit.
    for (int k = 0; k < BufferCount; ++k, next = (next + 1) % BufferCount)
        if (IsDone(headers[next]) && headers[next].dwBytesRecorded && recorded < wanted)
            take(headers[next]);
    converted.clear();
    converter.convert(nullptr, 0, true, &converted); // what the resampler still holds
    // The flushed tail goes to the file like any other converted samples.
    write();
    for (auto& h : headers)
        waveInUnprepareHeader(in, &h, sizeof h);
    waveInClose(in);
    CloseHandle(done);
    // Closing the file after the last write lets libsndfile finish the WAV header with the final
    // length.
    sf_close(out);
    Progress(o, "Recording '" + o.file + "': " + Clock(static_cast<double>(recorded) / device.rate), true);
    // A withdrawn endpoint still leaves the file holding everything written before it went.
    if (m == MMSYSERR_NODRIVER) {
        std::fprintf(stderr, "pelgar-wave: the endpoint '%s' was withdrawn while recording; '%s' holds what came before\n",
                     e.name.c_str(), o.file.c_str());
        return ExitFailed;
    }
    if (m != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "pelgar-wave: recording from '%s' failed: %s\n", e.name.c_str(), ErrorText(m).c_str());
        return ExitFailed;
    }
    return ExitOk;
}

// The text must be used up whole, with no range error and within low..high. NaN fails because
// every comparison with it is false. Example: "12x" and "1e999" are refused.
bool Number(const std::string& text, double low, double high, double* value)
{
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || errno || !(v >= low && v <= high))
        return false;
    *value = v;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // value takes the next argument and moves i past it, or gives null when the option is the
        // last word.
        auto value = [&](const char* what) -> const std::string* {
            if (i + 1 >= args.size())
                return nullptr;
            (void)what;
            return &args[++i];
        };
        double v = 0;
        // Help is printed and the program exits at once, before the other arguments are checked.
        if (a == "-h" || a == "--help") {
            std::printf("%s\n%s", UsageText, HelpText);
            return ExitOk;
        } else if (a == "-l" || a == "--list") {
            o.list = true;
        } else if (a == "-C" || a == "--record") {
            o.record = true;
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "-D" || a == "--device") {
            auto s = value("DEVICE");
            if (!s)
                return Usage(a + " takes a DEVICE (a number from pelgar-wave -l, or part of a name)");
            o.device = *s;
        } else if (a == "-d" || a == "--duration") {
            auto s = value("SECONDS");
            if (!s || !Number(*s, 0, 86400, &v))
                return Usage(a + " takes SECONDS, 0..86400");
            o.duration = v;
        } else if (a == "--sine") {
            auto s = value("HZ");
            if (!s || !Number(*s, 1, 96000, &v))
                return Usage("--sine takes HZ, 1..96000");
            o.sineHz = v;
        } else if (a == "--level") {
            auto s = value("DBFS");
            if (!s || !Number(*s, -120, 0, &v))
                return Usage("--level takes DBFS, -120..0");
            o.level = v;
        } else if (a == "-r" || a == "--rate") {
            auto s = value("RATE");
            // Rates must be whole numbers, so 44100.5 is refused.
            if (!s || !Number(*s, 1000, 192000, &v) || v != std::floor(v))
                return Usage(a + " takes a RATE in Hz, 1000..192000");
            o.rate = static_cast<uint32_t>(v);
        } else if (a == "-c" || a == "--channels") {
            auto s = value("N");
            if (!s || (*s != "1" && *s != "2"))
                return Usage(a + " takes 1 or 2");
            o.channels = static_cast<uint32_t>(std::stoul(*s));
        } else if (a == "-b" || a == "--bits") {
            auto s = value("BITS");
            if (!s || (*s != "16" && *s != "24" && *s != "32"))
                return Usage(a + " takes 16, 24 or 32");
            o.bits = static_cast<uint32_t>(std::stoul(*s));
        } else if (a == "--socket") {
            auto s = value("PATH");
            if (!s)
                return Usage("--socket takes a PATH");
            o.socket = *s;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option " + a);
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            return Usage("one FILE only (" + o.file + " and " + a + ")");
        }
    }
    // Combinations are checked only after every option has been read, so their order on the line
    // does not matter.
    if (o.list && (o.record || !o.file.empty() || o.sineHz > 0))
        return Usage("-l lists; it takes no file, signal or recording");
    if (!o.list && o.record && o.file.empty())
        return Usage("-C records into a FILE.wav");
    if (!o.list && o.record && o.sineHz > 0)
        return Usage("--sine plays; it cannot be recorded");
    if (!o.list && !o.record && o.file.empty() && o.sineHz <= 0)
        return Usage("nothing to play: name a FILE.wav or --sine HZ");
    if (!o.list && !o.record && !o.file.empty() && o.sineHz > 0)
        return Usage("play a FILE or a --sine, not both");
    // -d is refused only when a file is played.
    if (!o.record && !o.list && o.duration >= 0 && o.sineHz <= 0)
        return Usage("-d sets how long the sine plays or the recording runs; a file plays whole");
    // Since bits starts at 16, -b 16 passes with playback while -b 24 does not.
    if (!o.record && (o.rate || o.channels || o.bits != 16))
        return Usage("-r, -c and -b set the recording's format; a file plays in its own");
    // The socket is given to the client library before any endpoint is listed or opened.
    if (!o.socket.empty())
        pelgar::win32::SetMachineSocket(o.socket);

    // The action has no flags set; its handler only sets g_interrupted.
    struct sigaction action{};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (o.list)
        return List();
    return o.record ? Record(o) : Play(o);
}
