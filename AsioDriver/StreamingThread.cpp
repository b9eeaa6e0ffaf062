// The streaming thread: woken by the period event the USB streaming driver
// signals, it moves samples between the host's double buffers and the
// channel rings and calls the host's buffer switch.
//
// Real-time rules on the buffer switch path (Prime, WakeUpCheck, CatchUp,
// BufferSwitch): no allocation, no lock, no system call but reading the
// clock; the only waits are on the wake-up event between passes.
#include "AsioDirectSound.h"

#include "AsioProcess.h"
#include "DeviceCommands.h"

#include <objbase.h>

#include <cstring>
#include <new>

namespace {

constexpr DWORD FirstWaitMs = 1;
constexpr DWORD ChannelStartWaitMs = 3000;
constexpr int IdleWakeUpLimit = 200;
constexpr int StreamingStackBytes = 4096;
constexpr int ProAudioPriority = 2;

using AvSetMmThreadCharacteristicsFunction = HANDLE(WINAPI*)(LPCSTR, LPDWORD);
using AvSetMmThreadPriorityFunction = BOOL(WINAPI*)(HANDLE, int);
using AvRevertMmThreadCharacteristicsFunction = BOOL(WINAPI*)(HANDLE);

// An export of a module as the function type it has.
template <typename Function>
Function Export(HMODULE module, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Registers the calling thread with the multimedia class scheduler as
// "Pro Audio" at high priority; the task handle, or null (the thread then
// runs unregistered).
HANDLE RegisterWithScheduler()
{
    HMODULE avrt = LoadLibraryA("avrt.dll");
    if (!avrt)
        return nullptr;
    auto setCharacteristics = Export<AvSetMmThreadCharacteristicsFunction>(avrt, "AvSetMmThreadCharacteristicsA");
    auto setPriority = Export<AvSetMmThreadPriorityFunction>(avrt, "AvSetMmThreadPriority");
    HANDLE task = nullptr;
    if (setCharacteristics && setPriority) {
        DWORD taskIndex = 0;
        task = setCharacteristics("Pro Audio", &taskIndex);
        if (task)
            setPriority(task, ProAudioPriority);
    }
    FreeLibrary(avrt);
    return task;
}

void RevertScheduler(HANDLE task)
{
    HMODULE avrt = LoadLibraryA("avrt.dll");
    if (!avrt)
        return;
    auto revert = Export<AvRevertMmThreadCharacteristicsFunction>(avrt, "AvRevertMmThreadCharacteristics");
    if (revert && task)
        revert(task);
    FreeLibrary(avrt);
}

} // namespace

// ---- Start and end -------------------------------------------------------------------------

void AsioDirectSound::StartStreaming()
{
    AsioProcess& process = AsioProcess::Get();
    auto* run = new (std::nothrow) StreamingRun;
    if (!run)
        return;
    run->wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!run->wakeEvent) {
        delete run;
        return;
    }
    // The event is the USB driver's before the thread starts the channels,
    // whose start signals it; a thread it would never wake is not started.
    if (!asio_commands::SetAsioEvent(asio_commands::Device(0), run->wakeEvent)) {
        CloseHandle(run->wakeEvent);
        delete run;
        return;
    }
    // Published before the thread runs: an end it asks for itself finds it.
    process.streaming.store(run);
    HANDLE thread = CreateThread(nullptr, StreamingStackBytes, StreamingThread, run, 0, nullptr);
    if (!thread) {
        process.streaming.store(nullptr);
        asio_commands::SetAsioEvent(asio_commands::Device(0), nullptr);
        CloseHandle(run->wakeEvent);
        delete run;
        return;
    }
    run->thread.store(thread);
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
}

