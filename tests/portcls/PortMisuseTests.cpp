// The port checks what a miniport hands it and stops the machine, naming the
// rule, when a driver breaks one: a malformed description, an intersection
// outside the ranges, a mapping released that was never handed out.
#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Verifier.h>
#include <pelgar/portcls/PortClass.h>

#include <gtest/gtest.h>

#include <functional>

namespace pelgar::portcls::test {
namespace {

// Builds the only range a fake pin offers: PCM over WAVEFORMATEX, up to 2 channels, exactly 16
// bits and exactly 48000 Hz. Any format at another rate or depth is therefore outside it.
KSDATARANGE_AUDIO MakeRange()
{
    KSDATARANGE_AUDIO r{};
    // FormatSize covers the whole KSDATARANGE_AUDIO, so the channel, bit and rate limits below
    // count as part of the range.
    r.DataRange.FormatSize = sizeof r;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = 2;
    r.MinimumBitsPerSample = r.MaximumBitsPerSample = 16;
    r.MinimumSampleFrequency = r.MaximumSampleFrequency = 48000;
    return r;
}
// Global, so the pointer in Ranges stays valid for every FakeMiniport and for each IntersectFormat
// call in the cases.
KSDATARANGE_AUDIO Range = MakeRange();
PKSDATARANGE Ranges[] = {&Range.DataRange};

// A plain in-process miniport whose answers a case can spoil.
class FakeStream final : public IMiniportWavePciStream {
public:
    // Holds a port-stream reference for its whole life. refs_ starts at 1, which is the reference
    // NewStream hands to the port.
    explicit FakeStream(PPORTWAVEPCISTREAM port) : port_(port) { port_->AddRef(); }
    // Answers every IID with this object plus a reference.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* object) override
    {
        *object = this;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        if (--refs_)
            return refs_;
        // The port-stream reference from the constructor is dropped only when the last reference
        // to this stream goes.
        port_->Release();
        delete this;
        return 0;
    }
    NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONGLONG p) override { return *p = 0, STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetAllocatorFraming(PKSALLOCATOR_FRAMING) override { return STATUS_SUCCESS; }
    // Reports no revoked mappings, since this stream never holds any.
    NTSTATUS STDMETHODCALLTYPE RevokeMappings(PVOID, PVOID, PULONG n) override { return *n = 0, STATUS_SUCCESS; }
    void STDMETHODCALLTYPE MappingAvailable() override {}
    void STDMETHODCALLTYPE Service() override {}
    PPORTWAVEPCISTREAM port_;
    ULONG refs_ = 1;
};

class FakeMiniport : public IMiniportWavePci {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* object) override
    {
        *object = this;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; } // lives on the test's stack
    // Returns a pointer into this object, so whatever a case writes into description before the
    // port's Init is what the port reads.
    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* d) override
    {
        *d = &description;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG size, PVOID out,
                                                     PULONG outSize) override
    {
        // A size of zero only asks for the needed size. Any other size gets a full format written
        // to out.
        if (size == 0) {
            *outSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
            return STATUS_BUFFER_OVERFLOW;
        }
        KSDATAFORMAT_WAVEFORMATEX f{};
        f.DataFormat.FormatSize = sizeof f;
        f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        // Stereo 16-bit at intersectionRate: block align 4 and average bytes rate × 4, so 48000
        // gives 192000 and 44100 gives 176400.
        f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, intersectionRate, intersectionRate * 4, 4, 16, 0};
        std::memcpy(out, &f, sizeof f);
        *outSize = sizeof f;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN, PRESOURCELIST, PPORTWAVEPCI, PSERVICEGROUP* group) override
    {
        *group = nullptr;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN, POOL_TYPE, PPORTWAVEPCISTREAM port,
                                         ULONG, BOOLEAN, PKSDATAFORMAT, PDMACHANNEL* dma, PSERVICEGROUP* group) override
    {
        // Keeps the last stream so a case can reach the port stream it was given. The stream's
        // single reference goes to the port through *stream.
        lastStream = new FakeStream(port);
        *stream = lastStream;
        *dma = nullptr;
        // Each stream gets a new service group, and its creation status is the call's result.
        return PcNewServiceGroup(group, nullptr);
    }
    void STDMETHODCALLTYPE Service() override {}

    // One render sink pin allowing one instance, with Range as its only range.
    PCPIN_DESCRIPTOR pin = [] {
        PCPIN_DESCRIPTOR p{};
        p.MaxGlobalInstanceCount = p.MaxFilterInstanceCount = 1;
        p.KsPinDescriptor.DataRangesCount = 1;
        p.KsPinDescriptor.DataRanges = Ranges;
        p.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
        p.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
        return p;
    }();
    // In order: version 0, no automation table, PinSize, one pin, the pin, then no nodes,
    // connections or categories. PinSize is what the first case spoils.
    PCFILTER_DESCRIPTOR description = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 1, &pin, 0, 0, nullptr, 0, nullptr, 0,
                                       nullptr};
    ULONG intersectionRate = 48000;
    FakeStream* lastStream = nullptr;
    ULONG refs_ = 1;
};

