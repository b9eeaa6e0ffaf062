// AsioDirectSound: the driver object hosts create through COM. It opens the
// USB streaming driver through the device list, has it map its StatusBlock
// and a block of shared ring memory into this process, lays one InlineRing
// per active channel into that memory and from then on moves samples through
// those rings on its streaming thread; commands only set up, start, stop and
// reconfigure.
//
// Threads: the host calls the IASIO methods on its own threads; the
// streaming thread performs the buffer switches; the pipe server may call
// stop and the host's callbacks at any time; the listener window runs on the
// thread that called init. No locks: the words those threads share are
// atomic, and everything the buffer switch reads is set up before the
// streaming thread starts and torn down only after it has ended.
#pragma once

#include "ComServer.h"

#include <iasiodrv.h>

#include "Shared/Rings.h"

#include <atomic>
#include <cstdint>

struct DeviceList;

class AsioDirectSound final : public IASIO, public CUnknown {
public:
    static constexpr int MaxChannels = 64;
    static constexpr int ChannelsPerDevice = 6;
    static constexpr int ErrorTextBytes = 134; // terminator included
    static constexpr long MinBufferSize = 32;
    static constexpr long MaxBufferSize = 2048;
    static constexpr long DefaultBufferSize = 256;
    static constexpr uint32_t KeepAliveRefresh = 20;

    // The factory's creation function.
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* result);

    AsioDirectSound(IUnknown* outer, HRESULT* result);
    ~AsioDirectSound() override;

    // IUnknown, forwarded to the owner.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return GetOwner()->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return GetOwner()->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return GetOwner()->Release(); }
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;

    // IASIO.
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError outputReady() override;

    // For the streaming thread, the pipe server and the listener window.
    bool BuffersCreated() const { return buffersCreated_.load(std::memory_order_acquire); }
    bool Started() const { return started_.load(std::memory_order_acquire); }
    ASIOCallbacks* Callbacks() const { return callbacks_.load(std::memory_order_acquire); }
    // One streaming-thread pass over a wake-up, and the first wake-up's priming.
    void WakeUpCheck();
    void Prime();
    // Frames waiting for the host (what the next catch-up counts).
    int64_t PendingFrames() const;
    // Sends asioMessage to the host when it has callbacks; 0 otherwise.
    long MessageToHost(long selector, long value);

private:
    struct Channel {
        int32_t number = -1;         // ASIO channel number
        int32_t* buffer = nullptr;   // half 0, then half 1
        InlineRing* ring = nullptr;  // in the shared ring memory
    };
    enum Direction : uint32_t { Output = 0, Input = 1 };

    void AppendError(const char* text);
    bool OpenDevices();
    void ReadSampleRate();
    void RefreshUrbCount();
    ASIOError SetUpChannel(const ASIOBufferInfo& info, uint8_t* slice);
    void ReleaseChannels();
    void ReleaseRingMemory();

    // Streaming (StreamingThread.cpp).
    void StartStreaming();
    void EndStreaming();
    void SwitchChannels(uint32_t startFlag);
    int64_t AvailableFrames(bool take) const;
    void CatchUp(ASIOBool directProcess);
    void BufferSwitch(ASIOBool directProcess);
    static DWORD WINAPI StreamingThread(LPVOID parameter);

    std::atomic<bool> initialised_{false};
    std::atomic<bool> buffersCreated_{false};
    std::atomic<bool> started_{false};
    int32_t blocksPerWake_ = 1;
    int32_t halfBytes_ = 0;
    std::atomic<ASIOCallbacks*> callbacks_{nullptr};
    ASIOTime time_{};
    std::atomic<uint64_t> wakeTime_{0};       // nanoseconds, hi and lo as one word
    std::atomic<double> samplePosition_{0.0}; // frames since start
    double sampleRate_ = 100.0;
    int16_t numInputs_ = 0;
    int16_t numOutputs_ = 0;
    Channel inputs_[MaxChannels];
    Channel outputs_[MaxChannels];
    int32_t activeInputs_ = 0;
    int32_t activeOutputs_ = 0;
    uint8_t* ringMemory_ = nullptr;
    int32_t bufferSize_ = 0;
    int32_t bufferIndex_ = 0;
    bool timeInfoMode_ = false;
    char errorText_[ErrorTextBytes] = {};
    HWND listenerWindow_ = nullptr;
    HDEVNOTIFY deviceNotification_ = nullptr;
};
