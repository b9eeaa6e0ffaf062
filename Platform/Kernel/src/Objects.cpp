/*
 * Implements events, waits, time queries and reference counting for kernel objects, all against
 * the running machine's clock. An event made by CreateEventObject sits just after an ObjectHeader
 * inside one EventObject. The event's Owner field points back at that header, so KeSetEvent can
 * reach the header's hook and HeaderOf can reach its reference count. Every change to, or read of,
 * an event's signal state and every wait happen under the clock's dispatcher lock. Signallers wake
 * waiters through clock.notifyAll. Timeouts in 100 ns units are turned into deadlines on the same
 * clock, so waits also work when the clock is moved by hand.
 */
#include <pelgar/kernel/Objects.h>

#include "KernelInternals.h"

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/ProcessContext.h>
#include <pelgar/kernel/Verifier.h>

#include <cstdio>
#include <new>

namespace pelgar::kernel {

namespace {

// The header must come directly before the event: HeaderOf finds the header by stepping one
// ObjectHeader back from the event's address.
struct EventObject {
    ObjectHeader header;
    KEVENT event;
};

// Number of event objects created and not yet destroyed, reported by LiveKernelObjects.
std::atomic<size_t> g_liveEvents{0};

// Destroy routine stored in each event's header; ObfDereferenceObject calls it when the last
// reference goes. It frees the whole EventObject, not just the header.
void DestroyEvent(ObjectHeader* header)
{
    delete reinterpret_cast<EventObject*>(header);
    g_liveEvents.fetch_sub(1, std::memory_order_relaxed);
}

// Whether a wait on the event is satisfied; consumes a synchronization
// event's signal. Called with the dispatcher lock held.
bool TryAcquire(PKEVENT event)
{
    if (event->Header.SignalState == 0)
        return false;
    // Notification events keep their signal, so every waiter passes until the event is cleared. A
    // synchronization event lets one waiter through per signal.
    if (event->Header.Type == SynchronizationEvent)
        event->Header.SignalState = 0;
    return true;
}

} // namespace

// Returns the header placed right before an object body, or nullptr for a null body or when the
// magic does not match.
ObjectHeader* HeaderOf(const void* body)
{
    if (!body)
        return nullptr;
    auto* header = reinterpret_cast<ObjectHeader*>(const_cast<void*>(body)) - 1;
    return header->magic == ObjectMagic ? header : nullptr;
}

// The new event starts with one reference, owned by the caller. It gives up that reference with
// ObfDereferenceObject.
PKEVENT CreateEventObject(EVENT_TYPE type, bool signalled, EventSignalHook hook, void* hookContext)
{
    auto* object = new EventObject{};
    g_liveEvents.fetch_add(1, std::memory_order_relaxed);
    object->header.magic = ObjectMagic;
    object->header.kind = ObjectKind::Event;
    object->header.references = 1;
    object->header.destroy = DestroyEvent;
    object->header.hook = hook;
    object->header.hookContext = hookContext;
    KeInitializeEvent(&object->event, type, signalled);
    // Set after KeInitializeEvent, which resets Owner to nullptr; in the other order the event
    // would lose its link to the header and hook.
    object->event.Header.Owner = &object->header;
    return &object->event;
}

// Each count is read on its own, so the set is not one consistent snapshot while other threads
// create or free objects.
KernelObjectCounts LiveKernelObjects()
{
    KernelObjectCounts counts;
    counts.events = g_liveEvents.load(std::memory_order_relaxed);
    counts.mdls = LiveMdls();
    counts.userMappings = LiveUserMappings();
    counts.requests = LiveRequests();
    counts.files = OpenFiles();
    counts.processes = LiveProcessObjects();
    return counts;
}

// A negative timeout waits without end; zero or positive waits at most that many nanoseconds.
// Returns whether the wait was satisfied, consuming a synchronization event's signal.
bool WaitForEvent(PKEVENT event, int64_t timeoutNanoseconds)
{
    Clock& clock = RunningMachine().clock();
    // Taken before the lock so the timeout counts from the call. It goes unused on the endless
    // path.
    Clock::Duration deadline = clock.now() + std::chrono::nanoseconds(timeoutNanoseconds);
    std::unique_lock<std::mutex> held(clock.dispatcherLock());
    if (timeoutNanoseconds < 0) {
        clock.wait(held, [&] { return event->Header.SignalState != 0; });
        return TryAcquire(event);
    }
    // A signal already present is taken without waiting, which also makes a zero timeout a plain
    // poll.
    if (TryAcquire(event))
        return true;
    bool signalled = clock.waitUntil(held, deadline, [&] { return event->Header.SignalState != 0; });
    // Rechecked and consumed under the lock after waking, so only one waiter takes a
    // synchronization event's signal.
    return signalled && TryAcquire(event);
}

} // namespace pelgar::kernel

