/*
 * Tracks, per thread, which user process context is current, and gives each registered context a
 * process object that drivers see as a PEPROCESS. A context goes through RegisterProcess, then
 * MarkProcessExiting and MarkProcessEnded or UnregisterProcess. Its object holds the lifecycle
 * state and outlives the context while references remain. KeStackAttachProcess and
 * KeUnstackDetachProcess swap the thread's current context, checking the target against a locked
 * set of live object bodies. User copies and probes reach the current context only at APC_LEVEL or
 * below, and only while its process is still running. Raised exceptions are recorded in the
 * innermost GuardedRegion.
 */
#include <pelgar/kernel/ProcessContext.h>
#include <pelgar/kernel/UserAccess.h>

#include "KernelInternals.h"

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Objects.h>
#include <pelgar/kernel/Verifier.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

using namespace pelgar::kernel;

namespace {
// The current thread's user context; nullptr stands for the system process, which has no user
// memory.
thread_local ProcessContext* t_process = nullptr;
// Innermost GuardedRegion on this thread; regions chain outward through outer_.
thread_local GuardedRegion* t_region = nullptr;

// Reports a call above APC_LEVEL, then returns the current context, which may be nullptr.
ProcessContext* RequireUserAccess(const void* caller)
{
    if (CurrentIrql() > APC_LEVEL)
        Verifier::fail("user memory touched above APC_LEVEL", "", caller);
    return t_process;
}

// Running moves to Exiting only by compare-exchange; Ended is set under g_processLock.
enum class Life : int { Running, Exiting, Ended };

// The body of a process object: what a PEPROCESS points to.
struct KernelProcess {
    ProcessContext* context; // nullptr for the system process and once ended
    std::atomic<Life> life{Life::Running};
};

// The header comes first, so an ObjectHeader* is cast back to the whole object; the body's address
// is what drivers hold as a PEPROCESS.
struct ProcessObject {
    ObjectHeader header;
    KernelProcess body;
};

std::mutex g_processLock;
// Addresses of the bodies of all live process objects, the system one included, read under
// g_processLock.
std::set<const void*>* g_processObjects = new std::set<const void*>; // bodies of the live objects
std::atomic<size_t> g_liveProcesses{0};

// The body leaves the set under the lock before the delete, so KeStackAttachProcess cannot accept
// a freed object.
void DestroyProcessObject(ObjectHeader* header)
{
    auto* object = reinterpret_cast<ProcessObject*>(header);
    {
        std::lock_guard<std::mutex> held(g_processLock);
        g_processObjects->erase(&object->body);
    }
    delete object;
    g_liveProcesses.fetch_sub(1, std::memory_order_relaxed);
}

// The system process: always there, never ends, has no user address space.
ProcessObject* SystemProcess()
{
    // Built once; its empty destroy and the single reference keep it alive for the whole run.
    static ProcessObject* system = [] {
        auto* object = new ProcessObject{};
        object->header.magic = ObjectMagic;
        object->header.kind = ObjectKind::Process;
        object->header.references = 1; // never released
        object->header.destroy = [](ObjectHeader*) {};
        object->body.context = nullptr;
        std::lock_guard<std::mutex> held(g_processLock);
        g_processObjects->insert(&object->body);
        return object;
    }();
    return system;
}

} // namespace

