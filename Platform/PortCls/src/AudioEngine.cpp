// The audio engine: endpoints from the registered filters, one pin per
// endpoint shared by every program's stream on it, the mix of the players
// and the copy to every recorder.
#include <pelgar/portcls/AudioEngine.h>
#include <pelgar/portcls/PortClass.h>

#include <pelgar/kernel/Machine.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

namespace pelgar::portcls {

namespace {

// The pool tag for each pin's page arena.
constexpr ULONG EnginePoolTag = 'PcAE';
constexpr ULONG PageBytes = PAGE_SIZE;
// Each pin's arena holds PageCount pages of PageBytes. A page stays in use from its hand-off in
// nextMapping until it is released or revoked.
constexpr ULONG PageCount = 16;       // mappings a pin can have outstanding
// This bounds the streams on one endpoint and the per-slot arrays in PinConnection and Page.
// openStream refuses a stream beyond it.
constexpr ULONG MaxStreamsPerPin = 16;

std::string NarrowName(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    return out;
}

// Descriptors lie PinSize bytes apart, which may exceed sizeof(PCPIN_DESCRIPTOR), so indexing is
// done in bytes.
const PCPIN_DESCRIPTOR* Pin(const PCFILTER_DESCRIPTOR* d, ULONG i)
{
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const char*>(d->Pins) + size_t(i) * d->PinSize);
}

// Pins with no communication type count as bridges too. These are the filter's outer ends that the
// endpoint search looks for.
bool IsBridge(const PCFILTER_DESCRIPTOR* d, ULONG pin)
{
    auto c = Pin(d, pin)->KsPinDescriptor.Communication;
    return c == KSPIN_COMMUNICATION_NONE || c == KSPIN_COMMUNICATION_BRIDGE;
}

// The filter pins reachable from `pin` through the filter's connections
// (through any nodes), downstream for render, upstream for capture.
std::vector<ULONG> ReachablePins(const PCFILTER_DESCRIPTOR* d, ULONG pin, bool downstream)
{
    std::vector<ULONG> pins;
    // A depth-first walk from the filter pin. At filter level only the starting pin's connections
    // match; inside a node every outgoing connection is followed. nodeSeen ends cycles, and a pin
    // reached twice is listed once.
    std::vector<std::pair<ULONG, ULONG>> frontier{{PCFILTER_NODE, pin}};
    std::vector<bool> nodeSeen(d->NodeCount, false);
    while (!frontier.empty()) {
        auto [node, nodePin] = frontier.back();
        frontier.pop_back();
        for (ULONG i = 0; i < d->ConnectionCount; ++i) {
            const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
            ULONG fromNode = downstream ? c.FromNode : c.ToNode;
            ULONG fromPin = downstream ? c.FromNodePin : c.ToNodePin;
            ULONG toNode = downstream ? c.ToNode : c.FromNode;
            ULONG toPin = downstream ? c.ToNodePin : c.FromNodePin;
            if (fromNode != node || (node == PCFILTER_NODE && fromPin != nodePin))
                continue;
            // For example, pin 0 to node 2 to node 3 to filter pin 4 yields {4} downstream. A
            // connection to a node index of NodeCount or above is ignored.
            if (toNode == PCFILTER_NODE) {
                if (std::find(pins.begin(), pins.end(), toPin) == pins.end())
                    pins.push_back(toPin);
            } else if (toNode < d->NodeCount && !nodeSeen[toNode]) {
                nodeSeen[toNode] = true;
                frontier.push_back({toNode, 0});
            }
        }
    }
    return pins;
}

// Maps a bridge pin's category to a label. A null or unrecognized category gives "Connector".
std::string FormFactor(const GUID* category)
{
    if (!category)
        return "Connector";
    if (IsEqualGUID(*category, KSNODETYPE_SPEAKER))
        return "Speakers";
    if (IsEqualGUID(*category, KSNODETYPE_HEADPHONES))
        return "Headphones";
    if (IsEqualGUID(*category, KSNODETYPE_MICROPHONE))
        return "Microphone";
    if (IsEqualGUID(*category, KSNODETYPE_LINE_CONNECTOR))
        return "Line";
    return "Connector";
}

// Adds `bytes` of src into dst with saturation, sample by sample.
void MixInto(uint8_t* dst, const uint8_t* src, size_t bytes, uint16_t bitsPerSample)
{
    // Sums are clamped per sample. For 8-bit unsigned samples centered on 128, 200+200 gives
    // 72+72=144, clamped to 127, stored as 255. A trailing partial sample, or any other bit depth,
    // leaves dst unchanged.
    switch (bitsPerSample) {
    case 8:
        for (size_t i = 0; i < bytes; ++i) {
            int v = int(dst[i]) - 128 + int(src[i]) - 128;
            dst[i] = uint8_t(std::clamp(v, -128, 127) + 128);
        }
        break;
    case 16:
        for (size_t i = 0; i + 2 <= bytes; i += 2) {
            int16_t a, b;
            std::memcpy(&a, dst + i, 2);
            std::memcpy(&b, src + i, 2);
            int16_t sum = int16_t(std::clamp(int32_t(a) + int32_t(b), int32_t(INT16_MIN), int32_t(INT16_MAX)));
            std::memcpy(dst + i, &sum, 2);
        }
        break;
    case 24:
        for (size_t i = 0; i + 3 <= bytes; i += 3) {
            // Placing the three little-endian bytes in the top 24 bits, then shifting right by 8,
            // sign-extends them. Bytes FF FF FF load as -1.
            auto load = [](const uint8_t* p) { return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8; };
            int32_t sum = std::clamp(load(dst + i) + load(src + i), -(1 << 23), (1 << 23) - 1);
            dst[i] = uint8_t(sum);
            dst[i + 1] = uint8_t(sum >> 8);
            dst[i + 2] = uint8_t(sum >> 16);
        }
        break;
    case 32:
        for (size_t i = 0; i + 4 <= bytes; i += 4) {
            int32_t a, b;
            std::memcpy(&a, dst + i, 4);
            std::memcpy(&b, src + i, 4);
            int32_t sum = int32_t(std::clamp(int64_t(a) + int64_t(b), int64_t(INT32_MIN), int64_t(INT32_MAX)));
            std::memcpy(dst + i, &sum, 4);
        }
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------

struct ClientStream;

// One open pin of an endpoint, shared by every stream on it: the pages it
// hands the miniport as mappings, and the streams' slots. Its lock guards
// the slots, the queue positions and the pages; it is held only while audio
// moves (never across a call into the driver).
class PinConnection final : public MappingSource {
public:
    // pageBytes_ is PageBytes rounded down to whole blocks so that no mapping splits a frame. A
    // 4096-byte page with 6-byte blocks gives 4092.
    PinConnection(EndpointKind kind, const AudioFormat& format) : kind_(kind), format_(format)
    {
        KeInitializeSpinLock(&lock_);
        pageBytes_ = PageBytes / format.blockAlign() * format.blockAlign();
    }
    ~PinConnection() override
    {
        if (pages_)
            ExFreePoolWithTag(pages_, EnginePoolTag);
    }
    // The arena is zeroed before the pin opens with this object as its mapping source. If OpenPin
    // fails, the arena is freed by the destructor.
    NTSTATUS open(IUnknown* port, ULONG pin, const std::vector<uint8_t>& ksFormat)
    {
        pages_ = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, size_t(PageBytes) * PageCount, EnginePoolTag));
        if (!pages_)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(pages_, size_t(PageBytes) * PageCount);
        return OpenPin(port, pin, reinterpret_cast<const KSDATAFORMAT*>(ksFormat.data()), this, &pin_);
    }
    // Only the pin is closed here. The arena stays until the PinConnection is destroyed.
    void close()
    {
        if (pin_)
            pin_->close();
        pin_ = nullptr;
    }

    bool nextMapping(PVOID* address, PHYSICAL_ADDRESS* physical, ULONG* bytes, ULONG* flags) override;
    void mappingReleased(PVOID address, ULONG bytes) override;
    void mappingRevoked(PVOID address) override;

    KSPIN_LOCK lock_;
    EndpointKind kind_;
    AudioFormat format_;
    ULONG pageBytes_;
    uint8_t* pages_ = nullptr;
    PinStream* pin_ = nullptr;
    // The mix and the capture copy walk these slots rather than the endpoint's list, so they need
    // only lock_. A null entry is a free slot.
    ClientStream* slots_[MaxStreamsPerPin] = {};
    bool starved_ = false; // render: the miniport asked and found nothing

    // Records, per page, how many bytes were handed and each slot's share together with the
    // generation it was taken under. Completion uses this to credit only the stream that supplied
    // the data.
    struct Page {
        ULONG bytes = 0;
        uint32_t contributed[MaxStreamsPerPin] = {};
        uint64_t generation[MaxStreamsPerPin] = {};
    };
    Page pageInfo_[PageCount];
    // Pages are handed and returned in order around a ring of PageCount. firstOutstanding_ is the
    // oldest page still out, and outstanding_ counts the pages out.
    ULONG firstOutstanding_ = 0;
    ULONG outstanding_ = 0;

private:
    // Indices are taken modulo PageCount.
    uint8_t* page(ULONG i) { return pages_ + size_t(i % PageCount) * PageBytes; }
    void finishPage(ULONG index, ULONG bytes, bool played);
};

struct ClientStream {
    StreamId id = 0;
    struct Endpoint* endpoint = nullptr;
    AudioFormat format;
    StreamState state = StreamState::Stopped;
    NTSTATUS error = STATUS_SUCCESS;
    std::function<void()> notify;
    // The queue: written at writePos, read at readPos (both only grow).
    std::vector<uint8_t> ring;
    // Positions into the ring are its index modulo capacity. writePos minus readPos is the queued
    // byte count, which write and the capture copy keep at or below capacity.
    uint64_t readPos = 0;
    uint64_t writePos = 0;
    // position counts bytes played (render) or captured (capture). dropped counts render bytes
    // filled with silence for lack of this stream's data, or captured bytes that did not fit.
    uint64_t position = 0;
    uint64_t dropped = 0;
    // Unique in the engine; renewed at a reset. A page's share is credited
    // only to the stream of the same generation (not to a reset stream, nor
    // to a later stream in the same slot).
    uint64_t generation = 0;
    int slot = -1;           // in the endpoint's pin, while open there

