// The control path: the 128-byte command blocks of the device interface,
// their PnP-state gate and the General, Asio and Mixer families.
#pragma once

#include <wdm.h>

#include "CntrlDriver/DeviceExtension.h"
#include "Shared/CommandBlock.h"

// IRP_MJ_DEVICE_CONTROL of the function device, inside the remove lock the
// caller holds; completes the request.
NTSTATUS DispatchControlRequest(FunctionExtension& device, PIRP irp);

// Runs one block against a started (or surprise-removed) device; the block
// is a kernel copy, written back to the caller only on success.
NTSTATUS ExecuteCommand(FunctionExtension& device, PFILE_OBJECT file, CommandBlock& block);

// A handle's cleanup (in its process's context, also while that process is
// dying): what it holds is released in its process. The ASIO
// channels that ran on rings in its shared memory stop, its shared memory
// and status block mappings go, and the event slots it filled (and no other
// handle has filled since) are emptied.
void ReleaseHandleResources(FunctionExtension& device, PFILE_OBJECT file);