using namespace pelgar::kernel;

// Sets up a bare event with no owner and no hook; the signal state is 1 or 0 whatever non-zero
// value State holds.
extern "C" void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.Absolute = 0;
    Event->Header.Size = sizeof(KEVENT);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    Event->Header.Owner = nullptr;
}

// Returns the signal state before the call, 1 if the event was already set. Priority and wait
// arguments are ignored.
extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    Clock& clock = RunningMachine().clock();
    LONG previous;
    ObjectHeader* owner;
    {
        // Once the state is set a waiter may free the event: nothing of it is
        // read after the lock is released.
        std::lock_guard<std::mutex> held(clock.dispatcherLock());
        owner = static_cast<ObjectHeader*>(Event->Header.Owner);
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
    }
    // Called after the lock is released so woken waiters can take it at once.
    clock.notifyAll();
    if (owner && owner->hook) // an event object: the signaller holds a reference
        owner->hook(Event, owner->hookContext);
    return previous;
}

extern "C" void KeClearEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> held(RunningMachine().clock().dispatcherLock());
    Event->Header.SignalState = 0;
}

// Same as KeClearEvent but also returns the state held before the reset.
extern "C" LONG KeResetEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> held(RunningMachine().clock().dispatcherLock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

extern "C" LONG KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> held(RunningMachine().clock().dispatcherLock());
    return Event->Header.SignalState;
}

// Supports events and mutexes only. Timeout follows the kernel convention: null waits without end,
// zero polls, negative is a relative interval and positive an absolute system time. Returns
// STATUS_SUCCESS once the object is taken, otherwise STATUS_TIMEOUT.
extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    const void* caller = __builtin_return_address(0);
    bool zeroTimeout = Timeout && Timeout->QuadPart == 0;
    // Above APC_LEVEL only a zero-timeout poll is allowed.
    if (CurrentIrql() > APC_LEVEL && !zeroTimeout)
        Verifier::fail("wait with a non-zero time-out at DISPATCH_LEVEL",
                       Timeout ? "time-out " + std::to_string(Timeout->QuadPart) + " x 100 ns" : "infinite wait",
                       caller);
    auto* header = static_cast<DISPATCHER_HEADER*>(Object);
    const bool mutex = header->Type == MutantObjectType;
    if (!mutex && header->Type != NotificationEvent && header->Type != SynchronizationEvent)
        Verifier::fail("wait on an object that is neither an event nor a mutex", "KeWaitForSingleObject", caller);
    // Both casts name the same memory. The lambdas below use only the one matching the header type
    // found above.
    auto* event = static_cast<PKEVENT>(Object);
    auto* mutant = static_cast<PKMUTEX>(Object);
    // Whether the wait is satisfied now, and taking what it was satisfied by
    // (a synchronization event's signal, a mutex's ownership). Both under the
    // dispatcher lock.
    auto ready = [&] { return mutex ? MutexAvailable(mutant) : event->Header.SignalState != 0; };
    auto take = [&] {
        if (mutex)
            TakeMutex(mutant);
        else
            TryAcquire(event);
    };
    Clock& clock = RunningMachine().clock();
    std::unique_lock<std::mutex> held(clock.dispatcherLock());
    if (!Timeout) {
        clock.wait(held, ready);
        take();
        return STATUS_SUCCESS;
    }
    if (ready()) {
        take();
        return STATUS_SUCCESS;
    }
    if (zeroTimeout)
        return STATUS_TIMEOUT;
    // Negative: relative, in 100 ns units. Positive: absolute system time;
    // taken relative to now.
    int64_t relative100ns;
    if (Timeout->QuadPart < 0) {
        relative100ns = -Timeout->QuadPart;
    } else {
        // The dispatcher lock is not held across KeQuerySystemTime or clock.now. The object may
        // change in the meantime, but waitUntil rechecks ready before blocking.
        held.unlock();
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        held.lock();
        relative100ns = Timeout->QuadPart > now.QuadPart ? Timeout->QuadPart - now.QuadPart : 0;
    }
    held.unlock();
    Clock::Duration deadline = clock.now() + std::chrono::nanoseconds(relative100ns * 100);
    held.lock();
    // True means ready held before the deadline; the object is taken while the lock is still held.
    if (clock.waitUntil(held, deadline, ready)) {
        take();
        return STATUS_SUCCESS;
    }
    return STATUS_TIMEOUT;
}

