#include <pelgar/kernel/ProcessContext.h>
#include <pelgar/kernel/UserAccess.h>

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Verifier.h>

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
