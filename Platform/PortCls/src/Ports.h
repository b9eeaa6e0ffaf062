// The library's COM objects: ports, service groups, DMA channels, resource lists.
#pragma once

#include "Library.h"

namespace pelgar::portcls {

// Only the library's own ports answer this identifier, with their PortBase.
inline constexpr GUID IID_PelgarPortBase = {0x7E1A2C01, 0x4B5D, 0x4C6E, {0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};

class PortBase : public LibraryObject, public IUnregisterSubdevice, public IUnregisterPhysicalConnection {
public:
    PortBase(PortKind kind, const void* creator) : LibraryObject(PortKindName(kind), creator), kind_(kind) {}
    ~PortBase() override;

    PortKind kind() const { return kind_; }
    bool initialised() const { return miniport_ != nullptr; }
    PDEVICE_OBJECT device() const { return device_; }
    IMiniport* miniport() const { return miniport_; }
    virtual IUnknown* identity() = 0; // the pointer QueryInterface(IUnknown) answers
    std::string describe() const override;
    void setName(const std::wstring& name) { name_ = name; }

    // GetDescription, checked (the verifier stops on a malformed one).
    const PCFILTER_DESCRIPTOR* description(const void* caller);
    // Drops the miniport and what came with it (at withdrawal).
    virtual void releaseChildren();

    // Open pin instances per pin (for the filter's instance limits).
    ULONG openInstances[64] = {};

    NTSTATUS STDMETHODCALLTYPE UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;
    NTSTATUS STDMETHODCALLTYPE UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                            ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) override;

protected:
    NTSTATUS queryCommon(REFIID id, PVOID* object);
    NTSTATUS initCommon(PDEVICE_OBJECT device, PUNKNOWN miniport, REFIID miniportId, IMiniport** typed,
                        const void* caller);

    PortKind kind_;
    PDEVICE_OBJECT device_ = nullptr;
    IMiniport* miniport_ = nullptr; // referenced once initialised
    std::wstring name_;
};

// The PortBase behind a driver's port pointer, or nullptr for anything else.
PortBase* PortOf(IUnknown* unknown);

NTSTATUS NewWavePciPort(PortBase** port, const void* creator);
NTSTATUS NewTopologyPort(PortBase** port, const void* creator);
NTSTATUS NewWaveCyclicPort(PortBase** port, const void* creator);
NTSTATUS NewServiceGroup(PSERVICEGROUP* group, const void* creator);
// A DMA channel on the adapter of the device's bus (GUID_BUS_INTERFACE_STANDARD).
NTSTATUS NewDmaChannel(PDEVICE_OBJECT device, ULONG maximumLength, PDMACHANNEL* channel, const void* creator);
IResourceList* NewEmptyResourceList();

inline const PCPIN_DESCRIPTOR* PinAt(const PCFILTER_DESCRIPTOR* d, ULONG i)
{
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const char*>(d->Pins) + size_t(i) * d->PinSize);
}

} // namespace pelgar::portcls
