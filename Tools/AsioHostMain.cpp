// pelgar-asiohost: an ASIO host as music software is one. It finds ASIO
// drivers where hosts look for them (the registry's ASIO key, then COM),
// opens one, shows what it offers, plays a WAV file or a test tone to outputs
// and records inputs into a WAV file, with a live line of buffer switches,
// late wake-ups and dropouts; and measures the round trip of a click through
// a loopback cable.
//
// The buffer switch runs on the driver's streaming thread and keeps to the
// real-time rules: it allocates nothing, takes no lock and blocks on nothing;
// recording goes through a ring that a writer thread drains into the file.
#include <windows.h>
#include <objbase.h>

#include <iasiodrv.h>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Exit codes for main; ParseOptions returns ExitUsage through UsageError and uses -1 to mean that
// help was printed.
constexpr int ExitDone = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitNoDriver = 3;

// Set from the signal handler and polled by Run's control loop every 20 ms; once set, the current
// run ends and no reopening follows.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

// Printed to stdout on --help and to stderr after every usage error.
const char* Usage =
    "usage: pelgar-asiohost [--driver NAME] COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  list                 the ASIO drivers installed\n"
    "  info                 channels, sample rates, clock sources, buffer sizes, latencies\n"
    "  run                  stream until SECONDS have passed or Ctrl-C\n"
    "  latency              a click from output 0 back to input 0 through a loopback cable\n"
    "\n"
    "Options of run and latency:\n"
    "  --buffer FRAMES      buffer size (default: the driver's preferred size)\n"
    "  --rate HZ            sample rate (default: the driver's current rate)\n"
    "  --outputs LIST       output channels, e.g. 0,1 (run default: 0,1)\n"
    "  --inputs LIST        input channels, e.g. 0,1 (run default: none)\n"
    "  --play FILE.wav      play a WAV file to the outputs (looped; channel k of the file to output k)\n"
    "  --tone HZ[:DBFS]     play a sine (default 440:-12 when nothing else is played)\n"
    "  --record FILE.wav    record the inputs into a 16-bit WAV file\n"
    "  --seconds S          stop after S seconds (run default: until Ctrl-C)\n"
    "  --quiet              no live line\n"
    "\n"
    "Exit codes: 0 done, 1 failed, 2 bad usage, 3 no ASIO driver or no device.\n";

// Returns ExitUsage so that ParseOptions can hand the message's exit code straight back as its
// nonzero result.
int UsageError(const std::string& message)
{
    std::fprintf(stderr, "pelgar-asiohost: %s\n%s", message.c_str(), Usage);
    return ExitUsage;
}

// ---- Finding drivers ------------------------------------------------------------------------

struct DriverEntry {
    std::string name;
    std::string classId;
    std::string description;
};

// Returns an empty string on any failure or when the value is not REG_SZ. One byte less than the
// buffer is offered, so a value stored without a closing zero still ends in one from the zero
// fill.
std::string QueryString(HKEY key, const char* value)
{
    char text[256] = {};
    DWORD bytes = sizeof text - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return "";
    return text;
}

// The drivers listed under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO, as hosts find them.
std::vector<DriverEntry> InstalledDrivers()
{
    std::vector<DriverEntry> drivers;
    HKEY asio = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS)
        return drivers;
    // Subkeys are enumerated by index until RegEnumKeyExA fails, so the end of the list and any
    // enumeration error both stop the loop; a subkey that cannot be opened or has no CLSID is
    // skipped, and the result keeps registry enumeration order.
    for (DWORD index = 0;; ++index) {
        char name[256];
        // Reset on every pass because RegEnumKeyExA overwrites it with the length of the name it
        // returned.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(asio, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY driver = nullptr;
        if (RegOpenKeyExA(asio, name, 0, KEY_READ, &driver) != ERROR_SUCCESS)
            continue;
        // The description is optional and may stay empty; only the class ID decides whether the
        // entry is kept.
        DriverEntry entry{name, QueryString(driver, "CLSID"), QueryString(driver, "Description")};
        RegCloseKey(driver);
        if (!entry.classId.empty())
            drivers.push_back(entry);
    }
    RegCloseKey(asio);
    return drivers;
}

