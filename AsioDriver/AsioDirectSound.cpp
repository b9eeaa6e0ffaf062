/*
 * Implements the IASIO driver object. init opens device 0 through the device list, refuses a
 * device that already reports ASIO running, maps the shared StatusBlock, and starts the listener
 * window and pipe server. createBuffers sets the device buffer size, gets shared ring memory from
 * device 0, lays one ring per channel info into it, and hands the host two halves of a local int32
 * buffer per channel. start and stop hand the run to the streaming thread through StartStreaming
 * and EndStreaming. Most queries return ASE_NotPresent until init sets initialised_, and the
 * destructor undoes the setup in reverse order.
 */
#include "AsioDirectSound.h"

#include "AsioProcess.h"
#include "DeviceCommands.h"
#include "DeviceListenerWindow.h"
#include "PipeServer.h"

#include "DeviceAccess/DeviceList.h"

#include "Shared/Interfaces.h"
#include "Shared/SettingsRecord.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr char DriverName[] = "ZEL pelGar oTone ASIO DRIVER";
constexpr char DeviceName[] = "ZEL pelGar oTone";
constexpr char ClockName[] = "ZEL pelGar oTone Clock";
constexpr char BuildBanner[] = "Build: 64 Bit ZEL PELGAROTONE Sep  3 2021 13:49:37 \n";
constexpr long DriverVersion = 2;
// Only these two rates pass canSampleRate and setSampleRate, and the comparison is exact, so
// 44100.5 is refused.
constexpr ASIOSampleRate SupportedRates[] = {44100.0, 48000.0};
// Used when the settings record can't be read or holds a URB count outside 2..10.
constexpr int32_t DefaultUrbCount = 10;
// Byte offsets of 32-bit words inside the settings record that GetSettings fills: the rate at 0
// and the URB count at 8.
constexpr size_t SettingsRateOffset = 0;
constexpr size_t SettingsUrbCountOffset = 8;

// A linear scan over the two supported rates.
bool IsSupportedRate(ASIOSampleRate rate)
{
    for (ASIOSampleRate supported : SupportedRates)
        if (rate == supported)
            return true;
    return false;
}

// Buffer sizes the device runs: powers of two from 32 to 2048 frames.
bool IsAllowedBufferSize(long frames)
{
    // Clearing the lowest set bit leaves zero only for a power of two, so 256 passes, while 384
    // leaves 256 and fails.
    return frames >= AsioDirectSound::MinBufferSize && frames <= AsioDirectSound::MaxBufferSize &&
           (frames & (frames - 1)) == 0;
}

