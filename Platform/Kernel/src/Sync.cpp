// Kernel mutexes, fast mutexes and critical regions.
//
// A thread is identified by a thread-local marker. Each thread counts how
// often it disabled normal kernel APCs (KeEnterCriticalRegion, and every
// kernel mutex it owns); the I/O manager checks that a request hands the
// thread back with that count where it was, as the real system does when a
// system call returns.
#include "KernelInternals.h"

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Verifier.h>

#include <string>

namespace pelgar::kernel {

namespace {

// Only its address is used: each thread gets its own, so the address tells threads apart.
thread_local char t_threadMarker;
// Rises with KeEnterCriticalRegion and with each kernel mutex taken from the free state; falls on
// leaving or on the final release.
thread_local int t_apcDisable = 0;

PVOID CurrentThread() { return &t_threadMarker; }

} // namespace

int KernelApcDisableCount() { return t_apcDisable; }

// A kernel mutex can be taken again by its owner, so it is available when free or already held by
// this thread.
bool MutexAvailable(PKMUTEX mutex) { return mutex->Header.SignalState > 0 || mutex->OwnerThread == CurrentThread(); }

// Does not wait or check ownership; MutexAvailable tells whether taking it now is allowed.
// SignalState goes down by one each time, e.g. 1 to 0 on first take, setting the owner and
// disabling APCs once, then 0 to -1 on a recursive take.
void TakeMutex(PKMUTEX mutex)
{
    if (mutex->Header.SignalState > 0) {
        mutex->OwnerThread = CurrentThread();
        ++t_apcDisable; // the owner runs in a critical region
    }
    mutex->Header.SignalState = mutex->Header.SignalState - 1;
}

} // namespace pelgar::kernel

using namespace pelgar::kernel;

// SignalState 1 means free; the level argument is ignored.
extern "C" void KeInitializeMutex(PRKMUTEX Mutex, ULONG)
{
    Mutex->Header.Type = MutantObjectType;
    Mutex->Header.Absolute = 0;
    Mutex->Header.Size = sizeof(KMUTEX);
    Mutex->Header.Inserted = 0;
    Mutex->Header.SignalState = 1;
    Mutex->Header.Owner = nullptr;
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = 0;
    Mutex->ApcDisable = 1;
}

// Returns the state before release. Only the release that brings the state back to 1 clears the
// owner and re-enables APCs, e.g. after two takes, -1 to 0 keeps it owned and 0 to 1 frees it.
extern "C" LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN)
{
    const void* caller = __builtin_return_address(0);
    if (CurrentIrql() > DISPATCH_LEVEL)
        Verifier::fail("KeReleaseMutex above DISPATCH_LEVEL", "", caller);
    Clock& clock = RunningMachine().clock();
    LONG previous;
    {
        std::lock_guard<std::mutex> held(clock.dispatcherLock());
        if (Mutex->Header.Type != MutantObjectType)
            Verifier::fail("KeReleaseMutex on something that is not a mutex", "", caller);
        if (Mutex->Header.SignalState > 0 || Mutex->OwnerThread != CurrentThread())
            Verifier::fail("mutex released by a thread that does not own it", "KeReleaseMutex", caller);
        previous = Mutex->Header.SignalState;
        Mutex->Header.SignalState = Mutex->Header.SignalState + 1;
        if (Mutex->Header.SignalState == 1) {
            Mutex->OwnerThread = nullptr;
            --t_apcDisable;
        }
    }
    // Done after dropping the dispatcher lock so waiters woken by it can take that lock and
    // re-check.
    clock.notifyAll();
    return previous;
}

// 1 means free; 0 or less means owned, lower for each recursive take.
extern "C" LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    std::lock_guard<std::mutex> held(RunningMachine().clock().dispatcherLock());
    return Mutex->Header.SignalState;
}

extern "C" void ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    // Count 1 means free and 0 owned; fast mutexes are not recursive.
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
    FastMutex->OldIrql = PASSIVE_LEVEL;
}

namespace {

// Returns false only when wait is false and the mutex is taken. The IRQL is raised to APC_LEVEL
// after the dispatcher lock is dropped, and the previous level is kept in the mutex for release.
bool TakeFastMutex(PFAST_MUTEX mutex, bool wait, const void* caller)
{
    const KIRQL irql = CurrentIrql();
    if (irql > APC_LEVEL)
        Verifier::fail("fast mutex acquired above APC_LEVEL", "IRQL " + std::to_string(irql), caller);
    Clock& clock = RunningMachine().clock();
    {
        std::unique_lock<std::mutex> held(clock.dispatcherLock());
        if (mutex->Owner == CurrentThread())
            Verifier::fail("fast mutex acquired recursively", "the thread already owns it", caller);
        if (mutex->Count != 1) {
            if (!wait)
                return false;
            ++mutex->Contention;
            // The predicate is checked again after every wakeup, so the thread goes on only once
            // the mutex is free.
            clock.wait(held, [&] { return mutex->Count == 1; });
        }
        mutex->Count = 0;
        mutex->Owner = CurrentThread();
    }
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    mutex->OldIrql = old;
    return true;
}

} // namespace

extern "C" void ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    TakeFastMutex(FastMutex, true, __builtin_return_address(0));
}

extern "C" BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    return TakeFastMutex(FastMutex, false, __builtin_return_address(0)) ? TRUE : FALSE;
}

extern "C" void ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    const void* caller = __builtin_return_address(0);
    if (CurrentIrql() != APC_LEVEL)
        Verifier::fail("fast mutex released other than at APC_LEVEL", "IRQL " + std::to_string(CurrentIrql()),
                       caller);
    // Read before the mutex is freed, because the next owner overwrites OldIrql when it takes it.
    const KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    Clock& clock = RunningMachine().clock();
    {
        std::lock_guard<std::mutex> held(clock.dispatcherLock());
        // Count 0 with this thread as owner is the only state a release accepts.
        if (FastMutex->Count != 0 || FastMutex->Owner != CurrentThread())
            Verifier::fail("fast mutex released by a thread that does not own it", "ExReleaseFastMutex", caller);
        FastMutex->Owner = nullptr;
        FastMutex->Count = 1;
    }
    clock.notifyAll();
    // Lowered last, after the mutex is free and waiters are woken.
    KeLowerIrql(old);
}

extern "C" void KeEnterCriticalRegion(void)
{
    if (CurrentIrql() > APC_LEVEL)
        Verifier::fail("KeEnterCriticalRegion above APC_LEVEL", "", __builtin_return_address(0));
    // Regions nest: two enters need two leaves before APCs count as enabled again.
    ++t_apcDisable;
}

extern "C" void KeLeaveCriticalRegion(void)
{
    if (CurrentIrql() > APC_LEVEL)
        Verifier::fail("KeLeaveCriticalRegion above APC_LEVEL", "", __builtin_return_address(0));
    if (t_apcDisable <= 0)
        Verifier::fail("KeLeaveCriticalRegion without a critical region", "", __builtin_return_address(0));
    --t_apcDisable;
}

// APCs count as disabled inside a critical region, while owning a kernel mutex, or at APC_LEVEL or
// above.
extern "C" BOOLEAN KeAreApcsDisabled(void) { return t_apcDisable > 0 || CurrentIrql() >= APC_LEVEL; }
