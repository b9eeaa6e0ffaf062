#include "CntrlDriver/FlexRouteMixer.h"

#include <cstring>

#include "CntrlDriver/SampleMath.h"
#include "CntrlDriver/SettingsRules.h"
#include "CntrlDriver/StatusRules.h"

using StatusRules::LoadWord;
using StatusRules::StoreWord;

namespace {

constexpr uint32_t MaxRingCount = 1u << 24;
constexpr uint32_t MaxWdmChannels = 32;

bool HasSoundGeometry(const RingGeometry& shape)
{
    return ring_detail::IsPowerOfTwo(shape.Count) && shape.Count <= MaxRingCount &&
           shape.IndexMask == shape.Count - 1 && shape.PositionMask == 2 * shape.Count - 1 && shape.Data != nullptr;
}

// A WDM ring the engine can read and write without leaving its data.
bool IsSound(const RingGeometry& shape, uint32_t channels)
{
    return HasSoundGeometry(shape) && channels >= 1 && channels <= MaxWdmChannels &&
           shape.ElementSize == channels * sizeof(int32_t);
}

// An ASIO ring whose header and data lie within `extent` bytes.
bool IsSound(const InlineRing* header, const RingGeometry& shape, size_t extent)
{
    if (extent < sizeof(InlineRing) || !HasSoundGeometry(shape) || shape.ElementSize != sizeof(int32_t))
        return false;
    const size_t offset = size_t(reinterpret_cast<uintptr_t>(shape.Data) - reinterpret_cast<uintptr_t>(header));
    return offset >= sizeof(InlineRing) && offset <= extent && size_t(shape.Count) * sizeof(int32_t) <= extent - offset;
}

int32_t LoadRouteWord(const int32_t& word) { return ReadNoFence(&word); }

// Writes `count` samples of `source` into a ring region at sample `offset`
// of each element, `step` samples apart; the region's second part continues
// at element 0.
void WriteRegion(const RingRegion& region, uint32_t step, uint32_t offset, const int32_t* source, uint32_t count)
{
    const uint32_t first = count < region.FirstCount ? count : region.FirstCount;
    SampleMath::CopyToStep(reinterpret_cast<int32_t*>(region.First) + offset, step, source, first);
    SampleMath::CopyToStep(reinterpret_cast<int32_t*>(region.Second) + offset, step, source + first, count - first);
}

// Writes left and right as `count` stereo frames into a ring region.
void WriteStereoRegion(const RingRegion& region, const int32_t* left, const int32_t* right, uint32_t count)
{
    const uint32_t first = count < region.FirstCount ? count : region.FirstCount;
    SampleMath::Interleave(reinterpret_cast<int32_t*>(region.First), left, right, first);
    SampleMath::Interleave(reinterpret_cast<int32_t*>(region.Second), left + first, right + first, count - first);
}

} // namespace

// The route table decoded once per period, with the capture masks: a bus is
// fed only while it has a reader, its capture channel running with
// RecordFromBus set.
struct FlexRouteMixer::RoutePlan {
    int8_t fedBus[ClientGroupCount][ChannelSlotCount]; // -1: feeds no bus (or one nobody reads)
    bool read[RouteBusCount];                          // the bus has a reader
    bool exclusive[ClientGroupCount][ChannelSlotCount];
    bool recordFromBus[ClientGroupCount][ChannelSlotCount];
    bool fold[2]; // FoldChannels3And4, FoldChannels5And6
};

// Client rings to advance once the period is mixed; a ring shared by two
// channels is listed once.
struct FlexRouteMixer::Marks {
    static constexpr uint32_t Capacity = 32;
    ClientRing<ExternalRing> wdm[Capacity];
    uint32_t wdmCount[Capacity];
    uint32_t wdmSize = 0;
    ClientRing<InlineRing> asio[Capacity];
    uint32_t asioCount[Capacity];
    uint32_t asioSize = 0;

    template <typename R>
    static void Set(ClientRing<R> (&rings)[Capacity], uint32_t (&counts)[Capacity], uint32_t& size,
                    const ClientRing<R>& ring, uint32_t count)
    {
        for (uint32_t i = 0; i < size; ++i)
            if (rings[i].header == ring.header) {
                counts[i] = count;
                return;
            }
        if (size < Capacity) {
            rings[size] = ring;
            counts[size++] = count;
        }
    }
    void Set(const ClientRing<ExternalRing>& ring, uint32_t count) { Set(wdm, wdmCount, wdmSize, ring, count); }
    void Set(const ClientRing<InlineRing>& ring, uint32_t count) { Set(asio, asioCount, asioSize, ring, count); }

    void Release()
    {
        for (uint32_t i = 0; i < wdmSize; ++i)
            RingAdvanceRead(wdm[i].shape, wdm[i].header, wdmCount[i]);
        for (uint32_t i = 0; i < asioSize; ++i)
            RingAdvanceRead(asio[i].shape, asio[i].header, asioCount[i]);
        wdmSize = asioSize = 0;
    }
};

// A playback source: up to a period of samples `step` apart, in two parts
// when the ring region wraps. No samples means no source.
struct FlexRouteMixer::Source {
    const int32_t* part[2] = {nullptr, nullptr};
    uint32_t count[2] = {0, 0};
    uint32_t step = 1;
    const ExternalRing* stereoRing = nullptr; // the frames are a stereo WDM ring's

