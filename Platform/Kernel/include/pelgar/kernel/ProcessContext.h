// A process as the kernel sees it: the address space a driver reaches while it
// runs on behalf of a client. Drivers touch user memory only through the
// current process context (guarded copies and probes), map pool pages into
// it, and reference its event handles. The in-process implementation is
// LocalProcess; the machine's socket transport provides another.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <string>

namespace pelgar::kernel {

class ProcessContext {
public:
    virtual ~ProcessContext() = default;

    virtual uint32_t processId() const = 0;
    virtual const std::string& name() const = 0;

    // Whether [address, address + length) is user memory of this process
    // that can be read (or written). Kernel addresses never are.
    virtual NTSTATUS probe(const void* address, size_t length, bool forWrite) = 0;
    virtual NTSTATUS copyFromUser(void* kernelDestination, const void* userSource, size_t length) = 0;
    virtual NTSTATUS copyToUser(void* userDestination, const void* kernelSource, size_t length) = 0;

    // Maps whole pages of one pool block into the process: `length` bytes at
    // `offset` of the block's memory object `object` (a descriptor the caller
    // keeps and closes). The process receives that object and no other, so
    // it reaches only the pages mapped for it. Answers the user address of
    // the first page.
    virtual NTSTATUS mapPoolPages(int object, size_t offset, size_t length, bool writable, void** userAddress) = 0;
    virtual NTSTATUS unmapPoolPages(void* userAddress, size_t length) = 0;

    // Answers the kernel event object behind one of the process's event
    // handles, with a reference the caller drops with ObDereferenceObject.
    virtual NTSTATUS referenceEvent(HANDLE handle, PKEVENT* event) = 0;
};

// The process context of the calling thread; nullptr is the system process
// (no user address space at all).
ProcessContext* CurrentProcess();

// Every live process context registers itself (constructor to destructor),
// so that a stale process pointer held by a driver is recognised.
void RegisterProcess(ProcessContext* process);
void UnregisterProcess(ProcessContext* process);
bool IsLiveProcess(const void* process);

// Runs the calling thread in a process's context for the scope's lifetime.
class ProcessScope {
public:
    explicit ProcessScope(ProcessContext* process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    ProcessContext* previous_;
};

} // namespace pelgar::kernel