namespace pelgar::kernel {

struct ProcessObjects {
    // The object of a registered process; nullptr for one that is not (any more).
    static ProcessObject* registered(const ProcessContext* process)
    {
        return process ? static_cast<ProcessObject*>(process->kernelObject_) : nullptr;
    }
    // What PEPROCESS names for a thread in this context.
    static ProcessObject* of(const ProcessContext* process)
    {
        ProcessObject* object = registered(process);
        return object ? object : SystemProcess();
    }
    static void attach(ProcessContext* process, ProcessObject* object) { process->kernelObject_ = object; }
};

ProcessContext* CurrentProcess() { return t_process; }

size_t LiveProcessObjects() { return g_liveProcesses.load(std::memory_order_relaxed); }

// The single starting reference belongs to the context. Later ObReferenceObject calls let the
// object outlive it.
void RegisterProcess(ProcessContext* process)
{
    g_liveProcesses.fetch_add(1, std::memory_order_relaxed);
    auto* object = new ProcessObject{};
    object->header.magic = ObjectMagic;
    object->header.kind = ObjectKind::Process;
    object->header.references = 1; // the context's own, dropped by UnregisterProcess
    object->header.destroy = DestroyProcessObject;
    object->body.context = process;
    {
        std::lock_guard<std::mutex> held(g_processLock);
        g_processObjects->insert(&object->body);
    }
    ProcessObjects::attach(process, object);
}

// The compare-exchange only moves Running to Exiting, so an Ended process never goes back.
void MarkProcessExiting(ProcessContext* process)
{
    Life running = Life::Running;
    if (ProcessObject* object = ProcessObjects::registered(process))
        object->body.life.compare_exchange_strong(running, Life::Exiting);
}

// Both fields change under g_processLock, so KeStackAttachProcess sees the state and context
// change together.
void MarkProcessEnded(ProcessContext* process)
{
    ProcessObject* object = ProcessObjects::registered(process);
    if (!object)
        return;
    std::lock_guard<std::mutex> held(g_processLock);
    object->body.life = Life::Ended;
    object->body.context = nullptr;
}

// The object is marked ended and detached before the reference is dropped. If drivers still hold
// references, the object lives on with a null context and Ended state, and an attach to it is
// reported.
void UnregisterProcess(ProcessContext* process)
{
    ProcessObject* object = ProcessObjects::registered(process);
    if (!object)
        return;
    MarkProcessEnded(process);
    ProcessObjects::attach(process, nullptr);
    ObDereferenceObject(&object->body);
}

// Exiting and Ended both count; an unregistered context gives false.
bool ProcessIsExiting(const ProcessContext* process)
{
    ProcessObject* object = ProcessObjects::registered(process);
    return object && object->body.life != Life::Running;
}

// Scopes nest: each restores the context that was current when it began.
ProcessScope::ProcessScope(ProcessContext* process) : previous_(t_process) { t_process = process; }
ProcessScope::~ProcessScope() { t_process = previous_; }

NTSTATUS CopyFromUser(void* kernelDestination, const void* userSource, SIZE_T length)
{
    // The IRQL is checked before the zero-length shortcut, so even empty copies at too high a
    // level are reported.
    ProcessContext* process = RequireUserAccess(__builtin_return_address(0));
    if (length == 0)
        return STATUS_SUCCESS;
    if (!process || ProcessIsExiting(process))
        return STATUS_ACCESS_VIOLATION;
    return process->copyFromUser(kernelDestination, userSource, length);
}

NTSTATUS CopyToUser(void* userDestination, const void* kernelSource, SIZE_T length)
{
    ProcessContext* process = RequireUserAccess(__builtin_return_address(0));
    if (length == 0)
        return STATUS_SUCCESS;
    if (!process || ProcessIsExiting(process))
        return STATUS_ACCESS_VIOLATION;
    return process->copyToUser(userDestination, kernelSource, length);
}

// Regions nest like ProcessScope; the destructor restores the outer one.
GuardedRegion::GuardedRegion() : outer_(t_region) { t_region = this; }
GuardedRegion::~GuardedRegion() { t_region = outer_; }

// Records the status in the innermost region without unwinding. Only the first failure is kept;
// later ones are ignored while code_ already holds a failure.
void RaiseStatus(NTSTATUS status, const char* what, const void* caller)
{
    GuardedRegion* region = t_region;
    if (!region) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
        Verifier::fail("exception raised outside a guarded region",
                       std::string(what) + " raised " + code + "; make the call inside a guarded region", caller);
    }
    if (NT_SUCCESS(region->code_))
        region->code_ = status;
}

} // namespace pelgar::kernel

extern "C" PEPROCESS PsGetCurrentProcess(void)
{
    return reinterpret_cast<PEPROCESS>(&ProcessObjects::of(t_process)->body);
}

// The target is validated under g_processLock. Its context is nullptr for the system process. The
// previous context and a marker are saved in the APC state for the detach.
extern "C" void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState)
{
    const void* caller = __builtin_return_address(0);
    if (KeGetCurrentIrql() > APC_LEVEL)
        Verifier::fail("KeStackAttachProcess above APC_LEVEL", "", caller);
    ProcessContext* target;
    {
        std::lock_guard<std::mutex> held(g_processLock);
        if (!g_processObjects->count(Process))
            Verifier::fail("KeStackAttachProcess to a process object that no longer exists",
                           "a process kept beyond its end needs a reference (ObReferenceObject)", caller);
        auto* process = reinterpret_cast<KernelProcess*>(Process);
        if (process->life == Life::Ended)
            Verifier::fail("KeStackAttachProcess to a process that has ended",
                           "its address space is gone; release what lives in a process at IRP_MJ_CLEANUP, "
                           "which comes in its context",
                           caller);
        target = process->context;
    }
    ApcState->Reserved[0] = t_process;
    ApcState->Reserved[1] = reinterpret_cast<PVOID>(uintptr_t{0x41747461}); // marks an attached state
    t_process = target;
}

extern "C" void KeUnstackDetachProcess(PRKAPC_STATE ApcState)
{
    // The marker is cleared, so detaching twice with the same state is reported.
    if (ApcState->Reserved[1] != reinterpret_cast<PVOID>(uintptr_t{0x41747461}))
        Verifier::fail("KeUnstackDetachProcess without KeStackAttachProcess", "", __builtin_return_address(0));
    ApcState->Reserved[1] = nullptr;
    t_process = static_cast<ProcessContext*>(ApcState->Reserved[0]);
}

namespace {
// Checks run in order: IRQL, then zero length (which succeeds even when misaligned), then
// alignment, then whether the current process is running.
NTSTATUS Probe(const volatile void* Address, SIZE_T Length, ULONG Alignment, bool write, const void* caller)
{
    ProcessContext* process = RequireUserAccess(caller);
    if (Length == 0)
        return STATUS_SUCCESS;
    if (Alignment > 1 && (reinterpret_cast<uintptr_t>(Address) % Alignment) != 0)
        return STATUS_DATATYPE_MISALIGNMENT;
    if (!process || ProcessIsExiting(process))
        return STATUS_ACCESS_VIOLATION;
    return process->probe(const_cast<const void*>(Address), Length, write);
}
} // namespace

extern "C" NTSTATUS ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    return Probe(Address, Length, Alignment, false, __builtin_return_address(0));
}

extern "C" NTSTATUS ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    return Probe(Address, Length, Alignment, true, __builtin_return_address(0));
}
