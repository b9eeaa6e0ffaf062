// The remove lock every function-device dispatch routine holds while it runs:
// a count that starts at 1, a removing flag and an event signalled when the
// count reaches 0. Removal releases the caller's hold and the initial count,
// then waits until every other holder has gone.
#pragma once

#include <wdm.h>

class RemoveLock {
public:
    void Initialise();
    // STATUS_DELETE_PENDING once removal has begun.
    NTSTATUS Acquire();
    void Release();
    // Called by the removal request's handler, which holds the lock once.
    void ReleaseAndWait();

private:
    volatile LONG count_;
    volatile LONG removing_;
    KEVENT drained_;
};
