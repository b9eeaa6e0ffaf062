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
