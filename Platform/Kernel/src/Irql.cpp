/*
 * Simulates each thread's interrupt request level and builds kernel spin locks on top of it. Each
 * thread's level lives in a thread-local that starts at PASSIVE_LEVEL. Every raise and lower,
 * including those made by DispatchLevelScope and the spin lock routines, goes through Raise and
 * Lower. Those two report a move in the wrong direction to the Verifier, together with the
 * caller's return address. A spin lock is a word that is exchanged atomically, and it may only be
 * taken at DISPATCH_LEVEL or above.
 */
#include <pelgar/kernel/Irql.h>

#include <pelgar/kernel/Verifier.h>

#include <string>
#include <thread>

namespace {
// Thread-local, so one thread raising its level never changes another thread's level.
thread_local KIRQL t_irql = PASSIVE_LEVEL;

void Raise(KIRQL newIrql, PKIRQL oldIrql, const void* caller)
{
    // Raising to the current level is allowed; only a strictly lower target fails, e.g. current 2,
    // new 1.
    if (newIrql < t_irql)
        pelgar::kernel::Verifier::fail("KeRaiseIrql below the current IRQL",
                                       "current " + std::to_string(t_irql) + ", new " + std::to_string(newIrql),
                                       caller);
    *oldIrql = t_irql;
    // The old level is stored before it is overwritten, so the caller can hand it back to Lower
    // later.
    t_irql = newIrql;
}

void Lower(KIRQL newIrql, const void* caller)
{
    if (newIrql > t_irql)
        pelgar::kernel::Verifier::fail("KeLowerIrql above the current IRQL",
                                       "current " + std::to_string(t_irql) + ", new " + std::to_string(newIrql),
                                       caller);
    t_irql = newIrql;
}
} // namespace

namespace pelgar::kernel {

KIRQL CurrentIrql() { return t_irql; }

// The prior level is saved in old_ and restored by the destructor, so nested scopes unwind in
// reverse order.
DispatchLevelScope::DispatchLevelScope() { Raise(DISPATCH_LEVEL, &old_, __builtin_return_address(0)); }
DispatchLevelScope::~DispatchLevelScope() { Lower(old_, __builtin_return_address(0)); }

void CompleteRequestAtDispatch(PIRP irp, CCHAR priorityBoost)
{
    DispatchLevelScope dispatch;
    IofCompleteRequest(irp, priorityBoost);
}

} // namespace pelgar::kernel

extern "C" KIRQL KeGetCurrentIrql(void) { return t_irql; }

extern "C" void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) { Raise(NewIrql, OldIrql, __builtin_return_address(0)); }

extern "C" void KeLowerIrql(KIRQL NewIrql) { Lower(NewIrql, __builtin_return_address(0)); }

extern "C" KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    Raise(DISPATCH_LEVEL, &old, __builtin_return_address(0));
    return old;
}

// Spin locks: a flag spun on at DISPATCH_LEVEL.
extern "C" void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

extern "C" void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (t_irql < DISPATCH_LEVEL)
        pelgar::kernel::Verifier::fail("spin lock acquired below DISPATCH_LEVEL", "KeAcquireSpinLockAtDpcLevel",
                                       __builtin_return_address(0));
    // The exchange takes the lock with acquire order. While the lock is held, the thread spins on
    // relaxed loads and yields instead of retrying the exchange each time.
    while (__atomic_exchange_n(SpinLock, 1, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != 0)
            std::this_thread::yield();
    }
}

extern "C" void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    // Releasing a word that is already zero is reported. The release-order store publishes the
    // writes made under the lock.
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0)
        pelgar::kernel::Verifier::fail("spin lock released that is not held", "KeReleaseSpinLockFromDpcLevel",
                                       __builtin_return_address(0));
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

extern "C" void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    Raise(DISPATCH_LEVEL, OldIrql, __builtin_return_address(0));
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

extern "C" void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    // The lock is freed before the level drops, so it is never held below DISPATCH_LEVEL.
    KeReleaseSpinLockFromDpcLevel(SpinLock);
    Lower(NewIrql, __builtin_return_address(0));
}
