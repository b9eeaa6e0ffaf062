// The port class library as an adapter driver sees it: adapter start-up,
// the WavePci, Topology and WaveCyclic ports and the miniport interfaces
// they drive, filter descriptors, subdevice and physical-connection
// registration and withdrawal, service groups, DMA channels and mappings.
// Declared from what adapter drivers call; implemented by pelgar_portcls.
#pragma once

#include <ks.h>
#include <ksmedia.h>
#include <punknown.h>

// The port class library as adapter drivers call it: identifiers, automation tables, filter
// descriptors, the port, miniport, stream, service, DMA and withdrawal interfaces, and the
// start-up and registration routines. A driver's start routine makes a port with PcNewPort and a
// miniport, then calls the port's Init with the miniport, which passes the port on to the
// miniport's own Init. It then registers the port with PcRegisterSubdevice and links ports with
// PcRegisterPhysicalConnection. For WavePci, each NewStream gives the miniport a port stream; the
// miniport pulls mappings from it with GetMapping and returns them in order with ReleaseMapping.
typedef PHYSICAL_ADDRESS* PPHYSICAL_ADDRESS;
// Pointer types used by GetPosition and NormalizePhysicalPosition.
typedef ULONGLONG* PULONGLONG;
typedef LONGLONG* PLONGLONG;

// The library's part of an adapter's device extension; the driver's own part
// follows it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))
// 64 pointer-sized slots come to 512 bytes only where ULONG_PTR is 8 bytes. The driver's own
// extension starts at that offset.
static_assert(PORT_CLASS_DEVICE_EXTENSION_SIZE == 512);

// ---------------------------------------------------------------------------
// Class and interface identifiers

