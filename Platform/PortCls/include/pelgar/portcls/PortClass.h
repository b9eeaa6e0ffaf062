// The port class library's own machinery, apart from the API drivers call:
// what is registered (subdevices and physical connections), the pins the
// audio engine opens on WavePci filters, and the accounting of the library's
// live objects. The audio engine and tests use it; drivers never do.
#pragma once

#include <portcls.h>

#include <functional>
#include <string>
#include <vector>

namespace pelgar::portcls {

enum class PortKind { WavePci, Topology, WaveCyclic };
const char* PortKindName(PortKind kind);

// A registered subdevice (filter), as the engine sees it.
struct FilterInfo {
    PDEVICE_OBJECT device = nullptr;
    std::wstring name;
    PortKind kind = PortKind::WavePci;
    IUnknown* port = nullptr;          // the port object (not referenced by the snapshot)
    uint64_t serial = 0;               // grows with every registration
};

struct ConnectionInfo {
    PDEVICE_OBJECT device = nullptr;
    IUnknown* fromPort = nullptr;
    ULONG fromPin = 0;
    IUnknown* toPort = nullptr;
    ULONG toPin = 0;
};

// Told of every registration and withdrawal (with the library's lock not
// held, on the thread of the driver call).
class TopologyObserver {
public:
    virtual ~TopologyObserver() = default;
    virtual void topologyChanged() = 0;
    // The filter goes away: streams on it must end before this returns.
    virtual void filterWithdrawn(IUnknown* port) = 0;
};

std::vector<FilterInfo> RegisteredFilters();
std::vector<ConnectionInfo> RegisteredConnections();
void SetTopologyObserver(TopologyObserver* observer);

// Asks a WavePci filter's miniport for the current description of its pins
// (GetDescription, checked) and for a format: DataRangeIntersection of the
// client range with the pin's own ranges, the port's own intersection when
// the miniport answers STATUS_NOT_IMPLEMENTED. The result is checked to lie
// within the pin's range; a miniport that produces something else stops the
// machine (verifier).
const PCFILTER_DESCRIPTOR* FilterDescription(IUnknown* port);
NTSTATUS IntersectFormat(IUnknown* port, ULONG pin, const KSDATARANGE_AUDIO& clientRange,
                         std::vector<uint8_t>* format);

// Who fills and drains the mappings of a pin: the audio engine.
class MappingSource {
public:
    virtual ~MappingSource() = default;
    // The next piece of the client's buffers (render: holding audio;
    // capture: to be filled). False when there is none now. Runs at
    // DISPATCH_LEVEL inside the miniport's Service; allocates nothing.
    virtual bool nextMapping(PVOID* address, PHYSICAL_ADDRESS* physical, ULONG* bytes, ULONG* flags) = 0;
    // The miniport is done with a piece (pieces come back in the order they
    // were handed out); `bytes` of it were played or recorded.
    virtual void mappingReleased(PVOID address, ULONG bytes) = 0;
    // Pieces taken back without being played (revoked at a stop).
    virtual void mappingRevoked(PVOID address) = 0;
};

struct PinCounters {
    uint64_t serviceCalls = 0;      // the stream's Service, called through its service group
    uint64_t notifies = 0;          // Notify of the stream's service group
    uint64_t mappingsHanded = 0;
    uint64_t mappingsReleased = 0;
    uint64_t mappingsRevoked = 0;
    uint64_t bytesReleased = 0;
    uint64_t terminatedPackets = 0;
};

// A pin instance on a WavePci filter: the port stream, the miniport's stream
// and its service group.
class PinStream {
public:
    virtual ~PinStream() = default;
    // One step at a time: STOP <-> ACQUIRE <-> PAUSE <-> RUN.
    // STATUS_INVALID_DEVICE_STATE for a jump (nothing reaches the miniport);
    // otherwise the miniport's answer, the state changing only on success.
    virtual NTSTATUS setState(KSSTATE state) = 0;
    virtual KSSTATE state() const = 0;
    // Walks the legal steps to `state`; the first failure ends the walk.
    virtual NTSTATUS stepTo(KSSTATE state) = 0;
    virtual NTSTATUS position(ULONGLONG* bytes) = 0;
    virtual NTSTATUS allocatorFraming(KSALLOCATOR_FRAMING* framing) = 0;
    // New data (render) or room (capture): the miniport's MappingAvailable,
    // at DISPATCH_LEVEL.
    virtual void mappingAvailable() = 0;
    virtual PinCounters counters() const = 0;
    // Leaves RUN if needed, revokes what is outstanding, stops and releases
    // the miniport's stream. The object is gone afterwards.
    virtual void close() = 0;
};

// Opens a pin on a registered WavePci filter (NewStream through the port).
NTSTATUS OpenPin(IUnknown* port, ULONG pin, const KSDATAFORMAT* format, MappingSource* source, PinStream** stream);

// The library's live objects (ports, port streams, service groups, DMA
// channels, resource lists), one line each, for leak reports.
std::vector<std::string> LiveObjects();

} // namespace pelgar::portcls