// Hands out the same 64-byte buffer on every request and never runs dry. Release and revoke
// notices are ignored.
class OneMapping : public MappingSource {
public:
    bool nextMapping(PVOID* address, PHYSICAL_ADDRESS* physical, ULONG* bytes, ULONG* flags) override
    {
        *address = page;
        physical->QuadPart = 0;
        *bytes = sizeof page;
        *flags = 0;
        return true;
    }
    void mappingReleased(PVOID, ULONG) override {}
    void mappingRevoked(PVOID) override {}
    uint8_t page[64] = {};
};

NTSTATUS NoDispatch(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// A machine with a device object and a WavePci port over `miniport`.
struct Rig {
    // machine is declared first, so it exists before the body loads the driver and creates the
    // device. The port's Init reads the miniport's description, so a malformed one stops the
    // machine inside this constructor.
    explicit Rig(FakeMiniport& miniport) : machine(kernel::MachineOptions{})
    {
        kernel::DriverImage* image = nullptr;
        machine.drivers().loadBuiltin("fake", NoDispatch, &image);
        IoCreateDevice(image->object, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &device);
        PPORT p = nullptr;
        PcNewPort(&p, CLSID_PortWavePci);
        port = p;
        port->Init(device, nullptr, &miniport, nullptr, nullptr);
    }
    kernel::Machine machine;
    PDEVICE_OBJECT device = nullptr;
    PPORT port = nullptr;
};

TEST(PortMisuseDeathTest, TheVerifierNamesWhatADriverGotWrong)
{
    // The "threadsafe" style re-runs the test binary in the child and runs only this death test
    // there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* rule;
        std::function<void()> act;
    } cases[] = {
        {"port class: malformed filter description: port WavePci: pin table missing or PinSize 8",
         [] {
             FakeMiniport miniport;
             // 8 is not sizeof(PCPIN_DESCRIPTOR), so the pin table cannot be walked with it.
             miniport.description.PinSize = 8;
             Rig rig(miniport);
         }},
        {"port class: DataRangeIntersection produced a format outside the ranges: .*44100 Hz",
         [] {
             FakeMiniport miniport;
             // Range allows only 48000 Hz, so the 44100 Hz format returned now lies outside it. In
             // the pattern, ".*" skips the message text up to the rate.
             miniport.intersectionRate = 44100;
             Rig rig(miniport);
             std::vector<uint8_t> format;
             IntersectFormat(rig.port, 0, Range, &format);
         }},
        {"port class: ReleaseMapping of a tag that is not outstanding",
         [] {
             FakeMiniport miniport;
             Rig rig(miniport);
             std::vector<uint8_t> format;
             // This is the 48000 Hz format, so the pin opens normally.
             IntersectFormat(rig.port, 0, Range, &format);
             OneMapping source;
             PinStream* pin = nullptr;
             OpenPin(rig.port, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &source, &pin);
             pin->stepTo(KSSTATE_RUN);
             // This is the port-stream interface handed to NewStream. The case calls GetMapping
             // and ReleaseMapping on it directly, as a miniport would.
             PPORTWAVEPCISTREAM stream = miniport.lastStream->port_;
             PHYSICAL_ADDRESS physical;
             PVOID address;
             ULONG bytes, flags;
             // Tag 1 becomes outstanding. Tag 2 was never handed out, so releasing it must stop
             // the machine.
             stream->GetMapping(reinterpret_cast<PVOID>(1), &physical, &address, &bytes, &flags);
             stream->ReleaseMapping(reinterpret_cast<PVOID>(2));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // EXPECT_DEATH treats the expected text as a regular expression and matches it against the
        // child's stderr.
        EXPECT_DEATH(c.act(), std::string("pelgar verifier: ") + c.rule);
    }
}

} // namespace
} // namespace pelgar::portcls::test
