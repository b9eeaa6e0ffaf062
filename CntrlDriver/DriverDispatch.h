// Dispatch routines of the driver module, by device kind.
#pragma once

#include <wdm.h>

#include "CntrlDriver/DeviceExtension.h"

// Registered as the driver's AddDevice routine in DriverEntry.
NTSTATUS AddFunctionDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
// Entered holding the remove lock; FunctionPnp releases it itself.
NTSTATUS FunctionPnp(FunctionExtension& device, PIRP irp);
// Entered holding the remove lock; the caller releases it afterwards.
NTSTATUS FunctionPower(FunctionExtension& device, PIRP irp);
NTSTATUS ChildPnp(ChildExtension& child, PIRP irp);
NTSTATUS ChildPower(ChildExtension& child, PIRP irp);
NTSTATUS CreateChildDevice(FunctionExtension& device);

// Shared helpers.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);
void DoNothingReinitialise(PDRIVER_OBJECT driver, PVOID context, ULONG count);
