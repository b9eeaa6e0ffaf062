// The FlexROUTE mixer and router: the client stream masks, the table of
// client rings (ExternalRings of the WDM groups 0 and 1, InlineRings of the
// ASIO group 2), the 24 route buses, and the two period paths: mix one
// playback period into the playback mix ring, distribute one captured period
// to the capture channels and the buses.
//
// Threads: MixPlaybackPeriod runs in the playback completion and the capture
// paths in the capture completion, possibly at once; they share the buses,
// the masks and the route table without a lock. A bus slot belongs to one
// side at a time (RouteBus); masks and ring pointers are single interlocked words;
// the route table is read word by word, once per period, so a changed table
// is in force from the next period on. The period paths allocate nothing,
// take no lock and are linear in the period.
//
// Resets from passive level (channel start and stop, ResetClientRing, the
// engine reset) never touch what a completion side owns while it may run:
// they are posted to that side's PeriodGate and applied by the side at the
// start of its next period (BeginPeriodWork), while the passive caller waits
// for the acknowledgement; a side that runs no periods is held and the reset
// applied by the caller. A ring that is unregistered is not freed by its
// owner before the period that might still read it has ended.
#pragma once

#include <wdm.h>

#include <cstddef>
#include <cstdint>

#include "CntrlDriver/EngineBuffers.h"
#include "CntrlDriver/EngineOwner.h"
#include "CntrlDriver/PeriodGate.h"
#include "CntrlDriver/RouteBus.h"
#include "Shared/ClientGroup.h"
#include "Shared/Rings.h"
#include "Shared/SettingsRecord.h"
#include "Shared/StatusBlock.h"

class FlexRouteMixer {
public:
    // Capture transfers in flight when no transfer has dropped out.
    static constexpr uint32_t CaptureTransfersInFlight = 10;

    FlexRouteMixer(EngineOwner& owner, EngineBuffers& buffers);
    ~FlexRouteMixer();
    FlexRouteMixer(const FlexRouteMixer&) = delete;
    FlexRouteMixer& operator=(const FlexRouteMixer&) = delete;

    // The engine's current SettingsRecord (route table, fold flags) and the
    // StatusBlock (meters, KeepAlive, FramesElapsed); either may be missing.
    // The StatusBlock is mapped into clients: the words they write
    // (KeepAlive, FramesElapsed, MetersEnabled) change nothing but what they
    // mean, and nothing else is read back from it.
    void Attach(const SettingsRecord* settings, StatusBlock* status);

    // The 24 buses, allocated once (24 x 10 x 8192 bytes from the owner),
    // silent, indices 0. False when memory is short; the engine then runs
    // without buses (feeds go nowhere, bus readers receive silence).
    bool AllocateBuses();
    void FreeBuses();
    bool HasBuses() const { return busStorage_ != nullptr; }
    RouteBus& Bus(uint32_t group, uint32_t channel) { return buses_[group * ChannelSlotCount + channel]; }

    // Client rings. A WDM ring (group 0 or 1) holds interleaved frames of
    // Channels 32-bit samples (ElementSize = Channels x 4); an ASIO ring holds
    // one 32-bit sample per element and lies within `extentBytes` from its
    // header. nullptr unregisters. The header's shape (count, masks, element
    // size, data, channels) is read once here, checked, and kept: from then
    // on the periods read only the two positions from the header and bound
    // them with the kept shape, so a header changed later (it may lie in a
    // client's memory) can spoil that ring's samples but never move an
    // access outside its data. A shape that is not sound (count not a power
    // of two, masks or sizes that disagree, data outside the extent) is
    // refused with false and the table is left as it was.
    bool RegisterWdmRing(uint32_t group, uint32_t direction, uint32_t channel, ExternalRing* ring);
    bool RegisterAsioRing(uint32_t direction, uint32_t channel, InlineRing* ring, size_t extentBytes);
    // The registered rings' headers; nullptr for none.
    ExternalRing* WdmRing(uint32_t group, uint32_t direction, uint32_t channel) const;
    InlineRing* AsioRing(uint32_t direction, uint32_t channel) const;
    // The ASIO ring as registered (the owner of its memory unregisters it by
    // this before the memory goes); the same as AsioRing.
    InlineRing* RegisteredAsioRing(uint32_t direction, uint32_t channel) const { return AsioRing(direction, channel); }
    // Clears a client ring to silence and resets its positions (a capture
    // channel that stops reading its bus); done by the direction's side
    // before its next period, or here while that side runs none. Returns
    // once done.
    void ResetClientRing(uint32_t group, uint32_t direction, uint32_t channel);

