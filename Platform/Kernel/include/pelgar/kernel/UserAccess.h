// Guarded access to the calling process's memory. On the real system a driver
// wraps such copies in an exception handler; here the copy answers
// STATUS_ACCESS_VIOLATION for an address the process cannot read or write.
#pragma once

#include <wdm.h>

namespace pelgar::kernel {

NTSTATUS CopyFromUser(void* kernelDestination, const void* userSource, SIZE_T length);
NTSTATUS CopyToUser(void* userDestination, const void* kernelSource, SIZE_T length);

} // namespace pelgar::kernel
