// The configuration manager's device-interface lists.
#pragma once

#include <windows.h>

// Results are the CR_* codes below; success is CR_SUCCESS, which is zero.
typedef DWORD CONFIGRET;
typedef WCHAR* DEVINSTID_W;
// A run of NUL-terminated wide strings ended by one more NUL; the interface list comes back in
// this form.
typedef WCHAR* PZZWSTR;

#define CR_SUCCESS 0x00000000
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_FAILURE 0x00000013
#define CR_NO_SUCH_VALUE 0x00000025
#define CR_BUFFER_SMALL 0x0000001A
#define CR_CALL_NOT_IMPLEMENTED 0x00000034

// PRESENT lists only the interfaces of devices present now; ALL_DEVICES also lists those of
// devices not present.
#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT 0x00000000
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001

extern "C" {

// Answers the list size in WCHARs, final NUL included; allocate that much and call the list
// function, repeating both while it answers CR_BUFFER_SMALL because interfaces arrived in between.
CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                    ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                               ULONG BufferLen, ULONG ulFlags);

} // extern "C"

#define CM_Get_Device_Interface_List_Size CM_Get_Device_Interface_List_SizeW
#define CM_Get_Device_Interface_List CM_Get_Device_Interface_ListW