    // What a completion routine does with the engine for one transfer.
    // Playback: mixes as many periods as the transfer's `frames` take beyond
    // what the mix ring holds (counting frames, not flags, keeps the
    // transfers gapless whatever reset or restart came before), then fills
    // the transfer from the mix ring. Capture: converts the `receivedBytes`
    // packed at the start of the transfer and distributes every complete
    // period; returns the frames received. Both are bracketed by
    // BeginPeriodWork and EndPeriodWork: while the passive side holds the
    // direction, the playback transfer is silent and the input is dropped.
    // Real-time safe: no lock, no wait, no allocation.
    void PlaybackTransfer(uint8_t* transfer, size_t transferBytes, uint32_t frames);
    uint32_t CaptureTransfer(uint8_t* transfer, size_t transferBytes, uint32_t receivedBytes);

    // BeginPeriodWork applies the resets posted for that direction and
    // answers false while the passive side holds the direction.
    bool BeginPeriodWork(uint32_t direction);
    void EndPeriodWork(uint32_t direction);

    // Passive level: waits until neither side is in a period that began
    // before the call (a ring unpublished before the call is no longer read).
    void WaitForPeriodsInProgress();
    // Passive level: holds both sides (periods are skipped) while the engine
    // buffers are re-created; false if a period did not end in time.
    bool HoldPeriods();
    void ReleasePeriods();

    // Mixes one period into the next free element of the playback mix ring
    // and commits it; without a free element the period is mixed into
    // nothing (sources are still consumed and buses fed).
    void MixPlaybackPeriod();
    // Distributes every whole period the capture ring holds.
    void DistributeCapturedPeriods();
    // Distributes one period of interleaved stereo hardware-input frames.
    void DistributeCapturePeriod(const int32_t* frames);

    // Starts or stops channel c of group g in direction d; returns 0.
    // Out-of-range values are ignored.
    uint32_t StartStopChannel(uint32_t group, uint32_t direction, uint32_t channel, bool start);

    uint32_t StreamMask(uint32_t group, uint32_t direction) const;
    // Channel 0 or 1 of the group runs in the direction: the hardware pair,
    // summed into the hardware output and fed from the hardware input.
    static constexpr uint32_t HardwarePairMask = (1u << HardwareChannelCount) - 1;
    bool HardwarePairRuns(uint32_t group, uint32_t direction) const
    {
        return (StreamMask(group, direction) & HardwarePairMask) != 0;
    }
    void ClearStreamMasks();
    // Puts back a mask saved across an engine restart (parameter changes).
    void RestoreStreamMask(uint32_t group, uint32_t direction, uint32_t mask);
    bool AnyChannelRuns() const;
    bool AsioRuns() const;

    // The direction's engine ring cleared and its positions reset, by the
    // side before its next period or here.
    void ClearEngineRing(uint32_t direction);
    // The engine rings cleared and reset, the partial-period counters and the
    // pending-period flags 0, every period waiting in a bus silent (bus
    // indices stay). Applied by each side before its next period, or here.
    void ResetEngineRingsAndBuses();

    // QueryStreams: group below 4: 1 if channel 0 or 1 runs in the asked
    // direction (negative: either, 0: playback, positive: capture), else 0;
    // group 4 or more: the first group (0..3, playback before capture) with
    // channel 0 or 1 running, plus 1, or 0.
    uint32_t QueryStreams(uint32_t group, int32_t direction) const;
    // GetAsioAlive: KeepAlive while an ASIO channel runs, else 0.
    uint32_t AsioAlive() const;

private:
    // A client ring as the periods use it: the header in the client's memory
    // (its positions) and the shape kept at registration.
    template <typename R>
    struct ClientRing {
        R* header = nullptr;
        RingGeometry shape{};
        uint32_t channels = 1; // samples per element
        explicit operator bool() const { return header != nullptr; }
    };
    // A table entry: the header is published last (sequentially consistent,
    // as the period gates are entered); the shape changes only while no
    // period can read it (see Publish).
    template <typename R>
    struct RingSlot {
        R* volatile header = nullptr;
        RingGeometry shape{};
        uint32_t channels = 1;
    };
    template <typename R>
    static PVOID volatile* HeaderWord(const RingSlot<R>& slot);
    template <typename R>
    static R* LoadHeader(const RingSlot<R>& slot);
    template <typename R>
    static ClientRing<R> View(const RingSlot<R>& slot);
    template <typename R>
    void Publish(RingSlot<R>& slot, const ClientRing<R>& ring);
    ClientRing<ExternalRing> WdmView(uint32_t group, uint32_t direction, uint32_t channel) const;
    ClientRing<InlineRing> AsioView(uint32_t direction, uint32_t channel) const;