    size_t capacity() const { return ring.size(); }
    void signal()
    {
        if (notify)
            notify();
    }
};

struct Endpoint {
    EndpointInfo info;
    std::string key;        // which filter pin it is
    IUnknown* wavePort = nullptr;
    IUnknown* topologyPort = nullptr;
    ULONG pin = 0;
    std::vector<std::vector<uint8_t>> ksFormats; // parallel to info.formats
    std::unique_ptr<PinConnection> connection;
    int openFormat = -1;    // the format the pin is open in
    // The streams open on this endpoint, guarded by the engine lock. Their slots in connection
    // mirror them for the mix.
    std::vector<ClientStream*> streams;
};

// Called by the pin for its next buffer, with lock_ held throughout. It returns false when all
// PageCount pages are out or there is nothing to play; only the latter updates starved_.
bool PinConnection::nextMapping(PVOID* address, PHYSICAL_ADDRESS* physical, ULONG* bytes, ULONG* flags)
{
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    bool handed = false;
    if (outstanding_ < PageCount) {
        // The page after those outstanding: first 14 with 3 out gives (14+3)%16 = 1.
        ULONG index = (firstOutstanding_ + outstanding_) % PageCount;
        Page& info = pageInfo_[index];
        uint8_t* p = page(index);
        ULONG n = 0;
        // Capture hands a full page whenever any stream runs. Its contents reach the streams in
        // finishPage.
        if (kind_ == EndpointKind::Capture) {
            for (ClientStream* s : slots_)
                if (s && s->state == StreamState::Running)
                    n = pageBytes_;
        } else {
            uint64_t most = 0;
            for (ClientStream* s : slots_)
                if (s && s->state == StreamState::Running)
                    most = std::max(most, s->writePos - s->readPos);
            // The page length is the most any running stream has queued, capped at pageBytes_.
            // With 1000 and 6000 bytes queued and 4092 per page, n is 4092: the first stream gives
            // 1000 and adds 3092 to dropped.
            n = ULONG(std::min<uint64_t>(most, pageBytes_));
            if (n) {
                // The page starts as silence (0x80 for unsigned 8-bit, zero otherwise) and each
                // running stream is mixed over it.
                std::memset(p, format_.bitsPerSample == 8 ? 0x80 : 0, n);
                for (ULONG i = 0; i < MaxStreamsPerPin; ++i) {
                    ClientStream* s = slots_[i];
                    info.contributed[i] = 0;
                    if (!s || s->state != StreamState::Running)
                        continue;
                    ULONG take = ULONG(std::min<uint64_t>(n, s->writePos - s->readPos));
                    size_t at = size_t(s->readPos % s->capacity());
                    // A share that wraps past the ring's end is mixed in two pieces. The second
                    // piece is empty when there is no wrap.
                    size_t first = std::min<size_t>(take, s->capacity() - at);
                    MixInto(p, s->ring.data() + at, first, format_.bitsPerSample);
                    MixInto(p + first, s->ring.data(), take - first, format_.bitsPerSample);
                    s->readPos += take;
                    s->dropped += n - take;
                    info.contributed[i] = take;
                    info.generation[i] = s->generation;
                }
            }
        }
        if (n) {
            info.bytes = n;
            ++outstanding_;
            *address = p;
            // A stand-in bus address: the page's place in the pool arena.
            physical->QuadPart = LONGLONG(reinterpret_cast<uintptr_t>(p));
            *bytes = n;
            *flags = PORTWAVEPCI_MAPPING_FLAG_NONE;
            handed = true;
        }
        // This tells write whether to wake the pin with mappingAvailable once data arrives.
        starved_ = !handed;
    }
    KeReleaseSpinLock(&lock_, old);
    return handed;
}

// Runs with lock_ held, for the oldest outstanding page. For render, each slot that contributed is
// credited min(share, bytes), but only if the slot still holds a stream of the recorded
// generation. A revoked page credits nothing and still signals.
void PinConnection::finishPage(ULONG index, ULONG bytes, bool played)
{
    Page& info = pageInfo_[index];
    if (kind_ == EndpointKind::Render) {
        for (ULONG i = 0; i < MaxStreamsPerPin; ++i) {
            ClientStream* s = slots_[i];
            if (!s || !info.contributed[i] || info.generation[i] != s->generation)
                continue;
            if (played)
                s->position += std::min<uint64_t>(info.contributed[i], bytes);
            info.contributed[i] = 0;
            s->signal();
        }
    } else if (played) {
        const uint8_t* p = page(index);
        for (ClientStream* s : slots_) {
            if (!s || s->state != StreamState::Running)
                continue;
            // Capture copies only into free room, rounded down to whole blocks. With capacity
            // 8000, 6000 queued, 4096 bytes and 4-byte blocks, take is 2000 and dropped grows by
            // 2096, while position grows by the full 4096.
            uint64_t room = s->capacity() - (s->writePos - s->readPos);
            ULONG take = ULONG(std::min<uint64_t>(room, bytes) / s->format.blockAlign() * s->format.blockAlign());
            size_t at = size_t(s->writePos % s->capacity());
            size_t first = std::min<size_t>(take, s->capacity() - at);
            std::memcpy(s->ring.data() + at, p, first);
            std::memcpy(s->ring.data(), p + first, take - first);
            s->writePos += take;
            s->position += bytes;
            s->dropped += bytes - take;
            s->signal();
        }
    }
}

void PinConnection::mappingReleased(PVOID address, ULONG)
{
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    // Only the oldest outstanding page is accepted. Releases arrive in hand-off order, and any
    // other address is ignored.
    if (outstanding_ && address == page(firstOutstanding_)) {
        // A piece of a page may have been played only in part; what the
        // miniport held is what counts.
        finishPage(firstOutstanding_, pageInfo_[firstOutstanding_].bytes, true);
        firstOutstanding_ = (firstOutstanding_ + 1) % PageCount;
        --outstanding_;
    }
    KeReleaseSpinLock(&lock_, old);
}

void PinConnection::mappingRevoked(PVOID address)
{
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    // A revoked page is finished as unplayed: render positions stay unchanged and capture data is
    // discarded.
    if (outstanding_ && address == page(firstOutstanding_)) {
        finishPage(firstOutstanding_, 0, false);
        firstOutstanding_ = (firstOutstanding_ + 1) % PageCount;
        --outstanding_;
    }
    KeReleaseSpinLock(&lock_, old);
}

// ---------------------------------------------------------------------------

struct AudioEngine::Impl final : public TopologyObserver {
    // The engine lock guards endpoints, streams, listeners and id counters. Each PinConnection's
    // spin lock guards only what the mix also touches.
    Impl(kernel::Machine& m, std::vector<EndpointDisplayName> n) : machine(m), names(std::move(n)) {}