void AsioDirectSound::EndStreaming()
{
    AsioProcess& process = AsioProcess::Get();
    StreamingRun* current = process.streaming.load();
    if (current && current->threadId == GetCurrentThreadId()) {
        // From the thread's own wake-up check: it leaves its loop as soon as
        // the check returns; its handles go with the next end from outside.
        current->leave.store(true);
        asio_commands::SetAsioEvent(asio_commands::Device(0), nullptr);
        return;
    }
    process.streamEnds.fetch_add(1);
    if (StreamingRun* run = process.streaming.exchange(nullptr)) {
        run->leave.store(true);
        SetEvent(run->wakeEvent);
        asio_commands::SetAsioEvent(asio_commands::Device(0), nullptr);
        // A buffer switch in progress completes first. (The creator may be
        // ending the run before it has stored the thread's handle.)
        HANDLE thread;
        while (!(thread = run->thread.load()))
            Sleep(1);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(run->wakeEvent);
        CloseHandle(thread);
        delete run;
    }
    process.streamEnds.fetch_sub(1);
    // Another thread's end of the same run completes before this one returns.
    while (process.streamEnds.load() != 0)
        Sleep(1);
}

void AsioDirectSound::SwitchChannels(uint32_t startFlag)
{
    uint64_t outputBits = 0;
    uint64_t inputBits = 0;
    for (int32_t i = 0; i < activeOutputs_; ++i)
        outputBits |= uint64_t(1) << outputs_[i].number;
    for (int32_t i = 0; i < activeInputs_; ++i)
        inputBits |= uint64_t(1) << inputs_[i].number;
    for (int k = 0; k < asio_commands::DeviceCount(); ++k) {
        const uint32_t playback = uint32_t(outputBits >> (ChannelsPerDevice * k)) & 0x3F;
        const uint32_t capture = uint32_t(inputBits >> (ChannelsPerDevice * k)) & 0x3F;
        if (playback || capture)
            asio_commands::SwitchAsioChannels(asio_commands::Device(k), startFlag, playback, capture);
    }
}

// ---- The thread --------------------------------------------------------------------------------

DWORD WINAPI AsioDirectSound::StreamingThread(LPVOID parameter)
{
    auto* run = static_cast<StreamingRun*>(parameter);
    run->threadId.store(GetCurrentThreadId());
    AsioProcess& process = AsioProcess::Get();
    HANDLE task = RegisterWithScheduler();

    WaitForSingleObject(run->wakeEvent, FirstWaitMs);
    if (AsioDirectSound* driver = process.currentDriver.load())
        driver->SwitchChannels(1);
    WaitForSingleObject(run->wakeEvent, ChannelStartWaitMs);
    if (AsioDirectSound* driver = process.currentDriver.load(); driver && !run->leave.load())
        driver->WakeUpCheck();

    bool first = true;
    int idle = 0;
    while (!run->leave.load()) {
        const DWORD woke = WaitForSingleObject(run->wakeEvent, INFINITE);
        if (run->leave.load())
            break;
        AsioDirectSound* driver = process.currentDriver.load();
        if (woke == WAIT_OBJECT_0) {
            if (!driver)
                break;
            if (first) {
                first = false;
                driver->Prime();
            } else if (driver->BuffersCreated()) {
                driver->WakeUpCheck();
            }
        }
        if (run->leave.load())
            break;
        driver = process.currentDriver.load();
        if (!driver)
            break;
        if (driver->Started())
            continue;
        if (idle >= IdleWakeUpLimit)
            break;
        ++idle;
    }

    RevertScheduler(task);
    return 0;
}

// ---- One wake-up ------------------------------------------------------------------------------------

void AsioDirectSound::Prime()
{
    AsioProcess& process = AsioProcess::Get();
    if (StatusBlock* status = process.statusBlock.load())
        WriteStatusWord(status->KeepAlive, KeepAliveRefresh);
    for (int32_t i = 0; i < activeInputs_; ++i)
        if (inputs_[i].ring)
            RingReset(inputs_[i].ring);
    for (int32_t i = 0; i < activeOutputs_; ++i)
        if (outputs_[i].ring)
            RingReset(outputs_[i].ring);
    if (!Callbacks())
        return;
    for (int32_t n = 0; n < blocksPerWake_; ++n) {
        BufferSwitch(ASIOTrue);
        for (int32_t i = 0; i < activeInputs_; ++i)
            if (inputs_[i].ring)
                RingReset(inputs_[i].ring);
    }
}