// memcpy reads the word without casting the byte pointer, so any offset works; the value comes out
// in host byte order.
uint32_t RecordWord(const uint8_t* record, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// Copies text into a host buffer of `room` bytes, always terminated.
void CopyText(char* out, const char* text, size_t room)
{
    // A null or zero-room target is left untouched, and longer text is cut: 10 characters into
    // room 4 copy 3 plus the terminator.
    if (!out || room == 0)
        return;
    size_t length = std::strlen(text);
    if (length >= room)
        length = room - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

} // namespace

// Returns null when allocation fails, and the class factory turns that into E_OUTOFMEMORY.
CUnknown* AsioDirectSound::CreateInstance(IUnknown* outer, HRESULT* result)
{
    return new (std::nothrow) AsioDirectSound(outer, result);
}

AsioDirectSound::AsioDirectSound(IUnknown* outer, HRESULT* result) : CUnknown(outer)
{
    // Starts from the process-wide buffer size so a new object matches what an earlier one last
    // set, and seeds the error text with the driver name so AppendError adds after it.
    AsioProcess& process = AsioProcess::Get();
    bufferSize_ = process.currentBufferSize.load();
    CopyText(errorText_, DriverName, sizeof errorText_);
    OutputDebugStringA(BuildBanner);
    // Makes this the process's current driver, replacing any earlier object; WithdrawDriver in the
    // destructor clears the pointer only while it still points here.
    process.currentDriver.store(this);
    if (result)
        *result = S_OK;
}

AsioDirectSound::~AsioDirectSound()
{
    AsioProcess& process = AsioProcess::Get();
    // No other thread reaches this object once this returns.
    process.WithdrawDriver(this);
    // KeepAlive is cleared while the block is still mapped; the mapping is dropped further down.
    if (StatusBlock* status = process.statusBlock.load())
        WriteStatusWord(status->KeepAlive, 0);
    // The handles are nulled after destruction so no later step sees stale ones.
    DestroyDeviceListenerWindow(listenerWindow_, deviceNotification_);
    listenerWindow_ = nullptr;
    deviceNotification_ = nullptr;
    // started_ is cleared before the channels are switched off, and the switch is sent only when
    // init opened the device.
    if (initialised_.load()) {
        started_.store(false);
        SwitchChannels(0);
    }
    // Streaming is ended even when init never succeeded, and always before the channel buffers and
    // rings it reads are freed.
    EndStreaming();
    if (buffersCreated_.load()) {
        ReleaseChannels();
        ReleaseRingMemory();
        buffersCreated_.store(false);
    }
    // Callbacks are cleared only after streaming has ended, so no late buffer switch reaches the
    // host.
    callbacks_.store(nullptr);
    // Unmapping passes false and a null address with the process mapping key; the block pointer is
    // cleared next, and the device list is closed and freed last.
    if (initialised_.load()) {
        uint64_t token = process.mappingKey;
        asio_commands::MapStatusBlock(asio_commands::Device(0), false, &token, nullptr);
        process.statusBlock.store(nullptr);
        if (DeviceList* list = GetDeviceList(false)) {
            CloseDeviceList(list);
            FreeDeviceList();
        }
    }
    initialised_.store(false);
}

HRESULT STDMETHODCALLTYPE AsioDirectSound::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    // The driver's class id also serves as the IASIO interface id; any other id, IUnknown
    // included, goes to CUnknown.
    if (IsEqualIID(iid, AsioDriverClassId)) {
        if (!out)
            return E_POINTER;
        *out = static_cast<IASIO*>(this);
        static_cast<IASIO*>(this)->AddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, out);
}

void AsioDirectSound::AppendError(const char* text)
{
    // Only the room left is passed on, so a full buffer (133 characters used) leaves room 1 and
    // gets just the terminator.
    size_t used = std::strlen(errorText_);
    CopyText(errorText_ + used, text, sizeof errorText_ - used);
}

// ---- Opening -------------------------------------------------------------------------------

bool AsioDirectSound::OpenDevices()
{
    // GetDeviceList(true) creates the list when needed. Devices are enumerated only while the list
    // holds no handles, and a list still empty after that is freed so the next init starts over.
    DeviceList* list = GetDeviceList(true);
    if (!list)
        return false;
    if (list->HandleCount == 0)
        EnumerateDevices(list);
    if (list->HandleCount == 0) {
        FreeDeviceList();
        return false;
    }
    list->CurrentIndex = 0; // commands go to device 0
    return true;
}

void AsioDirectSound::ReadSampleRate()
{
    // The mapped status block is used when present; otherwise the rate comes from the settings
    // record, and a failed read leaves 0.
    if (StatusBlock* status = AsioProcess::Get().statusBlock.load()) {
        sampleRate_ = ReadStatusWord(status->SampleRate);
        return;
    }
    uint8_t record[SettingsRecordSize];
    sampleRate_ = asio_commands::GetSettings(asio_commands::Device(0), record)
                      ? RecordWord(record, SettingsRateOffset)
                      : 0.0;
}

void AsioDirectSound::RefreshUrbCount()
{
    uint8_t record[SettingsRecordSize];
    int32_t count = DefaultUrbCount;
    if (asio_commands::GetSettings(asio_commands::Device(0), record)) {
        uint32_t stored = RecordWord(record, SettingsUrbCountOffset);
        // Values outside 2..10, such as 0 or 12, keep the default of 10.
        if (stored >= 2 && stored <= 10)
            count = static_cast<int32_t>(stored);
    }
    // Published process-wide; getLatencies reads it back from here.
    AsioProcess::Get().urbCount.store(count);
}

