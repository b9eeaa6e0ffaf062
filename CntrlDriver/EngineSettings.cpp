// The StreamEngine's settings: load at device start, apply a record, the
// sample-rate and period-size changes, and the registry saves after each.
#include "CntrlDriver/StreamEngine.h"

#include "CntrlDriver/DeviceContext.h"
#include "CntrlDriver/DeviceExtension.h"
#include "CntrlDriver/SettingsRules.h"
#include "CntrlDriver/SettingsStore.h"
#include "CntrlDriver/StatusRules.h"

namespace {

// Copies a record as whole 32-bit stores (readers load the same words).
void StoreRecordWords(SettingsRecord& target, const SettingsRecord& source)
{
    static_assert(sizeof(SettingsRecord) % sizeof(ULONG) == 0 && alignof(SettingsRecord) >= alignof(ULONG));
    auto* to = reinterpret_cast<volatile ULONG*>(&target);
    const auto* from = reinterpret_cast<const ULONG*>(&source);
    for (size_t i = 0; i < sizeof(SettingsRecord) / sizeof(ULONG); ++i)
        WriteULongNoFence(&to[i], from[i]);
}

constexpr UCHAR MuteControl = 1;
constexpr UCHAR VolumeControl = 2;
// The record's feature controls in the order their requests go out (units
// 9, 13, 10; FeatureUnitIds names each slot's unit).
constexpr ULONG FeatureRequestOrder[FeatureControlCount] = {0, 2, 1};

} // namespace

NTSTATUS StreamEngine::SaveSettings() { return SettingsStore::Save(context_.Pdo(), settings_); }

void StreamEngine::SaveMasks(uint32_t masks[ClientGroupCount][DirectionCount]) const
{
    for (uint32_t g = 0; g < ClientGroupCount; ++g)
        for (uint32_t d = 0; d < DirectionCount; ++d)
            masks[g][d] = mixer_.StreamMask(g, d);
}

void StreamEngine::RestoreMasks(const uint32_t masks[ClientGroupCount][DirectionCount])
{
    for (uint32_t g = 0; g < ClientGroupCount; ++g)
        for (uint32_t d = 0; d < DirectionCount; ++d)
            mixer_.RestoreStreamMask(g, d, masks[g][d]);
}

NTSTATUS StreamEngine::LoadSettingsAndStart()
{
    SettingsRecord record = SettingsRules::DefaultSettings();
    NTSTATUS status = SettingsStore::Load(context_.Pdo(), record);
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "LoadRegistry %X\n", static_cast<unsigned>(status));
    // A record that could not be read for want of memory is not missing:
    // starting on the defaults would overwrite it at the next save.
    if (status == STATUS_INSUFFICIENT_RESOURCES)
        return status;
    SettingsRules::NormaliseLoaded(record);
    StatusRules::PrepareForDeviceStart(*status_);
    SetLiveRate(record.SampleRate);
    SetLiveFramesPerPeriod(record.FramesPerPeriod);
    SetLivePlaybackTransferCount(record.PlaybackTransferCount);

    usb_.SetSamplingFrequency(record.SampleRate);
    if (!buffers_.Configure(record.SampleRate, record.FramesPerPeriod))
        return STATUS_INSUFFICIENT_RESOURCES;
    // The previous record is all zero: every non-zero control goes out.
    RtlZeroMemory(&settings_, sizeof(settings_));
    loading_ = true;
    ApplySettings(record);
    loading_ = false;
    if (!mixer_.AllocateBuses()) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "engine: no memory for the route buses\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return Start();
}

