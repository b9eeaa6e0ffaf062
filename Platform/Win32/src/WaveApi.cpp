// The wave API over the machine's audio engine. An open device is a session
// in the machine (WaveOpen); a header written or added is one buffer of the
// session (WaveBuffer: a render buffer's bytes go with it), known by a tag,
// and comes back with WaveDone (a capture buffer with the bytes recorded) or,
// when the endpoint goes away, with WaveEnded. Headers are handed back in the
// order they were queued. Callbacks run on the device's own callback thread,
// in the process that opened it.
#include "ClientProcess.h"

#include <mmsystem.h>

#include <pelgar/win32/Client.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace pelgar::win32 {

using namespace protocol;

namespace {

constexpr WORD WaveFormatIeeeFloat = 3;
constexpr WORD WaveFormatExtensible = 0xFFFE;
// 22 = 2 bytes of valid bits + 4 of channel mask + 16 of sub-format, the offsets ReadFormat reads
// after WAVEFORMATEX.
constexpr WORD ExtensibleExtraBytes = 22; // valid bits, channel mask, sub-format
// Any open flag outside this set is refused with MMSYSERR_INVALFLAG.
constexpr DWORD OpenFlags = CALLBACK_TYPEMASK | WAVE_FORMAT_QUERY | WAVE_ALLOWSYNC | WAVE_MAPPED | WAVE_FORMAT_DIRECT;

MMRESULT FromStatus(int32_t s)
{
    switch (s) {
    case status::Success:
        return MMSYSERR_NOERROR;
    case status::NotFound:
        return MMSYSERR_BADDEVICEID;
    case status::NotSupported:
        return WAVERR_BADFORMAT;
    case status::NoMemory:
    case status::InsufficientResources:
        return MMSYSERR_NOMEM;
    case status::DeviceRemoved:
        return MMSYSERR_NODRIVER;
    case status::InvalidHandle:
        return MMSYSERR_INVALHANDLE;
    case status::InvalidParameter:
        return MMSYSERR_INVALPARAM;
    default:
        // Any status not listed above becomes MMSYSERR_ERROR.
        return MMSYSERR_ERROR;
    }
}

// One header handed to the machine. `finished` is set when the machine returns it while an earlier
// header is still out, so it can wait its turn to be handed back.
struct Queued {
    WAVEHDR* header;
    uint64_t tag;
    bool finished = false;
};

class WaveDevice : public std::enable_shared_from_this<WaveDevice> {
public:
    WaveDevice(bool capture, const std::shared_ptr<ClientProcess>& process, uint64_t session, DWORD callbackType,
               DWORD_PTR callback, DWORD_PTR instance, uint32_t blockAlign, uint32_t rate)
        : capture(capture), process(process), owner(process.get()), session(session), callbackType(callbackType),
          callback(callback), instance(instance), blockAlign(blockAlign), rate(rate)
    {
    }

    // One request of this device's session; false when its process or the
    // machine is gone.
    bool request(FrameType type, const std::vector<char>& payload, int32_t* status,
                 std::vector<char>* answer = nullptr)
    {
        auto p = process.lock();
        return p && p->request(type, payload, status, answer);
    }

    const bool capture;
    // The device does not keep its process alive: a process that ends takes
    // its sessions with it, and the device only answers that it is gone.
    const std::weak_ptr<ClientProcess> process;
    // The raw pointer is kept only to compare identity with a process, and it stays comparable
    // after the weak pointer has expired.
    const ClientProcess* const owner;
    const uint64_t session;
    const DWORD callbackType;
    const DWORD_PTR callback;
    const DWORD_PTR instance;
    const uint32_t blockAlign;
    const uint32_t rate;
    // Set under g_devicesLock before start(), so the callback thread sees the final value;
    // callbacks pass this value as the device handle.
    uintptr_t handle = 0;

    UINT doneMessage() const { return capture ? WIM_DATA : WOM_DONE; }

    // The headers queued, in order; guarded by lock.
    std::mutex lock;
    std::deque<Queued> queue;
    // Tags start at 1, grow by one per queued header, and are never reused within a device.
    uint64_t nextTag = 1;
    // Once ended, new buffers are refused and the machine is no longer asked for control commands.
    bool ended = false;
    bool orphaned = false; // its process ended (its address may be reused)

