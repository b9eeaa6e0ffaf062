// Internal device-control codes of the USB stack: the requests a function
// driver sends down to the device's physical device object.
//
// Submitting an URB: build an IRP_MJ_INTERNAL_DEVICE_CONTROL request with
// IoControlCode IOCTL_INTERNAL_USB_SUBMIT_URB and put the URB in
// Parameters.Others.Argument1 of the stack location the bus will see
// (URB_FROM_IRP / USBD_SET_URB_IN_NEXT_LOCATION below). The request's status
// follows from the URB's USBD status; the URB itself carries the details.
#pragma once

#include <wdm.h>

#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_PORT_STATUS 4
#define USB_CYCLE_PORT 7

#define IOCTL_INTERNAL_USB_SUBMIT_URB \
    CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_RESET_PORT \
    CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
// Argument1: a PULONG that receives USBD_PORT_ENABLED | USBD_PORT_CONNECTED.
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_CYCLE_PORT \
    CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);

#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// The URB of a submit request, as the bus reads it from its own location.
#define URB_FROM_IRP(irp) ((PURB)(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1))