inline constexpr GUID CLSID_PortWaveCyclic = {0xB4C90A2A, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// ClassId values for PcNewPort; the three port classes differ only in Data1.
inline constexpr GUID CLSID_PortTopology = {0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID CLSID_PortWavePci = {0xB4C90A54, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

// Interface ids asked for through QueryInterface, in order to reach the interfaces declared below.
inline constexpr GUID IID_IMiniport = {0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortWaveCyclic = {0xB4C90A26, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortTopology = {0xB4C90A30, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportTopology = {0xB4C90A31, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortWavePci = {0xB4C90A50, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortWavePciStream = {0xB4C90A51, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportWavePci = {0xB4C90A52, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportWavePciStream = {0xB4C90A53, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortEvents = {0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID IID_IResourceList = {0x22C6AC60, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IDmaChannel = {0x22C6AC61, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IServiceSink = {0x22C6AC64, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IServiceGroup = {0x22C6AC65, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IPowerNotify = {0x3DD648B8, 0x969F, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// Queried on a port to undo what PcRegisterSubdevice and PcRegisterPhysicalConnection added.
inline constexpr GUID IID_IUnregisterSubdevice = {0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21}};
inline constexpr GUID IID_IUnregisterPhysicalConnection = {0x6C38E231, 0x2A0D, 0x428D, {0x81, 0xF8, 0x07, 0xCC, 0x42, 0x8B, 0xB5, 0x85}};

// ---------------------------------------------------------------------------
// Property requests and automation tables

struct IUnknown;
// Declared ahead so the handler pointer type can name the request before its body appears.
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);

// One row of a property table. Set and Id pick the property, Flags lists the verbs it answers, and
// Handler gets each matching request.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags; // KSPROPERTY_TYPE_GET | _SET | _BASICSUPPORT
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT

// Each kind has an item size as well as a count, so a walk steps by ItemSize rather than by the
// struct's own size.
typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const void* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const void* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// Derives size and count from the array itself: an array of 3 items gives PropertyItemSize
// sizeof(PCPROPERTY_ITEM) and PropertyCount 3. PropertyTable must be a real array, not a pointer.
// The method and event lists are left empty.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable) \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]), \
                                                sizeof(PropertyTable) / sizeof(PropertyTable[0]), \
                                                (const PCPROPERTY_ITEM*)PropertyTable, 0, 0, nullptr, 0, 0, nullptr, 0}

// What a handler gets: the targets it was routed to, the verb, and the caller's instance and value
// buffers with their sizes.
struct _PCPROPERTY_REQUEST {
    IUnknown* MajorTarget;   // the miniport
    IUnknown* MinorTarget;   // the stream, or nullptr for a filter property
    ULONG Node;              // ULONG(-1) for a filter or pin property
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;              // KSPROPERTY_TYPE_*
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

// ---------------------------------------------------------------------------
// Filter descriptors

#define PCFILTER_NODE ULONG(-1)

// Per-pin instance limits plus the KS pin descriptor, which carries the data ranges the pin
// offers.
typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

// Type holds one of the KSNODETYPE GUIDs, such as KSNODETYPE_DAC.
typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// One edge of the filter's internal graph. An end on PCFILTER_NODE uses its pin field as a filter
// pin id instead of a node pin.
typedef struct {
    ULONG FromNode;    // PCFILTER_NODE: a pin of the filter
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

// Pins and Nodes are walked with strides PinSize and NodeSize, so pin i is at (const char*)Pins +
// i*PinSize. Connections and Categories are plain arrays of their counts.
typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize; // sizeof(PCPIN_DESCRIPTOR) or larger
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize; // sizeof(PCNODE_DESCRIPTOR) or larger
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// ---------------------------------------------------------------------------
// Interfaces

struct IResourceList;
// Forward declarations and pointer typedefs let the interfaces below name one another before their
// bodies.
struct IServiceSink;
struct IServiceGroup;
struct IDmaChannel;
struct IPortWavePci;
struct IPortWavePciStream;
struct IPortTopology;
struct IMiniportWavePciStream;
typedef IResourceList* PRESOURCELIST;
typedef IServiceSink* PSERVICESINK;
typedef IServiceGroup* PSERVICEGROUP;
typedef IDmaChannel* PDMACHANNEL;
typedef IPortWavePci* PPORTWAVEPCI;
typedef IPortWavePciStream* PPORTWAVEPCISTREAM;
typedef IPortTopology* PPORTTOPOLOGY;
typedef IMiniportWavePciStream* PMINIPORTWAVEPCISTREAM;

// The hardware resources of a start (the adapters here have none).
struct IResourceList : public IUnknown {
    STDMETHOD_(ULONG, NumberOfEntries)() PURE;
    // Counts only the entries of one resource type, whereas NumberOfEntries counts all.
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(UCHAR Type) PURE;
};

// Something the library calls back when a service group is notified.
struct IServiceSink : public IUnknown {
    // Called back when a group this sink belongs to is notified.
    STDMETHOD_(void, RequestService)() PURE;
};

// A set of service sinks notified together (a stream's Service, typically).
struct IServiceGroup : public IServiceSink {
    // Members are the sinks a notification of the group reaches.
    STDMETHOD(AddMember)(PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)() PURE;
    // Timeout is in 100 ns units: 10 ms is 100000.
    STDMETHOD_(void, RequestDelayedService)(ULONGLONG TimeoutIn100ns) PURE;
    STDMETHOD_(void, CancelDelayedService)() PURE;
};

// A DMA channel on the adapter the bus hands out.
struct IDmaChannel : public IUnknown {
    // Allocates the channel's common buffer. SystemAddress and PhysicalAddress then give the same
    // memory as seen by the processor and by the device.
    STDMETHOD(AllocateBuffer)(ULONG BufferSize, PHYSICAL_ADDRESS* PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)() PURE;
    STDMETHOD_(ULONG, TransferCount)() PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)() PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)() PURE;
    // BufferSize is the part in use, set through SetBufferSize; AllocatedBufferSize is what
    // AllocateBuffer obtained.
    STDMETHOD_(ULONG, BufferSize)() PURE;
    STDMETHOD_(void, SetBufferSize)(ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)() PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)() PURE;
    STDMETHOD_(PDMA_ADAPTER, GetAdapterObject)() PURE;
    // CopyTo copies into the DMA buffer and CopyFrom out of it, ByteCount bytes each.
    STDMETHOD_(void, CopyTo)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};

struct IPowerNotify : public IUnknown {
    STDMETHOD_(void, PowerChangeNotify)(POWER_STATE PowerState) PURE;
};

struct IPort : public IUnknown {
    // Binds the port to the device object, the miniport, the adapter's own unknown and the start's
    // resources.
    STDMETHOD(Init)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                    PRESOURCELIST ResourceList) PURE;
    STDMETHOD(GetDeviceProperty)(ULONG DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
                                 PULONG ResultLength) PURE;
    STDMETHOD(NewRegistryKey)(PVOID* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                              ACCESS_MASK DesiredAccess, PVOID ObjectAttributes, ULONG CreateOptions,
                              PULONG Disposition) PURE;
};
typedef IPort* PPORT;

struct IMiniport : public IUnknown {
    // Answers a pointer to the miniport's descriptor, which FilterDescription reads and checks on
    // the engine's behalf.
    STDMETHOD(GetDescription)(PPCFILTER_DESCRIPTOR* Description) PURE;
    // Given the client's range and one of the pin's ranges, writes at most OutputBufferLength
    // bytes of a format and reports its length. When the miniport answers STATUS_NOT_IMPLEMENTED,
    // IntersectFormat falls back to the port's own intersection.
    STDMETHOD(DataRangeIntersection)(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                     ULONG OutputBufferLength, PVOID ResultantFormat,
                                     PULONG ResultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

// WavePci: the miniport fetches the client's audio as mappings.
struct IPortWavePci : public IPort {
    // The miniport asks for the members of ServiceGroup to be serviced, which reaches a stream's
    // Service.
    STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD(NewMasterDmaChannel)(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                   PRESOURCELIST ResourceList, BOOLEAN ScatterGather, BOOLEAN Dma32BitAddresses,
                                   BOOLEAN Dma64BitAddresses, BOOLEAN IgnoreCount, ULONG DmaWidth, ULONG DmaSpeed,
                                   ULONG MaximumLength, ULONG DmaPort) PURE;
};

// Mappings: pieces of the client's buffers, handed out and released in order.
#define PORTWAVEPCI_MAPPING_FLAG_NONE 0
// Set on the mapping that ends a packet of the client's buffers.
#define PORTWAVEPCI_MAPPING_FLAG_END_OF_PACKET 0x1

struct IPortWavePciStream : public IUnknown {
    // Tag is the miniport's own value; it names the mapping again at ReleaseMapping and
    // RevokeMappings. The engine answers from MappingSource::nextMapping, and releases must come
    // back in the order the mappings were handed out.
    STDMETHOD(GetMapping)(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress, PVOID* VirtualAddress, PULONG ByteCount,
                          PULONG Flags) PURE;
    STDMETHOD(ReleaseMapping)(PVOID Tag) PURE;
    // Each call adds to the pin's terminatedPackets count.
    STDMETHOD(TerminatePacket)() PURE;
};

struct IMiniportWavePciStream : public IUnknown {
    STDMETHOD(SetFormat)(PKSDATAFORMAT DataFormat) PURE;
    // Steps one state at a time (STOP, ACQUIRE, PAUSE, RUN), as PinStream::setState drives it; a
    // jump never reaches here.
    STDMETHOD(SetState)(KSSTATE State) PURE;
    STDMETHOD(GetPosition)(PULONGLONG Position) PURE;
    STDMETHOD(NormalizePhysicalPosition)(PLONGLONG PhysicalPosition) PURE;
    STDMETHOD(GetAllocatorFraming)(PKSALLOCATOR_FRAMING AllocatorFraming) PURE;
    // Takes back the mappings from FirstTag through LastTag and reports how many were revoked; the
    // engine reports each through MappingSource::mappingRevoked.
    STDMETHOD(RevokeMappings)(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) PURE;
    // New data or room has arrived; it is called at DISPATCH_LEVEL, so it may only schedule work.
    STDMETHOD_(void, MappingAvailable)() PURE;
    STDMETHOD_(void, Service)() PURE;
};

struct IMiniportWavePci : public IMiniport {
    // Gets the port and answers the miniport's service group through ServiceGroup.
    STDMETHOD(Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                    PSERVICEGROUP* ServiceGroup) PURE;
    // Pin indexes the descriptor's pins and Capture gives the direction. The miniport answers its
    // stream and may also answer a DMA channel and a service group.
    STDMETHOD(NewStream)(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                         PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                         PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) PURE;
    STDMETHOD_(void, Service)() PURE;
};
typedef IMiniportWavePci* PMINIPORTWAVEPCI;

// Adds nothing to IPort; a topology filter has no streams of its own.
struct IPortTopology : public IPort {};

struct IMiniportTopology : public IMiniport {
    STDMETHOD(Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) PURE;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

// WaveCyclic: offered so that an adapter can probe for it; streams on it are
// not supported here.
struct IPortWaveCyclic : public IPort {
    STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD(NewMasterDmaChannel)(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                                   ULONG MaximumLength, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                   ULONG DmaWidth, ULONG DmaSpeed) PURE;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

// Declared here for the two flags of GenerateEventList.
typedef int BOOL;

// Events a miniport raises on its filter (none are delivered here yet).
struct IPortEvents : public IUnknown {
    STDMETHOD_(void, AddEventToEventList)(PVOID EventEntry) PURE;
    // PinEvent and NodeEvent choose whether PinId and NodeId narrow the event.
    STDMETHOD_(void, GenerateEventList)(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                        ULONG NodeId) PURE;
};
typedef IPortEvents* PPORTEVENTS;

struct IUnregisterSubdevice : public IUnknown {
    // Withdraws a filter registered under Unknown. Streams on it end before a TopologyObserver's
    // filterWithdrawn returns.
    STDMETHOD(UnregisterSubdevice)(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

struct IUnregisterPhysicalConnection : public IUnknown {
    // Names the same five values given to PcRegisterPhysicalConnection.
    STDMETHOD(UnregisterPhysicalConnection)(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                            PUNKNOWN ToUnknown, ULONG ToPin) PURE;
};
typedef IUnregisterPhysicalConnection* PUNREGISTERPHYSICALCONNECTION;

// ---------------------------------------------------------------------------
// Library routines

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

extern "C" {
// Called from the driver's entry point; it sets up the driver's dispatch and AddDevice routines.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// DeviceExtensionSize covers the library's 512 bytes and the driver's part after them. StartDevice
// runs when the device starts, with its resource list. MaxObjects limits how many subdevices the
// device may have.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
// Hands an IRP to the library's own handling for the device.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);
// Name is the reference string that becomes FilterInfo::name and EndpointInfo::filterName. Each
// registration gets a larger serial.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown);
// Links FromPin of one registered port to ToPin of another. The engine pairs a wave filter with
// its topology filter this way.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);
// Makes an empty group; members are added with AddMember.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
}