    // Hands back the finished headers at the front of the queue (all of
    // them when everything is to go). Called with lock held.
    void handBackLocked(bool everything)
    {
        // Handing back stops at the first unfinished header, which keeps the queued order. With
        // tags 1, 2, 3 queued and 2 finished, nothing comes back; when 1 finishes, 1 and 2 come
        // back and 3 stays.
        while (!queue.empty() && (everything || queue.front().finished)) {
            WAVEHDR* header = queue.front().header;
            queue.pop_front();
            // Published with release: a program that reads WHDR_DONE with
            // acquire (or after its callback) sees the header's bytes too.
            DWORD flags = (header->dwFlags & ~static_cast<DWORD>(WHDR_INQUEUE)) | WHDR_DONE;
            std::atomic_ref<DWORD>(header->dwFlags).store(flags, std::memory_order_release);
            notifyLocked(doneMessage(), header);
        }
    }

    void notify(UINT message, WAVEHDR* header)
    {
        std::lock_guard<std::mutex> held(lock);
        notifyLocked(message, header);
    }

    void start()
    {
        // The thread holds the device, so one closed from its own callback
        // (which the real API forbids) still finds it.
        thread_ = std::thread([self = shared_from_this()] { self->callbackLoop(); });
    }

    // Sends the close message and ends the callback thread once it has
    // delivered everything.
    void finish()
    {
        {
            std::lock_guard<std::mutex> held(lock);
            // The close message is queued after everything before it, and the loop returns only
            // once the queue is empty, so every earlier callback is delivered before the close.
            notifyLocked(capture ? WIM_CLOSE : WOM_CLOSE, nullptr);
            closing_ = true;
            ready_.notify_all();
        }
        // A thread cannot join itself, so a close from inside a callback detaches the thread
        // instead.
        if (std::this_thread::get_id() == thread_.get_id())
            thread_.detach(); // closed from its own callback, which the real API forbids
        else if (thread_.joinable())
            thread_.join();
    }

private:
    void notifyLocked(UINT message, WAVEHDR* header)
    {
        // With no callback, nothing is queued and messages are dropped.
        if (callbackType == CALLBACK_NULL)
            return;
        callbacks_.emplace_back(message, header);
        ready_.notify_all();
    }

    void callbackLoop()
    {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            ready_.wait(held, [&] { return closing_ || !callbacks_.empty(); });
            if (callbacks_.empty())
                return;
            auto [message, header] = callbacks_.front();
            callbacks_.pop_front();
            // The lock is released during delivery, so a callback can call back into the wave
            // functions (which take this lock) without deadlock; a single thread keeps the
            // messages in order.
            held.unlock();
            deliver(message, header);
            held.lock();
        }
    }

    void deliver(UINT message, WAVEHDR* header)
    {
        auto p = process.lock();
        // Once the process is gone, only function callbacks still run; events, windows and threads
        // belonged to that process.
        if (!p && callbackType != CALLBACK_FUNCTION)
            return; // events, windows and threads of a process that ended
        ProcessScope scope(p);
        switch (callbackType) {
        case CALLBACK_FUNCTION:
            reinterpret_cast<LPDRVCALLBACK>(callback)(reinterpret_cast<HDRVR>(handle), message, instance,
                                                      reinterpret_cast<DWORD_PTR>(header), 0);
            break;
        case CALLBACK_EVENT:
            // An event is signalled once per message, whatever the message is.
            SetEvent(reinterpret_cast<HANDLE>(callback));
            break;
        case CALLBACK_WINDOW:
            // Window and thread callbacks get the device handle in wParam and the header in
            // lParam.
            PostMessageW(reinterpret_cast<HWND>(callback), message, handle, reinterpret_cast<LPARAM>(header));
            break;
        case CALLBACK_THREAD:
            PostThreadMessageW(static_cast<DWORD>(callback), message, handle, reinterpret_cast<LPARAM>(header));
            break;
        default:
            break;
        }
    }

    std::condition_variable ready_;
    std::deque<std::pair<UINT, WAVEHDR*>> callbacks_;
    bool closing_ = false;
    std::thread thread_;
};