    kernel::Machine& machine;
    std::vector<EndpointDisplayName> names;
    mutable std::recursive_mutex lock;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::map<StreamId, std::unique_ptr<ClientStream>> streams;
    std::map<int, std::function<void(const EndpointInfo&, bool)>> listeners;
    // Ids start at 1 and only grow, so openStream's 0 never names a stream. Each generation is
    // used once across the engine.
    EndpointId nextEndpoint = 1;
    StreamId nextStream = 1;
    uint64_t nextGeneration = 1;
    int nextListener = 1;

    // Both callbacks rebuild the endpoint list. A withdrawn port is treated as absent while its
    // endpoints are recomputed.
    void topologyChanged() override { refresh(nullptr); }
    void filterWithdrawn(IUnknown* port) override { refresh(port); }

    Endpoint* findEndpoint(EndpointId id) const
    {
        for (const auto& e : endpoints)
            if (e->info.id == id)
                return e.get();
        return nullptr;
    }
    ClientStream* findStream(StreamId id) const
    {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }

    // Uses the first configured name whose pinName matches. Otherwise it falls back to the
    // filter's name, narrowed.
    std::string displayName(const GUID* pinName, const std::wstring& filterName) const
    {
        if (pinName)
            for (const auto& n : names)
                if (IsEqualGUID(n.pinName, *pinName))
                    return n.displayName;
        return NarrowName(filterName);
    }

