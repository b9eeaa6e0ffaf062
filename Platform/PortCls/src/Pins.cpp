// Pins on WavePci filters: formats by intersection, the port stream that
// hands out mappings, and the pin instance the audio engine drives.
#include "Ports.h"

#include <pelgar/kernel/Irql.h>
#include <pelgar/portcls/AudioEngine.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace pelgar::portcls {

namespace {

// Formats a status as eight uppercase hex digits for verifier messages; for example, 0xC0000001
// prints as "0xC0000001".
std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

bool IsAudioRange(const KSDATARANGE* range)
{
    // The size test comes first, so a range too short for KSDATARANGE_AUDIO is never accepted and
    // later copied as one; a wildcard specifier counts as well as WAVEFORMATEX.
    return range->FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
           (IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
            IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD));
}

// The port's own intersection of two PCM ranges, as a KSDATAFORMAT_WAVEFORMATEX.
NTSTATUS DefaultIntersection(const KSDATARANGE_AUDIO& client, const KSDATARANGE_AUDIO& own,
                             std::vector<uint8_t>* format)
{
    // Each limit is the smaller maximum, and it must reach the larger minimum. For example, client
    // 2 channels, 8–16 bits, 8000–48000 Hz against own 6 channels, 16–24 bits, 44100–96000 Hz
    // gives 2 channels, 16 bits and 48000 Hz.
    ULONG channels = std::min(client.MaximumChannels, own.MaximumChannels);
    ULONG bits = std::min(client.MaximumBitsPerSample, own.MaximumBitsPerSample);
    ULONG rate = std::min(client.MaximumSampleFrequency, own.MaximumSampleFrequency);
    // Bit depths that are not whole bytes are refused because nBlockAlign is counted in bytes.
    // Continuing the example, the block is 4 bytes and 192000 bytes per second.
    if (channels == 0 || bits < std::max(client.MinimumBitsPerSample, own.MinimumBitsPerSample) ||
        rate < std::max(client.MinimumSampleFrequency, own.MinimumSampleFrequency) || bits % 8 != 0)
        return STATUS_NO_MATCH;
    KSDATAFORMAT_WAVEFORMATEX f{};
    // The own range's header supplies MajorFormat and the other fields; size, flags, subformat and
    // specifier are then overwritten to describe a fixed PCM format.
    f.DataFormat = own.DataRange;
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.Flags = 0;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    f.WaveFormatEx.nChannels = WORD(channels);
    f.WaveFormatEx.nSamplesPerSec = rate;
    f.WaveFormatEx.wBitsPerSample = WORD(bits);
    f.WaveFormatEx.nBlockAlign = WORD(channels * bits / 8);
    f.WaveFormatEx.nAvgBytesPerSec = rate * f.WaveFormatEx.nBlockAlign;
    f.WaveFormatEx.cbSize = 0;
    // SampleSize is one frame, all channels of one sample.
    f.DataFormat.SampleSize = f.WaveFormatEx.nBlockAlign;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&f);
    format->assign(bytes, bytes + sizeof f);
    return STATUS_SUCCESS;
}