    bool Present() const { return count[0] + count[1] != 0; }

    // The first contributor: the source, then silence up to the period.
    void CopyInto(int32_t* destination, uint32_t period) const
    {
        SampleMath::Copy(destination, part[0], count[0], step);
        SampleMath::Copy(destination + count[0], part[1], count[1], step);
        const uint32_t used = count[0] + count[1];
        SampleMath::Silence(destination + used, period - used);
    }
    void AddInto(int32_t* destination) const
    {
        SampleMath::Add(destination, part[0], count[0], step);
        SampleMath::Add(destination + count[0], part[1], count[1], step);
    }
    void CopyOrAddInto(int32_t* destination, bool copy, uint32_t period) const
    {
        if (copy)
            CopyInto(destination, period);
        else
            AddInto(destination);
    }
    // Wrapping, into a fold sum; returns the source's peak (Magnitude16).
    uint32_t AccumulateInto(int32_t* sum) const
    {
        const uint32_t first = SampleMath::AccumulateWithPeak(sum, part[0], count[0], step);
        const uint32_t second = SampleMath::AccumulateWithPeak(sum + count[0], part[1], count[1], step);
        return first > second ? first : second;
    }
};

// The folded channels of a period, summed per output while the main pass has
// their samples in cache, with the peak of each. When the peaks show that no
// partial sum can clip, the output plus this sum is what folding the channels
// one by one gives; otherwise that output's channels are folded one by one.
struct FlexRouteMixer::FoldSums {
    static constexpr uint32_t MaxTerms = 1 + 2 * 2; // the output, two pairs of groups 0 and 2
    uint32_t peaks[HardwareChannelCount][MaxTerms] = {};
    uint32_t terms[HardwareChannelCount] = {0, 0};

    // Channel (g, c) is folded this period.
    static bool Folds(const RoutePlan& plan, uint32_t group, uint32_t channel)
    {
        return channel >= 2 && plan.fold[(channel - 2) / 2] && (group == WdmGroup || group == AsioGroup) &&
               !plan.exclusive[group][channel];
    }
    void Add(uint32_t output, uint32_t peak) { peaks[output][1 + terms[output]++] = peak; }
};

FlexRouteMixer::FlexRouteMixer(EngineOwner& owner, EngineBuffers& buffers) : owner_(owner), buffers_(buffers) {}

FlexRouteMixer::~FlexRouteMixer() { FreeBuses(); }

void FlexRouteMixer::Attach(const SettingsRecord* settings, StatusBlock* status)
{
    settings_ = settings;
    status_ = status;
}

bool FlexRouteMixer::AllocateBuses()
{
    if (busStorage_ != nullptr)
        return true;
    void* memory = owner_.AllocateEngineMemory(size_t(RouteBusCount) * RouteBus::StorageSamples * sizeof(int32_t));
    if (memory == nullptr)
        return false;
    busStorage_ = static_cast<int32_t*>(memory);
    for (uint32_t bus = 0; bus < RouteBusCount; ++bus) {
        buses_[bus].Attach(busStorage_ + size_t(bus) * RouteBus::StorageSamples);
        buses_[bus].SilenceAllSlots();
        buses_[bus].ResetIndices();
    }
    return true;
}

void FlexRouteMixer::FreeBuses()
{
    if (busStorage_ == nullptr)
        return;
    for (RouteBus& bus : buses_)
        bus.Attach(nullptr);
    owner_.FreeEngineMemory(busStorage_);
    busStorage_ = nullptr;
}

// Ring headers are read interlocked, so that the read is sequentially
// consistent, as the stores and the period gates' compare-exchanges are.
template <typename R>
PVOID volatile* FlexRouteMixer::HeaderWord(const RingSlot<R>& slot)
{
    return const_cast<PVOID volatile*>(reinterpret_cast<PVOID const volatile*>(&slot.header));
}

template <typename R>
R* FlexRouteMixer::LoadHeader(const RingSlot<R>& slot)
{
    return static_cast<R*>(InterlockedCompareExchangePointer(HeaderWord(slot), nullptr, nullptr));
}

template <typename R>
FlexRouteMixer::ClientRing<R> FlexRouteMixer::View(const RingSlot<R>& slot)
{
    ClientRing<R> ring;
    ring.header = LoadHeader(slot);
    if (ring.header != nullptr) {
        ring.shape = slot.shape;
        ring.channels = slot.channels;
    }
    return ring;
}

// Ring headers are stored and loaded sequentially consistent, as the period
// gates are entered: a period either finds the slot empty or is waited for
// (WaitForPeriodsInProgress) before the shape changes. Registrations run one
// at a time, at passive level.
template <typename R>
void FlexRouteMixer::Publish(RingSlot<R>& slot, const ClientRing<R>& ring)
{
    while (InterlockedExchangeAcquire(&registering_, 1) != 0)
        owner_.PauseBriefly();
    R* current = LoadHeader(slot);
    const bool unchanged = current == ring.header &&
                           (current == nullptr || (std::memcmp(&slot.shape, &ring.shape, sizeof ring.shape) == 0 &&
                                                   slot.channels == ring.channels));
    if (!unchanged) {
        // The previous ring's memory may be freed once this returns.
        if (InterlockedExchangePointer(HeaderWord(slot), nullptr) != nullptr)
            WaitForPeriodsInProgress();
        slot.shape = ring.shape;
        slot.channels = ring.channels;
        InterlockedExchangePointer(HeaderWord(slot), ring.header);
    }
    WriteRelease(&registering_, 0);
}