    // Called with the engine lock held, so listeners run under it.
    void tell(const EndpointInfo& info, bool arrived)
    {
        for (const auto& [id, listener] : listeners)
            listener(info, arrived);
    }

    // Recomputes the endpoints from what is registered; endpoints that are
    // gone, or that depend on the filter being withdrawn, end their streams.
    void refresh(IUnknown* withdrawing)
    {
        std::lock_guard<std::recursive_mutex> held(lock);
        // The registered filters and connections are read once, and every candidate below is built
        // from this snapshot.
        std::vector<FilterInfo> filters = RegisteredFilters();
        std::vector<ConnectionInfo> connections = RegisteredConnections();
        auto filterOf = [&](IUnknown* port) -> const FilterInfo* {
            if (port == withdrawing)
                return nullptr;
            for (const auto& f : filters)
                if (f.port == port)
                    return &f;
            return nullptr;
        };
        struct Candidate {
            std::string key;
            const FilterInfo* wave;
            const FilterInfo* topology;
            ULONG pin;
            EndpointKind kind;
            const GUID* category;
            const GUID* name;
        };
        std::vector<Candidate> found;
        // Each wave pin that accepts a stream (sink or both) is followed to its bridge pins. From
        // there a registered connection leads to a topology filter, and that filter is followed to
        // its own outer bridge pin.
        for (const FilterInfo& wave : filters) {
            if (wave.kind != PortKind::WavePci || wave.port == withdrawing)
                continue;
            const PCFILTER_DESCRIPTOR* d = FilterDescription(wave.port);
            if (!d)
                continue;
            for (ULONG p = 0; p < d->PinCount; ++p) {
                const KSPIN_DESCRIPTOR& ks = Pin(d, p)->KsPinDescriptor;
                if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH)
                    continue;
                // A render pin receives data, so the search runs downstream toward the output.
                // Capture searches upstream.
                bool render = ks.DataFlow == KSPIN_DATAFLOW_IN;
                for (ULONG bridge : ReachablePins(d, p, render)) {
                    if (!IsBridge(d, bridge))
                        continue;
                    for (const ConnectionInfo& c : connections) {
                        IUnknown* near = render ? c.fromPort : c.toPort;
                        ULONG nearPin = render ? c.fromPin : c.toPin;
                        if (near != wave.port || nearPin != bridge)
                            continue;
                        const FilterInfo* topology = filterOf(render ? c.toPort : c.fromPort);
                        if (!topology || topology->kind != PortKind::Topology)
                            continue;
                        ULONG topologyPin = render ? c.toPin : c.fromPin;
                        const PCFILTER_DESCRIPTOR* t = FilterDescription(topology->port);
                        if (!t || topologyPin >= t->PinCount)
                            continue;
                        // If the topology filter reaches no bridge pin, the connected pin itself
                        // is treated as the outer one.
                        ULONG outer = topologyPin;
                        for (ULONG q : ReachablePins(t, topologyPin, render))
                            if (IsBridge(t, q)) {
                                outer = q;
                                break;
                            }
                        const KSPIN_DESCRIPTOR& e = Pin(t, outer)->KsPinDescriptor;
                        // The name comes from the outer pin first, then the connected topology
                        // pin, then the wave pin.
                        const GUID* name = e.Name ? e.Name
                                           : Pin(t, topologyPin)->KsPinDescriptor.Name
                                               ? Pin(t, topologyPin)->KsPinDescriptor.Name
                                               : ks.Name;
                        // The key holds both ports and their serials, so a filter registered again
                        // at the same address with another serial yields a new endpoint.
                        char key[96];
                        std::snprintf(key, sizeof key, "%p/%llu/%lu/%p/%llu", static_cast<void*>(wave.port),
                                      static_cast<unsigned long long>(wave.serial), static_cast<unsigned long>(p),
                                      static_cast<void*>(topology->port),
                                      static_cast<unsigned long long>(topology->serial));
                        found.push_back({key, &wave, topology, p, render ? EndpointKind::Render : EndpointKind::Capture,
                                         e.Category, name});
                    }
                }
            }
        }
        // Endpoints that went away.
        for (size_t i = 0; i < endpoints.size();) {
            // An endpoint whose key no longer appears has its streams ended, is removed, and is
            // reported with its last info. i stays put after an erase.
            Endpoint* e = endpoints[i].get();
            bool still = std::any_of(found.begin(), found.end(), [&](const Candidate& c) { return c.key == e->key; });
            if (still) {
                ++i;
                continue;
            }
            withdraw(e);
            EndpointInfo info = e->info;
            endpoints.erase(endpoints.begin() + long(i));
            tell(info, false);
        }
        // Endpoints that arrived.
        for (const Candidate& c : found) {
            // A new key becomes an endpoint only if some format negotiates. The id is assigned
            // after that check, so skipped candidates consume none.
            if (std::any_of(endpoints.begin(), endpoints.end(), [&](const auto& e) { return e->key == c.key; }))
                continue;
            auto e = std::make_unique<Endpoint>();
            e->key = c.key;
            e->wavePort = c.wave->port;
            e->topologyPort = c.topology->port;
            e->pin = c.pin;
            e->info.kind = c.kind;
            e->info.displayName = displayName(c.name, c.wave->name);
            e->info.filterName = NarrowName(c.wave->name);
            e->info.formFactor = FormFactor(c.category);
            negotiateFormats(e.get());
            if (e->info.formats.empty())
                continue; // nothing a program could open
            e->info.id = nextEndpoint++;
            EndpointInfo info = e->info;
            endpoints.push_back(std::move(e));
            tell(info, true);
        }
    }

