// The library's shared state and the base of its reference-counted objects.
#pragma once

#include <pelgar/portcls/PortClass.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pelgar::portcls {

// Stops the machine with the verifier's message: a driver misused the library.
[[noreturn]] void Misuse(const char* rule, const std::string& detail, const void* caller);

std::string Narrow(const std::wstring& text);

// A reference-counted object of the library. Starts with one reference (the
// creator's); a release below zero is a verifier stop. `creator` is the code
// address of the driver call that made it, so that an unload can tell which
// driver still holds what.
class LibraryObject {
public:
    LibraryObject(const char* what, const void* creator);
    virtual ~LibraryObject();
    LibraryObject(const LibraryObject&) = delete;
    LibraryObject& operator=(const LibraryObject&) = delete;

    ULONG addRef();
    ULONG release(const void* caller);
    LONG references() const { return __atomic_load_n(&refs_, __ATOMIC_ACQUIRE); }
    const void* creator() const { return creator_; }
    const void* machine() const { return machine_; }
    virtual std::string describe() const;

protected:
    const char* what_;

private:
    LONG refs_ = 1;
    const void* creator_;
    const void* machine_; // the machine it was made in (a test process runs several in turn)
};

#define PELGAR_LIBRARY_UNKNOWN()                                                                    \
    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }                                 \
    ULONG STDMETHODCALLTYPE Release() override { return release(__builtin_return_address(0)); }

class PortBase;

struct Subdevice {
    PDEVICE_OBJECT device;
    std::wstring name;
    PortBase* port; // referenced by the registration
    uint64_t serial;
};

class Library {
public:
    static Library& instance();

    std::recursive_mutex lock;
    std::vector<Subdevice> subdevices;
    std::vector<ConnectionInfo> connections;
    std::set<LibraryObject*> live;
    TopologyObserver* observer = nullptr;
    uint64_t nextSerial = 1;

    void changed();                  // tells the observer (lock not held)
    void withdrawing(IUnknown* port); // tells the observer (lock not held)
    // Withdraws every subdevice and connection of a device (its removal).
    void withdrawDevice(PDEVICE_OBJECT device);
    // Registers the unload check with the running machine's loader.
    void watchUnloads();
};

} // namespace pelgar::portcls