IASIO* CreateDriver(const DriverEntry& entry)
{
    // Widens byte by byte, which is exact for the ASCII text of a braced class ID.
    std::wstring wide(entry.classId.begin(), entry.classId.end());
    CLSID classId{};
    if (FAILED(CLSIDFromString(wide.c_str(), &classId))) {
        std::fprintf(stderr, "pelgar-asiohost: %s: class ID %s is malformed\n", entry.name.c_str(),
                     entry.classId.c_str());
        return nullptr;
    }
    IASIO* driver = nullptr;
    // The driver's own class ID is also passed as the interface ID, which is how ASIO drivers hand
    // out their IASIO interface.
    HRESULT result = CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, classId, reinterpret_cast<void**>(&driver));
    if (FAILED(result) || !driver) {
        std::fprintf(stderr, "pelgar-asiohost: %s: the driver cannot be created (0x%08X)\n", entry.name.c_str(),
                     static_cast<unsigned>(result));
        return nullptr;
    }
    return driver;
}

// ---- Options ----------------------------------------------------------------------------------

struct Options {
    std::string driverName;
    std::string command;
    // Zero means the driver's preferred buffer size.
    long bufferSize = 0;
    // Zero means the rate the driver is already running at.
    double rate = 0.0;
    std::vector<long> outputs;
    std::vector<long> inputs;
    // Distinguishes an explicit "--outputs none" (an empty list) from no --outputs at all, so the
    // run default of 0,1 replaces only the latter.
    bool outputsGiven = false;
    std::string playFile;
    // Zero means no tone was asked for; every later check tests toneHz > 0.
    double toneHz = 0.0;
    double toneDbfs = -12.0;
    std::string recordFile;
    // Zero means stream until Ctrl-C (or, for latency, until the click returns or three seconds
    // pass).
    double seconds = 0.0;
    bool quiet = false;
};

// The whole text must be consumed and the value finite, so "", "12x", "inf" and "nan" are
// rejected.
bool ParseNumber(const std::string& text, double* value)
{
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' && std::isfinite(*value);
}

// Accepts "none" as an empty list, otherwise one or more comma-separated whole numbers from 0 to
// 63. For example, "0,2" gives {0,2}; "1.5", "64", "0,,1" and "0," fail, because an empty item
// does not parse.
bool ParseList(const std::string& text, std::vector<long>* list)
{
    list->clear();
    if (text == "none")
        return true;
    size_t start = 0;
    // The <= lets an item after a trailing comma be parsed as empty and rejected instead of being
    // silently dropped.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        double value = 0;
        if (!ParseNumber(item, &value) || value < 0 || value > 63 || value != std::floor(value))
            return false;
        list->push_back(long(value));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return !list->empty();
}

// Returns 0 to go on, -1 after --help, or ExitUsage. Options may appear in any order, and the
// first argument without a dash becomes the command.
int ParseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the following argument as the option's value and advances i past it; false when
        // no argument is left.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string text;
        double number = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return -1;
        } else if (arg == "--driver") {
            if (!value(&o->driverName))
                return UsageError("--driver needs a name");
        } else if (arg == "--buffer") {
            // Accepts 1 to 65536 frames; a fractional count is truncated by the long conversion.
            if (!value(&text) || !ParseNumber(text, &number) || number < 1 || number > 65536)
                return UsageError("--buffer needs a number of frames");
            o->bufferSize = long(number);
        } else if (arg == "--rate") {
            if (!value(&text) || !ParseNumber(text, &number) || number <= 0)
                return UsageError("--rate needs a rate in Hz");
            o->rate = number;
        } else if (arg == "--outputs") {
            if (!value(&text) || !ParseList(text, &o->outputs))
                return UsageError("--outputs needs channel numbers, e.g. 0,1 (or none)");
            o->outputsGiven = true;
        } else if (arg == "--inputs") {
            if (!value(&text) || !ParseList(text, &o->inputs))
                return UsageError("--inputs needs channel numbers, e.g. 0,1 (or none)");
        } else if (arg == "--play") {
            if (!value(&o->playFile))
                return UsageError("--play needs a WAV file");
        } else if (arg == "--tone") {
            if (!value(&text))
                return UsageError("--tone needs HZ[:DBFS]");
            // Text before the colon is the frequency and text after it the level; without a colon
            // the level stays -12. For example, "1000:-6" gives 1000 Hz at -6 dBFS. A frequency of
            // 0 passes and then counts as no tone.
            size_t colon = text.find(':');
            double level = -12.0;
            if (!ParseNumber(text.substr(0, colon), &number) || number < 0 ||
                (colon != std::string::npos && (!ParseNumber(text.substr(colon + 1), &level) || level > 0)))
                return UsageError("--tone needs HZ[:DBFS] with a level of at most 0 dBFS");
            o->toneHz = number;
            o->toneDbfs = level;
        } else if (arg == "--record") {
            if (!value(&o->recordFile))
                return UsageError("--record needs a WAV file");
        } else if (arg == "--seconds") {
            if (!value(&text) || !ParseNumber(text, &number) || number <= 0)
                return UsageError("--seconds needs a positive number");
            o->seconds = number;
        } else if (arg == "--quiet") {
            o->quiet = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        } else if (o->command.empty()) {
            o->command = arg;
        } else {
            return UsageError("unexpected argument " + arg);
        }
    }
    if (o->command.empty())
        return UsageError("a command is needed");
    if (o->command != "list" && o->command != "info" && o->command != "run" && o->command != "latency")
        return UsageError("unknown command " + o->command);
    // Tests toneHz > 0, so "--tone 0" alongside --play is accepted and the file plays.
    if (!o->playFile.empty() && o->toneHz > 0)
        return UsageError("--play and --tone exclude each other");
    if (!o->recordFile.empty() && o->inputs.empty())
        return UsageError("--record needs --inputs");
    // Only run gets the 0,1 default; latency ignores these lists and always uses output 0 and
    // input 0.
    if (o->command == "run" && !o->outputsGiven)
        o->outputs = {0, 1};
    return 0;
}