    // Every format the pin's ranges offer at their rates, as the miniport's
    // intersection produces it: 16, 24 and 32 bits, stereo (or mono), at the
    // range's highest and lowest rate.
    void negotiateFormats(Endpoint* e)
    {
        // For each audio range, the maximum rate and then the minimum rate are tried at 16, 24 and
        // 32 bits within the range's limits, with at most two channels. A range of 44100 to 48000
        // Hz and 16 to 24 bits makes four attempts. With equal rates the second pass only repeats
        // the first.
        const PCFILTER_DESCRIPTOR* d = FilterDescription(e->wavePort);
        const KSPIN_DESCRIPTOR& ks = Pin(d, e->pin)->KsPinDescriptor;
        for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
            const KSDATARANGE* range = ks.DataRanges[r];
            if (range->FormatSize < sizeof(KSDATARANGE_AUDIO) || !IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
                continue;
            KSDATARANGE_AUDIO own;
            std::memcpy(&own, range, sizeof own);
            ULONG rates[2] = {own.MaximumSampleFrequency, own.MinimumSampleFrequency};
            for (ULONG rate : rates) {
                for (ULONG bits : {16u, 24u, 32u}) {
                    if (bits < own.MinimumBitsPerSample || bits > own.MaximumBitsPerSample)
                        continue;
                    KSDATARANGE_AUDIO client{};
                    client.DataRange.FormatSize = sizeof client;
                    client.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
                    client.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
                    client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
                    client.MaximumChannels = std::min<ULONG>(own.MaximumChannels, 2);
                    client.MinimumBitsPerSample = client.MaximumBitsPerSample = bits;
                    client.MinimumSampleFrequency = client.MaximumSampleFrequency = rate;
                    std::vector<uint8_t> ksFormat;
                    if (!NT_SUCCESS(IntersectFormat(e->wavePort, e->pin, client, &ksFormat)))
                        continue;
                    AudioFormat f;
                    // The wave format follows the KSDATAFORMAT header in the intersection's
                    // result. Results that fail to parse are skipped.
                    if (!NT_SUCCESS(ParseWaveFormat(ksFormat.data() + sizeof(KSDATAFORMAT),
                                                    ksFormat.size() - sizeof(KSDATAFORMAT), &f)))
                        continue;
                    // Repeats are skipped before either push, so formats and ksFormats stay
                    // index-aligned.
                    if (std::find(e->info.formats.begin(), e->info.formats.end(), f) != e->info.formats.end())
                        continue;
                    e->info.formats.push_back(f);
                    e->ksFormats.push_back(std::move(ksFormat));
                }
            }
        }
    }