// Devices a program leaves open live as long as the program.
std::mutex g_devicesLock;
// Allocated once and never freed; each entry holds its device alive until waveOutClose or
// waveInClose removes it.
std::map<uintptr_t, std::shared_ptr<WaveDevice>>& g_devices = *new std::map<uintptr_t, std::shared_ptr<WaveDevice>>;
// Each open takes the next value and moves the counter 8 further, so handles never repeat within a
// run.
uintptr_t g_nextDevice = 0x7A000;

std::shared_ptr<WaveDevice> Device(uintptr_t value, bool capture)
{
    std::lock_guard<std::mutex> held(g_devicesLock);
    auto it = g_devices.find(value);
    // The direction must match as well, so an output handle passed to an input function is an
    // invalid handle.
    if (it == g_devices.end() || it->second->capture != capture)
        return nullptr;
    return it->second;
}

std::shared_ptr<WaveDevice> DeviceOfSession(const ClientProcess* process, uint64_t session)
{
    std::lock_guard<std::mutex> held(g_devicesLock);
    for (const auto& [value, device] : g_devices)
        if (device->owner == process && device->session == session && !device->orphaned)
            return device;
    return nullptr;
}

struct Endpoint {
    std::wstring name;
    uint32_t channels;
    uint32_t formats;
};

// The engine's endpoints of a direction; none without a machine.
std::vector<Endpoint> Endpoints(bool capture)
{
    PayloadWriter w;
    w.u8(capture);
    int32_t s;
    std::vector<char> answer;
    if (!CurrentProcess().request(FrameType::WaveEndpoints, w.data(), &s, &answer) || s != status::Success)
        return {};
    PayloadReader r(answer);
    uint32_t count = r.u32();
    std::vector<Endpoint> list;
    // Reading stops at a truncated answer, and an endpoint that did not read whole is dropped.
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        Endpoint e;
        e.name = r.wstring();
        e.channels = r.u32();
        e.formats = r.u32();
        if (r.ok())
            list.push_back(std::move(e));
    }
    return list;
}

// The format a program hands waveOutOpen / waveInOpen, checked for what
// every PCM format must hold; the endpoint decides the rest.
MMRESULT ReadFormat(LPCWAVEFORMATEX pwfx, WaveFormat* format)
{
    if (!pwfx)
        return MMSYSERR_INVALPARAM;
    WaveFormat f;
    f.formatTag = pwfx->wFormatTag;
    f.channels = pwfx->nChannels;
    f.samplesPerSec = pwfx->nSamplesPerSec;
    f.blockAlign = pwfx->nBlockAlign;
    f.bitsPerSample = pwfx->wBitsPerSample;
    // For plain formats the valid bits equal the container width; only the extensible form may
    // give fewer.
    f.validBitsPerSample = pwfx->wBitsPerSample;
    if (f.formatTag == WaveFormatExtensible) {
        if (pwfx->cbSize < ExtensibleExtraBytes)
            return WAVERR_BADFORMAT;
        // The extra bytes follow the WAVEFORMATEX fields: valid bits at offset 0, channel mask at
        // 2, sub-format at 6.
        const auto* extra = reinterpret_cast<const char*>(pwfx) + sizeof(WAVEFORMATEX);
        WORD valid;
        std::memcpy(&valid, extra, 2);
        std::memcpy(&f.channelMask, extra + 2, 4);
        std::memcpy(f.subFormat, extra + 6, 16);
        f.validBitsPerSample = valid;
    } else if (f.formatTag != WAVE_FORMAT_PCM && f.formatTag != WaveFormatIeeeFloat) {
        return WAVERR_BADFORMAT;
    }
    // The sample width must be 8, 16, 24 or 32 bits, and blockAlign must be one frame: 2 channels
    // of 16 bits need 4, and 2 channels of 24 bits need 6.
    bool widthOk = f.bitsPerSample % 8 == 0 && f.bitsPerSample >= 8 && f.bitsPerSample <= 32 &&
                   f.validBitsPerSample <= f.bitsPerSample && f.validBitsPerSample > 0;
    if (f.channels == 0 || f.samplesPerSec == 0 || !widthOk ||
        f.blockAlign != f.channels * (f.bitsPerSample / 8))
        return WAVERR_BADFORMAT;
    *format = f;
    return MMSYSERR_NOERROR;
}