void AsioDirectSound::WakeUpCheck()
{
    AsioProcess& process = AsioProcess::Get();
    StatusBlock* status = process.statusBlock.load();
    const int64_t frames = status ? int64_t(ReadStatusWord(status->FramesPerPeriod)) : -1;
    if (frames != process.currentBufferSize.load()) {
        stop();
        return;
    }
    if (Started()) {
        WriteStatusWord(status->KeepAlive, KeepAliveRefresh);
        CatchUp(ASIOTrue);
    }
}

// With inputs, what the first input's ring holds; without, the frames the
// USB driver counted since the last time they were taken.
int64_t AsioDirectSound::AvailableFrames(bool take) const
{
    if (activeInputs_ > 0)
        return inputs_[0].ring ? RingFill(inputs_[0].ring) : 0;
    StatusBlock* status = AsioProcess::Get().statusBlock.load();
    if (!status)
        return 0;
    return take ? TakeStatusWord(status->FramesElapsed) : ReadStatusWord(status->FramesElapsed);
}

int64_t AsioDirectSound::PendingFrames() const { return AvailableFrames(false); }

void AsioDirectSound::CatchUp(ASIOBool directProcess)
{
    AsioProcess& process = AsioProcess::Get();
    if (!Started() || !Callbacks())
        return;
    wakeTime_.store(uint64_t(timeGetTime()) * 1000000u, std::memory_order_relaxed);
    const int64_t available = AvailableFrames(true);
    const int32_t frames = process.currentBufferSize.load();
    int64_t switches = frames > 0 ? available / frames : 0;
    // Without inputs the frames that passed are forgotten beyond this wake's
    // share (their output was missed anyway). With inputs every complete
    // buffer waiting in the ring is handed over: one left behind would stay
    // behind for good, and each late wake-up would add another until the ring
    // overflows and the output runs dry.
    if (activeInputs_ == 0 && switches > blocksPerWake_)
        switches = blocksPerWake_;
    for (int64_t n = 0; n < switches; ++n)
        BufferSwitch(directProcess);
}

void AsioDirectSound::BufferSwitch(ASIOBool directProcess)
{
    const uint32_t frames = uint32_t(AsioProcess::Get().currentBufferSize.load());
    const size_t half = bufferIndex_ ? size_t(bufferSize_) : 0;

    for (int32_t i = 0; i < activeOutputs_; ++i) {
        Channel& channel = outputs_[i];
        if (!channel.ring || !channel.buffer)
            continue;
        // What does not fit is dropped.
        RingRegion region = RingWriteRegion(channel.ring, frames);
        RingCopyIn(region, channel.buffer + half, region.Count, AsioRingElementSize);
        RingAdvanceWrite(channel.ring, region.Count);
    }
    for (int32_t i = 0; i < activeInputs_; ++i) {
        Channel& channel = inputs_[i];
        if (!channel.ring || !channel.buffer)
            continue;
        RingRegion region = RingReadRegion(channel.ring, frames);
        RingCopyOut(region, channel.buffer + half, region.Count, AsioRingElementSize);
        RingAdvanceRead(channel.ring, region.Count);
        if (region.Count < frames)
            std::memset(channel.buffer + half, 0, size_t(bufferSize_) * sizeof(int32_t));
    }
    samplePosition_.store(samplePosition_.load(std::memory_order_relaxed) + bufferSize_,
                          std::memory_order_relaxed);

    ASIOCallbacks* callbacks = Callbacks();
    if (!callbacks)
        return;
    if (timeInfoMode_ && callbacks->bufferSwitchTimeInfo) {
        ASIOTimeStamp stamp;
        getSamplePosition(&time_.timeInfo.samplePosition, &stamp);
        time_.timeInfo.systemTime = stamp;
        callbacks->bufferSwitchTimeInfo(&time_, bufferIndex_, directProcess);
        std::atomic_ref<ASIOULong32>(time_.timeInfo.flags)
            .fetch_and(~ASIOULong32(kSampleRateChanged | kClockSourceChanged));
    } else if (callbacks->bufferSwitch) {
        callbacks->bufferSwitch(bufferIndex_, directProcess);
    }
    bufferIndex_ = 1 - bufferIndex_;
}
