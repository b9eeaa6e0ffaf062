// Device-interface enumeration: the setup API and the configuration manager.
// Both ask the machine for the enabled interfaces of a class; a device
// information set keeps the answer it got when it was made.
#include "ClientProcess.h"

#include <pelgar/win32/TestFaults.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <atomic>

using namespace pelgar::win32;
using namespace pelgar::win32::protocol;

namespace {

// A detail query fault set by a test: member + 1 (0: none) and the error.
std::atomic<uint64_t> g_detailFault{0};

// The enabled interfaces of a class; none when no machine answers.
std::vector<std::wstring> EnabledInterfaces(const GUID& interfaceClass)
{
    PayloadWriter w;
    w.guid(&interfaceClass);
    int32_t s;
    std::vector<char> answer;
    // A negative status counts as no answer. The answer is a u32 count followed by that many
    // strings.
    if (!CurrentProcessShared()->request(FrameType::EnumerateInterfaces, w.data(), &s, &answer) || s < 0)
        return {};
    PayloadReader r(answer);
    uint32_t count = r.u32();
    std::vector<std::wstring> links;
    for (uint32_t i = 0; i < count && r.ok(); ++i)
        links.push_back(r.wstring());
    // An answer that does not parse exactly to its end yields an empty list, never part of one.
    return r.done() ? links : std::vector<std::wstring>{};
}

// Sets the thread's last error and returns FALSE, the failure form of the BOOL entry points here.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Gives back the object only if it is a device information set, so registry key handles are
// refused.
std::shared_ptr<HandleObject> InfoSet(HDEVINFO set)
{
    auto object = CurrentProcessShared()->handle(set);
    return object && object->kind == HandleObject::Kind::DeviceInfoSet ? object : nullptr;
}

size_t ListChars(const std::vector<std::wstring>& links)
{
    // For links ab and c the total is 3 + 2 + 1 = 6 characters, laid out as ab, NUL, c, NUL, NUL.
    // An empty list needs 1.
    size_t chars = 1; // the final terminator
    for (const auto& link : links)
        chars += link.size() + 1;
    return chars;
}

} // namespace

namespace pelgar::win32 {

void FailInterfaceDetailOf(uint32_t member, uint32_t error)
{
    // For example, member 2 with error 5 stores 3 << 32 | 5, which matches the interface whose
    // Reserved is 3.
    g_detailFault.store((uint64_t(member) + 1) << 32 | error);
}

void ClearTestFaults() { g_detailFault.store(0); }

} // namespace pelgar::win32

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags)
{
    // DIGCF_DEVICEINTERFACE must be set and DIGCF_ALLCLASSES clear. Other flags, DIGCF_PRESENT
    // among them, are accepted and ignored.
    if (!(Flags & DIGCF_DEVICEINTERFACE) || (Flags & DIGCF_ALLCLASSES) || Enumerator) {
        // Only interface sets of one class are offered.
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return INVALID_HANDLE_VALUE;
    }
    if (!ClassGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<HandleObject>(HandleObject::Kind::DeviceInfoSet);
    set->interfaceClass = *ClassGuid;
    // The list is fetched once, and every later enumeration and detail query on this set answers
    // from it. A machine that does not answer gives an empty set rather than an error.
    set->links = EnabledInterfaces(*ClassGuid); // enabled interfaces are the present ones
    SetLastError(ERROR_SUCCESS);
    return CurrentProcessShared()->addHandle(std::move(set));
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    auto set = InfoSet(DeviceInfoSet);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (DeviceInfoData)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED); // per-device filtering is not offered
    if (!InterfaceClassGuid || !DeviceInterfaceData)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_PARAMETER);
    // A class GUID other than the set's ends enumeration just as an index past the end does.
    if (!(*InterfaceClassGuid == set->interfaceClass) || MemberIndex >= set->links.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    DeviceInterfaceData->InterfaceClassGuid = set->interfaceClass;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    // Reserved carries the one-based member index, so 0 marks data that enumeration never filled.
    // The detail query finds its link through it.
    DeviceInterfaceData->Reserved = MemberIndex + 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    auto set = InfoSet(DeviceInfoSet);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > set->links.size())
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER_OR_PARAMETER);
    const std::wstring& link = set->links[DeviceInterfaceData->Reserved - 1];
    // The size is the fixed part up to DevicePath plus the link and its terminator: a 10-character
    // link needs the offset plus 11 WCHARs.
    DWORD required = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                        (link.size() + 1) * sizeof(WCHAR));
    // Filled before the buffer checks, so a first call with no buffer still learns the size it
    // needs.
    if (RequiredSize)
        *RequiredSize = required;
    if (!DeviceInterfaceDetailData) {
        if (DeviceInterfaceDetailDataSize != 0)
            return Fail(ERROR_INVALID_PARAMETER);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return Fail(ERROR_INVALID_USER_BUFFER_OR_PARAMETER);
    // A test fault fires for the member it names, only after the argument checks pass and before
    // the size check.
    if (uint64_t fault = g_detailFault.load(); fault >> 32 == DeviceInterfaceData->Reserved)
        return Fail(static_cast<DWORD>(fault));
    if (DeviceInterfaceDetailDataSize < required)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
    if (DeviceInfoData) {
        DeviceInfoData->ClassGuid = GUID{};
        // DevInst reuses the one-based member index.
        DeviceInfoData->DevInst = static_cast<DWORD>(DeviceInterfaceData->Reserved);
        DeviceInfoData->Reserved = 0;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    auto process = CurrentProcessShared();
    // InfoSet runs first so that only device information sets are removed from the table.
    if (!InfoSet(DeviceInfoSet) || !process->takeHandle(DeviceInfoSet))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                    ULONG ulFlags)
{
    if (!pulLen || !InterfaceClassGuid)
        return CR_INVALID_POINTER;
    // The only flag accepted here is refused just below, so only flags of zero succeed.
    if (ulFlags & ~static_cast<ULONG>(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES))
        return CR_INVALID_FLAG;
    if (pDeviceID || (ulFlags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES))
        return CR_CALL_NOT_IMPLEMENTED; // present interfaces of every device only
    *pulLen = static_cast<ULONG>(ListChars(EnabledInterfaces(*InterfaceClassGuid)));
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                               ULONG BufferLen, ULONG ulFlags)
{
    if (!InterfaceClassGuid || !Buffer)
        return CR_INVALID_POINTER;
    if (ulFlags & ~static_cast<ULONG>(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES))
        return CR_INVALID_FLAG;
    if (pDeviceID || (ulFlags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES))
        return CR_CALL_NOT_IMPLEMENTED;
    auto links = EnabledInterfaces(*InterfaceClassGuid);
    // The list may have grown since its size was asked: then nothing is written.
    if (ListChars(links) > BufferLen)
        return CR_BUFFER_SMALL;
    // Each link is copied with its terminator, then one more NUL ends the list. The size check
    // above ensures there is room.
    WCHAR* out = Buffer;
    for (const auto& link : links) {
        std::memcpy(out, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
        out += link.size() + 1;
    }
    *out = L'\0';
    return CR_SUCCESS;
}

} // extern "C"