MMRESULT CheckCallback(DWORD type, DWORD_PTR callback)
{
    switch (type) {
    case CALLBACK_NULL:
        return MMSYSERR_NOERROR;
    case CALLBACK_FUNCTION:
        return callback ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
    case CALLBACK_EVENT: {
        // An event callback must be an event handle of the calling process.
        auto object = CurrentProcess().handle(reinterpret_cast<HANDLE>(callback));
        return object && object->kind == HandleObject::Kind::Event ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
    }
    case CALLBACK_WINDOW:
        // A null window is accepted; a thread callback's id is not checked at all.
        return !callback || IsWindow(reinterpret_cast<HWND>(callback)) ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
    case CALLBACK_THREAD:
        return MMSYSERR_NOERROR;
    default:
        return MMSYSERR_INVALFLAG;
    }
}

MMRESULT Open(bool capture, uintptr_t* handle, UINT deviceId, LPCWAVEFORMATEX pwfx, DWORD_PTR callback,
              DWORD_PTR instance, DWORD flags)
{
    if (flags & ~OpenFlags)
        return MMSYSERR_INVALFLAG;
    WaveFormat format;
    if (MMRESULT m = ReadFormat(pwfx, &format); m != MMSYSERR_NOERROR)
        return m;
    bool query = flags & WAVE_FORMAT_QUERY;
    DWORD callbackType = flags & CALLBACK_TYPEMASK;
    // A window callback with no window is treated as no callback.
    if (callbackType == CALLBACK_WINDOW && !callback)
        callbackType = CALLBACK_NULL;
    // A format query needs no handle and no valid callback, and it creates no device.
    if (!query) {
        if (!handle)
            return MMSYSERR_INVALPARAM;
        if (MMRESULT m = CheckCallback(callbackType, callback); m != MMSYSERR_NOERROR)
            return m;
    }
    PayloadWriter w;
    w.u8(capture);
    // WAVE_MAPPER is sent as device 0.
    w.u32(deviceId == WAVE_MAPPER ? 0 : deviceId);
    WriteWaveFormat(w, format);
    w.u8(query);
    int32_t s;
    std::vector<char> answer;
    auto process = CurrentProcessShared();
    if (!process->request(FrameType::WaveOpen, w.data(), &s, &answer))
        return MMSYSERR_BADDEVICEID; // no machine: no endpoints
    if (s != status::Success || query)
        return FromStatus(s);
    PayloadReader r(answer);
    uint64_t session = r.u64();
    auto device = std::make_shared<WaveDevice>(capture, process, session, callbackType, callback, instance,
                                               format.blockAlign, format.samplesPerSec);
    {
        std::lock_guard<std::mutex> held(g_devicesLock);
        device->handle = g_nextDevice;
        g_nextDevice += 8;
        g_devices[device->handle] = device;
    }
    // The callback thread starts before WOM_OPEN or WIM_OPEN is queued, and that message is the
    // first one it delivers.
    device->start();
    device->notify(capture ? WIM_OPEN : WOM_OPEN, nullptr);
    *handle = device->handle;
    return MMSYSERR_NOERROR;
}

MMRESULT Close(bool capture, uintptr_t handle)
{
    auto device = Device(handle, capture);
    if (!device)
        return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard<std::mutex> held(device->lock);
        // A device with headers still queued cannot be closed; the program must reset it first or
        // wait for the headers to come back.
        if (!device->queue.empty())
            return WAVERR_STILLPLAYING;
    }
    PayloadWriter w;
    w.u64(device->session);
    int32_t s;
    // The machine's answer is ignored, so a device is always closed here even when its process or
    // the machine is gone.
    device->request(FrameType::WaveClose, w.data(), &s); // gone already when the machine or process is
    {
        std::lock_guard<std::mutex> held(g_devicesLock);
        // The device is removed before finish(), so a new call with this handle fails at once
        // while the close message is being delivered.
        g_devices.erase(handle);
    }
    device->finish();
    return MMSYSERR_NOERROR;
}

