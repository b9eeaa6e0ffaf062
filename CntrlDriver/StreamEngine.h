// The StreamEngine keeps the device's two isochronous streams running from
// device start to teardown: ten one-packet capture transfers and the live
// number of playback transfers, each resubmitted from its own completion
// routine. It owns the engine core (EngineBuffers, FlexRouteMixer), the USB
// link, the engine's current SettingsRecord and the parameter changes that
// restart streaming (apply a record, sample rate, frames per period).
#pragma once

#include <wdm.h>

#include "CntrlDriver/EngineBuffers.h"
#include "CntrlDriver/EngineOwner.h"
#include "CntrlDriver/FlexRouteMixer.h"
#include "CntrlDriver/UsbLink.h"
#include "Shared/SettingsRecord.h"
#include "Shared/StatusBlock.h"

class DeviceContext;

class StreamEngine final : public EngineOwner {
public:
    static constexpr ULONG CaptureTransfers = 10;
    static constexpr ULONG MaxTransfers = 10;
    static constexpr ULONG CapturePacketBytes = 200;
    static constexpr ULONG DeviceFrameBytes = EngineBuffers::DeviceFrameBytes;
    static constexpr ULONG NotificationPeriod = 256;
    static constexpr ULONG HighRateNotificationPeriod = 512;
    static constexpr UCHAR PlaybackInterface = UsbLink::PlaybackInterface;
    static constexpr UCHAR CaptureInterface = UsbLink::CaptureInterface;
    static constexpr UCHAR StreamingAlternate = UsbLink::StreamingAlternate;
    static constexpr UCHAR IdleAlternate = UsbLink::IdleAlternate;

    StreamEngine(DeviceContext& context, PDEVICE_OBJECT lower, uint8_t* transferBlock, StatusBlock* status);
    ~StreamEngine();
    StreamEngine(const StreamEngine&) = delete;
    StreamEngine& operator=(const StreamEngine&) = delete;

    UsbLink& Usb() { return usb_; }
    EngineBuffers& Buffers() { return buffers_; }
    FlexRouteMixer& Mixer() { return mixer_; }
    StatusBlock* Status() { return status_; }

    // --- streaming -------------------------------------------------------
    NTSTATUS ComputeStreamParameters();
    NTSTATUS Start();
    void Stop();
    bool IsRunning() const;
    bool IsStopping() const;
    // The engine is going away: completions retire from now on.
    void MarkStopping();
    // Clears the pending-period flags (teardown).
    void ClearPendingFlags() { buffers_.ClearPendingFlags(); }
    // Waits without limit for transfers a timed-out stop left in the USB
    // stack, then frees them (teardown only), and frees the reusable IRPs.
    void ReleaseTransfers();

    // --- settings and parameter changes -----------------------------------
    // Device start: defaults, registry value, normalisation, rate, apply,
    // route buses, engine start.
    NTSTATUS LoadSettingsAndStart();
    const SettingsRecord& Settings() const { return settings_; }
    NTSTATUS ApplySettings(const SettingsRecord& record);
    // A rate other than 44100 and 48000: STATUS_INVALID_PARAMETER, nothing changed.
    NTSTATUS SetSampleRate(ULONG rate, ULONG nonPcm, bool force);
    NTSTATUS SetFramesPerPeriod(ULONG frames);
    // The rate to the device: STATUS_DEVICE_DATA_ERROR if refused.
    NTSTATUS SendRateToDevice(ULONG rate);
    NTSTATUS SaveSettings();
    // The rates the device streams at (44100 and 48000).
    static bool IsSupportedRate(ULONG rate);
    // The values in force. They are the engine's own: it publishes them into
    // the StatusBlock, which clients map writable, and never reads them back
    // from there. Callable at any level.
    ULONG SampleRate() const { return ReadLive(liveRate_); }
    ULONG FramesPerPeriod() const { return ReadLive(liveFrames_); }
    ULONG NonPcm() const { return nonPcm_; }
    void SetNonPcm(ULONG nonPcm) { nonPcm_ = nonPcm; }

    // --- EngineOwner ---------------------------------------------------------
    bool IsEngineRunning() override { return IsRunning(); }
    void StopStreamEngine() override { Stop(); }
    void StartStreamEngine() override { Start(); }
    void SendLiveRate() override;
    void SignalEvent(EngineEvent event) override;
    uint32_t TransfersInFlight(uint32_t direction) override;
    uint32_t PlaybackTransferCount() override { return ReadLive(liveTransfers_); }
    bool PlaybackStreamExists() override { return streams_[DirectionPlayback] != nullptr; }
    void* AllocateEngineMemory(size_t bytes) override;
    void FreeEngineMemory(void* memory) override;
    void PauseBriefly() override;

private:
    struct Stream;
    struct Transfer;

    static NTSTATUS CaptureComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    static NTSTATUS PlaybackComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

    NTSTATUS StartStreaming();
    NTSTATUS SubmitTransfers(Stream* stream, ULONG count);
    void SendTransfer(Transfer* transfer);
    void BuildCaptureUrb(Transfer* transfer);
    void BuildPlaybackUrb(Transfer* transfer);
    ULONG NextPacketFrames();
    bool ShouldProcess(Transfer* transfer);
    void Retire(Transfer* transfer);
    void Dismantle(ULONG direction);
    void FreeStream(Stream* stream);
    void ReapOrphans(bool wait);
    void Notify(ULONG direction);
    const USBD_PIPE_INFORMATION* FindPipe(ULONG direction) const;
    void SaveMasks(uint32_t masks[ClientGroupCount][DirectionCount]) const;
    void RestoreMasks(const uint32_t masks[ClientGroupCount][DirectionCount]);
    // Sets a value in force and publishes it into the StatusBlock.
    void SetLiveRate(ULONG rate);
    void SetLiveFramesPerPeriod(ULONG frames);
    void SetLivePlaybackTransferCount(ULONG count);
    static ULONG ReadLive(const volatile LONG& word) { return static_cast<ULONG>(ReadNoFence(&word)); }
    Stream* CurrentStream(ULONG direction) const;
    void PublishStream(ULONG direction, Stream* stream);

    DeviceContext& context_;
    PDEVICE_OBJECT lower_;
    uint8_t* transferBlock_;
    StatusBlock* status_;
    UsbLink usb_;
    EngineBuffers buffers_;
    FlexRouteMixer mixer_;
    SettingsRecord settings_{};
    ULONG nonPcm_ = 0;
    bool loading_ = false;
    volatile LONG liveRate_ = SettingsLimits::DefaultRate;
    volatile LONG liveFrames_ = SettingsLimits::DefaultFramesPerPeriod;
    volatile LONG liveTransfers_ = SettingsLimits::DefaultPlaybackTransfers;

    Stream* streams_[DirectionCount] = {};
    Stream* orphans_ = nullptr; // streams whose stop timed out, still in the USB stack
    PIRP irps_[DirectionCount][MaxTransfers] = {};

    volatile LONG running_ = 0;
    volatile LONG stopping_ = 0;
    volatile LONG stopGuard_ = 0;
    volatile LONG captureGuard_ = 1;
    volatile LONG playbackGuard_ = 1;

    // Packet schedule and period bookkeeping (playback completions only).
    ULONG rateWhole_ = 48;
    ULONG rateFraction_ = 0;
    ULONG fraction_ = 0;
    ULONG notificationPeriod_ = NotificationPeriod;
    ULONG notifyAccumulator_[DirectionCount] = {};
};