// ---- Streaming ---------------------------------------------------------------------------------

// One producer (the buffer switch), one consumer (the writer thread).
class SampleRing {
public:
    // Capacity is counted in samples, not frames.
    explicit SampleRing(size_t samples) : data_(samples) {}
    // Samples that do not fit are counted as lost.
    void write(const int32_t* samples, size_t n)
    {
        // Both indices only ever grow and are reduced modulo the capacity at each access, so w - r
        // is the fill level even after size_t wraps. For example, with capacity 8, w 10 and r 5, 3
        // slots are free and a 4-sample write is dropped.
        size_t w = write_.load(std::memory_order_relaxed);
        size_t r = read_.load(std::memory_order_acquire);
        // All or nothing: a block that does not fit whole is counted in lost_ and none of it is
        // written, so interleaved frames never split. The acquire load of read_ ensures the slots
        // the reader has released are no longer being read.
        if (data_.size() - (w - r) < n) {
            lost_.fetch_add(n, std::memory_order_relaxed);
            return;
        }
        for (size_t i = 0; i < n; ++i)
            data_[(w + i) % data_.size()] = samples[i];
        // The release pairs with the reader's acquire load of write_, so the reader sees the
        // samples before it sees the new index.
        write_.store(w + n, std::memory_order_release);
    }
    size_t read(int32_t* out, size_t max)
    {
        size_t r = read_.load(std::memory_order_relaxed);
        // Copies at most max samples of what is available and returns the count, which is 0 when
        // the ring is empty.
        size_t n = std::min(max, write_.load(std::memory_order_acquire) - r);
        for (size_t i = 0; i < n; ++i)
            out[i] = data_[(r + i) % data_.size()];
        read_.store(r + n, std::memory_order_release);
        return n;
    }
    uint64_t lost() const { return lost_.load(); }

private:
    std::vector<int32_t> data_;
    std::atomic<size_t> write_{0};
    std::atomic<size_t> read_{0};
    std::atomic<uint64_t> lost_{0};
};

// Shared between Run on the control thread and ProcessBuffer on the driver's streaming thread. Run
// fills it before createBuffers and resets the per-run fields on every opening.
struct Stream {
    long bufferSize = 0;
    double rate = 48000.0;
    // Position k in this vector, not the hardware channel number, is what ProcessBuffer uses to
    // pick a file channel.
    std::vector<ASIOBufferInfo> infos; // outputs first, then inputs
    size_t outputCount = 0;
    // What is played: a file (interleaved, looped) or a tone.
    std::vector<int32_t> file;
    int fileChannels = 0;
    size_t filePosition = 0;
    // Phase is kept in cycles within [0, 1), and the step is cycles per frame, i.e. tone Hz
    // divided by the sample rate.
    double tonePhase = 0.0, toneStep = 0.0, toneAmplitude = 0.0;
    // Recording: interleaved frames of the inputs.
    SampleRing* recording = nullptr;
    // Sized by Run before streaming starts, so the buffer switch can interleave into it without
    // allocating.
    std::vector<int32_t> frame; // room for one buffer of interleaved input
    // Latency: a click on output 0, its return on input 0.
    bool latencyMode = false;
    // Frame numbers counted from the start of the current run; -1 means unset.
    int64_t clickAt = -1, heardAt = -1;
    int64_t framesDone = 0;
    // Counters for the live line.
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> late{0};
    std::atomic<uint64_t> dropouts{0};
    Clock::time_point lastSwitch{};
    // Steady-clock tick count of this run's first switch; 0 means no switch has happened yet.
    std::atomic<Clock::rep> firstSwitch{0};
    // Because switches keeps counting across reopenings, the dropout estimate subtracts this
    // baseline.
    uint64_t runSwitches = 0; // switches of the runs before this one
    // What the driver asked for.
    std::atomic<bool> resetRequested{false};
    // The size the driver asked for through kAsioBufferSizeChange, taken by the next opening when
    // --buffer is not given.
    std::atomic<long> newBufferSize{0};
};