bool FlexRouteMixer::RegisterWdmRing(uint32_t group, uint32_t direction, uint32_t channel, ExternalRing* ring)
{
    if (group > WdmAltGroup || direction >= DirectionCount || channel >= ChannelSlotCount)
        return false;
    ClientRing<ExternalRing> taken;
    if (ring != nullptr) {
        taken.header = ring;
        taken.shape = RingGeometryOf(ring);
        taken.channels = ReadULongNoFence(&ring->Channels);
        if (!IsSound(taken.shape, taken.channels))
            return false;
    }
    Publish(wdmRings_[group][direction][channel], taken);
    return true;
}

bool FlexRouteMixer::RegisterAsioRing(uint32_t direction, uint32_t channel, InlineRing* ring, size_t extentBytes)
{
    if (direction >= DirectionCount || channel >= ChannelSlotCount)
        return false;
    ClientRing<InlineRing> taken;
    if (ring != nullptr) {
        taken.header = ring;
        taken.shape = RingGeometryOf(ring);
        if (!IsSound(ring, taken.shape, extentBytes))
            return false;
    }
    Publish(asioRings_[direction][channel], taken);
    return true;
}

FlexRouteMixer::ClientRing<ExternalRing> FlexRouteMixer::WdmView(uint32_t group, uint32_t direction,
                                                                 uint32_t channel) const
{
    if (group > WdmAltGroup || direction >= DirectionCount || channel >= ChannelSlotCount)
        return {};
    return View(wdmRings_[group][direction][channel]);
}

FlexRouteMixer::ClientRing<InlineRing> FlexRouteMixer::AsioView(uint32_t direction, uint32_t channel) const
{
    if (direction >= DirectionCount || channel >= ChannelSlotCount)
        return {};
    return View(asioRings_[direction][channel]);
}

ExternalRing* FlexRouteMixer::WdmRing(uint32_t group, uint32_t direction, uint32_t channel) const
{
    if (group > WdmAltGroup || direction >= DirectionCount || channel >= ChannelSlotCount)
        return nullptr;
    return LoadHeader(wdmRings_[group][direction][channel]);
}

InlineRing* FlexRouteMixer::AsioRing(uint32_t direction, uint32_t channel) const
{
    if (direction >= DirectionCount || channel >= ChannelSlotCount)
        return nullptr;
    return LoadHeader(asioRings_[direction][channel]);
}

void FlexRouteMixer::ResetClientRing(uint32_t group, uint32_t direction, uint32_t channel)
{
    if (group > AsioGroup || direction >= DirectionCount || channel >= ChannelSlotCount)
        return;
    RunOnSide(direction, ClientRingBit(group, channel));
}

void FlexRouteMixer::ResetClientRingNow(uint32_t group, uint32_t direction, uint32_t channel)
{
    if (group == AsioGroup) {
        if (const ClientRing<InlineRing> ring = AsioView(direction, channel)) {
            RingClear(ring.shape);
            RingReset(ring.header);
        }
    } else if (const ClientRing<ExternalRing> ring = WdmView(group, direction, channel)) {
        RingClear(ring.shape);
        RingReset(ring.header);
    }
}

// --- period gates -------------------------------------------------------------

namespace {
// Pauses (of tens of microseconds) a passive caller waits for a running
// side to apply its request, about 20 ms; then it holds the side itself.
constexpr uint32_t AcknowledgePauses = 400;
// Pauses HoldPeriods waits for a period in progress to end before it gives
// up (about a second; its caller reports the failure).
constexpr uint32_t HoldPauses = 20000;
} // namespace

bool FlexRouteMixer::BeginPeriodWork(uint32_t direction)
{
    if (direction >= DirectionCount || !gates_[direction].Enter())
        return false;
    ApplyRequests(direction, gates_[direction]);
    return true;
}

void FlexRouteMixer::EndPeriodWork(uint32_t direction)
{
    if (direction < DirectionCount)
        gates_[direction].Leave();
}

void FlexRouteMixer::PlaybackTransfer(uint8_t* transfer, size_t transferBytes, uint32_t frames)
{
    if (!BeginPeriodWork(DirectionPlayback)) {
        // The engine is being reset or re-created: this transfer is silent.
        const size_t bytes = size_t(frames) * EngineBuffers::DeviceFrameBytes;
        std::memset(transfer, 0, bytes < transferBytes ? bytes : transferBytes);
        return;
    }
    MixAhead(frames);
    buffers_.FillPlayback(transfer, transferBytes, frames);
    EndPeriodWork(DirectionPlayback);
}

uint32_t FlexRouteMixer::CaptureTransfer(uint8_t* transfer, size_t transferBytes, uint32_t receivedBytes)
{
    const size_t used = receivedBytes < transferBytes ? receivedBytes : transferBytes;
    if (!BeginPeriodWork(DirectionCapture)) {
        // The engine is being reset or re-created: the input is dropped.
        std::memset(transfer, 0, used);
        return uint32_t(used / EngineBuffers::DeviceFrameBytes);
    }
    const uint32_t frames = buffers_.ConvertCapture(transfer, transferBytes, receivedBytes);
    if (buffers_.TakeCapturePeriodReady())
        DistributeCapturedPeriods();
    EndPeriodWork(DirectionCapture);
    return frames;
}

