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

private:
    friend struct ProcessObjects;
    void* kernelObject_ = nullptr; // what PEPROCESS points to
};

// The process context of the calling thread; nullptr is the system process
// (no user address space at all).
ProcessContext* CurrentProcess();

// The kernel's process object (what PsGetCurrentProcess answers and
// ObReferenceObject keeps) lives from RegisterProcess as long as a reference
// to it does, so that a driver can hold a process beyond its end. A process
// ends in three steps:
// - every live process context registers itself (in its constructor);
// - MarkProcessExiting: it is dying; its memory can no longer be reached
//   (copies and probes answer STATUS_ACCESS_VIOLATION, a user mapping
//   fails), but the cleanup of its handles still runs in its context;
// - MarkProcessEnded: its address space is gone; attaching to it
//   (KeStackAttachProcess) is a fault from then on. UnregisterProcess (in its
//   destructor) ends it, if that has not happened, and detaches the context.
void RegisterProcess(ProcessContext* process);
void MarkProcessExiting(ProcessContext* process);
void MarkProcessEnded(ProcessContext* process);
void UnregisterProcess(ProcessContext* process);
// Whether the process is exiting or has ended.
bool ProcessIsExiting(const ProcessContext* process);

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
