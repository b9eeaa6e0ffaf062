// Per-thread IRQL and the helpers the stand-in's own components use to run
// driver code at the level the real system would.
#pragma once

#include <wdm.h>

namespace pelgar::kernel {

KIRQL CurrentIrql();

// Raises the calling thread to DISPATCH_LEVEL for its lifetime.
class DispatchLevelScope {
public:
    DispatchLevelScope();
    ~DispatchLevelScope();
    DispatchLevelScope(const DispatchLevelScope&) = delete;
    DispatchLevelScope& operator=(const DispatchLevelScope&) = delete;

private:
    KIRQL old_;
};

// Completes a request at DISPATCH_LEVEL, as a bus driver's interrupt path
// does: completion routines run at dispatch level.
void CompleteRequestAtDispatch(PIRP irp, CCHAR priorityBoost = IO_NO_INCREMENT);

} // namespace pelgar::kernel