// Runs in whatever occupies the side's gate: the side's own period, or a
// passive caller holding it.
void FlexRouteMixer::ApplyRequests(uint32_t direction, PeriodGate& gate)
{
    uint32_t ticket = 0;
    const uint32_t requests = gate.TakeRequests(ticket);
    if (requests != 0) {
        for (uint32_t g = 0; g <= AsioGroup; ++g)
            for (uint32_t c = 0; c < ChannelSlotCount; ++c)
                if ((requests & ClientRingBit(g, c)) != 0)
                    ResetClientRingNow(g, direction, c);
        if ((requests & EngineRingRequest) != 0)
            buffers_.ClearRing(direction);
        if ((requests & PartialAndBusesRequest) != 0) {
            buffers_.ResetPartial(direction);
            if (direction == DirectionCapture)
                SilenceBusReadSides();
        }
        if ((requests & PendingFlagRequest) != 0 && direction == DirectionCapture)
            buffers_.ClearPendingFlags();
        if ((requests & SilenceAsioRequest) != 0 && direction == DirectionPlayback)
            SilenceAsioOutputs();
    }
    gate.Acknowledge(ticket);
}

void FlexRouteMixer::RunOnSide(uint32_t direction, uint32_t requests)
{
    PeriodGate& gate = gates_[direction];
    const uint32_t ticket = gate.Post(requests);
    // A side with transfers in flight applies it at the start of its next
    // period (a millisecond away).
    if (owner_.TransfersInFlight(direction) != 0)
        for (uint32_t i = 0; i < AcknowledgePauses && !gate.Applied(ticket); ++i)
            owner_.PauseBriefly();
    // A side that runs no periods (or stopped running them) is held and the
    // request applied here. The caller relies on it being applied when this
    // returns, so there is no giving up: a period in progress always ends
    // (it is short and never waits), and so does another caller's hold.
    while (!gate.Applied(ticket)) {
        if (gate.TryHold()) {
            ApplyRequests(direction, gate);
            gate.Release();
            return;
        }
        owner_.PauseBriefly();
    }
}

void FlexRouteMixer::WaitForPeriodsInProgress()
{
    uint32_t tokens[DirectionCount];
    for (uint32_t d = 0; d < DirectionCount; ++d)
        tokens[d] = gates_[d].Snapshot();
    for (uint32_t d = 0; d < DirectionCount; ++d)
        while (!gates_[d].Passed(tokens[d]))
            owner_.PauseBriefly();
}

bool FlexRouteMixer::HoldPeriods()
{
    for (uint32_t d = 0; d < DirectionCount; ++d) {
        uint32_t i = 0;
        while (!gates_[d].TryHold() && ++i < HoldPauses)
            owner_.PauseBriefly();
        if (i == HoldPauses) {
            for (uint32_t held = 0; held < d; ++held)
                gates_[held].Release();
            return false;
        }
    }
    return true;
}

void FlexRouteMixer::ReleasePeriods()
{
    for (PeriodGate& gate : gates_)
        gate.Release();
}

void FlexRouteMixer::SilenceBusReadSides()
{
    if (HasBuses())
        for (RouteBus& bus : buses_)
            bus.SilenceWaitingPeriods();
}

FlexRouteMixer::RoutePlan FlexRouteMixer::ReadPlan() const
{
    RoutePlan plan{};
    if (settings_ == nullptr) {
        for (auto& row : plan.fedBus)
            for (int8_t& bus : row)
                bus = -1;
        return plan;
    }
    for (uint32_t g = 0; g < ClientGroupCount; ++g) {
        for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
            const RouteEntry& stored = settings_->Routes[g][c];
            RouteEntry entry{};
            entry.Enabled = LoadRouteWord(stored.Enabled);
            entry.RecordFromBus = LoadRouteWord(stored.RecordFromBus);
            entry.BusGroup = LoadRouteWord(stored.BusGroup);
            entry.BusChannel = LoadRouteWord(stored.BusChannel);
            entry.Exclusive = LoadRouteWord(stored.Exclusive);
            plan.fedBus[g][c] = int8_t(SettingsRules::FedBus(entry));
            plan.exclusive[g][c] = SettingsRules::IsExclusive(entry);
            plan.recordFromBus[g][c] = entry.RecordFromBus != 0;
        }
    }
    for (uint32_t g = 0; g < ClientGroupCount; ++g) {
        const uint32_t mask = static_cast<uint32_t>(ReadAcquire(&masks_[g][DirectionCapture]));
        for (uint32_t c = 0; c < ChannelSlotCount; ++c)
            plan.read[g * ChannelSlotCount + c] = (mask & (1u << c)) != 0 && plan.recordFromBus[g][c];
    }
    for (auto& row : plan.fedBus)
        for (int8_t& bus : row)
            if (bus >= 0 && !plan.read[bus])
                bus = -1;
    plan.fold[0] = LoadWord(settings_->FoldChannels3And4) != 0;
    plan.fold[1] = LoadWord(settings_->FoldChannels5And6) != 0;
    return plan;
}