MMRESULT Prepare(bool capture, uintptr_t handle, LPWAVEHDR pwh, UINT cbwh)
{
    auto device = Device(handle, capture);
    if (!device)
        return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR) || !pwh->lpData)
        return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> held(device->lock);
    // Preparing only sets the flag; no memory is locked or copied.
    pwh->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT Unprepare(bool capture, uintptr_t handle, LPWAVEHDR pwh, UINT cbwh)
{
    auto device = Device(handle, capture);
    if (!device)
        return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> held(device->lock);
    // A header still queued cannot be unprepared.
    if (pwh->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    pwh->dwFlags &= ~static_cast<DWORD>(WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

// waveOutWrite and waveInAddBuffer.
MMRESULT Queue(bool capture, uintptr_t handle, LPWAVEHDR pwh, UINT cbwh)
{
    auto device = Device(handle, capture);
    if (!device)
        return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR) || !pwh->lpData || pwh->dwBufferLength == 0)
        return MMSYSERR_INVALPARAM;
    // A loop that plays once is accepted and simply played; more than one loop is refused.
    if (!capture && (pwh->dwFlags & (WHDR_BEGINLOOP | WHDR_ENDLOOP)) && pwh->dwLoops > 1)
        return MMSYSERR_NOTSUPPORTED; // looping is not offered
    uint64_t tag;
    {
        std::lock_guard<std::mutex> held(device->lock);
        if (!(pwh->dwFlags & WHDR_PREPARED))
            return WAVERR_UNPREPARED;
        if (pwh->dwFlags & WHDR_INQUEUE)
            return WAVERR_STILLPLAYING;
        if (pwh->dwBufferLength > MaxWaveBuffer)
            return MMSYSERR_INVALPARAM;
        if (device->ended)
            return MMSYSERR_NODRIVER;
        tag = device->nextTag++;
        // The header is marked and queued before the request is sent, so a WaveDone that arrives
        // before the request returns still finds it.
        pwh->dwFlags = (pwh->dwFlags & ~static_cast<DWORD>(WHDR_DONE)) | WHDR_INQUEUE;
        if (capture)
            pwh->dwBytesRecorded = 0;
        device->queue.push_back(Queued{pwh, tag});
    }
    PayloadWriter w;
    w.u64(device->session);
    w.u64(tag);
    w.u32(pwh->dwBufferLength);
    // A render buffer's bytes travel with the request; a capture request carries only the length
    // to fill.
    if (!capture)
        w.bytes(pwh->lpData, pwh->dwBufferLength);
    // The status starts as DeviceRemoved, so a request that cannot be sent reports
    // MMSYSERR_NODRIVER.
    int32_t s = status::DeviceRemoved;
    device->request(FrameType::WaveBuffer, w.data(), &s);
    if (s == status::Success)
        return MMSYSERR_NOERROR;
    std::lock_guard<std::mutex> held(device->lock);
    // After a failure, the header is removed by its tag only if it is still queued; a reset or an
    // ended endpoint may already have handed it back.
    auto it = std::find_if(device->queue.begin(), device->queue.end(), [&](const Queued& q) { return q.tag == tag; });
    if (it != device->queue.end()) {
        device->queue.erase(it);
        pwh->dwFlags &= ~static_cast<DWORD>(WHDR_INQUEUE);
    }
    return FromStatus(s);
}

MMRESULT Control(bool capture, uintptr_t handle, WaveCommand command)
{
    auto device = Device(handle, capture);
    if (!device)
        return MMSYSERR_INVALHANDLE;
    bool ended;
    {
        std::lock_guard<std::mutex> held(device->lock);
        ended = device->ended;
    }
    int32_t s = status::DeviceRemoved;
    // An ended device never asks the machine, so Pause or Run answers MMSYSERR_NODRIVER.
    if (!ended) {
        PayloadWriter w;
        w.u64(device->session);
        w.u32(static_cast<uint32_t>(command));
        device->request(FrameType::WaveControl, w.data(), &s);
    }
    if (command == WaveCommand::Reset) {
        // Every header still queued comes back, whatever the machine says.
        std::lock_guard<std::mutex> held(device->lock);
        // The headers come back in order, marked done, even on a capture device that recorded
        // nothing into them.
        device->handBackLocked(true);
        return MMSYSERR_NOERROR;
    }
    return FromStatus(s);
}

MMRESULT Position(bool capture, uintptr_t handle, LPMMTIME pmmt, UINT cbmmt)
{
    auto device = Device(handle, capture);
    if (!device)
        return MMSYSERR_INVALHANDLE;
    if (!pmmt || cbmmt < sizeof(MMTIME))
        return MMSYSERR_INVALPARAM;
    PayloadWriter w;
    w.u64(device->session);
    int32_t s = status::DeviceRemoved;
    std::vector<char> answer;
    device->request(FrameType::WavePosition, w.data(), &s, &answer);
    if (s != status::Success)
        return FromStatus(s);
    PayloadReader r(answer);
    uint64_t bytes = r.u64();
    // Whole frames are counted: a 44100 Hz stereo 16-bit stream has blockAlign 4, so 176400 bytes
    // are 44100 samples or 1000 ms.
    uint64_t frames = bytes / device->blockAlign;
    switch (pmmt->wType) {
    case TIME_SAMPLES:
        pmmt->u.sample = static_cast<DWORD>(frames);
        break;
    case TIME_MS:
        // frames * 1000 is computed in 64 bits; only the final value is cut to a DWORD.
        pmmt->u.ms = static_cast<DWORD>(frames * 1000 / device->rate);
        break;
    default:
        // A type the device cannot give is answered in bytes, as the
        // real API does.
        pmmt->wType = TIME_BYTES;
        pmmt->u.cb = static_cast<DWORD>(bytes);
        break;
    }
    return MMSYSERR_NOERROR;
}

template <typename Caps>
MMRESULT DevCaps(bool capture, UINT_PTR deviceId, Caps* caps, UINT size)
{
    if (!caps || size == 0)
        return MMSYSERR_INVALPARAM;
    auto list = Endpoints(capture);
    // WAVE_MAPPER widened from UINT is not the same value as (UINT_PTR)-1 on 64-bit builds, so
    // both are taken as the first endpoint.
    size_t index = deviceId == WAVE_MAPPER || deviceId == static_cast<UINT_PTR>(-1) ? 0 : deviceId;
    if (index >= list.size())
        return MMSYSERR_BADDEVICEID;
    Caps full{};
    full.wMid = 0xFFFF; // unmapped maker and product
    full.wPid = 0xFFFF;
    full.vDriverVersion = 0x0100;
    // At most MAXPNAMELEN - 1 characters are copied, and the zeroed structure supplies the
    // terminator.
    std::wstring name = list[index].name.substr(0, MAXPNAMELEN - 1);
    std::copy(name.begin(), name.end(), full.szPname);
    full.dwFormats = list[index].formats;
    full.wChannels = static_cast<WORD>(list[index].channels);
    // dwSupport is filled only for caps structures that have that field, which the requires check
    // decides at compile time.
    if constexpr (requires { full.dwSupport; })
        full.dwSupport = WAVECAPS_SAMPLEACCURATE;
    // A caller's smaller structure receives only the leading bytes of the full one.
    std::memcpy(caps, &full, std::min<size_t>(size, sizeof full));
    return MMSYSERR_NOERROR;
}

const char* ErrorText(MMRESULT error)
{
    switch (error) {
    case MMSYSERR_NOERROR: return "The command completed successfully.";
    case MMSYSERR_ERROR: return "An unspecified error occurred.";
    case MMSYSERR_BADDEVICEID: return "The device ID is out of range: there is no such audio device.";
    case MMSYSERR_NOTENABLED: return "The driver is not enabled.";
    case MMSYSERR_ALLOCATED: return "The device is already in use.";
    case MMSYSERR_INVALHANDLE: return "The device handle is not valid.";
    case MMSYSERR_NODRIVER: return "The audio device is gone: its endpoint was withdrawn.";
    case MMSYSERR_NOMEM: return "Not enough memory, or too many buffers queued.";
    case MMSYSERR_NOTSUPPORTED: return "The function is not supported.";
    case MMSYSERR_BADERRNUM: return "The error number is not known.";
    case MMSYSERR_INVALFLAG: return "A flag passed is not valid.";
    case MMSYSERR_INVALPARAM: return "A parameter passed is not valid.";
    case WAVERR_BADFORMAT: return "The device does not take this wave format.";
    case WAVERR_STILLPLAYING: return "Buffers are still queued on the device.";
    case WAVERR_UNPREPARED: return "The buffer header is not prepared.";
    case WAVERR_SYNC: return "The device is synchronous.";
    // An unknown code gives null, which the callers turn into MMSYSERR_BADERRNUM.
    default: return nullptr;
    }
}

MMRESULT ErrorTextW(MMRESULT error, LPWSTR text, UINT length)
{
    const char* message = ErrorText(error);
    // A missing or zero-length buffer is refused before the code is even looked up.
    if (!text || length == 0)
        return MMSYSERR_INVALPARAM;
    if (!message)
        return MMSYSERR_BADERRNUM;
    UINT i = 0;
    // The ASCII text is widened one character at a time and cut to length - 1, leaving room for
    // the terminator.
    for (; message[i] && i + 1 < length; ++i)
        text[i] = static_cast<WCHAR>(message[i]);
    text[i] = 0;
    return MMSYSERR_NOERROR;
}

MMRESULT ErrorTextA(MMRESULT error, LPSTR text, UINT length)
{
    const char* message = ErrorText(error);
    if (!text || length == 0)
        return MMSYSERR_INVALPARAM;
    if (!message)
        return MMSYSERR_BADERRNUM;
    // The text is cut to length - 1 bytes; a length of 1 gives just the terminator.
    size_t n = std::min<size_t>(std::strlen(message), length - 1);
    std::memcpy(text, message, n);
    text[n] = 0;
    return MMSYSERR_NOERROR;
}

} // namespace