// A delay is time the thread lets pass without using the processor. On the
// manual clock nobody else would move time on for it: the delaying thread
// moves the clock to the end of its delay (waking the timed waits it passes),
// as a stall does, unless the clock is there already.
extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval)
{
    // Any delay counts as a wait with a timeout here, so it is refused above APC_LEVEL.
    if (CurrentIrql() > APC_LEVEL)
        Verifier::fail("wait with a non-zero time-out at DISPATCH_LEVEL", "KeDelayExecutionThread",
                       __builtin_return_address(0));
    Clock& clock = RunningMachine().clock();
    int64_t relative100ns = 0;
    // Same units as KeWaitForSingleObject: negative is relative 100 ns units, positive an absolute
    // system time, a time already past giving no delay.
    if (Interval->QuadPart < 0) {
        relative100ns = -Interval->QuadPart;
    } else {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        relative100ns = Interval->QuadPart > now.QuadPart ? Interval->QuadPart - now.QuadPart : 0;
    }
    const Clock::Duration deadline = clock.now() + std::chrono::nanoseconds(relative100ns * 100);
    if (clock.mode() == ClockMode::Manual) {
        clock.advanceTo(deadline);
        return STATUS_SUCCESS;
    }
    std::unique_lock<std::mutex> held(clock.dispatcherLock());
    // The predicate never holds, so this returns only at the deadline.
    clock.waitUntil(held, deadline, [] { return false; });
    return STATUS_SUCCESS;
}

namespace {
// 1 January 2001 00:00 UTC in 100 ns units since 1601: the manual clock's
// system time at boot.
constexpr int64_t ManualEpoch = 126227808000000000LL;
// Offset added to host wall-clock time in KeQuerySystemTime, giving the same 100 ns units as the
// manual epoch above.
constexpr int64_t UnixEpoch = 116444736000000000LL;
// Counts per second reported with KeQueryPerformanceCounter: the counter is the clock's count
// divided by 100.
constexpr int64_t PerformanceFrequency = 10000000;
} // namespace

extern "C" void KeStallExecutionProcessor(ULONG MicroSeconds)
{
    RunningMachine().clock().stall(std::chrono::microseconds(MicroSeconds));
}

extern "C" LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER Frequency)
{
    if (Frequency)
        Frequency->QuadPart = PerformanceFrequency;
    LARGE_INTEGER counter;
    // Example: a clock count of 1,500,000,000 gives 15,000,000, which is 1.5 s at the reported
    // frequency.
    counter.QuadPart = RunningMachine().clock().now().count() / 100;
    return counter;
}