FlexRouteMixer::Source FlexRouteMixer::PlaybackSource(uint32_t group, uint32_t channel, uint32_t period,
                                                      Marks& marks) const
{
    Source source;
    if (group == WdmGroup || group == WdmAltGroup) {
        const ClientRing<ExternalRing> ring = WdmView(group, DirectionPlayback, channel);
        if (!ring)
            return source;
        const RingRegion region = RingReadRegion(ring.shape, ring.header, period);
        if (region.Count < period)
            return source;
        // Sample (c & 1) of each frame; a mono ring gives its only sample.
        const uint32_t offset = (channel & 1) < ring.channels ? (channel & 1) : 0;
        source.part[0] = reinterpret_cast<const int32_t*>(region.First) + offset;
        source.count[0] = region.FirstCount;
        source.part[1] = reinterpret_cast<const int32_t*>(region.Second) + offset;
        source.count[1] = region.SecondCount;
        source.step = ring.channels;
        if (ring.channels == 2)
            source.stereoRing = ring.header;
        marks.Set(ring, period);
    } else if (group == AsioGroup) {
        const ClientRing<InlineRing> ring = AsioView(DirectionPlayback, channel);
        if (!ring)
            return source;
        const RingRegion region = RingReadRegion(ring.shape, ring.header, period);
        if (region.Count == 0)
            return source;
        source.part[0] = reinterpret_cast<const int32_t*>(region.First);
        source.count[0] = region.FirstCount;
        source.part[1] = reinterpret_cast<const int32_t*>(region.Second);
        source.count[1] = region.SecondCount;
        marks.Set(ring, region.Count);
    }
    return source;
}

void FlexRouteMixer::MixAhead(uint32_t frames)
{
    while (buffers_.QueuedPlaybackFrames() < frames && buffers_.PlaybackRingHasRoom())
        MixPlaybackPeriod();
}

void FlexRouteMixer::MixPlaybackPeriod()
{
    const uint32_t period = buffers_.FramesPerPeriod();
    ExternalRing* mixRing = buffers_.PlaybackMixRing();
    if (period == 0 || mixRing == nullptr)
        return;
    const RoutePlan plan = ReadPlan();
    const bool haveBuses = HasBuses();

    // The hardware inputs' feeds count first: a bus they feed advances with
    // every playback period (the inputs themselves join on the capture side,
    // see FeedHardwareInputs). A write slot holds whatever period last went
    // through it: the first playback feed of a period overwrites it.
    uint32_t busFeeds[RouteBusCount] = {};
    bool busWritten[RouteBusCount] = {};
    for (uint32_t input = 0; input < HardwareChannelCount; ++input)
        if (plan.fedBus[InputGroup][input] >= 0)
            ++busFeeds[plan.fedBus[InputGroup][input]];

    Marks marks;
    StereoSplit split;
    bool outputWritten[HardwareChannelCount] = {false, false};
    const bool folding = plan.fold[0] || plan.fold[1];
    FoldSums folds;
    if (folding)
        for (int32_t* sum : foldSum_)
            SampleMath::Silence(sum, period);
    for (uint32_t g = 0; g < ClientGroupCount; ++g) {
        const uint32_t mask = static_cast<uint32_t>(ReadAcquire(&masks_[g][DirectionPlayback]));
        if (mask == 0)
            continue;
        for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
            if ((mask & (1u << c)) == 0)
                continue;
            const Source source = SplitStereo(PlaybackSource(g, c, period, marks), c, (mask & (2u << c)) != 0, split);
            if (c < HardwareChannelCount && !plan.exclusive[g][c] && source.Present()) {
                source.CopyOrAddInto(mixOutput_[c], !outputWritten[c], period);
                outputWritten[c] = true;
            }
            const int32_t bus = plan.fedBus[g][c];
            if (bus >= 0) {
                // Counted also without a source: a first feed without one
                // leaves a silent slot, never the slot's old contents.
                ++busFeeds[bus];
                if (haveBuses)
                    source.CopyOrAddInto(buses_[bus].WriteSlot(), !busWritten[bus], period);
                busWritten[bus] = true;
            }
            if (folding && source.Present() && FoldSums::Folds(plan, g, c))
                folds.Add(c & 1, source.AccumulateInto(foldSum_[c & 1]));
        }
    }
    for (uint32_t c = 0; c < HardwareChannelCount; ++c)
        if (!outputWritten[c])
            SampleMath::Silence(mixOutput_[c], period);

    // The output meters show the hardware pair before the folds.
    const bool meters = status_ != nullptr && LoadWord(status_->MetersEnabled) != 0;
    if (meters || folding)
        for (uint32_t c = 0; c < HardwareChannelCount; ++c) {
            folds.peaks[c][0] = SampleMath::Peak16(mixOutput_[c], period);
            if (meters)
                StatusRules::StoreMeter(status_->PlaybackMeters[c], StatusRules::MeterOfPeak16(folds.peaks[c][0]));
        }

    // A bus only the hardware inputs feed publishes silence for them to add
    // to. A full bus keeps its write slot for the next period.
    if (haveBuses)
        for (uint32_t bus = 0; bus < RouteBusCount; ++bus)
            if (busFeeds[bus] != 0) {
                if (!busWritten[bus])
                    SampleMath::Silence(buses_[bus].WriteSlot(), period);
                buses_[bus].AdvanceWrite();
            }

    if (folding)
        for (uint32_t c = 0; c < HardwareChannelCount; ++c) {
            if (folds.terms[c] == 0)
                continue;
            if (SampleMath::SumCannotClip(folds.peaks[c], 1 + folds.terms[c]))
                SampleMath::AddWrapping(mixOutput_[c], foldSum_[c], period);
            else
                FoldOneByOne(c, plan, period, marks);
        }

    const RingRegion slot = RingWriteRegion(mixRing, 1);
    if (slot.Count != 0) {
        SampleMath::Interleave(reinterpret_cast<int32_t*>(slot.First), mixOutput_[0], mixOutput_[1], period);
        RingAdvanceWrite(mixRing, 1);
    }
    marks.Release();
}