    struct RoutePlan;
    struct Marks;
    struct Source;
    struct CaptureSource {
        const int32_t* samples; // never nullptr: silence when there is nothing
        int32_t* busSlot;       // the bus slot used, released after use
        RouteBus* bus;
        bool fromBus;
    };

    // Mixes periods until the playback mix ring holds at least `frames`
    // frames not yet taken, or has no free element.
    void MixAhead(uint32_t frames);
    RoutePlan ReadPlan() const;
    Source PlaybackSource(uint32_t group, uint32_t channel, uint32_t period, Marks& marks) const;
    struct FoldSums;
    // The stereo WDM ring split for its odd channel, in one period's mix.
    struct StereoSplit {
        const ExternalRing* ring = nullptr;
        const int32_t* frames = nullptr;
        uint32_t count = 0;
    };
    Source SplitStereo(const Source& source, uint32_t channel, bool nextRuns, StereoSplit& split);
    void FoldOneByOne(uint32_t output, const RoutePlan& plan, uint32_t period, Marks& marks);
    void DistributeToClients(const RoutePlan& plan, uint32_t period);
    CaptureSource TakeCaptureSource(const RoutePlan& plan, uint32_t group, uint32_t channel, uint32_t period);
    void ReleaseBusSlot(const CaptureSource& source);
    void FeedHardwareInputs(const RoutePlan& plan, uint32_t period);
    void DropUnreadPeriods(const RoutePlan& plan);
    void AsioBookkeeping(uint32_t period);
    void SilenceAsioOutputs();
    // Requests a side applies at the start of a period (PeriodGate bits):
    // one bit per client ring (group x 6 + channel), and these.
    static constexpr uint32_t EngineRingRequest = 1u << 24;      // the direction's engine ring
    static constexpr uint32_t PartialAndBusesRequest = 1u << 25; // partial counter; capture: the buses' waiting periods
    static constexpr uint32_t PendingFlagRequest = 1u << 26;     // capture: the capture-period-ready flag
    static constexpr uint32_t SilenceAsioRequest = 1u << 27;     // playback: the KeepAlive watchdog ran out
    static constexpr uint32_t ClientRingBit(uint32_t group, uint32_t channel)
    {
        return 1u << (group * ChannelSlotCount + channel);
    }
    // Posts requests to a side and returns once they are applied (by the
    // side, or here while the side runs no periods).
    void RunOnSide(uint32_t direction, uint32_t requests);
    void ApplyRequests(uint32_t direction, PeriodGate& gate);
    void ResetClientRingNow(uint32_t group, uint32_t direction, uint32_t channel);
    void SilenceBusReadSides();
    void StopChannel(uint32_t group, uint32_t direction, uint32_t channel);
    void StartChannel(uint32_t group, uint32_t direction, uint32_t channel);
    bool HasDroppedTransfers();

    EngineOwner& owner_;
    EngineBuffers& buffers_;
    const SettingsRecord* settings_ = nullptr;
    StatusBlock* status_ = nullptr;

    volatile LONG masks_[ClientGroupCount][DirectionCount] = {};
    RingSlot<ExternalRing> wdmRings_[2][DirectionCount][ChannelSlotCount];
    RingSlot<InlineRing> asioRings_[DirectionCount][ChannelSlotCount];
    volatile LONG registering_ = 0; // one registration at a time
    PeriodGate gates_[DirectionCount];

    int32_t* busStorage_ = nullptr;
    RouteBus buses_[RouteBusCount];

    // Scratch of the two period paths (each touched by one side only).
    alignas(64) int32_t mixOutput_[HardwareChannelCount][RouteBusSlotSamples];
    alignas(64) int32_t foldSum_[HardwareChannelCount][RouteBusSlotSamples];
    alignas(64) int32_t stereoSplit_[2][RouteBusSlotSamples];
    alignas(64) int32_t captureInput_[HardwareChannelCount][RouteBusSlotSamples];
    alignas(64) int32_t silence_[RouteBusSlotSamples] = {};
};
