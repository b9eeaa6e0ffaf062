// Calls that may run at any level (event signals, WDM period callbacks,
// client requests) count themselves inside while they may use something; a
// passive-level caller that has unpublished that something waits until no
// call that could still hold it is inside, and only then lets it go.
//
// No lock on the calls' side: Enter and Leave are one interlocked operation
// each (Leave signals an event only while somebody waits). The count and
// whatever the caller unpublished are sequentially consistent, so a call
// either sees it gone or is counted when the waiter looks.
#pragma once

#include <wdm.h>

class CallFence {
public:
    void Initialise()
    {
        inside_ = 0;
        waiting_ = 0;
        KeInitializeEvent(&idle_, NotificationEvent, FALSE);
        ExInitializeFastMutex(&waiters_);
    }

    // Any level.
    void Enter() { InterlockedIncrement(&inside_); }
    void Leave()
    {
        if (InterlockedDecrement(&inside_) == 0 && InterlockedCompareExchange(&waiting_, 0, 0) != 0)
            KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
    }

    // Passive level. Returns once no call is inside (calls are short: the
    // wait has no time limit). One waiter at a time, so that none of them
    // clears the event under another.
    void WaitUntilIdle()
    {
        ExAcquireFastMutex(&waiters_);
        InterlockedIncrement(&waiting_);
        for (;;) {
            KeClearEvent(&idle_);
            if (InterlockedCompareExchange(&inside_, 0, 0) == 0)
                break;
            KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
        }
        InterlockedDecrement(&waiting_);
        ExReleaseFastMutex(&waiters_);
    }

private:
    volatile LONG inside_;
    volatile LONG waiting_;
    KEVENT idle_;
    FAST_MUTEX waiters_;
};