// A stereo WDM ring whose two channels both run is read once: the even
// channel splits the period's frames into two contiguous spans and takes the
// first, the odd channel takes the second (the same frames: the ring's read
// position moves only after the period). Any other source stays as it is.
FlexRouteMixer::Source FlexRouteMixer::SplitStereo(const Source& source, uint32_t channel, bool nextRuns,
                                                   StereoSplit& split)
{
    if (source.stereoRing == nullptr || !source.Present())
        return source;
    Source taken;
    taken.count[0] = source.count[0];
    taken.count[1] = source.count[1];
    if (channel % 2 == 0) {
        split.ring = nullptr;
        if (!nextRuns)
            return source;
        for (uint32_t k = 0; k < 2; ++k)
            SampleMath::Deinterleave(stereoSplit_[0] + (k == 0 ? 0 : source.count[0]),
                                     stereoSplit_[1] + (k == 0 ? 0 : source.count[0]), source.part[k],
                                     source.count[k]);
        split.ring = source.stereoRing;
        split.frames = source.part[0];
        split.count = source.count[0];
    } else if (split.ring != source.stereoRing || source.part[0] != split.frames + 1 || source.count[0] != split.count) {
        return source;
    }
    const int32_t* span = stereoSplit_[channel % 2];
    taken.part[0] = span;
    taken.part[1] = span + source.count[0];
    return taken;
}

// The folded channels of groups 0 and 2 into hardware output `output`, one
// by one: channel 2 + output, then 4 + output, group 0 before group 2. The
// output holds what plays on it (or silence); the folds add to it.
void FlexRouteMixer::FoldOneByOne(uint32_t output, const RoutePlan& plan, uint32_t period, Marks& marks)
{
    static constexpr uint32_t FoldedGroups[] = {WdmGroup, AsioGroup};
    for (uint32_t c = 2 + output; c < ChannelSlotCount; c += 2) {
        if (!plan.fold[(c - 2) / 2])
            continue;
        for (uint32_t g : FoldedGroups) {
            const uint32_t mask = static_cast<uint32_t>(ReadAcquire(&masks_[g][DirectionPlayback]));
            if ((mask & (1u << c)) == 0)
                continue;
            const Source source = PlaybackSource(g, c, period, marks);
            if (source.Present() && FoldSums::Folds(plan, g, c))
                source.AddInto(mixOutput_[output]);
        }
    }
}

void FlexRouteMixer::DistributeCapturedPeriods()
{
    ExternalRing* ring = buffers_.CaptureRing();
    if (ring == nullptr)
        return;
    while (RingFill(ring) > 0) {
        const RingRegion element = RingReadRegion(ring, 1);
        DistributeCapturePeriod(reinterpret_cast<const int32_t*>(element.First));
        RingAdvanceRead(ring, 1);
    }
}

void FlexRouteMixer::DistributeCapturePeriod(const int32_t* frames)
{
    const uint32_t period = buffers_.FramesPerPeriod();
    if (period == 0)
        return;
    SampleMath::Deinterleave(captureInput_[0], captureInput_[1], frames, period);

    if (status_ != nullptr && LoadWord(status_->MetersEnabled) != 0)
        for (uint32_t c = 0; c < HardwareChannelCount; ++c)
            StatusRules::StoreMeter(status_->CaptureMeters[c], StatusRules::PeakMeter(captureInput_[c], period));

    const RoutePlan plan = ReadPlan();
    DropUnreadPeriods(plan);
    DistributeToClients(plan, period);
    FeedHardwareInputs(plan, period);
    AsioBookkeeping(period);
}

// A bus without a reader keeps nothing: what waits in it is dropped (a
// period the playback side published before it saw the reader go). So a
// reader that starts, or turns RecordFromBus on, begins with what was fed
// since, never with a backlog.
void FlexRouteMixer::DropUnreadPeriods(const RoutePlan& plan)
{
    if (!HasBuses())
        return;
    for (uint32_t b = 0; b < RouteBusCount; ++b) {
        if (plan.read[b])
            continue;
        while (buses_[b].HasPeriod())
            buses_[b].AdvanceRead();
        buses_[b].SetCarryPending(false);
    }
}