// The ASIO callbacks carry no context pointer, so they reach the stream through this global, which
// Run sets before any driver is opened.
Stream* g_stream = nullptr;

// index selects which half of every double buffer to fill and read. Every buffer is accessed as
// 32-bit integer samples.
void ProcessBuffer(long index)
{
    Stream& s = *g_stream;
    const auto now = Clock::now();
    // The first switch of a run only records its time. Later switches count as late when more than
    // 1.5 periods have passed; at 256 frames and 48 kHz that is over 8 ms after a 5.33 ms period.
    if (s.lastSwitch == Clock::time_point{})
        s.firstSwitch.store(now.time_since_epoch().count(), std::memory_order_release);
    else if (std::chrono::duration<double>(now - s.lastSwitch).count() > 1.5 * double(s.bufferSize) / s.rate)
        s.late.fetch_add(1, std::memory_order_relaxed);
    s.lastSwitch = now;

    const long n = s.bufferSize;
    for (size_t o = 0; o < s.outputCount; ++o) {
        auto* out = static_cast<int32_t*>(s.infos[o].buffers[index]);
        for (long i = 0; i < n; ++i) {
            int32_t sample = 0;
            if (s.latencyMode) {
                // A single-sample impulse on output 0 at absolute frame clickAt. At 48 kHz clickAt
                // is 24000, so with 256-frame buffers it lands in the buffer that starts at 23808,
                // at i = 192.
                const int64_t at = s.framesDone + i;
                sample = (o == 0 && at == s.clickAt) ? 0x40000000 : 0;
            } else if (!s.file.empty()) {
                const size_t frames = s.file.size() / size_t(s.fileChannels);
                // The file loops, and output position o takes file channel o; outputs beyond the
                // file's channels get silence. With --outputs 2,3, file channel 0 plays on
                // hardware output 2.
                const size_t position = (s.filePosition + size_t(i)) % frames;
                sample = int(o) < s.fileChannels ? s.file[position * size_t(s.fileChannels) + o] : 0;
            } else if (s.toneStep > 0.0) {
                // The phase is computed per frame from the buffer's starting phase, so every
                // output carries the same sine. An amplitude of 10^(-12/20) ≈ 0.251 gives a -12
                // dBFS tone.
                const double phase = s.tonePhase + s.toneStep * double(i);
                sample = int32_t(s.toneAmplitude * std::sin(2.0 * M_PI * (phase - std::floor(phase))) * 2147483647.0);
            }
            out[i] = sample;
        }
    }
    // Advanced once after all outputs are written, so every output reads the same frames in each
    // buffer.
    if (!s.file.empty())
        s.filePosition = (s.filePosition + size_t(n)) % (s.file.size() / size_t(s.fileChannels));
    if (s.toneStep > 0.0) {
        s.tonePhase += s.toneStep * double(n);
        // Keeping the phase within [0, 1) stops it from growing and losing double precision over
        // long runs.
        s.tonePhase -= std::floor(s.tonePhase);
    }

    const size_t inputs = s.infos.size() - s.outputCount;
    // Only the first input, input 0 in latency mode, is scanned, and only until the first sample
    // above a quarter of the click's height; that frame becomes heardAt.
    if (s.latencyMode && inputs > 0 && s.clickAt >= 0 && s.heardAt < 0) {
        const auto* in = static_cast<const int32_t*>(s.infos[s.outputCount].buffers[index]);
        for (long i = 0; i < n && s.heardAt < 0; ++i)
            if (std::abs(int64_t(in[i])) > 0x10000000)
                s.heardAt = s.framesDone + i;
    }
    if (s.recording && inputs > 0) {
        // Interleaves frame i of input k into slot i * inputs + k; with two inputs, frame 3 of
        // input 1 goes to slot 7. The ring takes the whole buffer or drops it.
        for (long i = 0; i < n; ++i)
            for (size_t k = 0; k < inputs; ++k)
                s.frame[size_t(i) * inputs + k] = static_cast<const int32_t*>(s.infos[s.outputCount + k].buffers[index])[i];
        s.recording->write(s.frame.data(), size_t(n) * inputs);
    }
    // framesDone is the timeline the click and the echo are measured against; Run resets it on
    // every opening.
    s.framesDone += n;
    s.switches.fetch_add(1, std::memory_order_relaxed);
}

