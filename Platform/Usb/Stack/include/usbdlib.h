// The USB stack's library routines for function drivers: searching a
// configuration descriptor and building the select-configuration URB.
// Linked into the driver (target `usbd`); allocations come from non-paged
// pool, tagged 'DBSU', and belong to the caller, who frees them with ExFreePool.
#pragma once

#include <wdm.h>

#include "usb.h"

// One interface to select: the caller sets InterfaceDescriptor (found with
// USBD_ParseConfigurationDescriptorEx); USBD_CreateConfigurationRequestEx
// sets Interface to that interface's block inside the URB it builds.
// A list ends with an entry whose InterfaceDescriptor is NULL.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

#define USBD_POOL_TAG 'DBSU'

extern "C" {

// The first interface descriptor at or after StartPosition (which must lie in
// the configuration) whose fields match every argument that is not -1; NULL
// when there is none. Never reads outside wTotalLength and stops at the first
// malformed descriptor.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol);

// The first descriptor of DescriptorType (-1: any) at or after StartPosition
// within the TotalLength bytes at DescriptorBuffer; NULL when there is none.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// A select-configuration URB for the interfaces in InterfaceList, each at the
// alternate setting its descriptor names, with room for every endpoint of that
// setting and MaximumTransferSize preset to USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE.
// Each entry's Interface points into the URB afterwards. NULL when the list
// is empty, a descriptor lies outside the configuration, an interface's
// endpoints do not fit the configuration, or pool runs out.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

} // extern "C"
