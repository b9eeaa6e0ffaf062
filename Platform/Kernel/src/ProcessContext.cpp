#include <pelgar/kernel/ProcessContext.h>
#include <pelgar/kernel/UserAccess.h>

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Verifier.h>

#include <mutex>
#include <set>

using namespace pelgar::kernel;

namespace {
thread_local ProcessContext* t_process = nullptr;
char g_systemProcess; // what PsGetCurrentProcess answers in the system context

ProcessContext* RequireUserAccess(const void* caller)
{
    if (CurrentIrql() > APC_LEVEL)
        Verifier::fail("user memory touched above APC_LEVEL", "", caller);
    return t_process;
}
} // namespace

namespace pelgar::kernel {

ProcessContext* CurrentProcess() { return t_process; }

namespace {
std::mutex g_liveLock;
std::set<const void*>* g_live = new std::set<const void*>;
} // namespace

void RegisterProcess(ProcessContext* process)
{
    std::lock_guard<std::mutex> held(g_liveLock);
    g_live->insert(process);
}

void UnregisterProcess(ProcessContext* process)
{
    std::lock_guard<std::mutex> held(g_liveLock);
    g_live->erase(process);
}

bool IsLiveProcess(const void* process)
{
    std::lock_guard<std::mutex> held(g_liveLock);
    return g_live->count(process) != 0;
}

ProcessScope::ProcessScope(ProcessContext* process) : previous_(t_process) { t_process = process; }
ProcessScope::~ProcessScope() { t_process = previous_; }

NTSTATUS CopyFromUser(void* kernelDestination, const void* userSource, SIZE_T length)
{
    ProcessContext* process = RequireUserAccess(__builtin_return_address(0));
    if (length == 0)
        return STATUS_SUCCESS;
    return process ? process->copyFromUser(kernelDestination, userSource, length) : STATUS_ACCESS_VIOLATION;
}

NTSTATUS CopyToUser(void* userDestination, const void* kernelSource, SIZE_T length)
{
    ProcessContext* process = RequireUserAccess(__builtin_return_address(0));
    if (length == 0)
        return STATUS_SUCCESS;
    return process ? process->copyToUser(userDestination, kernelSource, length) : STATUS_ACCESS_VIOLATION;
}

} // namespace pelgar::kernel

extern "C" PEPROCESS PsGetCurrentProcess(void)
{
    return t_process ? reinterpret_cast<PEPROCESS>(t_process) : reinterpret_cast<PEPROCESS>(&g_systemProcess);
}

extern "C" void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState)
{
    if (KeGetCurrentIrql() > APC_LEVEL)
        Verifier::fail("KeStackAttachProcess above APC_LEVEL", "", __builtin_return_address(0));
    ApcState->Reserved[0] = t_process;
    ApcState->Reserved[1] = reinterpret_cast<PVOID>(uintptr_t{0x41747461}); // marks an attached state
    auto* process = reinterpret_cast<ProcessContext*>(Process);
    t_process = (process && IsLiveProcess(process)) ? process : nullptr;
}

extern "C" void KeUnstackDetachProcess(PRKAPC_STATE ApcState)
{
    if (ApcState->Reserved[1] != reinterpret_cast<PVOID>(uintptr_t{0x41747461}))
        Verifier::fail("KeUnstackDetachProcess without KeStackAttachProcess", "", __builtin_return_address(0));
    ApcState->Reserved[1] = nullptr;
    t_process = static_cast<ProcessContext*>(ApcState->Reserved[0]);
}

namespace {
NTSTATUS Probe(const volatile void* Address, SIZE_T Length, ULONG Alignment, bool write, const void* caller)
{
    ProcessContext* process = RequireUserAccess(caller);
    if (Length == 0)
        return STATUS_SUCCESS;
    if (Alignment > 1 && (reinterpret_cast<uintptr_t>(Address) % Alignment) != 0)
        return STATUS_DATATYPE_MISALIGNMENT;
    if (!process)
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