void DeliverWaveEvent(ClientProcess* process, Frame& frame)
{
    PayloadReader r(frame.payload);
    uint64_t session = r.u64();
    // Events for a session with no live device, such as one already closed, are dropped.
    auto device = DeviceOfSession(process, session);
    if (!r.ok() || !device)
        return;
    std::lock_guard<std::mutex> held(device->lock);
    if (frame.type == FrameType::WaveEnded) {
        device->ended = true;
        // An ended endpoint returns every queued header at once, and later buffers are refused.
        device->handBackLocked(true);
        return;
    }
    uint64_t tag = r.u64();
    uint32_t bytes = r.u32();
    auto it = std::find_if(device->queue.begin(), device->queue.end(), [&](const Queued& q) { return q.tag == tag; });
    // An unknown tag means the header was already handed back, for example by a reset, so the late
    // event is ignored.
    if (!r.ok() || it == device->queue.end())
        return; // handed back already (by a reset)
    if (device->capture) {
        const char* data = r.span(bytes);
        // A capture header keeps at most its own buffer length; if the payload is shorter than its
        // stated byte count, span gives null and 0 bytes are recorded.
        uint32_t kept = std::min<uint32_t>(data ? bytes : 0, it->header->dwBufferLength);
        if (kept)
            SafeCopy(it->header->lpData, data, kept, false);
        it->header->dwBytesRecorded = kept;
    }
    it->finished = true;
    // Marking is not enough, because headers come back only from the front of the queue in order.
    device->handBackLocked(false);
}