extern "C" void KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    Clock& clock = RunningMachine().clock();
    // On the manual clock system time advances only with the clock, so time-outs and delays stay
    // repeatable. Otherwise it follows the host's wall clock.
    if (clock.mode() == ClockMode::Manual) {
        CurrentTime->QuadPart = ManualEpoch + clock.now().count() / 100;
        return;
    }
    auto sinceUnix = std::chrono::system_clock::now().time_since_epoch();
    CurrentTime->QuadPart = UnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnix).count() / 100;
}

// Same value as KeQueryPerformanceCounter, returned unsigned.
extern "C" ULONGLONG KeQueryInterruptTime(void)
{
    return static_cast<ULONGLONG>(RunningMachine().clock().now().count() / 100);
}

// Objects

extern "C" void ObfReferenceObject(PVOID Object)
{
    // Only objects with an ObjectHeader, such as those from CreateEventObject, are counted here.
    // Any other pointer is reported to the verifier.
    ObjectHeader* header = HeaderOf(Object);
    if (!header)
        Verifier::fail("ObReferenceObject on something that is not an object", "", __builtin_return_address(0));
    header->references.fetch_add(1);
}

extern "C" void ObfDereferenceObject(PVOID Object)
{
    ObjectHeader* header = HeaderOf(Object);
    if (!header)
        Verifier::fail("ObDereferenceObject on something that is not an object", "", __builtin_return_address(0));
    // fetch_sub returns the count before the decrement; one is subtracted to get what remains.
    int32_t left = header->references.fetch_sub(1) - 1;
    if (left < 0)
        Verifier::fail("object dereferenced more often than referenced", "", __builtin_return_address(0));
    if (left == 0) {
        // The magic is cleared before destroy, so HeaderOf stops recognising the header while the
        // object is torn down.
        header->magic = 0;
        header->destroy(header);
    }
}

namespace {
// Only its address matters: *ExEventObjectType points at g_eventType, and
// ObReferenceObjectByHandle compares the caller's ObjectType against it.
struct _OBJECT_TYPE_EVENT {
    int kind;
} g_eventType{static_cast<int>(ObjectKind::Event)};
POBJECT_TYPE g_eventTypePointer = reinterpret_cast<POBJECT_TYPE>(&g_eventType);
} // namespace

extern "C" {
// Exported as a pointer to the type pointer, so drivers pass *ExEventObjectType as the type
// argument.
POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;
}

extern "C" NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType,
                                              KPROCESSOR_MODE AccessMode, PVOID* Object,
                                              POBJECT_HANDLE_INFORMATION HandleInformation)
{
    // Checked first so that every call above PASSIVE_LEVEL is reported, even one that fails later.
    if (CurrentIrql() > PASSIVE_LEVEL)
        Verifier::fail("ObReferenceObjectByHandle above PASSIVE_LEVEL", "", __builtin_return_address(0));
    if (!Object)
        return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    if (ObjectType != *ExEventObjectType)
        return STATUS_NOT_IMPLEMENTED; // only event handles are handed to this kernel
    ProcessContext* process = CurrentProcess();
    // Only user-mode handles of the current process are resolved. A kernel-mode lookup returns not
    // implemented, and a lookup with no current process returns an invalid handle.
    if (AccessMode != UserMode || !process)
        return process ? STATUS_NOT_IMPLEMENTED : STATUS_INVALID_HANDLE;
    PKEVENT event = nullptr;
    NTSTATUS status = process->referenceEvent(Handle, &event);
    if (!NT_SUCCESS(status))
        return status;
    *Object = event;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        // Every successful lookup reports full event access; the requested access mask is not
        // checked.
        HandleInformation->GrantedAccess = EVENT_ALL_ACCESS;
    }
    return STATUS_SUCCESS;
}
