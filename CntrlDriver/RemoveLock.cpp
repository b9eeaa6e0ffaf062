#include "CntrlDriver/RemoveLock.h"

void RemoveLock::Initialise()
{
    count_ = 1;
    removing_ = 0;
    KeInitializeEvent(&drained_, NotificationEvent, FALSE);
}

NTSTATUS RemoveLock::Acquire()
{
    InterlockedIncrement(&count_);
    if (InterlockedCompareExchange(&removing_, 0, 0) != 0) {
        Release();
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

void RemoveLock::Release()
{
    if (InterlockedDecrement(&count_) == 0)
        KeSetEvent(&drained_, IO_NO_INCREMENT, FALSE);
}

void RemoveLock::ReleaseAndWait()
{
    InterlockedExchange(&removing_, 1);
    Release(); // the removal request's own hold
    Release(); // the initial count
    KeWaitForSingleObject(&drained_, Executive, KernelMode, FALSE, nullptr);
}

void RequestGate::Initialise()
{
    inside_.Initialise();
    closedTo_ = Close; // no context before the first start
}

bool RequestGate::Enter(Use use)
{
    inside_.Enter();
    // After the count: a stop that closes the gate now waits for this request.
    if (InterlockedCompareExchange(&closedTo_, 0, 0) >= use) {
        inside_.Leave();
        return false;
    }
    return true;
}

void RequestGate::CloseAndDrain(Use use)
{
    InterlockedExchange(&closedTo_, use);
    inside_.WaitUntilIdle();
}

void RequestGate::Open() { InterlockedExchange(&closedTo_, 0); }
