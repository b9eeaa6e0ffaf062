// The USB driver interface: URBs, USBD statuses, pipe and interface
// information (usb.h) and the internal device-control codes (usbioctl.h),
// plus the helpers a function driver uses to put an URB into a request.
#pragma once

#include <wdm.h>

#include "usb.h"
#include "usbioctl.h"

// Prepares the next stack location of `irp` for the device below: internal
// device control, IOCTL_INTERNAL_USB_SUBMIT_URB, Argument1 = `urb`.
inline void USBD_SET_URB_IN_NEXT_LOCATION(PIRP irp, PURB urb)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
}