NTSTATUS StreamEngine::ApplySettings(const SettingsRecord& incoming)
{
    SettingsRecord next = incoming;
    // Out-of-range scalars are replaced before anything compares them: the
    // record stored, saved and returned holds only values the engine takes.
    SettingsRules::NormaliseApplied(next);
    const SettingsRecord previous = settings_;

    // 1. Feature-unit controls that changed, one SET_CUR each; failures are ignored.
    for (const ULONG slot : FeatureRequestOrder) {
        const UCHAR unit = FeatureUnitIds[slot];
        const FeatureControl& now = next.Feature[slot];
        const FeatureControl& was = previous.Feature[slot];
        if (now.Mute != was.Mute)
            usb_.SetFeatureControl(unit, MuteControl, 0, now.Mute);
        if (now.VolumeLeft != was.VolumeLeft)
            usb_.SetFeatureControl(unit, VolumeControl, 1, static_cast<ULONG>(now.VolumeLeft));
        if (now.VolumeRight != was.VolumeRight)
            usb_.SetFeatureControl(unit, VolumeControl, 2, static_cast<ULONG>(now.VolumeRight));
    }

    // 2. Routes.
    StatusRules::StoreWord(status_->RoutingActive, SettingsRules::ValidateRoutes(next));

    // 3. Running channels keep running across the restarts below.
    uint32_t masks[ClientGroupCount][DirectionCount];
    bool channelsRan = mixer_.AnyChannelRuns();
    if (channelsRan)
        SaveMasks(masks);

    // 4. Playback transfer count.
    if (next.PlaybackTransferCount != previous.PlaybackTransferCount) {
        const ULONG count = next.PlaybackTransferCount;
        if (loading_) {
            // Device start: the engine starts once the buses exist.
            SetLivePlaybackTransferCount(count);
        } else {
            Stop();
            SetLivePlaybackTransferCount(count);
            settings_.PlaybackTransferCount = count;
            Start();
        }
    }

    // 5. Sample rate.
    if (next.SampleRate != previous.SampleRate) {
        SetSampleRate(next.SampleRate, nonPcm_, false);
        next.SampleRate = SampleRate();
    }

    // The record becomes current before the resets below: the period that
    // applies a reset already follows the new routes and fold flags, instead
    // of refilling what was just reset. The completions read the route table
    // and fold flags word by word while streaming, so it is stored word by word.
    StoreRecordWords(settings_, next);

    // 6. A capture channel that stops recording from its bus starts from silence.
    for (uint32_t g = 0; g < ClientGroupCount; ++g)
        for (uint32_t c = 0; c < ChannelSlotCount; ++c)
            if (previous.Routes[g][c].RecordFromBus != 0 && next.Routes[g][c].RecordFromBus == 0)
                mixer_.ResetClientRing(g, DirectionCapture, c);

    // 7. A fold change while the hardware pair is idle starts from a clean mix.
    bool foldChanged = next.FoldChannels3And4 != previous.FoldChannels3And4 ||
                       next.FoldChannels5And6 != previous.FoldChannels5And6;
    if (foldChanged) {
        bool hardwareIdle = true;
        for (uint32_t g = 0; g <= AsioGroup; ++g)
            if (mixer_.HardwarePairRuns(g, DirectionPlayback))
                hardwareIdle = false;
        if (hardwareIdle)
            mixer_.ClearEngineRing(DirectionPlayback);
    }

    // 8. Channels that ran run again.
    if (channelsRan)
        RestoreMasks(masks);

    // 9. The record is saved.
    SaveSettings();

    // 10.
    StatusRules::ClearMeters(*status_);
    return STATUS_SUCCESS;
}

NTSTATUS StreamEngine::SendRateToDevice(ULONG rate)
{
    NTSTATUS status = usb_.SetSamplingFrequency(rate);
    if (NT_SUCCESS(status)) {
        SetLiveRate(rate);
        settings_.SampleRate = rate;
        SetFramesPerPeriod(FramesPerPeriod());
    }
    context_.Signal(ChangeEventSlot);
    return status;
}

bool StreamEngine::IsSupportedRate(ULONG rate) { return SettingsRules::NormaliseSampleRate(rate) == rate; }

// A rate the device does not stream at is refused and changes nothing.
NTSTATUS StreamEngine::SetSampleRate(ULONG rate, ULONG nonPcm, bool force)
{
    if (!IsSupportedRate(rate))
        return STATUS_INVALID_PARAMETER;
    const bool running = mixer_.AnyChannelRuns();
    nonPcm_ = nonPcm;
    ULONG live = SampleRate();
    if (!force && rate == live)
        return STATUS_SUCCESS;
    if (running || force) {
        Stop();
        if (rate != live)
            SendRateToDevice(rate);
        SetLiveRate(rate);
        settings_.SampleRate = rate;
        Start();
    } else {
        SendRateToDevice(rate);
    }
    return STATUS_SUCCESS;
}

NTSTATUS StreamEngine::SetFramesPerPeriod(ULONG frames)
{
    uint32_t masks[ClientGroupCount][DirectionCount];
    SaveMasks(masks);
    bool wasRunning = IsRunning();
    if (wasRunning)
        Stop();
    if (frames < SettingsLimits::MinFramesPerPeriod)
        frames = SettingsLimits::MinFramesPerPeriod;
    if (frames > SettingsLimits::MaxFramesPerPeriod)
        frames = SettingsLimits::MaxFramesPerPeriod;
    SetLiveFramesPerPeriod(frames);
    settings_.FramesPerPeriod = frames;
    NTSTATUS status = ComputeStreamParameters();
    SaveSettings();
    if (wasRunning) {
        Start();
        for (uint32_t g = WdmGroup; g <= WdmAltGroup; ++g)
            for (uint32_t d = 0; d < DirectionCount; ++d)
                for (uint32_t c = 0; c < 2; ++c)
                    if (((masks[g][d] >> c) & 1) != 0)
                        mixer_.ResetClientRing(g, d, c);
        RestoreMasks(masks);
    }
    return status;
}