    // A program's format matches on rate, channels, bits and valid bits only.
    static bool SameFormat(const AudioFormat& a, const AudioFormat& b)
    {
        return a.sampleRate == b.sampleRate && a.channels == b.channels && a.bitsPerSample == b.bitsPerSample &&
               a.validBitsPerSample == b.validBitsPerSample;
    }
    static int FormatIndex(const Endpoint* e, const AudioFormat& f)
    {
        for (size_t i = 0; i < e->info.formats.size(); ++i)
            if (SameFormat(e->info.formats[i], f))
                return int(i);
        return -1;
    }

    // Ends every stream of the endpoint (its filter is gone) and closes its pin.
    void withdraw(Endpoint* e)
    {
        // Withdrawn streams stay in the engine's map with STATUS_DEVICE_REMOVED and no endpoint,
        // so later calls report that error. detach runs first because it needs the endpoint.
        for (ClientStream* s : e->streams) {
            detach(s);
            s->state = StreamState::Stopped;
            s->error = STATUS_DEVICE_REMOVED;
            s->endpoint = nullptr;
            s->signal();
        }
        e->streams.clear();
        closePin(e);
    }

    void closePin(Endpoint* e)
    {
        // Resetting the connection frees the arena, and openFormat -1 lets the next stream choose
        // any format.
        if (!e->connection)
            return;
        e->connection->close();
        e->connection.reset();
        e->openFormat = -1;
    }

    void detach(ClientStream* s)
    {
        // The slot is cleared under the spin lock so the mix stops reaching the stream. The
        // ClientStream itself stays owned by the engine's map.
        Endpoint* e = s->endpoint;
        if (!e || !e->connection || s->slot < 0)
            return;
        PinConnection* c = e->connection.get();
        KIRQL old;
        KeAcquireSpinLock(&c->lock_, &old);
        c->slots_[s->slot] = nullptr;
        KeReleaseSpinLock(&c->lock_, old);
        s->slot = -1;
    }

    // The pin runs while any of its streams runs.
    NTSTATUS drivePin(Endpoint* e)
    {
        // With no open pin there is nothing to drive. Otherwise the pin drops to PAUSE, not STOP,
        // while streams remain.
        if (!e->connection)
            return STATUS_SUCCESS;
        bool anyRunning = std::any_of(e->streams.begin(), e->streams.end(),
                                      [](const ClientStream* s) { return s->state == StreamState::Running; });
        return e->connection->pin_->stepTo(anyRunning ? KSSTATE_RUN : KSSTATE_PAUSE);
    }

    // The state is written under the spin lock because nextMapping and finishPage read it. Callers
    // first refuse streams carrying an error, so the endpoint and connection exist.
    void setState(ClientStream* s, StreamState state)
    {
        PinConnection* c = s->endpoint->connection.get();
        KIRQL old;
        KeAcquireSpinLock(&c->lock_, &old);
        s->state = state;
        KeReleaseSpinLock(&c->lock_, old);
    }
};

// ---------------------------------------------------------------------------

AudioEngine::AudioEngine(kernel::Machine& machine, std::vector<EndpointDisplayName> names)
    : impl_(std::make_unique<Impl>(machine, std::move(names)))
{
    // The observer is installed before the first refresh so that no topology change is missed.
    SetTopologyObserver(impl_.get());
    impl_->refresh(nullptr);
}

AudioEngine::~AudioEngine()
{
    // The observer is removed first so no refresh runs during teardown. Withdrawing each endpoint
    // then ends its streams and closes its pin.
    SetTopologyObserver(nullptr);
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    for (auto& e : impl_->endpoints)
        impl_->withdraw(e.get());
    impl_->endpoints.clear();
}

std::vector<EndpointInfo> AudioEngine::endpoints() const
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    std::vector<EndpointInfo> list;
    for (const auto& e : impl_->endpoints)
        list.push_back(e->info);
    return list;
}

NTSTATUS AudioEngine::endpoint(EndpointId id, EndpointInfo* info) const
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    Endpoint* e = impl_->findEndpoint(id);
    if (!e)
        return STATUS_NOT_FOUND;
    *info = e->info;
    return STATUS_SUCCESS;
}

NTSTATUS AudioEngine::isFormatSupported(EndpointId id, const AudioFormat& format) const
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    Endpoint* e = impl_->findEndpoint(id);
    if (!e)
        return STATUS_NOT_FOUND;
    return Impl::FormatIndex(e, format) >= 0 ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