void WaveProcessGone(ClientProcess* process)
{
    // The devices are collected under g_devicesLock and then locked one at a time, so the two
    // locks are never held together.
    std::vector<std::shared_ptr<WaveDevice>> mine;
    {
        std::lock_guard<std::mutex> held(g_devicesLock);
        for (const auto& [value, device] : g_devices)
            if (device->owner == process && !device->orphaned)
                mine.push_back(device);
    }
    for (auto& device : mine) {
        std::lock_guard<std::mutex> held(device->lock);
        // Devices stay in g_devices: their handles still answer, and only the callbacks stop
        // reaching the ended process.
        device->orphaned = true;
        device->ended = true;
        device->handBackLocked(true);
    }
}

} // namespace pelgar::win32

using namespace pelgar::win32;

namespace {
uintptr_t Value(HWAVEOUT h) { return reinterpret_cast<uintptr_t>(h); }
uintptr_t Value(HWAVEIN h) { return reinterpret_cast<uintptr_t>(h); }
} // namespace

// Each call asks the machine again, so the count follows endpoints as they come and go.
UINT WINAPI waveOutGetNumDevs(void) { return static_cast<UINT>(Endpoints(false).size()); }
UINT WINAPI waveInGetNumDevs(void) { return static_cast<UINT>(Endpoints(true).size()); }

