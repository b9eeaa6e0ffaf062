// The I/O manager's user-facing paths: opening a device through a symbolic
// link, sending a device-control request on behalf of a process, closing.
#pragma once

#include <pelgar/kernel/ProcessContext.h>

#include <string>
#include <vector>

namespace pelgar::kernel {

// What a buffered request's system buffer holds before the driver writes it
// (beyond the input): bytes a driver reports without writing them reach the
// caller as this marker.
constexpr unsigned char SystemBufferMarker = 0xCD;

// Sends IRP_MJ_CREATE to the top of the device stack behind the link.
NTSTATUS OpenDevice(ProcessContext& process, const std::wstring& symbolicLink, PFILE_OBJECT* file);
// Sends IRP_MJ_DEVICE_CONTROL in the process's context at passive level.
// METHOD_BUFFERED copies through a system buffer; the other methods hand the
// user addresses to the driver (METHOD_NEITHER) or describe the output buffer
// with an MDL for direct I/O.
NTSTATUS DeviceIoControl(ProcessContext& process, PFILE_OBJECT file, ULONG code, void* input, ULONG inputLength,
                         void* output, ULONG outputLength, ULONG_PTR* information);
// A handle's close: IRP_MJ_CLEANUP in the process's context, then
// IRP_MJ_CLOSE from a system thread; frees the file object.
void CloseDevice(ProcessContext& process, PFILE_OBJECT file);
// The end of a process that still holds files, as the real system runs it
// down: the process is marked exiting (its memory is out of reach) and each
// file gets IRP_MJ_CLEANUP in its context; then its address space has ended
// and each file gets IRP_MJ_CLOSE from a system thread.
void RunDownProcess(ProcessContext& process, const std::vector<PFILE_OBJECT>& files);
// As for a dying process: IoCancelIrp on every request the process has
// waiting in a driver. Answers how many requests were still outstanding
// (cancelled or not: a request whose driver set no cancel routine stays).
size_t CancelProcessRequests(ProcessContext& process);

} // namespace pelgar::kernel