NTSTATUS AudioEngine::openStream(EndpointId id, const AudioFormat& format, StreamOptions options, StreamId* stream)
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    *stream = 0;
    Endpoint* e = impl_->findEndpoint(id);
    if (!e)
        return STATUS_NOT_FOUND;
    int index = Impl::FormatIndex(e, format);
    if (index < 0)
        return STATUS_NO_MATCH;
    // The pin plays one format at a time; a stream in another format waits
    // until the pin closes.
    if (e->connection && e->openFormat != index)
        return STATUS_DEVICE_BUSY;
    // Keeping the count below MaxStreamsPerPin guarantees the slot search below finds a free slot.
    if (e->streams.size() >= MaxStreamsPerPin)
        return STATUS_INSUFFICIENT_RESOURCES;
    const AudioFormat& f = e->info.formats[size_t(index)];
    // The first stream opens the pin in its format and pauses it. If either step fails, nothing is
    // kept.
    if (!e->connection) {
        auto c = std::make_unique<PinConnection>(e->info.kind, f);
        NTSTATUS status = c->open(e->wavePort, e->pin, e->ksFormats[size_t(index)]);
        if (!NT_SUCCESS(status))
            return status;
        status = c->pin_->stepTo(KSSTATE_PAUSE);
        if (!NT_SUCCESS(status)) {
            c->close();
            return status;
        }
        e->connection = std::move(c);
        e->openFormat = index;
    }
    auto s = std::make_unique<ClientStream>();
    s->id = impl_->nextStream++;
    s->generation = impl_->nextGeneration++;
    s->endpoint = e;
    s->format = f;
    s->notify = std::move(options.notify);
    // The ring holds bufferBytes, or one second when that is zero, rounded down to whole blocks
    // with at least one block. With 4-byte blocks, 1001 gives 1000 and 3 gives 4.
    size_t bytes = options.bufferBytes ? options.bufferBytes : f.bytesPerSecond();
    bytes = std::max<size_t>(bytes / f.blockAlign() * f.blockAlign(), f.blockAlign());
    s->ring.assign(bytes, 0);
    PinConnection* c = e->connection.get();
    KIRQL old;
    // The stream takes a slot while Stopped, so the mix ignores it until start.
    KeAcquireSpinLock(&c->lock_, &old);
    for (int i = 0; i < int(MaxStreamsPerPin); ++i)
        if (!c->slots_[i]) {
            c->slots_[i] = s.get();
            s->slot = i;
            break;
        }
    KeReleaseSpinLock(&c->lock_, old);
    e->streams.push_back(s.get());
    *stream = s->id;
    // The map owns the stream. The endpoint's list and the pin's slot hold only raw pointers.
    impl_->streams[s->id] = std::move(s);
    return STATUS_SUCCESS;
}

void AudioEngine::closeStream(StreamId id)
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    ClientStream* s = impl_->findStream(id);
    if (!s)
        return;
    // A withdrawn stream has no endpoint and is simply erased. Otherwise the last stream closes
    // the pin, and any other stream leaves the pin's state recomputed. An unknown id is ignored.
    if (Endpoint* e = s->endpoint) {
        impl_->detach(s);
        std::erase(e->streams, s);
        if (e->streams.empty())
            impl_->closePin(e);
        else
            impl_->drivePin(e);
    }
    impl_->streams.erase(id);
}

NTSTATUS AudioEngine::start(StreamId id)
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    ClientStream* s = impl_->findStream(id);
    if (!s)
        return STATUS_INVALID_HANDLE;
    if (s->error != STATUS_SUCCESS)
        return s->error;
    if (s->state == StreamState::Running)
        return STATUS_SUCCESS;
    StreamState before = s->state;
    impl_->setState(s, StreamState::Running);
    // If the pin refuses RUN, the stream's earlier state is restored and the pin is driven back to
    // match.
    NTSTATUS status = impl_->drivePin(s->endpoint);
    if (!NT_SUCCESS(status)) {
        impl_->setState(s, before);
        impl_->drivePin(s->endpoint);
    }
    return status;
}

NTSTATUS AudioEngine::pause(StreamId id)
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    ClientStream* s = impl_->findStream(id);
    if (!s)
        return STATUS_INVALID_HANDLE;
    if (s->error != STATUS_SUCCESS)
        return s->error;
    // Only a running stream becomes Paused. Stopped or paused streams return success unchanged.
    if (s->state != StreamState::Running)
        return STATUS_SUCCESS;
    impl_->setState(s, StreamState::Paused);
    return impl_->drivePin(s->endpoint);
}

NTSTATUS AudioEngine::stop(StreamId id)
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    ClientStream* s = impl_->findStream(id);
    if (!s)
        return STATUS_INVALID_HANDLE;
    if (s->error != STATUS_SUCCESS)
        return s->error;
    // Stopping keeps queued data and positions, and a restart plays on from them. reset is what
    // discards them.
    impl_->setState(s, StreamState::Stopped);
    return impl_->drivePin(s->endpoint);
}

NTSTATUS AudioEngine::reset(StreamId id)
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    ClientStream* s = impl_->findStream(id);
    if (!s)
        return STATUS_INVALID_HANDLE;
    if (s->error != STATUS_SUCCESS)
        return s->error;
    // readPos jumps to writePos to discard the queue. The new generation means pages still out
    // credit nothing to this stream when they return.
    PinConnection* c = s->endpoint->connection.get();
    KIRQL old;
    KeAcquireSpinLock(&c->lock_, &old);
    s->state = StreamState::Stopped;
    s->readPos = s->writePos;
    s->position = 0;
    s->dropped = 0;
    s->generation = impl_->nextGeneration++;
    KeReleaseSpinLock(&c->lock_, old);
    return impl_->drivePin(s->endpoint);
}