MMRESULT WINAPI waveOutGetDevCapsW(UINT_PTR uDeviceID, LPWAVEOUTCAPSW pwoc, UINT cbwoc)
{
    return DevCaps(false, uDeviceID, pwoc, cbwoc);
}

MMRESULT WINAPI waveInGetDevCapsW(UINT_PTR uDeviceID, LPWAVEINCAPSW pwic, UINT cbwic)
{
    return DevCaps(true, uDeviceID, pwic, cbwic);
}

MMRESULT WINAPI waveOutGetErrorTextW(MMRESULT e, LPWSTR t, UINT n) { return ErrorTextW(e, t, n); }
MMRESULT WINAPI waveOutGetErrorTextA(MMRESULT e, LPSTR t, UINT n) { return ErrorTextA(e, t, n); }
MMRESULT WINAPI waveInGetErrorTextW(MMRESULT e, LPWSTR t, UINT n) { return ErrorTextW(e, t, n); }
MMRESULT WINAPI waveInGetErrorTextA(MMRESULT e, LPSTR t, UINT n) { return ErrorTextA(e, t, n); }

MMRESULT WINAPI waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                            DWORD_PTR dwInstance, DWORD fdwOpen)
{
    uintptr_t handle = 0;
    MMRESULT m = Open(false, phwo ? &handle : nullptr, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
    // A query gives no handle, so the caller's handle is written only after a real open.
    if (m == MMSYSERR_NOERROR && phwo && !(fdwOpen & WAVE_FORMAT_QUERY))
        *phwo = reinterpret_cast<HWAVEOUT>(handle);
    return m;
}

MMRESULT WINAPI waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                           DWORD_PTR dwInstance, DWORD fdwOpen)
{
    uintptr_t handle = 0;
    MMRESULT m = Open(true, phwi ? &handle : nullptr, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
    if (m == MMSYSERR_NOERROR && phwi && !(fdwOpen & WAVE_FORMAT_QUERY))
        *phwi = reinterpret_cast<HWAVEIN>(handle);
    return m;
}

MMRESULT WINAPI waveOutClose(HWAVEOUT hwo) { return Close(false, Value(hwo)); }
MMRESULT WINAPI waveInClose(HWAVEIN hwi) { return Close(true, Value(hwi)); }

MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) { return Prepare(false, Value(hwo), pwh, cbwh); }
MMRESULT WINAPI waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) { return Prepare(true, Value(hwi), pwh, cbwh); }

MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh)
{
    return Unprepare(false, Value(hwo), pwh, cbwh);
}

MMRESULT WINAPI waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh)
{
    return Unprepare(true, Value(hwi), pwh, cbwh);
}

MMRESULT WINAPI waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) { return Queue(false, Value(hwo), pwh, cbwh); }
MMRESULT WINAPI waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) { return Queue(true, Value(hwi), pwh, cbwh); }

MMRESULT WINAPI waveOutPause(HWAVEOUT hwo) { return Control(false, Value(hwo), WaveCommand::Pause); }
MMRESULT WINAPI waveOutRestart(HWAVEOUT hwo) { return Control(false, Value(hwo), WaveCommand::Run); }
MMRESULT WINAPI waveOutReset(HWAVEOUT hwo) { return Control(false, Value(hwo), WaveCommand::Reset); }
MMRESULT WINAPI waveInStart(HWAVEIN hwi) { return Control(true, Value(hwi), WaveCommand::Run); }
// Stopping capture is sent as Pause, and starting it as Run, the same commands waveOutPause and
// waveOutRestart use.
MMRESULT WINAPI waveInStop(HWAVEIN hwi) { return Control(true, Value(hwi), WaveCommand::Pause); }
MMRESULT WINAPI waveInReset(HWAVEIN hwi) { return Control(true, Value(hwi), WaveCommand::Reset); }

MMRESULT WINAPI waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt)
{
    return Position(false, Value(hwo), pmmt, cbmmt);
}

MMRESULT WINAPI waveInGetPosition(HWAVEIN hwi, LPMMTIME pmmt, UINT cbmmt)
{
    return Position(true, Value(hwi), pmmt, cbmmt);
}
