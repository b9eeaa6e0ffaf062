/*
 * Keeps a registry of device interfaces. Each symbolic link is built from a device instance path,
 * an interface class GUID and an optional reference string, and it maps to its owning PDO, class
 * and enabled flag. Keys are lowercased, so links match case-insensitively. Enabling or disabling
 * a link, or disabling or forgetting a whole device, collects changes under lock_ and announces
 * them to subscribed listeners after the lock is released. IoRegisterDeviceInterface and
 * IoSetDeviceInterfaceState adapt these methods to the kernel API by copying names between
 * UNICODE_STRING and std::wstring.
 */
#include <pelgar/kernel/DeviceInterfaces.h>

#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Verifier.h>

#include <cstdio>
#include <cwctype>

namespace pelgar::kernel {

namespace {
std::wstring Lower(std::wstring s)
{
    for (auto& c : s)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
}
} // namespace

std::wstring GuidToString(const GUID& g)
{
    wchar_t text[40];
    // The braced form is 38 characters plus NUL, which fits text[40], e.g.
    // {00000001-0002-0003-0405-060708090A0B}.
    std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

NTSTATUS DeviceInterfaces::registerInterface(PDEVICE_OBJECT pdo, const std::wstring& instancePath,
                                             const GUID& interfaceClass, const std::wstring& referenceString,
                                             std::wstring* symbolicLink)
{
    std::wstring link = L"\\??\\";
    for (wchar_t c : instancePath)
        link += c == L'\\' ? L'#' : c;
    link += L"#" + Lower(GuidToString(interfaceClass));
    if (!referenceString.empty())
        link += L"\\" + referenceString;
    std::lock_guard<std::mutex> held(lock_);
    auto& entry = entries_[Lower(link)];
    // Registering the same link again keeps the first PDO, class and reference string but still
    // returns the link and succeeds.
    if (!entry.pdo) {
        entry.link = link;
        entry.pdo = pdo;
        entry.interfaceClass = interfaceClass;
        entry.referenceString = referenceString;
    }
    *symbolicLink = link;
    return STATUS_SUCCESS;
}

NTSTATUS DeviceInterfaces::setState(const std::wstring& symbolicLink, bool enable)
{
    InterfaceChange change;
    {
        std::lock_guard<std::mutex> held(lock_);
        auto it = entries_.find(Lower(symbolicLink));
        if (it == entries_.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // Enabling an enabled link reports STATUS_OBJECT_NAME_EXISTS and disabling a disabled one
        // STATUS_OBJECT_NAME_NOT_FOUND; neither announces anything.
        if (it->second.enabled == enable)
            return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
        it->second.enabled = enable;
        change = InterfaceChange{it->second.interfaceClass, it->second.link, enable};
    }
    // Announced after the lock is released because announce takes lock_ again, and a listener may
    // call back into this object.
    announce({change});
    return STATUS_SUCCESS;
}

std::vector<std::wstring> DeviceInterfaces::enabledLinks(const GUID& interfaceClass) const
{
    std::lock_guard<std::mutex> held(lock_);
    std::vector<std::wstring> links;
    for (const auto& [link, entry] : entries_)
        if (entry.enabled && entry.interfaceClass == interfaceClass)
            links.push_back(entry.link);
    return links;
}

PDEVICE_OBJECT DeviceInterfaces::deviceOf(const std::wstring& symbolicLink) const
{
    std::lock_guard<std::mutex> held(lock_);
    auto it = entries_.find(Lower(symbolicLink));
    // A disabled link resolves to no device even though its entry remains.
    return (it != entries_.end() && it->second.enabled) ? it->second.pdo : nullptr;
}

std::wstring DeviceInterfaces::referenceStringOf(const std::wstring& symbolicLink) const
{
    std::lock_guard<std::mutex> held(lock_);
    auto it = entries_.find(Lower(symbolicLink));
    // The reference string is returned whether or not the link is enabled.
    return it != entries_.end() ? it->second.referenceString : std::wstring();
}

int DeviceInterfaces::subscribe(Listener listener)
{
    std::lock_guard<std::mutex> held(lock_);
    // Tokens increase with each call, so each subscription gets a distinct token.
    int token = nextToken_++;
    listeners_[token] = std::move(listener);
    return token;
}

void DeviceInterfaces::unsubscribe(int token)
{
    std::lock_guard<std::mutex> held(lock_);
    listeners_.erase(token);
}

void DeviceInterfaces::disableDevice(PDEVICE_OBJECT pdo)
{
    std::vector<InterfaceChange> removed;
    {
        std::lock_guard<std::mutex> held(lock_);
        for (auto& [key, entry] : entries_)
            if (entry.pdo == pdo && entry.enabled) {
                entry.enabled = false;
                removed.push_back(InterfaceChange{entry.interfaceClass, entry.link, false});
            }
    }
    announce(removed);
}

void DeviceInterfaces::forgetDevice(PDEVICE_OBJECT pdo)
{
    std::vector<InterfaceChange> removed;
    {
        std::lock_guard<std::mutex> held(lock_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            // Unlike disableDevice, matching entries are erased, and only the enabled ones produce
            // a removal notice.
            if (it->second.pdo == pdo) {
                if (it->second.enabled)
                    removed.push_back(InterfaceChange{it->second.interfaceClass, it->second.link, false});
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    announce(removed);
}

void DeviceInterfaces::announce(const std::vector<InterfaceChange>& changes)
{
    if (changes.empty())
        return;
    // Listeners are copied so they run without lock_ held; one unsubscribed after the copy can
    // still receive this batch.
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::mutex> held(lock_);
        for (const auto& [token, listener] : listeners_)
            listeners.push_back(listener);
    }
    for (const auto& change : changes)
        for (const auto& listener : listeners)
            listener(change);
}

} // namespace pelgar::kernel

using namespace pelgar::kernel;

extern "C" NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                              PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    const void* caller = __builtin_return_address(0);
    // Reports through Verifier with the caller's address before doing any work.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Verifier::fail("IoRegisterDeviceInterface above PASSIVE_LEVEL", "", caller);
    Machine& machine = RunningMachine();
    std::wstring instance = machine.pnp().instancePathOf(PhysicalDeviceObject);
    // A PDO with no instance path known to the PnP manager cannot get an interface.
    if (instance.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    std::wstring reference;
    if (ReferenceString && ReferenceString->Buffer)
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    std::wstring link;
    NTSTATUS status =
        machine.interfaces().registerInterface(PhysicalDeviceObject, instance, *InterfaceClassGuid, reference, &link);
    if (!NT_SUCCESS(status))
        return status;
    // The name belongs to the caller, who frees it with RtlFreeUnicodeString.
    size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(machine.pool().allocate(false, bytes, 0x4C6E6B53u /* "LnkS" */, caller));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, link.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    if (!SymbolicLinkName || !SymbolicLinkName->Buffer)
        return STATUS_INVALID_PARAMETER;
    // Length counts bytes, and the name need not be NUL-terminated.
    std::wstring link(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
    return RunningMachine().interfaces().setState(link, Enable != FALSE);
}