NTSTATUS AudioEngine::write(StreamId id, const void* data, size_t bytes, size_t* accepted)
{
    *accepted = 0;
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    ClientStream* s = impl_->findStream(id);
    if (!s)
        return STATUS_INVALID_HANDLE;
    if (s->error != STATUS_SUCCESS)
        return s->error;
    // Only render streams accept data. Each write takes whole blocks up to the free room, so it
    // may accept less than offered, or nothing.
    if (s->endpoint->info.kind != EndpointKind::Render)
        return STATUS_INVALID_DEVICE_REQUEST;
    PinConnection* c = s->endpoint->connection.get();
    KIRQL old;
    KeAcquireSpinLock(&c->lock_, &old);
    uint64_t room = s->capacity() - (s->writePos - s->readPos);
    uint64_t at = s->writePos;
    KeReleaseSpinLock(&c->lock_, old);
    // With 4-byte blocks, 400 bytes free and 1002 offered, 400 are taken.
    size_t take = size_t(std::min<uint64_t>(room, bytes)) / s->format.blockAlign() * s->format.blockAlign();
    // Only the mix reads, and only below writePos: the copy needs no lock.
    const auto* src = static_cast<const uint8_t*>(data);
    size_t offset = size_t(at % s->capacity());
    size_t first = std::min(take, s->capacity() - offset);
    std::memcpy(s->ring.data() + offset, src, first);
    std::memcpy(s->ring.data(), src + first, take - first);
    // writePos is published under the lock only after the copy, so the mix never reads unwritten
    // bytes.
    KeAcquireSpinLock(&c->lock_, &old);
    s->writePos += take;
    bool wake = c->starved_ && s->state == StreamState::Running;
    KeReleaseSpinLock(&c->lock_, old);
    *accepted = take;
    // The pin is woken only if the last request for a mapping found nothing, this stream runs and
    // data arrived. The call comes after the spin lock is released.
    if (wake && take)
        c->pin_->mappingAvailable();
    return STATUS_SUCCESS;
}

NTSTATUS AudioEngine::read(StreamId id, void* data, size_t bytes, size_t* got)
{
    *got = 0;
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    ClientStream* s = impl_->findStream(id);
    if (!s)
        return STATUS_INVALID_HANDLE;
    // A withdrawn capture stream can still be drained. Its error is returned only once the queue
    // is empty.
    if (s->error != STATUS_SUCCESS && s->writePos == s->readPos)
        return s->error;
    if (s->format.blockAlign() == 0 || (s->endpoint && s->endpoint->info.kind != EndpointKind::Capture))
        return STATUS_INVALID_DEVICE_REQUEST;
    // Without an endpoint no mix runs for the stream, so the reads and updates below skip the spin
    // lock.
    PinConnection* c = s->endpoint ? s->endpoint->connection.get() : nullptr;
    KIRQL old = PASSIVE_LEVEL;
    if (c)
        KeAcquireSpinLock(&c->lock_, &old);
    uint64_t have = s->writePos - s->readPos;
    uint64_t at = s->readPos;
    if (c)
        KeReleaseSpinLock(&c->lock_, old);
    size_t take = size_t(std::min<uint64_t>(have, bytes)) / s->format.blockAlign() * s->format.blockAlign();
    auto* dst = static_cast<uint8_t*>(data);
    size_t offset = size_t(at % s->capacity());
    size_t first = std::min(take, s->capacity() - offset);
    std::memcpy(dst, s->ring.data() + offset, first);
    std::memcpy(dst + first, s->ring.data(), take - first);
    if (c)
        KeAcquireSpinLock(&c->lock_, &old);
    s->readPos += take;
    if (c)
        KeReleaseSpinLock(&c->lock_, old);
    *got = take;
    return STATUS_SUCCESS;
}

NTSTATUS AudioEngine::status(StreamId id, StreamStatus* status) const
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    ClientStream* s = impl_->findStream(id);
    if (!s)
        return STATUS_INVALID_HANDLE;
    PinConnection* c = s->endpoint ? s->endpoint->connection.get() : nullptr;
    KIRQL old = PASSIVE_LEVEL;
    // The snapshot is taken under the spin lock so it reflects one consistent point between mixes.
    if (c)
        KeAcquireSpinLock(&c->lock_, &old);
    status->state = s->state;
    status->bytesQueued = s->writePos - s->readPos;
    status->position = s->position;
    status->dropped = s->dropped;
    status->error = s->error;
    if (c)
        KeReleaseSpinLock(&c->lock_, old);
    return STATUS_SUCCESS;
}

NTSTATUS AudioEngine::pinActivity(EndpointId id, PinActivity* activity) const
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    Endpoint* e = impl_->findEndpoint(id);
    if (!e)
        return STATUS_NOT_FOUND;
    *activity = {};
    // With no open pin, activity stays zeroed with open false.
    if (e->connection && e->connection->pin_) {
        PinCounters c = e->connection->pin_->counters();
        activity->open = true;
        activity->ksState = int(e->connection->pin_->state());
        activity->serviceCalls = c.serviceCalls;
        activity->mappingsHanded = c.mappingsHanded;
        activity->mappingsReleased = c.mappingsReleased;
        activity->mappingsRevoked = c.mappingsRevoked;
        activity->bytesReleased = c.bytesReleased;
    }
    return STATUS_SUCCESS;
}

int AudioEngine::addEndpointListener(std::function<void(const EndpointInfo&, bool)> listener)
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    // Listener ids start at 1 and are never reused. removeEndpointListener ignores an id not
    // present.
    int id = impl_->nextListener++;
    impl_->listeners[id] = std::move(listener);
    return id;
}

void AudioEngine::removeEndpointListener(int listener)
{
    std::lock_guard<std::recursive_mutex> held(impl_->lock);
    impl_->listeners.erase(listener);
}

} // namespace pelgar::portcls
