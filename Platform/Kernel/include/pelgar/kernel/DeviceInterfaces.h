// Device interfaces: registered on a physical device object under a class
// GUID, named by a symbolic link, enabled and disabled by the driver. Arrival
// and removal are announced to every listener.
#pragma once

#include <wdm.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pelgar::kernel {

struct InterfaceChange {
    GUID interfaceClass;
    std::wstring symbolicLink;
    bool arrived; // false: removed
};

class DeviceInterfaces {
public:
    using Listener = std::function<void(const InterfaceChange&)>;

    NTSTATUS registerInterface(PDEVICE_OBJECT pdo, const std::wstring& instancePath, const GUID& interfaceClass,
                               const std::wstring& referenceString, std::wstring* symbolicLink);
    NTSTATUS setState(const std::wstring& symbolicLink, bool enable);

    std::vector<std::wstring> enabledLinks(const GUID& interfaceClass) const;
    // The physical device object of an enabled interface, or nullptr.
    PDEVICE_OBJECT deviceOf(const std::wstring& symbolicLink) const;
    std::wstring referenceStringOf(const std::wstring& symbolicLink) const;

    int subscribe(Listener listener);
    void unsubscribe(int token);

    // The Plug and Play manager takes the device's interfaces away (it was
    // removed with an interface its driver left enabled): every enabled one is disabled and announced as removed; the
    // registrations stay. A driver disabling one of them later gets
    // STATUS_OBJECT_NAME_NOT_FOUND (not enabled) and nothing is announced.
    void disableDevice(PDEVICE_OBJECT pdo);
    // The device object is going away: its enabled interfaces are announced
    // as removed and all of its registrations forgotten.
    void forgetDevice(PDEVICE_OBJECT pdo);

private:
    struct Entry {
        std::wstring link; // as registered
        PDEVICE_OBJECT pdo;
        GUID interfaceClass;
        std::wstring referenceString;
        bool enabled = false;
    };
    void announce(const std::vector<InterfaceChange>& changes);

    mutable std::mutex lock_;
    std::map<std::wstring, Entry> entries_; // by lower-case link
    std::map<int, Listener> listeners_;
    int nextToken_ = 1;
};

std::wstring GuidToString(const GUID& guid); // {XXXXXXXX-XXXX-...} upper case

} // namespace pelgar::kernel
