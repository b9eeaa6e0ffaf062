/*
 * Implements the port objects of the port-class library and the exported Pc* calls that create and
 * register them. PcNewPort picks a WavePci, Topology or WaveCyclic port by class id. The port's
 * Init gets the miniport's typed interface, runs the miniport's own Init, then fetches and checks
 * its filter description. PcRegisterSubdevice and PcRegisterPhysicalConnection record filters and
 * pin connections in the Library singleton's lists under its recursive lock. UnregisterSubdevice,
 * UnregisterPhysicalConnection and withdrawDevice remove those entries again, and Library::changed
 * is called when the lists change. Service groups, DMA channels and an empty resource list are
 * helper objects handed to miniports.
 */
#include "Ports.h"

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/PnpManager.h>

#include <algorithm>

namespace pelgar::portcls {

namespace {

// Formats a status as "0x" plus eight upper-case hex digits for misuse messages; the 16-byte
// buffer holds those 10 characters and the terminator.
std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// A malformed description is the driver's fault: the verifier names it.
void CheckDescription(const PCFILTER_DESCRIPTOR* d, const std::string& who, const void* caller)
{
    // Every broken rule goes through Misuse with the port's description and the caller's return
    // address, so the report names both the filter and the driver code that asked.
    auto bad = [&](const std::string& why) { Misuse("malformed filter description", who + ": " + why, caller); };
    if (!d)
        bad("GetDescription answered success without a description");
    if (d->PinCount > 64)
        bad(std::to_string(d->PinCount) + " pins (at most 64)");
    // Table entries may be larger than the structure the library reads but never smaller; a count
    // of zero needs no table.
    if (d->PinCount && (!d->Pins || d->PinSize < sizeof(PCPIN_DESCRIPTOR)))
        bad("pin table missing or PinSize " + std::to_string(d->PinSize) + " below " +
            std::to_string(sizeof(PCPIN_DESCRIPTOR)));
    if (d->NodeCount && (!d->Nodes || d->NodeSize < sizeof(PCNODE_DESCRIPTOR)))
        bad("node table missing or NodeSize " + std::to_string(d->NodeSize) + " below " +
            std::to_string(sizeof(PCNODE_DESCRIPTOR)));
    if (d->ConnectionCount && !d->Connections)
        bad("connection table missing");
    if (d->CategoryCount && !d->Categories)
        bad("category table missing");
    // Checks the KS pin fields used later: data flow must be exactly in or out, communication no
    // higher than bridge, and every data range present and at least a KSDATARANGE long.
    for (ULONG i = 0; i < d->PinCount; ++i) {
        const KSPIN_DESCRIPTOR& pin = PinAt(d, i)->KsPinDescriptor;
        std::string at = "pin " + std::to_string(i) + ": ";
        if (pin.DataFlow != KSPIN_DATAFLOW_IN && pin.DataFlow != KSPIN_DATAFLOW_OUT)
            bad(at + "data flow " + std::to_string(int(pin.DataFlow)));
        if (pin.Communication > KSPIN_COMMUNICATION_BRIDGE)
            bad(at + "communication " + std::to_string(int(pin.Communication)));
        if (pin.DataRangesCount && !pin.DataRanges)
            bad(at + "data range table missing");
        for (ULONG r = 0; r < pin.DataRangesCount; ++r)
            if (!pin.DataRanges[r] || pin.DataRanges[r]->FormatSize < sizeof(KSDATARANGE))
                bad(at + "data range " + std::to_string(r) + " missing or shorter than a KSDATARANGE");
    }
    // Checks one end of a connection. PCFILTER_NODE means a filter pin, compared with PinCount;
    // any other value is a node index compared with NodeCount, and its pin is not checked. With 4
    // pins and 2 nodes, {PCFILTER_NODE, 4} and {2, 0} are reported, but {1, 9} passes.
    auto end = [&](ULONG node, ULONG pin, const char* side, ULONG i) {
        if (node == PCFILTER_NODE ? pin >= d->PinCount : node >= d->NodeCount)
            bad("connection " + std::to_string(i) + " " + side + " names node " + std::to_string(node) + " pin " +
                std::to_string(pin) + ", which does not exist");
    };
    // Both ends are checked separately, so the message says whether the "from" or the "to" side is
    // wrong.
    for (ULONG i = 0; i < d->ConnectionCount; ++i) {
        end(d->Connections[i].FromNode, d->Connections[i].FromNodePin, "from", i);
        end(d->Connections[i].ToNode, d->Connections[i].ToNodePin, "to", i);
    }
}

// ---------------------------------------------------------------------------

class ResourceList final : public LibraryObject, public IResourceList {
public:
    // A resource list with no entries: both counts answer zero for any type. It is created without
    // a creator address.
    ResourceList() : LibraryObject("resource list", nullptr) {}
    PELGAR_LIBRARY_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override
    {
        // Answers only IUnknown and IResourceList, adding a reference. For any other id it clears
        // the out pointer and fails with STATUS_INVALID_PARAMETER.
        if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IResourceList)) {
            *object = static_cast<IResourceList*>(this);
            addRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE NumberOfEntries() override { return 0; }
    ULONG STDMETHODCALLTYPE NumberOfEntriesOfType(UCHAR) override { return 0; }
};

// ---------------------------------------------------------------------------

class ServiceGroup final : public LibraryObject, public IServiceGroup {
public:
    // Holds at most MaxMembers sinks in a fixed array, with one reference taken per slot. The spin
    // lock guards members_ and count_ across RequestService, AddMember and RemoveMember.
    explicit ServiceGroup(const void* creator) : LibraryObject("service group", creator) { KeInitializeSpinLock(&lock_); }
    ~ServiceGroup() override
    {
        // Drops the references still held for slots that were never removed.
        for (ULONG i = 0; i < count_; ++i)
            members_[i]->Release();
    }
    PELGAR_LIBRARY_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override
    {
        // IServiceSink is answered with the IServiceGroup pointer, because the group interface
        // extends the sink interface.
        if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IServiceSink) || IsEqualGUID(id, IID_IServiceGroup)) {
            *object = static_cast<IServiceGroup*>(this);
            addRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Calls every member's RequestService, at DISPATCH_LEVEL, under the
    // group's lock (a member cannot leave while it is being served).
    void STDMETHODCALLTYPE RequestService() override
    {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        // Members are served in slot order, and RemoveMember changes that order.
        for (ULONG i = 0; i < count_; ++i)
            members_[i]->RequestService();
        KeReleaseSpinLock(&lock_, old);
    }
    NTSTATUS STDMETHODCALLTYPE AddMember(PSERVICESINK sink) override
    {
        if (!sink)
            Misuse("AddMember without a sink", describe(), __builtin_return_address(0));
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        // When all 16 slots are taken, AddMember fails and takes no reference. Adding the same
        // sink twice fills two slots and holds two references.
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        if (count_ < MaxMembers) {
            sink->AddRef();
            members_[count_++] = sink;
            status = STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&lock_, old);
        return status;
    }
    void STDMETHODCALLTYPE RemoveMember(PSERVICESINK sink) override
    {
        PSERVICESINK removed = nullptr;
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        // Removes only the first matching slot by moving the last member into it. Removing A from
        // A,B,C leaves C,B. A sink that is not a member is ignored.
        for (ULONG i = 0; i < count_; ++i)
            if (members_[i] == sink) {
                removed = sink;
                members_[i] = members_[--count_];
                break;
            }
        KeReleaseSpinLock(&lock_, old);
        // The reference is released after the lock is dropped, so a sink's destructor never runs
        // under the group's spin lock.
        if (removed)
            removed->Release();
    }
    // Delayed service needs timers, which the kernel stand-in does not offer.
    void STDMETHODCALLTYPE SupportDelayedService() override {}
    // Reports misuse on every call; the support and cancel calls around it do nothing.
    void STDMETHODCALLTYPE RequestDelayedService(ULONGLONG) override
    {
        Misuse("RequestDelayedService is not implemented", describe(), __builtin_return_address(0));
    }
    void STDMETHODCALLTYPE CancelDelayedService() override {}

private:
    static constexpr ULONG MaxMembers = 16;
    KSPIN_LOCK lock_;
    PSERVICESINK members_[MaxMembers] = {};
    ULONG count_ = 0;
};

// ---------------------------------------------------------------------------

class DmaChannel final : public LibraryObject, public IDmaChannel {
public:
    // Owns one adapter reference, handed over by NewDmaChannel, and at most one common buffer.
    // maximumLength bounds every allocation.
    DmaChannel(PDMA_ADAPTER adapter, ULONG maximumLength, const void* creator)
        : LibraryObject("DMA channel", creator), adapter_(adapter), maximum_(maximumLength)
    {
    }
    // The buffer is freed before the adapter is put back, because FreeCommonBuffer is called
    // through that adapter.
    ~DmaChannel() override
    {
        FreeBuffer();
        adapter_->DmaOperations->PutDmaAdapter(adapter_);
    }
    PELGAR_LIBRARY_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override
    {
        if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IDmaChannel)) {
            *object = static_cast<IDmaChannel*>(this);
            addRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS STDMETHODCALLTYPE AllocateBuffer(ULONG size, PHYSICAL_ADDRESS*) override
    {
        // Only one buffer at a time. A second call before FreeBuffer is refused, as are size zero
        // and sizes above the maximum: with a maximum of 65536, a request for 65537 fails.
        if (buffer_ || size == 0 || size > maximum_)
            return STATUS_INVALID_PARAMETER;
        // TRUE asks for a cache-enabled common buffer; the same flag is passed again when it is
        // freed.
        buffer_ = adapter_->DmaOperations->AllocateCommonBuffer(adapter_, size, &physical_, TRUE);
        if (!buffer_)
            return STATUS_INSUFFICIENT_RESOURCES;
        // allocated_ keeps the length FreeCommonBuffer must be given, while size_ starts equal and
        // can be shrunk by SetBufferSize.
        allocated_ = size_ = size;
        return STATUS_SUCCESS;
    }
    void STDMETHODCALLTYPE FreeBuffer() override
    {
        // With no buffer, FreeBuffer only resets the sizes, so the destructor may call it after an
        // explicit FreeBuffer.
        if (buffer_)
            adapter_->DmaOperations->FreeCommonBuffer(adapter_, allocated_, physical_, buffer_, TRUE);
        buffer_ = nullptr;
        allocated_ = size_ = 0;
    }
    ULONG STDMETHODCALLTYPE TransferCount() override { return maximum_; }
    ULONG STDMETHODCALLTYPE MaximumBufferSize() override { return maximum_; }
    ULONG STDMETHODCALLTYPE AllocatedBufferSize() override { return allocated_; }
    ULONG STDMETHODCALLTYPE BufferSize() override { return size_; }
    // Clamps to the allocation: with 4096 bytes allocated, SetBufferSize(8192) gives 4096; with
    // nothing allocated it gives 0.
    void STDMETHODCALLTYPE SetBufferSize(ULONG size) override { size_ = std::min(size, allocated_); }
    PVOID STDMETHODCALLTYPE SystemAddress() override { return buffer_; }
    PHYSICAL_ADDRESS STDMETHODCALLTYPE PhysicalAddress() override { return physical_; }
    PDMA_ADAPTER STDMETHODCALLTYPE GetAdapterObject() override { return adapter_; }
    // CopyTo and CopyFrom both copy bytes from source to destination with RtlCopyMemory.
    void STDMETHODCALLTYPE CopyTo(PVOID destination, PVOID source, ULONG bytes) override
    {
        RtlCopyMemory(destination, source, bytes);
    }
    void STDMETHODCALLTYPE CopyFrom(PVOID destination, PVOID source, ULONG bytes) override
    {
        RtlCopyMemory(destination, source, bytes);
    }

private:
    PDMA_ADAPTER adapter_;
    ULONG maximum_;
    PVOID buffer_ = nullptr;
    PHYSICAL_ADDRESS physical_{};
    ULONG allocated_ = 0;
    ULONG size_ = 0;
};

// ---------------------------------------------------------------------------

class WavePciPort final : public PortBase, public IPortWavePci {
public:
    // Port for WavePci miniports; it keeps the service group the miniport returns from its Init.
    explicit WavePciPort(const void* creator) : PortBase(PortKind::WavePci, creator) {}
    // This pointer is the port's key in the library's subdevice and connection lists, compared by
    // the unregister calls.
    IUnknown* identity() override { return static_cast<IPortWavePci*>(this); }
    PELGAR_LIBRARY_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override
    {
        if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IPort) || IsEqualGUID(id, IID_IPortWavePci)) {
            *object = static_cast<IPortWavePci*>(this);
            addRef();
            return STATUS_SUCCESS;
        }
        // queryCommon adds the unregister interfaces and the library's own port look-up.
        return queryCommon(id, object);
    }
    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN miniport, PUNKNOWN adapter,
                                    PRESOURCELIST resources) override
    {
        IMiniport* typed = nullptr;
        // initCommon reports a second Init as misuse and returns IMiniportWavePci with one
        // reference, which this Init owns until it is stored in miniport_.
        NTSTATUS status = initCommon(device, miniport, IID_IMiniportWavePci, &typed, __builtin_return_address(0));
        if (!NT_SUCCESS(status))
            return status;
        auto* wave = static_cast<IMiniportWavePci*>(typed);
        PSERVICEGROUP group = nullptr;
        // The miniport's Init receives this port and may hand back a service group that carries a
        // reference.
        status = wave->Init(adapter, resources, this, &group);
        // On failure every reference is dropped and device_ is cleared, so the port is left as
        // before Init and a retry is not reported as "Init called twice".
        if (!NT_SUCCESS(status)) {
            if (group)
                group->Release();
            wave->Release();
            device_ = nullptr;
            return status;
        }
        miniport_ = wave;
        group_ = group;
        // The description is fetched and checked now, so a malformed one is reported from the
        // driver's Init call; the result is not kept.
        description(__builtin_return_address(0));
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(ULONG, ULONG, PVOID, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(PVOID*, PUNKNOWN, ULONG, ACCESS_MASK, PVOID, ULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Serves the group at once, at DISPATCH_LEVEL: the port's service for
    // the group's members (the streams' Service).
    void STDMETHODCALLTYPE Notify(PSERVICEGROUP group) override
    {
        if (!group)
            Misuse("Notify without a service group", describe(), __builtin_return_address(0));
        // Below DISPATCH_LEVEL the call runs inside a DispatchLevelScope, so members are served at
        // DISPATCH_LEVEL or higher on both paths.
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
            group->RequestService();
        } else {
            kernel::DispatchLevelScope dispatch;
            group->RequestService();
        }
    }
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(PDMACHANNEL* channel, PUNKNOWN outer, POOL_TYPE, PRESOURCELIST,
                                                   BOOLEAN, BOOLEAN, BOOLEAN, BOOLEAN, ULONG, ULONG,
                                                   ULONG maximumLength, ULONG) override
    {
        if (!channel)
            Misuse("NewMasterDmaChannel without an answer pointer", describe(), __builtin_return_address(0));
        *channel = nullptr;
        // Aggregation is refused before the device check, so an outer object fails even on a port
        // with no device.
        if (outer)
            return STATUS_NOT_IMPLEMENTED; // aggregation is not offered
        // initCommon sets device_ before the miniport's Init runs, so the miniport may ask for
        // channels from inside its Init.
        if (!device_)
            Misuse("NewMasterDmaChannel on a port that has no device yet (call it from the miniport's Init)",
                   describe(), __builtin_return_address(0));
        // The channel's adapter comes from the bus of the port's device.
        return NewDmaChannel(device_, maximumLength, channel, __builtin_return_address(0));
    }
    // Drops the service group first, then the miniport through PortBase. Nulling the pointer makes
    // a second call do nothing.
    void releaseChildren() override
    {
        if (group_)
            group_->Release();
        group_ = nullptr;
        PortBase::releaseChildren();
    }

private:
    PSERVICEGROUP group_ = nullptr; // the miniport's own, from its Init
};

// Port for topology miniports. Its Init has the same shape as the WavePci one, but the miniport's
// Init returns no service group.
class TopologyPort final : public PortBase, public IPortTopology {
public:
    explicit TopologyPort(const void* creator) : PortBase(PortKind::Topology, creator) {}
    IUnknown* identity() override { return static_cast<IPortTopology*>(this); }
    PELGAR_LIBRARY_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override
    {
        if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IPort) || IsEqualGUID(id, IID_IPortTopology)) {
            *object = static_cast<IPortTopology*>(this);
            addRef();
            return STATUS_SUCCESS;
        }
        return queryCommon(id, object);
    }
    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN miniport, PUNKNOWN adapter,
                                    PRESOURCELIST resources) override
    {
        IMiniport* typed = nullptr;
        NTSTATUS status = initCommon(device, miniport, IID_IMiniportTopology, &typed, __builtin_return_address(0));
        if (!NT_SUCCESS(status))
            return status;
        auto* topology = static_cast<IMiniportTopology*>(typed);
        // On failure the miniport reference is dropped and device_ is cleared, so Init can be
        // tried again.
        status = topology->Init(adapter, resources, this);
        if (!NT_SUCCESS(status)) {
            topology->Release();
            device_ = nullptr;
            return status;
        }
        miniport_ = topology;
        description(__builtin_return_address(0));
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(ULONG, ULONG, PVOID, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(PVOID*, PUNKNOWN, ULONG, ACCESS_MASK, PVOID, ULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
};

// Offered so that an adapter can create one and ask it for IPortEvents;
// streaming through it is not.
class WaveCyclicPort final : public PortBase, public IPortWaveCyclic, public IPortEvents {
public:
    // Never gets a miniport: Init always fails, and the DMA and Notify calls only refuse.
    explicit WaveCyclicPort(const void* creator) : PortBase(PortKind::WaveCyclic, creator) {}
    IUnknown* identity() override { return static_cast<IPortWaveCyclic*>(this); }
    PELGAR_LIBRARY_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override
    {
        if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IPort) || IsEqualGUID(id, IID_IPortWaveCyclic)) {
            *object = static_cast<IPortWaveCyclic*>(this);
            addRef();
            return STATUS_SUCCESS;
        }
        // IPortEvents is a separate base with its own pointer, so it is answered apart from the
        // IPort family.
        if (IsEqualGUID(id, IID_IPortEvents)) {
            *object = static_cast<IPortEvents*>(this);
            addRef();
            return STATUS_SUCCESS;
        }
        return queryCommon(id, object);
    }
    // Always fails, leaving the port with no device and no miniport.
    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(ULONG, ULONG, PVOID, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(PVOID*, PUNKNOWN, ULONG, ACCESS_MASK, PVOID, ULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    void STDMETHODCALLTYPE Notify(PSERVICEGROUP) override
    {
        Misuse("Notify on a WaveCyclic port, which streams nothing here", describe(), __builtin_return_address(0));
    }
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(PDMACHANNEL* channel, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN,
                                                   BOOLEAN, ULONG, ULONG) override
    {
        // Clears the answer pointer when one is given, then refuses.
        if (channel)
            *channel = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }
    // Event calls are accepted and do nothing.
    void STDMETHODCALLTYPE AddEventToEventList(PVOID) override {}
    void STDMETHODCALLTYPE GenerateEventList(GUID*, ULONG, BOOL, ULONG, BOOL, ULONG) override {}
};

} // namespace

// ---------------------------------------------------------------------------
// PortBase

PortBase::~PortBase() { PortBase::releaseChildren(); }

// Builds "port <kind name>", adding " '<name>'" once setName has run at registration.
std::string PortBase::describe() const
{
    std::string text = "port ";
    text += PortKindName(kind_);
    if (!name_.empty())
        text += " '" + Narrow(name_) + "'";
    return text;
}

// Called from UnregisterSubdevice and from the destructor; nulling miniport_ makes the second call
// harmless.
void PortBase::releaseChildren()
{
    if (miniport_)
        miniport_->Release();
    miniport_ = nullptr;
}

// Answers the interfaces every port kind shares. Each kind's QueryInterface falls through to it.
NTSTATUS PortBase::queryCommon(REFIID id, PVOID* object)
{
    if (IsEqualGUID(id, IID_IUnregisterSubdevice)) {
        *object = static_cast<IUnregisterSubdevice*>(this);
        addRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(id, IID_IUnregisterPhysicalConnection)) {
        *object = static_cast<IUnregisterPhysicalConnection*>(this);
        addRef();
        return STATUS_SUCCESS;
    }
    // This id returns the raw PortBase pointer without a reference, so PortOf can look up a port
    // without changing its count.
    if (IsEqualGUID(id, IID_PelgarPortBase)) {
        *object = this; // not referenced: the library's own look-up
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Shared first half of Init. A repeated call or null arguments are misuse; a miniport without the
// expected interface is a plain failure returned to the driver.
NTSTATUS PortBase::initCommon(PDEVICE_OBJECT device, PUNKNOWN miniport, REFIID miniportId, IMiniport** typed,
                              const void* caller)
{
    if (miniport_ || device_)
        Misuse("Init called twice", describe(), caller);
    if (!device || !miniport)
        Misuse("Init without a device object or a miniport", describe(), caller);
    PVOID object = nullptr;
    NTSTATUS status = miniport->QueryInterface(miniportId, &object);
    if (!NT_SUCCESS(status) || !object)
        return STATUS_INVALID_PARAMETER;
    // device_ is set only after the query succeeds, so a miniport of the wrong kind leaves the
    // port untouched.
    device_ = device;
    *typed = static_cast<IMiniport*>(object);
    return STATUS_SUCCESS;
}

// Returns null before Init. Otherwise it asks the miniport again on every call, and a failed
// GetDescription or a malformed description is reported through Misuse.
const PCFILTER_DESCRIPTOR* PortBase::description(const void* caller)
{
    if (!miniport_)
        return nullptr;
    PPCFILTER_DESCRIPTOR d = nullptr;
    NTSTATUS status = miniport_->GetDescription(&d);
    if (!NT_SUCCESS(status))
        Misuse("GetDescription failed", describe() + " answered " + Hex(status), caller);
    CheckDescription(d, describe(), caller);
    return d;
}

NTSTATUS PortBase::UnregisterSubdevice(PDEVICE_OBJECT device, PUNKNOWN unknown)
{
    const void* caller = __builtin_return_address(0);
    // The unknown must resolve to this same port; any other object is misuse.
    if (PortOf(unknown) != this)
        Misuse("UnregisterSubdevice for another object", describe(), caller);
    Library& library = Library::instance();
    std::unique_lock<std::recursive_mutex> held(library.lock);
    auto it = std::find_if(library.subdevices.begin(), library.subdevices.end(),
                           [&](const Subdevice& s) { return s.port == this && s.device == device; });
    if (it == library.subdevices.end())
        return STATUS_NOT_FOUND;
    // The lock is dropped while streams end, because withdrawing may call back into the library.
    // The list is then searched again, since it may have changed and the old iterator may be
    // stale.
    held.unlock();
    library.withdrawing(identity()); // streams on the filter end first
    held.lock();
    it = std::find_if(library.subdevices.begin(), library.subdevices.end(),
                      [&](const Subdevice& s) { return s.port == this && s.device == device; });
    if (it == library.subdevices.end())
        return STATUS_NOT_FOUND;
    library.subdevices.erase(it);
    // Connections of a withdrawn filter go with it.
    std::erase_if(library.connections,
                  [&](const ConnectionInfo& c) { return c.fromPort == identity() || c.toPort == identity(); });
    held.unlock();
    // The miniport and children are released outside the lock.
    releaseChildren();
    library.changed();
    // This comes last: it may drop the final reference and destroy this port.
    release(caller); // the registration's reference
    return STATUS_SUCCESS;
}

// Removes only an entry that matches the device, both ports and both pins exactly. Ports are
// compared by identity, so any interface pointer of a port matches.
NTSTATUS PortBase::UnregisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from, ULONG fromPin, PUNKNOWN to,
                                                ULONG toPin)
{
    PortBase* fromPort = PortOf(from);
    PortBase* toPort = PortOf(to);
    if (!fromPort || !toPort)
        Misuse("UnregisterPhysicalConnection with an object that is not a port", describe(),
               __builtin_return_address(0));
    Library& library = Library::instance();
    std::unique_lock<std::recursive_mutex> held(library.lock);
    size_t removed = std::erase_if(library.connections, [&](const ConnectionInfo& c) {
        return c.device == device && c.fromPort == fromPort->identity() && c.fromPin == fromPin &&
               c.toPort == toPort->identity() && c.toPin == toPin;
    });
    held.unlock();
    // changed is called only when an entry was actually removed.
    if (!removed)
        return STATUS_NOT_FOUND;
    library.changed();
    return STATUS_SUCCESS;
}

// Returns null for null or non-port objects. No reference is taken, because queryCommon answers
// this id without one.
PortBase* PortOf(IUnknown* unknown)
{
    if (!unknown)
        return nullptr;
    PVOID object = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_PelgarPortBase, &object)))
        return nullptr;
    return static_cast<PortBase*>(object);
}

