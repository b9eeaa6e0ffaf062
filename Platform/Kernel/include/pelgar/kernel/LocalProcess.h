// The in-process implementation of a client process: tests create one or
// more, each with its own handle table (events, open devices) and its own
// user mappings, and act as them. A user mapping is a second mapping, at
// another address, of the memory object of the pool block mapped (never the
// whole pool), so a kernel address handed out where a user address belongs is
// refused by the copies and probes.
#pragma once

#include <pelgar/kernel/ProcessContext.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pelgar::kernel {

class Machine;

class LocalProcess final : public ProcessContext {
public:
    LocalProcess(Machine& machine, uint32_t id, std::string name);
    // Ends the process as its death does: every handle is closed (cleanup
    // reaches the drivers while the process is exiting, close after it has
    // ended; RunDownProcess) and every mapping goes.
    ~LocalProcess() override;

    uint32_t processId() const override { return id_; }
    const std::string& name() const override { return name_; }
    NTSTATUS probe(const void* address, size_t length, bool forWrite) override;
    NTSTATUS copyFromUser(void* kernelDestination, const void* userSource, size_t length) override;
    NTSTATUS copyToUser(void* userDestination, const void* kernelSource, size_t length) override;
    NTSTATUS mapPoolPages(int object, size_t offset, size_t length, bool writable, void** userAddress) override;
    NTSTATUS unmapPoolPages(void* userAddress, size_t length) override;
    NTSTATUS referenceEvent(HANDLE handle, PKEVENT* event) override;

    // What the process's own code does.
    HANDLE createEvent(bool manualReset, bool initialState);
    bool waitEvent(HANDLE event, std::chrono::nanoseconds timeout); // negative: forever
    bool eventSignalled(HANDLE event);
    NTSTATUS openDevice(const std::wstring& symbolicLink, HANDLE* file);
    // Sends a device-control request as DeviceIoControl does, in this
    // process's context; answers the final status and the bytes returned.
    NTSTATUS deviceIoControl(HANDLE file, ULONG code, void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG_PTR* bytesReturned);
    NTSTATUS closeHandle(HANDLE handle);
    size_t mappingCount() const;
    // Whether [address, address + length) lies in one of this process's mappings.
    bool isMapped(const void* address, size_t length) const;

private:
    struct Mapping {
        size_t length;
    };
    struct Handle {
        enum class Kind { Event, File } kind;
        void* object;
    };

    bool userRangeAllowed(const void* address, size_t length) const;

    Machine& machine_;
    uint32_t id_;
    std::string name_;
    mutable std::mutex lock_;
    std::map<uintptr_t, Mapping> mappings_;
    std::map<uintptr_t, Handle> handles_;
    uintptr_t nextHandle_ = 4;
};

} // namespace pelgar::kernel
