// A small port class adapter for the tests: one wave filter (a WavePci port
// with a miniport whose render pin plays into the test bus and whose capture
// pin records a 1 kHz sine) and one topology filter, joined by two physical
// connections. Periods come from the test bus, one tick per period; each
// tick notifies the service group of every running stream.
// Built a second time with TEST_ADAPTER_LEAKS_MINIPORT: it keeps one
// reference to its topology miniport too many.
#include <portcls.h>
#include <stdunk.h>

#include "TestAdapterShared.h"

namespace {

// The four-character constant marks every pool allocation this adapter makes.
constexpr ULONG PoolTag = 'PcCr';
// Four bytes per frame for 16-bit stereo. For example, 480 frames per period give 1920 bytes.
constexpr ULONG PeriodBytes = TestAdapterPeriodFrames * 4;

// The port class owns the first PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of the device extension, so
// adapter data must follow them. AddDevice sizes the extension as this whole struct. A pointer to
// it is passed to each port's Init as the adapter unknown, and WaveMiniport::Init casts it back.
struct AdapterExtension {
    UCHAR portClass[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    TEST_ADAPTER_BUS_INTERFACE bus; // zero when the bus offers none
};

// ---------------------------------------------------------------------------
// Descriptions

KSDATARANGE Range(const GUID& subFormat, const GUID& specifier, ULONG size)
{
    KSDATARANGE range{};
    range.FormatSize = size;
    range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.SubFormat = subFormat;
    range.Specifier = specifier;
    return range;
}
// A single-point range: 2 channels, 16 bits, and minimum and maximum rate both TestAdapterRate.
KSDATARANGE_AUDIO PcmRange = {Range(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                                    sizeof(KSDATARANGE_AUDIO)),
                              2,      // channels
                              16, 16, // bits
                              TestAdapterRate, TestAdapterRate};
// Bridge pins carry analog data only; the size is just the base KSDATARANGE.
KSDATARANGE AnalogRange = Range(KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE, sizeof(KSDATARANGE));
PKSDATARANGE PcmRanges[] = {&PcmRange.DataRange};
PKSDATARANGE AnalogRanges[] = {&AnalogRange};

// Every pin gets exactly one range. An instance count of 0 marks a bridge pin that no client
// opens.
PCPIN_DESCRIPTOR Pin(ULONG instances, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication, PKSDATARANGE* ranges,
                     const GUID* category, const GUID* name)
{
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = pin.MaxFilterInstanceCount = instances;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = category;
    pin.KsPinDescriptor.Name = name;
    return pin;
}

// Wave: 0 render sink, 1 render bridge, 2 capture sink, 3 capture bridge.
const PCPIN_DESCRIPTOR WavePins[] = {
    Pin(1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, PcmRanges, &KSCATEGORY_AUDIO, nullptr),
    Pin(0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, AnalogRanges, &KSCATEGORY_AUDIO, nullptr),
    Pin(2, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, PcmRanges, &KSCATEGORY_AUDIO, nullptr),
    Pin(0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, AnalogRanges, &KSCATEGORY_AUDIO, nullptr)};
// Node 0 is the DAC on the render path and node 1 the ADC on the capture path.
const PCNODE_DESCRIPTOR WaveNodes[] = {{0, nullptr, &KSNODETYPE_DAC, nullptr}, {0, nullptr, &KSNODETYPE_ADC, nullptr}};
// Each entry is from-node, from-pin, to-node, to-pin, and PCFILTER_NODE means a filter pin. Render
// sink pin 0 feeds DAC input 1, and DAC output 0 feeds bridge pin 1. Capture bridge pin 3 feeds
// ADC input 1, and ADC output 0 feeds capture sink pin 2.
const PCCONNECTION_DESCRIPTOR WaveConnections[] = {
    {PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}, {PCFILTER_NODE, 3, 1, 1}, {1, 0, PCFILTER_NODE, 2}};
// Four pins, two nodes and four connections, with no automation and no categories.
PCFILTER_DESCRIPTOR WaveDescription = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 4, WavePins, sizeof(PCNODE_DESCRIPTOR),
                                       2, WaveNodes, 4, WaveConnections, 0, nullptr};

// Topology: 0 from the wave filter, 1 the speakers, 2 the line input, 3 to the wave filter.
const PCPIN_DESCRIPTOR TopologyPins[] = {
    Pin(0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, AnalogRanges, &KSNODETYPE_LEGACY_AUDIO_CONNECTOR,
        &TestAdapterRenderName),
    Pin(0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, AnalogRanges, &KSNODETYPE_SPEAKER, &TestAdapterRenderName),
    Pin(0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, AnalogRanges, &KSNODETYPE_LINE_CONNECTOR,
        &TestAdapterCaptureName),
    Pin(0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, AnalogRanges, &KSNODETYPE_LINE_CONNECTOR,
        &TestAdapterCaptureName)};
// The topology filter has no nodes: pin 0 passes straight to pin 1 and pin 2 to pin 3.
const PCCONNECTION_DESCRIPTOR TopologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1},
                                                       {PCFILTER_NODE, 2, PCFILTER_NODE, 3}};