// Both kinds of buffer switch do the same work, and the time info is handed back unchanged.
void BufferSwitch(long index, ASIOBool) { ProcessBuffer(index); }
ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, long index, ASIOBool)
{
    ProcessBuffer(index);
    return time;
}
// A rate change is handled like a reset request: the control loop closes the driver and opens it
// again.
void SampleRateDidChange(ASIOSampleRate) { g_stream->resetRequested.store(true); }
// Reports support only for the four selectors handled below. Reset and buffer-size change only set
// flags here; the control thread does the reopening, because a callback must not tear down the
// driver that called it.
long AsioMessage(long selector, long value, void*, double*)
{
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioResetRequest || value == kAsioBufferSizeChange || value == kAsioSupportsTimeInfo ||
               value == kAsioEngineVersion;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
        g_stream->resetRequested.store(true);
        return 1;
    case kAsioBufferSizeChange:
        g_stream->newBufferSize.store(value);
        g_stream->resetRequested.store(true);
        return 1;
    case kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}
// Initialiser order follows the ASIOCallbacks layout: buffer switch, rate change, message, then
// time-info buffer switch.
ASIOCallbacks g_callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};

// ---- Driver sessions ----------------------------------------------------------------------------

class Session {
public:
    // Takes over one reference to the driver and releases it on destruction.
    explicit Session(IASIO* driver) : driver_(driver) {}
    // Undoes only the steps that succeeded: stop, then disposeBuffers, then Release, in the order
    // ASIO needs; Run sets the two flags right after each step succeeds.
    ~Session()
    {
        if (started_)
            driver_->stop();
        if (buffers_)
            driver_->disposeBuffers();
        driver_->Release();
    }
    IASIO* operator->() { return driver_; }
    std::string error()
    {
        // The zero fill leaves an empty string if the driver writes nothing.
        char text[256] = {};
        driver_->getErrorMessage(text);
        return text;
    }
    bool buffers_ = false;
    bool started_ = false;

private:
    IASIO* driver_;
};

// Opens the driver named (or the only/first one); null with a message.
std::unique_ptr<Session> OpenDriver(const Options& o, int* exitCode)
{
    // Without --driver, the first entry in registry enumeration order is chosen.
    std::vector<DriverEntry> drivers = InstalledDrivers();
    const DriverEntry* chosen = nullptr;
    for (const DriverEntry& d : drivers)
        if (o.driverName.empty() || d.name == o.driverName) {
            chosen = &d;
            break;
        }
    if (!chosen) {
        std::fprintf(stderr, "pelgar-asiohost: %s\n",
                     o.driverName.empty() ? "no ASIO driver is installed" : ("no ASIO driver named " + o.driverName).c_str());
        *exitCode = ExitNoDriver;
        return nullptr;
    }
    IASIO* driver = CreateDriver(*chosen);
    if (!driver) {
        *exitCode = ExitFailed;
        return nullptr;
    }
    auto session = std::make_unique<Session>(driver);
    // init gets no window handle. A failed init reports the driver's own message and maps to the
    // "no driver or no device" exit code; the Session destructor then only releases the driver,
    // since neither flag is set.
    if ((*session)->init(nullptr) != ASIOTrue) {
        std::fprintf(stderr, "pelgar-asiohost: %s: %s\n", chosen->name.c_str(), session->error().c_str());
        *exitCode = ExitNoDriver;
        return nullptr;
    }
    return session;
}

// Reads only the registry and creates no driver, so main calls it before COM is initialised.
int ListDrivers()
{
    std::vector<DriverEntry> drivers = InstalledDrivers();
    if (drivers.empty()) {
        std::fprintf(stderr, "pelgar-asiohost: no ASIO driver is installed\n");
        return ExitNoDriver;
    }
    for (const DriverEntry& d : drivers)
        std::printf("%s  %s%s%s\n", d.name.c_str(), d.classId.c_str(), d.description.empty() ? "" : "  ",
                    d.description.c_str());
    return ExitDone;
}