// What a miniport's intersection produced must be a wave format inside both
// ranges; anything else is the miniport's fault.
void CheckIntersection(const std::vector<uint8_t>& format, const KSDATARANGE_AUDIO& client,
                       const KSDATARANGE_AUDIO& own, const std::string& who)
{
    auto bad = [&](const std::string& why) {
        Misuse("DataRangeIntersection produced a format outside the ranges", who + ": " + why, nullptr);
    };
    // Misuse does not return, so the header copy below only runs when the buffer holds at least a
    // full KSDATAFORMAT_WAVEFORMATEX.
    if (format.size() < sizeof(KSDATAFORMAT_WAVEFORMATEX))
        bad("only " + std::to_string(format.size()) + " bytes");
    KSDATAFORMAT header;
    std::memcpy(&header, format.data(), sizeof header);
    // The header's own size must equal the number of bytes the miniport reported writing.
    if (header.FormatSize != format.size())
        bad("FormatSize " + std::to_string(header.FormatSize) + " but " + std::to_string(format.size()) +
            " bytes answered");
    if (!IsEqualGUID(header.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUID(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        bad("not an audio format with a WAVEFORMATEX");
    AudioFormat f;
    // Only the bytes after the KSDATAFORMAT header are handed to ParseWaveFormat.
    if (!NT_SUCCESS(ParseWaveFormat(format.data() + sizeof(KSDATAFORMAT), format.size() - sizeof(KSDATAFORMAT), &f)))
        bad("the wave format is not consistent PCM");
    if (f.channels > own.MaximumChannels || f.channels > client.MaximumChannels)
        bad(std::to_string(f.channels) + " channels");
    // The range checks use valid bits per sample, not container size.
    uint32_t bits = f.validBitsPerSample;
    if (bits < own.MinimumBitsPerSample || bits > own.MaximumBitsPerSample || bits < client.MinimumBitsPerSample ||
        bits > client.MaximumBitsPerSample)
        bad(std::to_string(bits) + " bits");
    if (f.sampleRate < own.MinimumSampleFrequency || f.sampleRate > own.MaximumSampleFrequency ||
        f.sampleRate < client.MinimumSampleFrequency || f.sampleRate > client.MaximumSampleFrequency)
        bad(std::to_string(f.sampleRate) + " Hz");
}

// ---------------------------------------------------------------------------

class OpenPinStream;

// IPortWavePciStream: hands the miniport the engine's pieces of audio and
// takes them back, in order, by tag.
class PortStream final : public LibraryObject, public IPortWavePciStream, public IServiceSink {
public:
    // The creator is null, so the unload check never charges a port stream to a driver.
    PortStream(MappingSource* source, const std::string& name)
        : LibraryObject("port stream", nullptr), source_(source), name_(name)
    {
        KeInitializeSpinLock(&lock_);
    }
    std::string describe() const override { return "port stream on " + name_; }
    PELGAR_LIBRARY_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override
    {
        // IUnknown and IPortWavePciStream answer with the same pointer; each successful query adds
        // a reference that the caller must release.
        if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IPortWavePciStream)) {
            *object = static_cast<IPortWavePciStream*>(this);
            addRef();
            return STATUS_SUCCESS;
        }
        if (IsEqualGUID(id, IID_IServiceSink)) {
            *object = static_cast<IServiceSink*>(this);
            addRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS STDMETHODCALLTYPE GetMapping(PVOID tag, PPHYSICAL_ADDRESS physical, PVOID* address, PULONG bytes,
                                          PULONG flags) override
    {
        const void* caller = __builtin_return_address(0);
        if (!physical || !address || !bytes || !flags)
            Misuse("GetMapping without answer pointers", describe(), caller);
        *address = nullptr;
        *bytes = 0;
        *flags = 0;
        physical->QuadPart = 0;
        // The answer pointers are cleared before this test, so a refusal always leaves zeroed
        // outputs. Mappings are handed out only while setState has the pin running.
        if (!__atomic_load_n(&mappable_, __ATOMIC_ACQUIRE))
            return STATUS_UNSUCCESSFUL;
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        // ReleaseMapping finds a mapping by its tag, so a tag may not be handed out twice while
        // outstanding. The spin lock is dropped first because Misuse does not return.
        for (ULONG i = 0; i < count_; ++i)
            if (slot(i).tag == tag) {
                KeReleaseSpinLock(&lock_, old);
                Misuse("GetMapping with a tag that is still outstanding", describe(), caller);
            }
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        Mapping m{tag, nullptr, 0, false};
        // Once 64 mappings are outstanding, the call fails without asking the source for more.
        if (count_ < MaxOutstanding && source_->nextMapping(&m.address, physical, &m.bytes, flags)) {
            slot(count_) = m;
            ++count_;
            ++counters_.mappingsHanded;
            *address = m.address;
            *bytes = m.bytes;
            status = STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&lock_, old);
        return status;
    }

    NTSTATUS STDMETHODCALLTYPE ReleaseMapping(PVOID tag) override
    {
        const void* caller = __builtin_return_address(0);
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        ULONG i = 0;
        // Finds the oldest slot with this tag that is not yet released.
        while (i < count_ && (slot(i).tag != tag || slot(i).released))
            ++i;
        if (i == count_) {
            KeReleaseSpinLock(&lock_, old);
            Misuse("ReleaseMapping of a tag that is not outstanding", describe(), caller);
        }
        slot(i).released = true;
        // Mappings go back to the source only from the oldest end. With tags A, B, C outstanding,
        // releasing B just marks it; releasing A then returns A and B, leaving C.
        while (count_ && slot(0).released) {
            source_->mappingReleased(slot(0).address, slot(0).bytes);
            ++counters_.mappingsReleased;
            counters_.bytesReleased += slot(0).bytes;
            head_ = (head_ + 1) % MaxOutstanding;
            --count_;
        }
        KeReleaseSpinLock(&lock_, old);
        return STATUS_SUCCESS;
    }

    NTSTATUS STDMETHODCALLTYPE TerminatePacket() override
    {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        ++counters_.terminatedPackets;
        KeReleaseSpinLock(&lock_, old);
        return STATUS_SUCCESS;
    }

    // The stream's service group calls this: the miniport stream's Service.
    void STDMETHODCALLTYPE RequestService() override
    {
        // The increment is atomic and outside the spin lock, so this path takes no lock.
        // counters() re-reads the value atomically for the same reason.
        __atomic_add_fetch(&counters_.serviceCalls, 1, __ATOMIC_RELAXED);
        // stream_ is null before open sets it and after close clears it, so a service request then
        // does nothing.
        if (IMiniportWavePciStream* stream = __atomic_load_n(&stream_, __ATOMIC_ACQUIRE))
            stream->Service();
    }

    void setStream(IMiniportWavePciStream* stream) { __atomic_store_n(&stream_, stream, __ATOMIC_RELEASE); }
    void setMappable(bool on) { __atomic_store_n(&mappable_, on, __ATOMIC_RELEASE); }

    // What is outstanding goes back to the engine unplayed (after a revoke).
    ULONG outstanding(PVOID* first, PVOID* last)
    {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        // The oldest and newest tags bound the range passed to the miniport's RevokeMappings.
        ULONG n = count_;
        if (n) {
            *first = slot(0).tag;
            *last = slot(n - 1).tag;
        }
        KeReleaseSpinLock(&lock_, old);
        return n;
    }
    void forgetOutstanding()
    {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        while (count_) {
            // Every remaining mapping, released or not, goes back to the source as revoked, which
            // leaves the ring empty.
            source_->mappingRevoked(slot(0).address);
            ++counters_.mappingsRevoked;
            head_ = (head_ + 1) % MaxOutstanding;
            --count_;
        }
        KeReleaseSpinLock(&lock_, old);
    }
    PinCounters counters()
    {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        PinCounters c = counters_;
        c.serviceCalls = __atomic_load_n(&counters_.serviceCalls, __ATOMIC_RELAXED);
        KeReleaseSpinLock(&lock_, old);
        return c;
    }

private:
    struct Mapping {
        PVOID tag;
        PVOID address;
        ULONG bytes;
        bool released;
    };
    static constexpr ULONG MaxOutstanding = 64;
    // slot(i) is the i-th oldest outstanding mapping, counted from head_ around the 64-entry ring.
    Mapping& slot(ULONG i) { return ring_[(head_ + i) % MaxOutstanding]; }

    MappingSource* source_;
    std::string name_;
    KSPIN_LOCK lock_;
    Mapping ring_[MaxOutstanding] = {};
    ULONG head_ = 0;
    ULONG count_ = 0;
    bool mappable_ = false;
    IMiniportWavePciStream* stream_ = nullptr;
    PinCounters counters_;
};

class OpenPinStream final : public PinStream {
public:
    // The stream keeps a reference to the port for its whole life; the destructor drops it.
    OpenPinStream(PortBase* port, ULONG pin, std::vector<uint8_t> format)
        : port_(port), pin_(pin), format_(std::move(format))
    {
        port_->addRef();
    }
    ~OpenPinStream() override
    {
        // The pin's open count is lowered only if open() raised it, so a failed open leaves the
        // count unchanged.
        if (counted_)
            --port_->openInstances[pin_];
        port_->release(nullptr);
    }

    NTSTATUS open(MappingSource* source)
    {
        auto* miniport = static_cast<IMiniportWavePci*>(port_->miniport());
        const PCFILTER_DESCRIPTOR* d = port_->description(nullptr);
        // A pin whose data flows out of the filter is opened as capture.
        bool capture = PinAt(d, pin_)->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        portStream_ = new (std::nothrow) PortStream(source, port_->describe() + " pin " + std::to_string(pin_));
        if (!portStream_)
            return STATUS_INSUFFICIENT_RESOURCES;
        PMINIPORTWAVEPCISTREAM stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        // format_ is passed by pointer and stays alive as long as this object.
        NTSTATUS status = miniport->NewStream(&stream, nullptr, NonPagedPool, portStream_, pin_, capture ? TRUE : FALSE,
                                              reinterpret_cast<PKSDATAFORMAT>(format_.data()), &dma, &group);
        if (!NT_SUCCESS(status)) {
            // When NewStream fails it must leave the stream and the service group unset; otherwise
            // the verifier stops.
            if (stream || group)
                Misuse("NewStream failed but answered a stream or a service group",
                       port_->describe() + " answered " + Hex(status), nullptr);
            return status;
        }
        if (!stream || !group)
            Misuse("NewStream succeeded without a stream or a service group", port_->describe(), nullptr);
        // The port does not use the DMA channel, so its reference is released at once.
        if (dma)
            dma->Release();
        stream_ = stream;
        group_ = group;
        portStream_->setStream(stream);
        // Adding the port stream as a service sink routes the group's requests to RequestService
        // and so to the miniport stream's Service. If this fails, OpenPin calls close, which
        // undoes the stream and the group.
        status = group_->AddMember(static_cast<IServiceSink*>(portStream_));
        if (!NT_SUCCESS(status))
            return status;
        ++port_->openInstances[pin_];
        counted_ = true;
        return STATUS_SUCCESS;
    }

    NTSTATUS setState(KSSTATE state) override
    {
        if (state == state_)
            return STATUS_SUCCESS;
        // States move one step at a time between STOP and RUN. STOP to ACQUIRE is accepted, STOP
        // to PAUSE is refused; stepTo walks the steps in between.
        if (state < KSSTATE_STOP || state > KSSTATE_RUN || (state > state_ ? state - state_ : state_ - state) != 1)
            return STATUS_INVALID_DEVICE_STATE;
        // Mapping is enabled before the miniport is told to run, and disabled before it is told to
        // leave RUN.
        if (state == KSSTATE_RUN)
            portStream_->setMappable(true);
        if (state_ == KSSTATE_RUN)
            portStream_->setMappable(false);
        NTSTATUS status = stream_->SetState(state);
        if (!NT_SUCCESS(status)) {
            // If the miniport refuses, mapping is restored to match the unchanged state.
            portStream_->setMappable(state_ == KSSTATE_RUN);
            return status;
        }
        state_ = state;
        // Reaching STOP takes back every mapping still outstanding.
        if (state == KSSTATE_STOP)
            revoke();
        return STATUS_SUCCESS;
    }
    KSSTATE state() const override { return state_; }
    NTSTATUS stepTo(KSSTATE target) override
    {
        while (state_ != target) {
            // Moves one state per call and stops at the first failure, so state_ stays at the last
            // state reached.
            NTSTATUS status = setState(KSSTATE(state_ < target ? state_ + 1 : state_ - 1));
            if (!NT_SUCCESS(status))
                return status;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS position(ULONGLONG* bytes) override { return stream_->GetPosition(bytes); }
    NTSTATUS allocatorFraming(KSALLOCATOR_FRAMING* framing) override { return stream_->GetAllocatorFraming(framing); }
    void mappingAvailable() override
    {
        // The miniport hears of new mappings only while running, and only at dispatch level.
        if (state_ != KSSTATE_RUN)
            return;
        kernel::DispatchLevelScope dispatch;
        stream_->MappingAvailable();
    }
    PinCounters counters() const override { return portStream_->counters(); }

    void close() override
    {
        if (stream_) {
            stepTo(KSSTATE_STOP);
            if (state_ != KSSTATE_STOP) { // the miniport refused: take its mappings back regardless
                portStream_->setMappable(false);
                revoke();
            }
            // Sink removal and clearing the port stream's pointer come before the miniport
            // stream's release, so a late service request finds nothing rather than a released
            // stream.
            group_->RemoveMember(static_cast<IServiceSink*>(portStream_));
            group_->Release();
            portStream_->setStream(nullptr);
            stream_->Release();
        }
        if (portStream_)
            portStream_->release(nullptr);
        // close ends the object's life; the destructor then lowers the open count and drops the
        // port reference.
        delete this;
    }

private:
    void revoke()
    {
        PVOID first = nullptr;
        PVOID last = nullptr;
        if (portStream_->outstanding(&first, &last)) {
            ULONG revoked = 0;
            // The revoked count is not used; forgetOutstanding returns every outstanding mapping
            // to the source either way.
            stream_->RevokeMappings(first, last, &revoked);
            portStream_->forgetOutstanding();
        }
    }

    PortBase* port_;
    ULONG pin_;
    std::vector<uint8_t> format_; // the miniport may keep a pointer to it
    PortStream* portStream_ = nullptr;
    IMiniportWavePciStream* stream_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    KSSTATE state_ = KSSTATE_STOP;
    bool counted_ = false;
};

} // namespace

NTSTATUS IntersectFormat(IUnknown* unknown, ULONG pin, const KSDATARANGE_AUDIO& clientRange,
                         std::vector<uint8_t>* format)
{
    PortBase* port = PortOf(unknown);
    if (!port || port->kind() != PortKind::WavePci || !port->initialised())
        return STATUS_INVALID_PARAMETER;
    const PCFILTER_DESCRIPTOR* d = port->description(nullptr);
    if (pin >= d->PinCount)
        return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& ks = PinAt(d, pin)->KsPinDescriptor;
    // Own audio ranges are tried in order, and the first that yields a format wins.
    for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
        const KSDATARANGE* own = ks.DataRanges[r];
        if (!IsAudioRange(own))
            continue;
        KSDATARANGE_AUDIO ownAudio;
        // IsAudioRange has already checked that FormatSize covers this copy.
        std::memcpy(&ownAudio, own, sizeof ownAudio);
        KSDATARANGE_AUDIO client = clientRange;
        ULONG size = 0;
        // A first call with no buffer asks for the size; the expected answer is
        // STATUS_BUFFER_OVERFLOW with a size from sizeof(KSDATAFORMAT) to 4096.
        NTSTATUS status = port->miniport()->DataRangeIntersection(pin, &client.DataRange, const_cast<PKSDATARANGE>(own),
                                                                 0, nullptr, &size);
        // A miniport that does not implement intersection gets the port's default; if that finds
        // nothing, the next range is tried.
        if (status == STATUS_NOT_IMPLEMENTED) {
            if (NT_SUCCESS(DefaultIntersection(client, ownAudio, format)))
                return STATUS_SUCCESS;
            continue;
        }
        if (status == STATUS_NO_MATCH)
            continue;
        if (status != STATUS_BUFFER_OVERFLOW || size < sizeof(KSDATAFORMAT) || size > 4096)
            Misuse("DataRangeIntersection answered a size query wrongly",
                   port->describe() + " answered " + Hex(status) + " with size " + std::to_string(size), nullptr);
        std::vector<uint8_t> buffer(size);
        ULONG written = 0;
        status = port->miniport()->DataRangeIntersection(pin, &client.DataRange, const_cast<PKSDATARANGE>(own), size,
                                                        buffer.data(), &written);
        if (status == STATUS_NO_MATCH)
            continue;
        if (!NT_SUCCESS(status))
            return status;
        // The miniport may report fewer bytes than it asked for, but never more.
        if (written > size)
            Misuse("DataRangeIntersection wrote past the buffer", port->describe(), nullptr);
        // The buffer is trimmed to what was written, because CheckIntersection requires FormatSize
        // to equal it.
        buffer.resize(written);
        CheckIntersection(buffer, client, ownAudio, port->describe() + " pin " + std::to_string(pin));
        *format = std::move(buffer);
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

NTSTATUS OpenPin(IUnknown* unknown, ULONG pin, const KSDATAFORMAT* format, MappingSource* source, PinStream** stream)
{
    *stream = nullptr;
    PortBase* port = PortOf(unknown);
    if (!port || port->kind() != PortKind::WavePci || !port->initialised() || !format || !source)
        return STATUS_INVALID_PARAMETER;
    const PCFILTER_DESCRIPTOR* d = port->description(nullptr);
    // Pins numbered 64 and above are refused even when the filter declares them.
    if (pin >= d->PinCount || pin >= 64)
        return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR* p = PinAt(d, pin);
    // Only pins that can act as a sink, alone or as well as a source, can be opened here.
    if (p->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK &&
        p->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_BOTH)
        return STATUS_INVALID_PARAMETER;
    // MaxFilterInstanceCount caps how many streams of this pin can be open at once on this port.
    if (port->openInstances[pin] >= p->MaxFilterInstanceCount)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The whole format, at most 4096 bytes, is copied into the stream's own buffer.
    if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > 4096)
        return STATUS_INVALID_PARAMETER;
    const auto* bytes = reinterpret_cast<const uint8_t*>(format);
    auto* open = new (std::nothrow) OpenPinStream(port, pin, std::vector<uint8_t>(bytes, bytes + format->FormatSize));
    if (!open)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = open->open(source);
    if (!NT_SUCCESS(status)) {
        // close also works on a half-opened stream: it releases what open made and deletes the
        // object, dropping its port reference.
        open->close();
        return status;
    }
    *stream = open;
    return STATUS_SUCCESS;
}

} // namespace pelgar::portcls