// The source of capture channel (g, c) for this period: for a channel that
// records from its bus, the bus's read slot with any hardware input carried
// into it, or the carry alone while the bus holds no period; otherwise the
// hardware input of its side. No buses: silence.
FlexRouteMixer::CaptureSource FlexRouteMixer::TakeCaptureSource(const RoutePlan& plan, uint32_t group,
                                                               uint32_t channel, uint32_t period)
{
    CaptureSource source{captureInput_[channel & 1], nullptr, nullptr, plan.recordFromBus[group][channel]};
    if (!source.fromBus)
        return source;
    source.samples = silence_;
    if (!HasBuses())
        return source;
    RouteBus& bus = Bus(group, channel);
    source.bus = &bus;
    if (bus.HasPeriod()) {
        source.busSlot = bus.ReadSlot();
        if (bus.CarryPending())
            SampleMath::Add(source.busSlot, bus.Carry(), period, 1);
        source.samples = source.busSlot;
    } else if (bus.CarryPending()) {
        source.samples = bus.Carry();
    }
    bus.SetCarryPending(false);
    return source;
}

void FlexRouteMixer::DistributeToClients(const RoutePlan& plan, uint32_t period)
{
    for (uint32_t g = 0; g < ClientGroupCount; ++g) {
        const uint32_t mask = static_cast<uint32_t>(ReadAcquire(&masks_[g][DirectionCapture]));
        for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
            if ((mask & (1u << c)) == 0)
                continue;
            // Channels 0 and 1 and channels reading a bus receive samples;
            // the other virtual channels receive silence (ASIO) or nothing (WDM).
            const bool receives = c < HardwareChannelCount || plan.recordFromBus[g][c];
            const CaptureSource source = TakeCaptureSource(plan, g, c, period);

            if (g == AsioGroup) {
                if (const ClientRing<InlineRing> ring = AsioView(DirectionCapture, c)) {
                    const RingRegion region = RingWriteRegion(ring.shape, ring.header, period);
                    if (region.Count != 0) {
                        WriteRegion(region, 1, 0, receives ? source.samples : silence_, region.Count);
                        RingAdvanceWrite(ring.shape, ring.header, region.Count);
                    }
                }
            } else if (g == WdmGroup || g == WdmAltGroup) {
                const ClientRing<ExternalRing> ring = WdmView(g, DirectionCapture, c);
                const uint32_t next = c + 1;
                const bool pairReceives = next < ChannelSlotCount && (mask & (1u << next)) != 0 &&
                                          (next < HardwareChannelCount || plan.recordFromBus[g][next]);
                if (ring && ring.channels == 2 && c % 2 == 0 && receives && pairReceives &&
                    WdmView(g, DirectionCapture, next).header == ring.header) {
                    // Both channels of a stereo stream in one interleaving
                    // pass; no commit falls between them (c is even).
                    const CaptureSource second = TakeCaptureSource(plan, g, next, period);
                    const RingRegion region = RingWriteRegion(ring.shape, ring.header, period);
                    if (region.Count == period) {
                        WriteStereoRegion(region, source.samples, second.samples, period);
                        if (next == ring.channels - 1)
                            RingAdvanceWrite(ring.shape, ring.header, period);
                    }
                    ReleaseBusSlot(second);
                    ReleaseBusSlot(source);
                    ++c;
                    continue;
                }
                if (ring) {
                    const RingRegion region = RingWriteRegion(ring.shape, ring.header, period);
                    if (region.Count == period) {
                        if (receives)
                            WriteRegion(region, ring.channels, c % ring.channels, source.samples, period);
                        // Only the stream's last channel commits the period.
                        if (c == ring.channels - 1)
                            RingAdvanceWrite(ring.shape, ring.header, period);
                    }
                }
            }
            ReleaseBusSlot(source);
        }
    }
}

// A used bus slot goes back to the playback side as it is: its next first
// feed overwrites it.
void FlexRouteMixer::ReleaseBusSlot(const CaptureSource& source)
{
    if (source.busSlot != nullptr)
        source.bus->AdvanceRead();
}

// The hardware inputs as route sources, for their bus's capture channel's
// next period: added to the read slot when the bus holds a period (the
// playback feeds are in it), else into the carry (copied by the first input).
void FlexRouteMixer::FeedHardwareInputs(const RoutePlan& plan, uint32_t period)
{
    if (!HasBuses())
        return;
    uint32_t busFeeds[RouteBusCount] = {};
    for (uint32_t input = 0; input < HardwareChannelCount; ++input) {
        const int32_t index = plan.fedBus[InputGroup][input];
        if (index < 0)
            continue;
        RouteBus& bus = buses_[index];
        const bool first = ++busFeeds[index] == 1;
        if (bus.HasPeriod()) {
            SampleMath::Add(bus.ReadSlot(), captureInput_[input], period, 1);
        } else if (first) {
            SampleMath::Copy(bus.Carry(), captureInput_[input], period, 1);
            bus.SetCarryPending(true);
        } else {
            SampleMath::Add(bus.Carry(), captureInput_[input], period, 1);
        }
    }
}

void FlexRouteMixer::AsioBookkeeping(uint32_t period)
{
    const bool asioRuns = AsioRuns();
    if (asioRuns && status_ != nullptr) {
        if (static_cast<uint32_t>(ReadAcquire(&masks_[AsioGroup][DirectionCapture])) != 0)
            StoreWord(status_->FramesElapsed, 0);
        else
            StatusRules::AddToWord(status_->FramesElapsed, period);
    }
    if (asioRuns)
        owner_.SignalEvent(EngineEvent::AsioPeriod);

    if (status_ == nullptr)
        return;
    // The playback side owns the output rings' reading: it silences them
    // before its next period.
    if (StatusRules::CountDownKeepAlive(*status_) == 1 && asioRuns)
        gates_[DirectionPlayback].Post(SilenceAsioRequest);
}

