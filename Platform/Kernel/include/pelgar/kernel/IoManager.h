// The I/O manager's user-facing paths: opening a device through a symbolic
// link, sending a device-control request on behalf of a process, closing.
#pragma once

#include <pelgar/kernel/ProcessContext.h>

#include <string>

namespace pelgar::kernel {

// Sends IRP_MJ_CREATE to the top of the device stack behind the link.
NTSTATUS OpenDevice(ProcessContext& process, const std::wstring& symbolicLink, PFILE_OBJECT* file);
// Sends IRP_MJ_DEVICE_CONTROL in the process's context at passive level.
// METHOD_BUFFERED copies through a system buffer; the other methods hand the
// user addresses to the driver (METHOD_NEITHER) or describe the output buffer
// with an MDL for direct I/O.
NTSTATUS DeviceIoControl(ProcessContext& process, PFILE_OBJECT file, ULONG code, void* input, ULONG inputLength,
                         void* output, ULONG outputLength, ULONG_PTR* information);
// Sends IRP_MJ_CLEANUP and IRP_MJ_CLOSE and frees the file object.
void CloseDevice(ProcessContext& process, PFILE_OBJECT file);
// As for a dying process: IoCancelIrp on every request the process has
// waiting in a driver. Answers how many requests were still outstanding
// (cancelled or not: a request whose driver set no cancel routine stays).
size_t CancelProcessRequests(ProcessContext& process);

} // namespace pelgar::kernel