ASIOBool AsioDirectSound::init(void*)
{
    if (initialised_.load())
        return ASIOTrue; // already open
    AsioProcess& process = AsioProcess::Get();
    if (!OpenDevices()) {
        AppendError("ASIO Open Fails: Could not open HW driver:");
        return ASIOFalse;
    }
    // A nonzero alive reply makes init close the list it just opened and fail; the "ARun" suffix
    // tells this case apart from a failed open.
    if (asio_commands::GetAsioAlive(asio_commands::Device(0)) != 0) {
        CloseDeviceList(GetDeviceList(false));
        FreeDeviceList();
        AppendError("ASIO Open Fails: Could not open HW driver:  ARun");
        return ASIOFalse;
    }
    // The pointer is cleared during the mapping call. The token goes in as the process key, and
    // whatever the call writes back replaces it. An address left at 0 keeps statusBlock null, so
    // ReadSampleRate falls back to the settings record.
    process.statusBlock.store(nullptr);
    uint64_t token = process.mappingKey;
    uint64_t address = 0;
    asio_commands::MapStatusBlock(asio_commands::Device(0), true, &token, &address);
    process.statusBlock.store(reinterpret_cast<StatusBlock*>(address));
    process.mappingKey = token;

    // The window is created on the calling thread; the pipe server starts before initialised_ is
    // set, and the device queries below follow it.
    CreateDeviceListenerWindow(&listenerWindow_, &deviceNotification_);
    StartPipeServer();
    initialised_.store(true);

    // The device's current size becomes both the process and the object buffer size; halfBytes_ is
    // one half-buffer of 32-bit samples, so 256 frames give 1024 bytes.
    int32_t frames = static_cast<int32_t>(asio_commands::GetBufferSize(asio_commands::Device(0)));
    process.currentBufferSize.store(frames);
    RefreshUrbCount();
    bufferSize_ = frames;
    halfBytes_ = 4 * frames;
    ReadSampleRate();
    // Counts scale with the device count, so two devices give 12 inputs and 12 outputs; the two
    // counts are set together and stay equal.
    numInputs_ = numOutputs_ = static_cast<int16_t>(ChannelsPerDevice * asio_commands::DeviceCount());
    return ASIOTrue;
}

// ---- Names, versions, texts ------------------------------------------------------------

void AsioDirectSound::getDriverName(char* name) { CopyText(name, DriverName, sizeof DriverName); }

long AsioDirectSound::getDriverVersion() { return DriverVersion; }

// Writes up to ErrorTextBytes bytes into the host's buffer, including any failure text appended
// after the driver name.
void AsioDirectSound::getErrorMessage(char* string) { CopyText(string, errorText_, sizeof errorText_); }

// ---- Channels, latencies, buffer sizes, rates, clocks -------------------------------------

ASIOError AsioDirectSound::getChannels(long* numInputChannels, long* numOutputChannels)
{
    if (!initialised_.load())
        return ASE_NotPresent;
    // Recounted on every call, so a device added or removed after init changes the answer.
    numInputs_ = numOutputs_ = static_cast<int16_t>(ChannelsPerDevice * asio_commands::DeviceCount());
    if (numInputChannels)
        *numInputChannels = numInputs_;
    if (numOutputChannels)
        *numOutputChannels = numOutputs_;
    return ASE_OK;
}