// Allocation failure gives STATUS_INSUFFICIENT_RESOURCES with *port left null; on success the
// creation reference goes to the factory's caller.
NTSTATUS NewWavePciPort(PortBase** port, const void* creator)
{
    *port = new (std::nothrow) WavePciPort(creator);
    return *port ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS NewTopologyPort(PortBase** port, const void* creator)
{
    *port = new (std::nothrow) TopologyPort(creator);
    return *port ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS NewWaveCyclicPort(PortBase** port, const void* creator)
{
    *port = new (std::nothrow) WaveCyclicPort(creator);
    return *port ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// *group is written either way, so it is null on failure.
NTSTATUS NewServiceGroup(PSERVICEGROUP* group, const void* creator)
{
    auto* g = new (std::nothrow) ServiceGroup(creator);
    *group = g;
    return g ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Returns null if allocation fails.
IResourceList* NewEmptyResourceList() { return new (std::nothrow) ResourceList(); }

// Gets the standard bus interface (version 1) through a PnP query-interface request, then asks it
// for a DMA adapter. The adapter reference goes to the new channel.
NTSTATUS NewDmaChannel(PDEVICE_OBJECT device, ULONG maximumLength, PDMACHANNEL* channel, const void* creator)
{
    BUS_INTERFACE_STANDARD bus{};
    NTSTATUS status = kernel::SendPnpRequest(
        device, IRP_MN_QUERY_INTERFACE,
        [](PIO_STACK_LOCATION s, void* c) {
            s->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
            s->Parameters.QueryInterface.Size = sizeof(BUS_INTERFACE_STANDARD);
            s->Parameters.QueryInterface.Version = 1;
            s->Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(c);
            s->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
        },
        &bus, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // Once the query succeeded, the bus interface is dereferenced on every path, including this
    // one where the bus offers no adapter.
    if (!bus.GetDmaAdapter) {
        if (bus.InterfaceDereference)
            bus.InterfaceDereference(bus.Context);
        return STATUS_NOT_SUPPORTED;
    }
    ULONG registers = 0;
    // No device description is passed, and the returned count of map registers is not kept.
    PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, nullptr, &registers);
    if (bus.InterfaceDereference)
        bus.InterfaceDereference(bus.Context);
    if (!adapter)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* c = new (std::nothrow) DmaChannel(adapter, maximumLength, creator);
    if (!c) {
        // If the channel cannot be created, the adapter is put back so no reference is left
        // behind.
        adapter->DmaOperations->PutDmaAdapter(adapter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *channel = c;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Registration

std::vector<FilterInfo> RegisteredFilters()
{
    // Copies a snapshot under the lock, so callers can walk it without holding the library lock;
    // entries appear in registration order with their serials.
    Library& library = Library::instance();
    std::lock_guard<std::recursive_mutex> held(library.lock);
    std::vector<FilterInfo> filters;
    for (const Subdevice& s : library.subdevices)
        filters.push_back({s.device, s.name, s.port->kind(), s.port->identity(), s.serial});
    return filters;
}

const PCFILTER_DESCRIPTOR* FilterDescription(IUnknown* unknown)
{
    PortBase* port = PortOf(unknown);
    // A null caller address is given because this look-up does not come from a driver call.
    return port ? port->description(nullptr) : nullptr;
}

void Library::withdrawDevice(PDEVICE_OBJECT device)
{
    // Finds one subdevice of the device at a time under the lock, then unregisters it with the
    // lock dropped, because UnregisterSubdevice takes and drops the lock itself while streams end.
    // The loop stops when none is left.
    for (;;) {
        PortBase* port = nullptr;
        {
            std::lock_guard<std::recursive_mutex> held(lock);
            for (const Subdevice& s : subdevices)
                if (s.device == device) {
                    port = s.port;
                    break;
                }
        }
        if (!port)
            break;
        port->UnregisterSubdevice(device, port->identity());
    }
    std::unique_lock<std::recursive_mutex> held(lock);
    // Any remaining connections on the device are dropped, and changed is called once if any were
    // removed.
    size_t removed = std::erase_if(connections, [&](const ConnectionInfo& c) { return c.device == device; });
    held.unlock();
    if (removed)
        changed();
}

} // namespace pelgar::portcls

using namespace pelgar::portcls;

extern "C" NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    const void* caller = __builtin_return_address(0);
    if (!OutPort)
        Misuse("PcNewPort without an answer pointer", "", caller);
    *OutPort = nullptr;
    PortBase* port = nullptr;
    NTSTATUS status;
    // An unknown class id fails with STATUS_INVALID_PARAMETER and creates nothing.
    if (IsEqualGUID(ClassId, CLSID_PortWavePci))
        status = NewWavePciPort(&port, caller);
    else if (IsEqualGUID(ClassId, CLSID_PortTopology))
        status = NewTopologyPort(&port, caller);
    else if (IsEqualGUID(ClassId, CLSID_PortWaveCyclic))
        status = NewWaveCyclicPort(&port, caller);
    else
        return STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status))
        return status;
    PVOID object = nullptr;
    // The IPort query adds the reference handed out; releasing the creation reference next keeps
    // the port from being counted twice.
    port->identity()->QueryInterface(IID_IPort, &object);
    port->release(caller); // the query's reference is the caller's
    *OutPort = static_cast<PPORT>(object);
    return STATUS_SUCCESS;
}

// The library brings no miniports of its own.
extern "C" NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID)
{
    if (OutMiniport)
        *OutMiniport = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

extern "C" NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown)
{
    const void* caller = __builtin_return_address(0);
    if (!OutServiceGroup)
        Misuse("PcNewServiceGroup without an answer pointer", "", caller);
    *OutServiceGroup = nullptr;
    // A null answer pointer is misuse; with an outer unknown the answer stays null.
    if (OuterUnknown)
        return STATUS_NOT_IMPLEMENTED; // aggregation is not offered
    return NewServiceGroup(OutServiceGroup, caller);
}

extern "C" NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown)
{
    const void* caller = __builtin_return_address(0);
    PortBase* port = PortOf(Unknown);
    if (!DeviceObject || !Name || !*Name || !port)
        Misuse("PcRegisterSubdevice needs a device, a name and a port", "", caller);
    if (!port->initialised())
        Misuse("PcRegisterSubdevice of a port that was not initialised", port->describe(), caller);
    if (port->device() != DeviceObject)
        Misuse("PcRegisterSubdevice on another device than the port's", port->describe(), caller);
    // The length excludes the terminator: a 259-character name is accepted, a 260-character one is
    // refused.
    if (wcslen(Name) >= 260)
        return STATUS_INVALID_PARAMETER;
    Library& library = Library::instance();
    {
        std::lock_guard<std::recursive_mutex> held(library.lock);
        // The same name on the same device collides, while the same name on another device is
        // allowed. Registering a port a second time is misuse.
        for (const Subdevice& s : library.subdevices) {
            if (s.device == DeviceObject && s.name == Name)
                return STATUS_OBJECT_NAME_COLLISION;
            if (s.port == port)
                Misuse("PcRegisterSubdevice of a port registered already", port->describe(), caller);
        }
        // The registration's reference; UnregisterSubdevice releases it.
        port->addRef();
        port->setName(Name);
        // Serials come from a counter that grows with each registration.
        library.subdevices.push_back({DeviceObject, Name, port, library.nextSerial++});
    }
    library.changed();
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                                 PUNKNOWN ToUnknown, ULONG ToPin)
{
    const void* caller = __builtin_return_address(0);
    PortBase* from = PortOf(FromUnknown);
    PortBase* to = PortOf(ToUnknown);
    if (!DeviceObject || !from || !to)
        Misuse("PcRegisterPhysicalConnection needs a device and two ports", "", caller);
    // Each port's description is fetched and checked, and the pin index must be below its
    // PinCount.
    auto pinExists = [&](PortBase* port, ULONG pin) {
        const PCFILTER_DESCRIPTOR* d = port->description(caller);
        return d && pin < d->PinCount;
    };
    if (!pinExists(from, FromPin) || !pinExists(to, ToPin))
        return STATUS_INVALID_PARAMETER;
    Library& library = Library::instance();
    {
        std::lock_guard<std::recursive_mutex> held(library.lock);
        // A duplicate succeeds without adding a second entry or calling changed.
        for (const ConnectionInfo& c : library.connections)
            if (c.device == DeviceObject && c.fromPort == from->identity() && c.fromPin == FromPin &&
                c.toPort == to->identity() && c.toPin == ToPin)
                return STATUS_SUCCESS; // registered already
        library.connections.push_back({DeviceObject, from->identity(), FromPin, to->identity(), ToPin});
    }
    library.changed();
    return STATUS_SUCCESS;
}