PCFILTER_DESCRIPTOR TopologyDescription = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 4, TopologyPins, 0, 0, nullptr,
                                           2, TopologyConnections, 0, nullptr};

// ---------------------------------------------------------------------------
// Wave miniport and its streams

class WaveMiniport;

class WaveStream : public IMiniportWavePciStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    WaveStream(PUNKNOWN outer) : CUnknown(outer) {}
    ~WaveStream() override;

    NTSTATUS init(WaveMiniport* miniport, PPORTWAVEPCISTREAM portStream, bool capture);
    void tick(); // DISPATCH_LEVEL: this stream's period

    // The format is fixed at creation, so any later change is refused.
    NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT) override { return STATUS_INVALID_DEVICE_REQUEST; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override;
    // Bytes moved in either direction since the last stop.
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONGLONG position) override
    {
        *position = moved_;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(PLONGLONG position) override
    {
        *position = *position * 10000000 / (TestAdapterRate * 4);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE GetAllocatorFraming(PKSALLOCATOR_FRAMING framing) override
    {
        // Describes one frame holding exactly one period.
        RtlZeroMemory(framing, sizeof *framing);
        framing->Frames = 1;
        framing->FrameSize = PeriodBytes;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE RevokeMappings(PVOID, PVOID, PULONG revoked) override
    {
        KIRQL old;
        // The lock is shared with Service, so the count cannot change mid-period.
        KeAcquireSpinLock(&lock_, &old);
        *revoked = held_;
        held_ = 0;
        KeReleaseSpinLock(&lock_, old);
        return STATUS_SUCCESS;
    }
    // New mappings are picked up on the next Service, so nothing is done here.
    void STDMETHODCALLTYPE MappingAvailable() override {}
    void STDMETHODCALLTYPE Service() override;

    // Created in init. NewStream hands the port its own reference, and Tick notifies this group.
    PSERVICEGROUP group_ = nullptr;
    bool capture_ = false;
    // Read by Tick, which notifies only streams that are running.
    bool running_ = false;

private:
    // One mapping from the port: its tag, its buffer and length, and how many bytes Service has
    // consumed from it.
    struct Held {
        PVOID tag;
        PUCHAR address;
        ULONG bytes;
        ULONG used;
    };
    WaveMiniport* miniport_ = nullptr;
    PPORTWAVEPCISTREAM portStream_ = nullptr;
    KSPIN_LOCK lock_ = 0;
    KSSTATE state_ = KSSTATE_STOP;
    // Up to 8 mappings, oldest at index 0. Only the newest can be partly used.
    Held mappings_[8] = {};
    ULONG held_ = 0;
    // Starts at 1 and advances only after GetMapping succeeds, so a tag that failed is offered
    // again.
    ULONG_PTR nextTag_ = 1;
    ULONGLONG moved_ = 0;
    ULONG sineFrame_ = 0;
};

class WaveMiniport : public IMiniportWavePci, public IPowerNotify, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    WaveMiniport(PUNKNOWN outer) : CUnknown(outer) {}
    ~WaveMiniport() override
    {
        // The tick is unregistered first so Tick cannot run on a destroyed miniport. The DMA
        // channel and port references are dropped after that.
        if (bus_.UnregisterTick)
            bus_.UnregisterTick(bus_.Header.Context);
        if (dma_)
            dma_->Release();
        if (port_)
            port_->Release();
    }

    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        *description = &WaveDescription;
        return STATUS_SUCCESS;
    }
    // 16-bit stereo at 48 kHz, as a WAVEFORMATEXTENSIBLE, when the client's range allows it.
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE clientRange, PKSDATARANGE, ULONG size,
                                                     PVOID result, PULONG resultSize) override
    {
        // A size of zero asks only for the size needed.
        if (size == 0) {
            *resultSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (size < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
            return STATUS_BUFFER_TOO_SMALL;
        auto* client = reinterpret_cast<PKSDATARANGE_AUDIO>(clientRange);
        // The client range is read as KSDATARANGE_AUDIO and must admit 2 channels, 16 bits and
        // TestAdapterRate. The port's own range, the third argument, is not consulted.
        if (client->MaximumChannels < 2 || client->MinimumBitsPerSample > 16 || client->MaximumBitsPerSample < 16 ||
            client->MinimumSampleFrequency > TestAdapterRate || client->MaximumSampleFrequency < TestAdapterRate)
            return STATUS_NO_MATCH;
        auto* f = static_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(result);
        RtlZeroMemory(f, sizeof *f);
        f->DataFormat.FormatSize = sizeof *f;
        f->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        f->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        f->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        f->DataFormat.SampleSize = 4;
        f->WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        f->WaveFormatExt.Format.nChannels = 2;
        f->WaveFormatExt.Format.nSamplesPerSec = TestAdapterRate;
        f->WaveFormatExt.Format.wBitsPerSample = 16;
        f->WaveFormatExt.Format.nBlockAlign = 4;
        f->WaveFormatExt.Format.nAvgBytesPerSec = TestAdapterRate * 4;
        // 22 is the size of the WAVEFORMATEXTENSIBLE fields beyond WAVEFORMATEX.
        f->WaveFormatExt.Format.cbSize = 22;
        f->WaveFormatExt.Samples.wValidBitsPerSample = 16;
        f->WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
        f->WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        *resultSize = sizeof *f;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVEPCI port, PSERVICEGROUP* group) override
    {
        // adapter is the AdapterExtension pointer NewFilter passed; the bus interface is copied
        // out of it.
        bus_ = reinterpret_cast<AdapterExtension*>(adapter)->bus;
        port->AddRef();
        port_ = port;
        *group = nullptr;
        // Asks for scatter-gather with 32-bit addresses and a maximum length of 1 << 18, which is
        // 262144 bytes.
        NTSTATUS status = port_->NewMasterDmaChannel(&dma_, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE,
                                                     ULONG(-1), ULONG(-1), 1 << 18, 0);
        if (!NT_SUCCESS(status))
            return status;
        // Without a bus interface no tick is registered, so no periods ever arrive.
        if (bus_.RegisterTick)
            bus_.RegisterTick(bus_.Header.Context, Tick, this);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN outer, POOL_TYPE pool,
                                         PPORTWAVEPCISTREAM portStream, ULONG pin, BOOLEAN capture, PKSDATAFORMAT,
                                         PDMACHANNEL* dma, PSERVICEGROUP* group) override
    {
        *stream = nullptr;
        *group = nullptr;
        *dma = nullptr;
        // Pin 0 uses slot 0 and any other pin slot 1. While a slot is taken, a new stream on it is
        // refused.
        WaveStream*& slot = streams_[pin == 0 ? 0 : 1];
        if (slot)
            return STATUS_INSUFFICIENT_RESOURCES;
        auto* s = new (pool, PoolTag) WaveStream(outer);
        if (!s)
            return STATUS_INSUFFICIENT_RESOURCES;
        // The stream's single reference is handed out through *stream only on success. If init
        // fails, Release destroys it before the slot is set.
        s->AddRef();
        NTSTATUS status = s->init(this, portStream, capture != FALSE);
        if (!NT_SUCCESS(status)) {
            s->Release();
            return status;
        }
        slot = s;
        *stream = s;
        // The port gets its own references to the group and the DMA channel, separate from the
        // ones the stream and miniport keep.
        s->group_->AddRef();
        *group = s->group_;
        dma_->AddRef();
        *dma = dma_;
        return STATUS_SUCCESS;
    }
    void STDMETHODCALLTYPE Service() override {}
    void STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE state) override
    {
        // DeviceState counts D0 as 1, so subtracting 1 prints the D-state number.
        DbgPrint("testadapter: power D%d\n", int(state.DeviceState) - 1);
    }

    // Called by a dying stream so its pin can open a new one.
    void forget(WaveStream* stream)
    {
        for (auto& slot : streams_)
            if (slot == stream)
                slot = nullptr;
    }
    void played(const void* data, ULONG bytes)
    {
        // Render data goes to the bus if it offers Played; otherwise it is dropped.
        if (bus_.Played)
            bus_.Played(bus_.Header.Context, data, bytes);
    }
    PPORTWAVEPCI port_ = nullptr;

private:
    // Each period: every running stream's service group is notified once.
    static void Tick(PVOID context)
    {
        // context is the miniport registered in Init.
        auto* self = static_cast<WaveMiniport*>(context);
        for (WaveStream* s : self->streams_)
            if (s && s->running_)
                self->port_->Notify(s->group_);
    }

    TEST_ADAPTER_BUS_INTERFACE bus_ = {};
    PDMACHANNEL dma_ = nullptr;
    WaveStream* streams_[2] = {};
};