ASIOError AsioDirectSound::getLatencies(long* inputLatency, long* outputLatency)
{
    if (!initialised_.load())
        return ASE_NotPresent;
    RefreshUrbCount();
    ReadSampleRate();
    // Frames per millisecond are truncated: 44100 Hz gives 44 and 48000 Hz gives 48.
    long framesPerMs = static_cast<long>(sampleRate_ / 1000.0);
    long urbs = AsioProcess::Get().urbCount.load();
    // Input is three buffers plus 2 ms, and output is four buffers plus 1 ms per URB. For example,
    // 256 frames at 48000 Hz with 10 URBs give 768+96=864 and 1024+480=1504.
    if (inputLatency)
        *inputLatency = 3 * bufferSize_ + 2 * framesPerMs;
    if (outputLatency)
        *outputLatency = 4 * bufferSize_ + urbs * framesPerMs;
    return ASE_OK;
}

ASIOError AsioDirectSound::getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity)
{
    if (!initialised_.load())
        return ASE_NotPresent;
    // The preferred size is the device's current size when it is an allowed power of two,
    // otherwise 256.
    long answer = static_cast<long>(asio_commands::GetBufferSize(asio_commands::Device(0)));
    if (minSize)
        *minSize = MinBufferSize;
    if (maxSize)
        *maxSize = MaxBufferSize;
    if (preferredSize)
        *preferredSize = IsAllowedBufferSize(answer) ? answer : DefaultBufferSize;
    // -1 tells the host that sizes step in powers of two between the minimum and maximum.
    if (granularity)
        *granularity = -1;
    return ASE_OK;
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate sampleRate)
{
    if (!initialised_.load())
        return ASE_NotPresent;
    return IsSupportedRate(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate* sampleRate)
{
    if (!initialised_.load())
        return ASE_NotPresent;
    if (sampleRate)
        *sampleRate = sampleRate_;
    return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate sampleRate)
{
    // Unsupported rates are refused even before init, and a request for the current rate returns
    // at once without reaching the device.
    if (!IsSupportedRate(sampleRate))
        return ASE_NoClock;
    if (sampleRate == sampleRate_)
        return ASE_OK;
    // Before init there is no device to ask.
    if (!initialised_.load())
        return ASE_NotPresent;
    // Rates are sent as whole hertz. Each device gets the new rate between BeginWdmRateChange and
    // EndWdmRateChange.
    const uint32_t newRate = static_cast<uint32_t>(sampleRate);
    const uint32_t oldRate = static_cast<uint32_t>(sampleRate_);
    for (int k = 0; k < asio_commands::DeviceCount(); ++k) {
        BeginWdmRateChange(oldRate, newRate);
        asio_commands::SetSampleRate(asio_commands::Device(k), newRate);
        EndWdmRateChange(newRate);
    }
    // The flag is OR'd in atomically because the streaming thread shares these flags; the cached
    // rate and time info follow, and the host is told last.
    std::atomic_ref<ASIOULong32>(time_.timeInfo.flags).fetch_or(kSampleRateChanged);
    sampleRate_ = sampleRate;
    time_.timeInfo.sampleRate = sampleRate;
    ASIOCallbacks* callbacks = Callbacks();
    if (callbacks && callbacks->sampleRateDidChange)
        callbacks->sampleRateDidChange(sampleRate);
    return ASE_OK;
}

// Reports one fixed source at index 0, always current; setClockSource accepts only that index.
ASIOError AsioDirectSound::getClockSources(ASIOClockSource* clocks, long* numSources)
{
    if (clocks) {
        clocks->index = 0;
        clocks->associatedChannel = -1;
        clocks->associatedGroup = -1;
        clocks->isCurrentSource = ASIOTrue;
        CopyText(clocks->name, ClockName, sizeof clocks->name);
    }
    if (numSources)
        *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDirectSound::setClockSource(long reference)
{
    if (reference != 0)
        return ASE_NotPresent;
    // Selecting the one source still raises the clock-source-changed flag.
    std::atomic_ref<ASIOULong32>(time_.timeInfo.flags).fetch_or(kClockSourceChanged);
    return ASE_OK;
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (tStamp) {
        // Both values are single atomic words written during streaming; the 64-bit stamp splits
        // straight into hi and lo.
        uint64_t stamp = wakeTime_.load(std::memory_order_relaxed);
        tStamp->hi = static_cast<uint32_t>(stamp >> 32);
        tStamp->lo = static_cast<uint32_t>(stamp);
    }
    if (sPos) {
        double position = samplePosition_.load(std::memory_order_relaxed);
        // The double frame count is split at 2^32, so 4294967396 frames give hi 1 and lo 100.
        constexpr double Word = 4294967296.0;
        if (position >= Word) {
            double high = static_cast<double>(static_cast<uint64_t>(position / Word));
            sPos->hi = static_cast<uint32_t>(high);
            sPos->lo = static_cast<uint32_t>(position - high * Word);
        } else {
            sPos->hi = 0;
            sPos->lo = static_cast<uint32_t>(position);
        }
    }
    return ASE_OK;
}

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo* info)
{
    if (!initialised_.load())
        return ASE_NotPresent;
    // Group, type and active are filled before the range check, so they are written even when the
    // channel number turns out too high.
    if (!info || info->channel < 0)
        return ASE_InvalidParameter;
    info->channelGroup = 0;
    info->type = ASIOSTInt32LSB;
    info->isActive = ASIOTrue;
    // Channels pair up: even numbers are left and odd numbers right, and both sides name the same
    // 1-based pair, so channel 2 gives "3/4:L" and channel 3 gives "3/4:R".
    const int32_t channel = info->channel;
    if (channel >= (info->isInput ? numInputs_ : numOutputs_))
        return ASE_InvalidParameter;
    const char* format = info->isInput ? (channel % 2 == 0 ? "In %s %d/%d:L" : "In %s %d/%d:R")
                                       : (channel % 2 == 0 ? "Out %s %d/%d:L" : "Out %s %d/%d:R");
    const int first = channel % 2 == 0 ? channel + 1 : channel;
    std::snprintf(info->name, sizeof info->name, format, DeviceName, first, first + 1);
    return ASE_OK;
}

// ---- Buffers -----------------------------------------------------------------------------------

ASIOError AsioDirectSound::SetUpChannel(const ASIOBufferInfo& info, uint8_t* slice)
{
    // Slots in the direction's table fill in call order, so a slot index can differ from its ASIO
    // channel number; active counts the slots in use and may not exceed what init offered.
    const bool input = info.isInput != ASIOFalse;
    Channel* table = input ? inputs_ : outputs_;
    int32_t& active = input ? activeInputs_ : activeOutputs_;
    const int16_t offered = input ? numInputs_ : numOutputs_;
    if (info.channelNum < 0 || info.channelNum >= offered || active >= offered)
        return ASE_InvalidParameter;
    Channel& channel = table[active];
    channel.number = info.channelNum;
    // Both halves sit back to back and start at zero (2 * bufferSize_ samples); on failure the
    // slot is reset and not counted.
    channel.buffer = new (std::nothrow) int32_t[2 * size_t(bufferSize_)]();
    if (!channel.buffer) {
        channel.number = -1;
        return ASE_NoMemory;
    }
    // The ring is built in place at the start of its slice, with its data at AsioRingDataOffset in
    // the same slice. Device 0 is then told which ring carries this channel and direction.
    auto* ring = reinterpret_cast<InlineRing*>(slice);
    RingInitialize(ring, AsioRingElementSize, AsioRingCount, AsioRingDataOffset,
                   reinterpret_cast<uintptr_t>(slice) + AsioRingDataOffset);
    channel.ring = ring;
    asio_commands::RegisterRing(asio_commands::Device(0), input ? Input : Output, uint32_t(channel.number), ring,
                                AsioProcess::Get().mappingKey);
    // The slot is counted only after every step succeeds, so ReleaseChannels frees exactly the
    // slots that were set up.
    ++active;
    return ASE_OK;
}

void AsioDirectSound::ReleaseChannels()
{
    const uint64_t key = AsioProcess::Get().mappingKey;
    // Each direction is walked up to its active count, and each ring is unregistered by sending
    // null for its channel. The counts drop to 0, so a second call does nothing.
    for (Direction direction : {Input, Output}) {
        Channel* table = direction == Input ? inputs_ : outputs_;
        int32_t& active = direction == Input ? activeInputs_ : activeOutputs_;
        for (int32_t i = 0; i < active; ++i) {
            delete[] table[i].buffer;
            table[i].buffer = nullptr;
            if (table[i].ring)
                asio_commands::RegisterRing(asio_commands::Device(0), direction, uint32_t(table[i].number), nullptr,
                                            key);
            table[i].ring = nullptr;
        }
        active = 0;
    }
}

void AsioDirectSound::ReleaseRingMemory()
{
    // Size 0 with a null address asks device 0 to drop the shared block; nothing is sent when no
    // block is held.
    if (!ringMemory_)
        return;
    asio_commands::AllocSharedMemory(asio_commands::Device(0), 0, AsioProcess::Get().mappingKey, nullptr);
    ringMemory_ = nullptr;
}

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                         ASIOCallbacks* callbacks)
{
    AsioProcess& process = AsioProcess::Get();
    // The size is checked first, then init, then the arguments, so a bad size is reported even
    // before init.
    if (!IsAllowedBufferSize(bufferSize)) {
        AppendError("ASIO Open Fails: createBuffers fail... bufferSize not allowed");
        return ASE_InvalidMode;
    }
    if (!initialised_.load()) {
        AppendError("ASIO Open Fails: createBuffers fail...");
        return ASE_NotPresent;
    }
    // More infos than both directions offer always holds one direction too
    // many; refused before anything is sized by it.
    if (!bufferInfos || !callbacks || numChannels <= 0 || numChannels > long(numInputs_) + numOutputs_)
        return ASE_InvalidParameter;
    // A repeated createBuffers first disposes of the earlier set, which also stops a running
    // stream.
    if (buffersCreated_.load())
        disposeBuffers();
    buffersCreated_.store(false);
    activeInputs_ = activeOutputs_ = 0;

    // The device is reprogrammed only when its size differs, and the rate is re-read after a
    // change; on failure the earlier buffers are already gone.
    if (uint32_t(bufferSize) != asio_commands::GetBufferSize(asio_commands::Device(0))) {
        if (!asio_commands::SetBufferSize(asio_commands::Device(0), uint32_t(bufferSize))) {
            AppendError("ASIO Open Fails: createBuffers fail... SetSysLatency");
            return ASE_NoMemory;
        }
        ReadSampleRate();
    }
    process.currentBufferSize.store(int32_t(bufferSize));
    bufferSize_ = int32_t(bufferSize);
    halfBytes_ = 4 * bufferSize_;
    // All 64 slots in both tables are reset before the new set is laid out.
    for (int i = 0; i < MaxChannels; ++i)
        inputs_[i] = outputs_[i] = Channel{};

    // One ring per info, in memory of device 0 (the rings run on the device
    // whose memory holds them).
    ReleaseRingMemory();
    // One AsioRingBytes slice per info, in info order, so info k's ring starts at ringMemory_ + k
    // * AsioRingBytes; the block is zeroed first.
    const size_t bytes = size_t(numChannels) * AsioRingBytes;
    uint64_t address = 0;
    if (!asio_commands::AllocSharedMemory(asio_commands::Device(0), uint32_t(bytes), process.mappingKey, &address) ||
        address == 0)
        return ASE_NoMemory;
    ringMemory_ = reinterpret_cast<uint8_t*>(address);
    std::memset(ringMemory_, 0, bytes);

    for (long k = 0; k < numChannels; ++k) {
        ASIOBufferInfo& info = bufferInfos[k];
        // At the first failing info, everything set up so far is released and that error is
        // returned.
        if (ASIOError error = SetUpChannel(info, ringMemory_ + size_t(k) * AsioRingBytes); error != ASE_OK) {
            ReleaseChannels();
            ReleaseRingMemory();
            callbacks_.store(nullptr);
            return error;
        }
        // The channel just set up is the last active slot of its direction, and the host's two
        // pointers are its halves, bufferSize_ samples apart.
        const Channel& channel = info.isInput ? inputs_[activeInputs_ - 1] : outputs_[activeOutputs_ - 1];
        info.buffers[0] = channel.buffer;
        info.buffers[1] = channel.buffer + bufferSize_;
    }

    // Time info starts zeroed with speed 1. Only a host that answers 1 to kAsioSupportsTimeInfo
    // gets timeInfoMode_ and the validity flags.
    std::memset(&time_, 0, sizeof time_);
    time_.timeInfo.sampleRate = sampleRate_;
    time_.timeCode.speed = 1.0;
    timeInfoMode_ = false;
    callbacks_.store(callbacks);
    if (callbacks->asioMessage && callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1) {
        std::memset(&time_, 0, sizeof time_);
        time_.timeInfo.sampleRate = sampleRate_;
        time_.timeInfo.speed = 1.0;
        time_.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        time_.timeCode.speed = 1.0;
        timeInfoMode_ = true;
    }
    // Set last, after the callbacks, so anything that checks BuffersCreated finds a complete set.
    buffersCreated_.store(true);
    return ASE_OK;
}