// A hung ASIO client falls silent instead of repeating its last buffers.
void FlexRouteMixer::SilenceAsioOutputs()
{
    for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
        const ClientRing<InlineRing> ring = AsioView(DirectionPlayback, c);
        if (!ring)
            continue;
        RingClear(ring.shape);
        if (RingFree(ring.shape, ring.header) > 0)
            RingAdvanceWrite(ring.shape, ring.header, 1);
    }
}

uint32_t FlexRouteMixer::StreamMask(uint32_t group, uint32_t direction) const
{
    if (group >= ClientGroupCount || direction >= DirectionCount)
        return 0;
    return static_cast<uint32_t>(ReadAcquire(&masks_[group][direction]));
}

void FlexRouteMixer::RestoreStreamMask(uint32_t group, uint32_t direction, uint32_t mask)
{
    if (group < ClientGroupCount && direction < DirectionCount)
        WriteRelease(&masks_[group][direction], static_cast<LONG>(mask));
}

void FlexRouteMixer::ClearStreamMasks()
{
    for (auto& group : masks_)
        for (auto& mask : group)
            WriteRelease(&mask, 0);
}

bool FlexRouteMixer::AnyChannelRuns() const
{
    for (const auto& group : masks_)
        for (const auto& mask : group)
            if (ReadAcquire(&mask) != 0)
                return true;
    return false;
}

bool FlexRouteMixer::AsioRuns() const
{
    return (static_cast<uint32_t>(ReadAcquire(&masks_[AsioGroup][DirectionPlayback])) |
            static_cast<uint32_t>(ReadAcquire(&masks_[AsioGroup][DirectionCapture]))) != 0;
}

void FlexRouteMixer::ClearEngineRing(uint32_t direction)
{
    if (direction < DirectionCount)
        RunOnSide(direction, EngineRingRequest);
}

void FlexRouteMixer::ResetEngineRingsAndBuses()
{
    RunOnSide(DirectionPlayback, EngineRingRequest | PartialAndBusesRequest);
    RunOnSide(DirectionCapture, EngineRingRequest | PartialAndBusesRequest);
}

uint32_t FlexRouteMixer::StartStopChannel(uint32_t group, uint32_t direction, uint32_t channel, bool start)
{
    if (group >= ClientGroupCount || direction >= DirectionCount || channel >= ChannelSlotCount)
        return 0;
    if (start)
        StartChannel(group, direction, channel);
    else
        StopChannel(group, direction, channel);
    return 0;
}

void FlexRouteMixer::StopChannel(uint32_t group, uint32_t direction, uint32_t channel)
{
    InterlockedAnd(&masks_[group][direction], static_cast<LONG>(~(1u << channel)));
    if (channel < 3 && (status_ == nullptr || !AsioRuns() || LoadWord(status_->KeepAlive) == 0))
        RunOnSide(direction, EngineRingRequest);
    if (AnyChannelRuns())
        return;
    // Nothing runs any more: both sides start from clean rings (and, while
    // the playback stream exists, partial counters and buses).
    const uint32_t reset = EngineRingRequest | (owner_.PlaybackStreamExists() ? PartialAndBusesRequest : 0);
    RunOnSide(DirectionPlayback, reset);
    RunOnSide(DirectionCapture, reset | PendingFlagRequest);
}

bool FlexRouteMixer::HasDroppedTransfers()
{
    return owner_.TransfersInFlight(DirectionPlayback) < owner_.PlaybackTransferCount() ||
           owner_.TransfersInFlight(DirectionCapture) < CaptureTransfersInFlight;
}

void FlexRouteMixer::StartChannel(uint32_t group, uint32_t direction, uint32_t channel)
{
    if (HasDroppedTransfers())
        owner_.StopStreamEngine(); // clears every mask
    const bool anyRan = AnyChannelRuns();
    if (group == AsioGroup) {
        if (status_ != nullptr)
            StoreWord(status_->FramesElapsed, 0);
        ResetClientRing(AsioGroup, direction, channel);
        owner_.SignalEvent(EngineEvent::AsioPeriod);
    }
    InterlockedOr(&masks_[group][direction], static_cast<LONG>(1u << channel));
    if (anyRan)
        return;
    if (!owner_.IsEngineRunning()) {
        owner_.SendLiveRate();
        owner_.StartStreamEngine();
    }
    buffers_.ClearPendingFlags();
    if (!owner_.IsEngineRunning())
        InterlockedAnd(&masks_[group][direction], static_cast<LONG>(~(1u << channel)));
}

uint32_t FlexRouteMixer::QueryStreams(uint32_t group, int32_t direction) const
{
    if (group < ClientGroupCount) {
        const bool playback = direction <= 0 && HardwarePairRuns(group, DirectionPlayback);
        const bool capture = direction != 0 && HardwarePairRuns(group, DirectionCapture);
        return playback || capture ? 1 : 0;
    }
    for (uint32_t g = 0; g < ClientGroupCount; ++g)
        for (uint32_t d = 0; d < DirectionCount; ++d)
            if (HardwarePairRuns(g, d))
                return g + 1;
    return 0;
}

uint32_t FlexRouteMixer::AsioAlive() const
{
    return AsioRuns() && status_ != nullptr ? LoadWord(status_->KeepAlive) : 0;
}