NTSTATUS WaveMiniport::NonDelegatingQueryInterface(REFIID id, PVOID* object)
{
    // IID_IMiniport and IID_IMiniportWavePci both get the same interface. Unknown IIDs get null
    // and STATUS_INVALID_PARAMETER. The AddRef goes through the returned pointer, so the caller
    // owns one reference.
    if (IsEqualGUID(id, IID_IUnknown)) {
        *object = static_cast<PNONDELEGATINGUNKNOWN>(this);
    } else if (IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportWavePci)) {
        *object = static_cast<IMiniportWavePci*>(this);
    } else if (IsEqualGUID(id, IID_IPowerNotify)) {
        *object = static_cast<IPowerNotify*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::NonDelegatingQueryInterface(REFIID id, PVOID* object)
{
    // Only IUnknown and the stream interface are offered; other IIDs fail as in the miniport.
    if (IsEqualGUID(id, IID_IUnknown)) {
        *object = static_cast<PNONDELEGATINGUNKNOWN>(this);
    } else if (IsEqualGUID(id, IID_IMiniportWavePciStream)) {
        *object = static_cast<IMiniportWavePciStream*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::init(WaveMiniport* miniport, PPORTWAVEPCISTREAM portStream, bool capture)
{
    // The references are taken before the group is created. If creation fails, the destructor
    // still releases them.
    KeInitializeSpinLock(&lock_);
    miniport->AddRef();
    miniport_ = miniport;
    portStream->AddRef();
    portStream_ = portStream;
    capture_ = capture;
    return PcNewServiceGroup(&group_, nullptr);
}

WaveStream::~WaveStream()
{
    if (group_)
        group_->Release();
    if (portStream_)
        portStream_->Release();
    if (miniport_) {
        // The slot is cleared while the miniport is still referenced, and only then released.
        miniport_->forget(this);
        miniport_->Release();
    }
}

NTSTATUS WaveStream::SetState(KSSTATE state)
{
    DbgPrint("testadapter: %s state %d -> %d\n", capture_ ? "capture" : "render", int(state_), int(state));
    state_ = state;
    // Only KSSTATE_RUN lets Tick notify and lets Service move data.
    running_ = state == KSSTATE_RUN;
    if (state == KSSTATE_STOP) {
        // Stop resets the position to 0. Pause and acquire keep the held mappings and the
        // position.
        held_ = 0; // whatever was held is the port's again (it revokes)
        moved_ = 0;
    }
    return STATUS_SUCCESS;
}

// Moves one period between the mappings and the bus: render plays what the
// mappings hold, capture writes the sine into them. A mapping is released
// as soon as it is used up.
void WaveStream::Service()
{
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    // The loop runs until a whole period has moved, the stream stops, 8 mappings are held, or
    // GetMapping fails.
    ULONG left = PeriodBytes;
    while (running_ && left) {
        // A new mapping is needed only when none is held or the newest is used up.
        if (held_ == 0 || mappings_[held_ - 1].used == mappings_[held_ - 1].bytes) {
            if (held_ == 8)
                break;
            Held m{reinterpret_cast<PVOID>(nextTag_), nullptr, 0, 0};
            PHYSICAL_ADDRESS physical;
            ULONG flags;
            if (!NT_SUCCESS(portStream_->GetMapping(m.tag, &physical, reinterpret_cast<PVOID*>(&m.address), &m.bytes,
                                                    &flags)))
                break;
            ++nextTag_;
            mappings_[held_++] = m;
        }
        Held& m = mappings_[held_ - 1];
        // Takes the smaller of what the mapping has left and what the period needs. With 400 bytes
        // left in the mapping and 1920 to move, n is 400, and the next pass fetches another
        // mapping for the remaining 1520.
        ULONG n = m.bytes - m.used < left ? m.bytes - m.used : left;
        if (capture_) {
            // Each 4-byte frame gets the same sample on left and right. A trailing 1 to 3 bytes
            // are counted as used but not written.
            for (ULONG i = 0; i + 4 <= n; i += 4) {
                SHORT v = TestAdapterSine(sineFrame_++);
                RtlCopyMemory(m.address + m.used + i, &v, 2);
                RtlCopyMemory(m.address + m.used + i + 2, &v, 2);
            }
        } else {
            // Render hands the bytes to the bus unchanged.
            miniport_->played(m.address + m.used, n);
        }
        m.used += n;
        left -= n;
        // Capture and render bytes both advance the position.
        moved_ += n;
        // Used-up mappings go back, oldest first.
        while (held_ && mappings_[0].used == mappings_[0].bytes) {
            // ReleaseMapping is called with the spin lock still held.
            portStream_->ReleaseMapping(mappings_[0].tag);
            // Shifts the rest down so the oldest stays at index 0.
            for (ULONG i = 1; i < held_; ++i)
                mappings_[i - 1] = mappings_[i];
            --held_;
        }
    }
    KeReleaseSpinLock(&lock_, old);
}

// ---------------------------------------------------------------------------
// Topology miniport

class TopologyMiniport : public IMiniportTopology, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    TopologyMiniport(PUNKNOWN outer) : CUnknown(outer) {}
    ~TopologyMiniport() override
    {
        if (port_)
            port_->Release();
    }
    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        *description = &TopologyDescription;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        // Refuses every request with STATUS_NOT_IMPLEMENTED. Its pins are bridge pins with no
        // instances.
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) override
    {
        // The port reference is kept until the destructor.
        port->AddRef();
        port_ = port;
        return STATUS_SUCCESS;
    }

private:
    PPORTTOPOLOGY port_ = nullptr;
};

NTSTATUS TopologyMiniport::NonDelegatingQueryInterface(REFIID id, PVOID* object)
{
    if (IsEqualGUID(id, IID_IUnknown)) {
        *object = static_cast<PNONDELEGATINGUNKNOWN>(this);
    } else if (IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportTopology)) {
        *object = static_cast<IMiniportTopology*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*object)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Adapter

NTSTATUS QueryBus(PDEVICE_OBJECT device, AdapterExtension* extension)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &done, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // PnP requests start as STATUS_NOT_SUPPORTED, so if no driver handles the query, that is what
    // QueryBus returns.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &TestAdapterBusInterfaceGuid;
    stack->Parameters.QueryInterface.Size = sizeof(TEST_ADAPTER_BUS_INTERFACE);
    stack->Parameters.QueryInterface.Version = 1;
    // The header points into the extension, so a successful answer fills extension->bus in place.
    stack->Parameters.QueryInterface.Interface = &extension->bus.Header;
    // The event is waited on only if the request pends; otherwise iosb already holds the result.
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

// Creates, initialises and registers one filter; the references taken for
// creation are released again (the registration keeps the port, the port
// its miniport).
NTSTATUS NewFilter(PDEVICE_OBJECT device, REFCLSID portClass, PUNKNOWN miniport, AdapterExtension* extension,
                   PRESOURCELIST resources, PCWSTR name, PPORT* port)
{
    // *port is set even when Init or registration fails later, and StartDevice releases it either
    // way.
    NTSTATUS status = PcNewPort(port, portClass);
    if (!NT_SUCCESS(status))
        return status;
    status = (*port)->Init(device, nullptr, miniport, reinterpret_cast<PUNKNOWN>(extension), resources);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(device, name, *port);
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP, PRESOURCELIST resources)
{
    auto* extension = static_cast<AdapterExtension*>(device->DeviceExtension);
    // With every callback zeroed, each check on the bus skips, so no tick is registered and
    // nothing is played.
    if (!NT_SUCCESS(QueryBus(device, extension)))
        RtlZeroMemory(&extension->bus, sizeof extension->bus); // no periods: the filters still register

    auto* wave = new (NonPagedPool, PoolTag) WaveMiniport(nullptr);
    auto* topology = new (NonPagedPool, PoolTag) TopologyMiniport(nullptr);
    // If only one allocation succeeded, it is deleted; deleting null does nothing.
    if (!wave || !topology) {
        delete wave;
        delete topology;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Each miniport starts with one reference, owned by this function until the end.
    wave->AddRef();
    topology->AddRef();
#ifdef TEST_ADAPTER_LEAKS_MINIPORT
    topology->AddRef(); // never released
#endif
    PPORT wavePort = nullptr;
    PPORT topologyPort = nullptr;
    NTSTATUS status = NewFilter(device, CLSID_PortWavePci, static_cast<IMiniportWavePci*>(wave), extension, resources,
                                L"Wave", &wavePort);
    if (NT_SUCCESS(status))
        status = NewFilter(device, CLSID_PortTopology, static_cast<IMiniportTopology*>(topology), extension, nullptr,
                           L"Topology", &topologyPort);
    if (NT_SUCCESS(status))
        status = PcRegisterPhysicalConnection(device, wavePort, 1, topologyPort, 0);
    if (NT_SUCCESS(status))
        status = PcRegisterPhysicalConnection(device, topologyPort, 3, wavePort, 3);
    // The local references are dropped on success and failure alike.
    if (wavePort)
        wavePort->Release();
    if (topologyPort)
        topologyPort->Release();
    wave->Release();
    topology->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // Up to 4 subdevices are allowed, and the extension includes the port class area.
    return PcAddAdapterDevice(driver, pdo, StartDevice, 4, sizeof(AdapterExtension));
}

void Unload(PDRIVER_OBJECT) { DbgPrint("testadapter: unloaded\n"); }

} // namespace

// Exported with default visibility so the loader can find DriverEntry in the shared object.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    NTSTATUS status = PcInitializeAdapterDriver(driver, path, AddDevice);
    if (!NT_SUCCESS(status))
        return status;
    // The unload routine is installed only after adapter initialisation succeeds.
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