int ShowInfo(const Options& o)
{
    int code = ExitFailed;
    auto session = OpenDriver(o, &code);
    if (!session)
        return code;
    Session& s = *session;
    char name[64] = {};
    s->getDriverName(name);
    std::printf("driver: %s, version %ld\n", name, s->getDriverVersion());
    long inputs = 0, outputs = 0;
    if (s->getChannels(&inputs, &outputs) != ASE_OK) {
        std::fprintf(stderr, "pelgar-asiohost: the driver does not tell its channels\n");
        return ExitFailed;
    }
    std::printf("channels: %ld in, %ld out\n", inputs, outputs);
    // Runs once with input set (inputs listed first) and then with input clear (outputs). A
    // channel whose info the driver refuses is skipped without a message.
    for (int input = 1; input >= 0; --input)
        for (long c = 0; c < (input ? inputs : outputs); ++c) {
            ASIOChannelInfo info{};
            info.channel = int32_t(c);
            info.isInput = input;
            if (s->getChannelInfo(&info) == ASE_OK)
                std::printf("  %s %ld: %s (sample type %d)\n", input ? "in " : "out", c, info.name, info.type);
        }
    ASIOSampleRate rate = 0;
    s->getSampleRate(&rate);
    std::printf("sample rate: %.0f Hz; offered:", rate);
    // Probes a fixed list of common rates, so a rate the driver supports outside the list is not
    // shown.
    for (double r : {32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0})
        if (s->canSampleRate(r) == ASE_OK)
            std::printf(" %.0f", r);
    std::printf("\n");
    ASIOClockSource clocks[8];
    // Passed in as the array's capacity and returned as the number of sources; the loop caps it at
    // 8 as well.
    long clockCount = 8;
    if (s->getClockSources(clocks, &clockCount) == ASE_OK)
        for (long c = 0; c < clockCount && c < 8; ++c)
            std::printf("clock source %d: %s%s\n", clocks[c].index, clocks[c].name,
                        clocks[c].isCurrentSource ? " (current)" : "");
    long minSize, maxSize, preferred, granularity;
    if (s->getBufferSize(&minSize, &maxSize, &preferred, &granularity) == ASE_OK)
        std::printf("buffer sizes: %ld to %ld frames, preferred %ld, granularity %ld\n", minSize, maxSize, preferred,
                    granularity);
    long inLatency = 0, outLatency = 0;
    // Milliseconds are frames / rate × 1000; for example, 256 frames at 48000 Hz gives 5.33 ms. A
    // rate of 0 prints 0 ms instead of dividing by zero.
    if (s->getLatencies(&inLatency, &outLatency) == ASE_OK)
        std::printf("latencies: input %ld frames (%.2f ms), output %ld frames (%.2f ms)\n", inLatency,
                    rate > 0 ? 1000.0 * inLatency / rate : 0.0, outLatency, rate > 0 ? 1000.0 * outLatency / rate : 0.0);
    return ExitDone;
}

bool LoadWav(const std::string& path, Stream* stream, std::string* error)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        *error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    // The frame limit is ten minutes at 48 kHz, whatever the file's own rate.
    if (info.frames <= 0 || info.channels <= 0 || info.frames > int64_t(48000) * 600) {
        sf_close(file);
        *error = path + ": empty or longer than ten minutes";
        return false;
    }
    stream->file.resize(size_t(info.frames) * size_t(info.channels));
    stream->fileChannels = info.channels;
    // sf_readf_int delivers interleaved samples scaled to the 32-bit integer range that
    // ProcessBuffer writes out.
    sf_count_t got = sf_readf_int(file, stream->file.data(), info.frames);
    sf_close(file);
    // Shrinks to the frames actually read but keeps at least one frame, so the modulo by frame
    // count in ProcessBuffer never divides by zero.
    stream->file.resize(size_t(std::max<sf_count_t>(got, 1)) * size_t(info.channels));
    return true;
}