ASIOError AsioDirectSound::disposeBuffers()
{
    // Callbacks are dropped on every path, even when there is nothing to dispose.
    if (!initialised_.load()) {
        callbacks_.store(nullptr);
        return ASE_NotPresent;
    }
    if (!buffersCreated_.load()) {
        callbacks_.store(nullptr);
        return ASE_InvalidMode;
    }
    // A running stream is stopped through stop, which also switches the channels off.
    if (started_.load())
        stop();
    EndStreaming(); // a run that ended itself is reaped before its buffers go
    ReleaseChannels();
    ReleaseRingMemory();
    buffersCreated_.store(false);
    callbacks_.store(nullptr);
    return ASE_OK;
}

// ---- Start and stop -------------------------------------------------------------------------------

ASIOError AsioDirectSound::start()
{
    // Refused until createBuffers has stored callbacks.
    if (!Callbacks())
        return ASE_NotPresent;
    started_.store(false);
    EndStreaming(); // a run left from before (ended by itself) is reaped first
    // Position, half index and wake time restart at zero for each run.
    samplePosition_.store(0.0);
    bufferIndex_ = 0;
    wakeTime_.store(0);
    const int32_t frames = AsioProcess::Get().currentBufferSize.load();
    const double framesPerMs = sampleRate_ / 1000.0;
    // The smallest number of buffers that covers one millisecond: at 48000 Hz with 32 frames it
    // becomes 2, while 256 frames keep 1.
    blocksPerWake_ = 1;
    while (frames > 0 && framesPerMs > double(blocksPerWake_) * frames)
        ++blocksPerWake_;
    halfBytes_ = 4 * bufferSize_;
    // started_ is set before StartStreaming so the new run finds it true.
    started_.store(true);
    StartStreaming();
    return ASE_OK;
}

ASIOError AsioDirectSound::stop()
{
    // Clears started_ first, switches channels off only when the device is open, and always ends
    // streaming, so it also reaps a run that ended by itself.
    started_.store(false);
    if (initialised_.load())
        SwitchChannels(0);
    EndStreaming();
    return ASE_OK;
}

// ---- The rest ------------------------------------------------------------------------------------

ASIOError AsioDirectSound::controlPanel()
{
    LaunchControlPanel();
    return ASE_OK;
}

ASIOError AsioDirectSound::future(long, void*) { return ASE_NotPresent; }

ASIOError AsioDirectSound::outputReady() { return ASE_NotPresent; }

// Returns 0 while no callbacks are set, such as before createBuffers or after disposeBuffers.
long AsioDirectSound::MessageToHost(long selector, long value)
{
    ASIOCallbacks* callbacks = Callbacks();
    if (!callbacks || !callbacks->asioMessage)
        return 0;
    return callbacks->asioMessage(selector, value, nullptr, nullptr);
}
