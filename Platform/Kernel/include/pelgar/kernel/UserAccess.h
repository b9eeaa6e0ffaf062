// Guarded access to the calling process's memory. On the real system a driver
// wraps such accesses in an exception handler (__try / __except); there are
// no structured exceptions here, so:
// - the guarded copies answer STATUS_ACCESS_VIOLATION for an address the
//   process cannot read or write;
// - a call that raises on failure (MmMapLockedPagesSpecifyCache for user
//   mode) is made inside a GuardedRegion, which catches what it raises.
#pragma once

#include <wdm.h>

namespace pelgar::kernel {

NTSTATUS CopyFromUser(void* kernelDestination, const void* userSource, SIZE_T length);
NTSTATUS CopyToUser(void* userDestination, const void* kernelSource, SIZE_T length);

// What a driver writes as __try { ... } __except (EXCEPTION_EXECUTE_HANDLER):
// while the region lives, an exception raised on the thread is caught and
// kept, and the call that raised returns at once (a mapping answers
// nullptr). ExceptionCode() answers the first one caught (STATUS_SUCCESS
// while none was). An exception raised outside every region stops the
// machine, as an unhandled exception in kernel mode stops the system.
class GuardedRegion {
public:
    GuardedRegion();
    ~GuardedRegion();
    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;

    NTSTATUS ExceptionCode() const { return code_; }

private:
    friend void RaiseStatus(NTSTATUS status, const char* what, const void* caller);
    GuardedRegion* outer_;
    NTSTATUS code_ = STATUS_SUCCESS;
};

// Raises status on the calling thread (the stand-in's own calls that raise
// use it): caught by the innermost GuardedRegion, else a verifier failure
// naming what raised.
void RaiseStatus(NTSTATUS status, const char* what, const void* caller);

} // namespace pelgar::kernel