// Streams until stopped, time runs out, or (latency) the click came back.
// Reopens the driver when it asks for a reset.
int Run(const Options& o)
{
    Stream stream;
    g_stream = &stream;
    std::string error;
    if (!o.playFile.empty() && !LoadWav(o.playFile, &stream, &error)) {
        std::fprintf(stderr, "pelgar-asiohost: %s\n", error.c_str());
        return ExitFailed;
    }
    const bool latency = o.command == "latency";
    // Latency always measures output 0 back to input 0, whatever --outputs and --inputs say.
    std::vector<long> outputs = latency ? std::vector<long>{0} : o.outputs;
    std::vector<long> inputs = latency ? std::vector<long>{0} : o.inputs;

    // Declared outside the loop, so one file, one ring and one writer thread serve every reopening
    // of the driver.
    std::unique_ptr<SampleRing> ring;
    SNDFILE* recordFile = nullptr;
    std::atomic<bool> writerDone{false};
    std::thread writer;

    const auto begin = Clock::now();
    // Kept across reopenings; it changes only to a size the driver asked for, and only when
    // --buffer was not given.
    long bufferSize = o.bufferSize;
    int reopenings = 0;
    int code = ExitDone;
    for (;;) {
        // The previous session was destroyed at the end of the last pass, so the driver is
        // stopped, its buffers disposed and released before it is opened again.
        auto session = OpenDriver(o, &code);
        if (!session)
            return code;
        Session& s = *session;
        if (o.rate > 0 && s->setSampleRate(o.rate) != ASE_OK) {
            std::fprintf(stderr, "pelgar-asiohost: the driver cannot run at %.0f Hz\n", o.rate);
            return ExitFailed;
        }
        s->getSampleRate(&stream.rate);
        long minSize, maxSize, preferred, granularity;
        s->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        if (stream.newBufferSize.load() > 0 && o.bufferSize == 0)
            bufferSize = stream.newBufferSize.exchange(0);
        if (bufferSize == 0)
            bufferSize = preferred;
        stream.bufferSize = bufferSize;
        stream.infos.clear();
        for (long c : outputs)
            stream.infos.push_back(ASIOBufferInfo{ASIOFalse, int32_t(c), {}});
        for (long c : inputs)
            stream.infos.push_back(ASIOBufferInfo{ASIOTrue, int32_t(c), {}});
        stream.outputCount = outputs.size();
        // At least one buffer long even with no inputs, so the size stays nonzero.
        stream.frame.assign(size_t(bufferSize) * std::max<size_t>(inputs.size(), 1), 0);
        // A tone plays when asked for, or as a 440 Hz default when nothing else plays outside
        // latency. Its step is recomputed from the rate the driver reports on each opening.
        if (o.toneHz > 0 || (o.playFile.empty() && !latency)) {
            const double hz = o.toneHz > 0 ? o.toneHz : 440.0;
            stream.toneStep = hz / stream.rate;
            stream.toneAmplitude = std::pow(10.0, o.toneDbfs / 20.0);
        }
        stream.latencyMode = latency;
        // Half a second of frames at the current rate: 24000 at 48 kHz.
        stream.clickAt = latency ? int64_t(stream.rate / 2) : -1; // half a second in
        stream.heardAt = -1;
        stream.framesDone = 0;
        stream.lastSwitch = {};
        stream.firstSwitch.store(0);
        stream.runSwitches = stream.switches.load();
        stream.resetRequested.store(false);

        // The file is opened on the first opening only, with that opening's rate, so later
        // reopenings keep appending to it.
        if (!o.recordFile.empty() && !recordFile) {
            SF_INFO info{};
            info.samplerate = int(stream.rate);
            info.channels = int(inputs.size());
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            recordFile = sf_open(o.recordFile.c_str(), SFM_WRITE, &info);
            if (!recordFile) {
                std::fprintf(stderr, "pelgar-asiohost: %s: %s\n", o.recordFile.c_str(), sf_strerror(nullptr));
                return ExitFailed;
            }
            // Holds four seconds of interleaved input; at 48 kHz with two inputs that is 384000
            // samples.
            ring = std::make_unique<SampleRing>(size_t(stream.rate) * inputs.size() * 4);
            stream.recording = ring.get();
            writer = std::thread([&] {
                std::vector<int32_t> chunk(8192 * inputs.size());
                for (;;) {
                    // The flag is read before draining, so after Run sets it the writer makes one
                    // more full drain and catches every sample written before streaming stopped.
                    const bool last = writerDone.load();
                    size_t n;
                    // The counts here are samples, not frames; libsndfile converts the 32-bit
                    // values to the file's 16-bit format.
                    while ((n = ring->read(chunk.data(), chunk.size())) > 0)
                        sf_write_int(recordFile, chunk.data(), sf_count_t(n));
                    if (last)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        }

        // createBuffers fills in the buffer pointers of stream.infos, which ProcessBuffer reads,
        // and installs the callbacks.
        ASIOError created = s->createBuffers(stream.infos.data(), long(stream.infos.size()), bufferSize, &g_callbacks);
        if (created != ASE_OK) {
            std::fprintf(stderr, "pelgar-asiohost: buffers of %ld frames refused (%ld): %s\n", bufferSize, created,
                         s.error().c_str());
            code = ExitFailed;
            break;
        }
        s.buffers_ = true;
        long inLatency = 0, outLatency = 0;
        s->getLatencies(&inLatency, &outLatency);
        std::printf("streaming at %.0f Hz, %ld frames, %zu out, %zu in; latencies %ld in, %ld out\n", stream.rate,
                    bufferSize, outputs.size(), inputs.size(), inLatency, outLatency);
        std::fflush(stdout);
        if (s->start() != ASE_OK) {
            std::fprintf(stderr, "pelgar-asiohost: the driver does not start: %s\n", s.error().c_str());
            code = ExitFailed;
            break;
        }
        s.started_ = true;

        uint64_t lastSwitches = 0;
        auto lastLine = Clock::now();
        bool finished = false;
        // The control loop wakes every 20 ms and ends on Ctrl-C, a reset request, elapsed time, or
        // the latency result.
        while (!g_stop.load() && !stream.resetRequested.load()) {
            // The thread that opened the driver dispatches its window
            // messages, as a host's main thread does (device removal comes
            // this way).
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&message);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto now = Clock::now();
            if (o.seconds > 0 && std::chrono::duration<double>(now - begin).count() >= o.seconds) {
                finished = true;
                break;
            }
            // Latency ends when the echo is heard or after three seconds of frames, which leaves
            // 2.5 s for the click to return.
            if (latency && (stream.heardAt >= 0 || stream.framesDone > int64_t(stream.rate * 3))) {
                finished = true;
                break;
            }
            // Buffers the time since the first switch allowed and the driver
            // did not hand over (beyond a few in flight) were lost.
            if (const Clock::rep first = stream.firstSwitch.load(std::memory_order_acquire)) {
                const double elapsed =
                    std::chrono::duration<double>(now - Clock::time_point(Clock::duration(first))).count();
                const double expected = elapsed * stream.rate / double(bufferSize);
                const double handed = double(stream.switches.load() - stream.runSwitches);
                const double missing = expected - handed - 4.0;
                if (missing > double(stream.dropouts.load()))
                    stream.dropouts.store(uint64_t(missing));
            }
            if (!o.quiet && now - lastLine >= std::chrono::seconds(1)) {
                const uint64_t switches = stream.switches.load();
                // Switch rate over the last line's interval; \r makes each new line overwrite the
                // previous one.
                const double per = double(switches - lastSwitches) /
                                   std::chrono::duration<double>(now - lastLine).count();
                std::fprintf(stderr, "\r%7.1f buffer switches/s  late %llu  dropouts %llu  recorded-lost %llu ", per,
                             static_cast<unsigned long long>(stream.late.load()),
                             static_cast<unsigned long long>(stream.dropouts.load()),
                             static_cast<unsigned long long>(ring ? ring->lost() : 0));
                lastSwitches = switches;
                lastLine = now;
            }
        }
        if (!o.quiet)
            std::fprintf(stderr, "\n");
        if (latency && finished) {
            if (stream.heardAt < 0) {
                std::fprintf(stderr, "pelgar-asiohost: the click did not come back (is input 0 on the loopback cable?)\n");
                code = ExitFailed;
            } else {
                // The echo frame minus the click frame gives the measured round trip, printed next
                // to the driver's reported input plus output latency.
                const int64_t measured = stream.heardAt - stream.clickAt;
                std::printf("round trip: %lld frames (%.2f ms) measured; %ld frames (%.2f ms) reported (input %ld + output %ld)\n",
                            static_cast<long long>(measured), 1000.0 * double(measured) / stream.rate,
                            inLatency + outLatency, 1000.0 * double(inLatency + outLatency) / stream.rate, inLatency,
                            outLatency);
            }
        }
        // Only a reset request reaches the code below; elapsed time, the latency result and Ctrl-C
        // all end the loop.
        if (finished || g_stop.load())
            break;
        // The driver asked for a reset: close it and open it again.
        if (++reopenings > 20) {
            std::fprintf(stderr, "pelgar-asiohost: the driver keeps asking for resets; giving up\n");
            code = ExitFailed;
            break;
        }
        std::printf("the driver asked for a reset: reopening\n");
        std::fflush(stdout);
    }
    std::printf("buffer switches %llu, late wake-ups %llu, dropouts %llu\n",
                static_cast<unsigned long long>(stream.switches.load()),
                static_cast<unsigned long long>(stream.late.load()),
                static_cast<unsigned long long>(stream.dropouts.load()));
    // Joined after the loop, when the last session has already stopped the driver, so no more
    // samples arrive while the ring is drained.
    if (writer.joinable()) {
        writerDone.store(true);
        writer.join();
    }
    // Closed after the join, so everything the writer drained is in the file.
    if (recordFile)
        sf_close(recordFile);
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // -1 (help printed) becomes a successful exit; any other nonzero value is already an exit
    // code.
    if (int parsed = ParseOptions(argc, argv, &options); parsed != 0)
        return parsed < 0 ? ExitDone : parsed;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (options.command == "list")
        return ListDrivers();
    // COM is initialised on this thread because the driver is created, initialised and driven from
    // it; CoFreeUnusedLibraries lets the driver's DLL unload before COM shuts down.
    CoInitialize(nullptr);
    int code = options.command == "info" ? ShowInfo(options) : Run(options);
    CoFreeUnusedLibraries();
    CoUninitialize();
    return code;
}
