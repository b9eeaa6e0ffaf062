// A client process connected over the machine socket, as the kernel sees it.
// Its memory is not mapped in the machine: probes and copies become up-calls
// the client answers from its own memory while it waits for its request, pool
// pages are mapped by the client from the memory object of their block, which
// travels with each mapping (never the whole pool), and an event handle is
// referenced by receiving the client's eventfd.
#pragma once

#include <pelgar/kernel/ProcessContext.h>
#include <pelgar/win32/Protocol.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pelgar::host {

// How the process reaches its client: one up-call, answered (false when the
// client is gone). sendFd travels with the up-call; a descriptor in the
// answer is handed to *receivedFd (the caller owns it).
class UpcallChannel {
public:
    virtual ~UpcallChannel() = default;
    virtual bool upcall(win32::protocol::FrameType type, const std::vector<char>& payload, int sendFd,
                        std::vector<char>* answer, int* receivedFd) = 0;
};

class SocketProcess final : public kernel::ProcessContext {
public:
    SocketProcess(UpcallChannel& channel, uint32_t id, std::string name);
    ~SocketProcess() override; // the process is gone: its mappings went with it

    uint32_t processId() const override { return id_; }
    const std::string& name() const override { return name_; }
    NTSTATUS probe(const void* address, size_t length, bool forWrite) override;
    NTSTATUS copyFromUser(void* kernelDestination, const void* userSource, size_t length) override;
    NTSTATUS copyToUser(void* userDestination, const void* kernelSource, size_t length) override;
    NTSTATUS mapPoolPages(int object, size_t offset, size_t length, bool writable, void** userAddress) override;
    NTSTATUS unmapPoolPages(void* userAddress, size_t length) override;
    NTSTATUS referenceEvent(HANDLE handle, PKEVENT* event) override;

    // The input of the request the calling thread serves, sent along with
    // it: reads inside it need no up-call.
    class PrefetchScope {
    public:
        PrefetchScope(uint64_t address, const char* bytes, size_t length);
        ~PrefetchScope();
    };

    // The output buffer of a buffered device-control request the calling
    // thread serves: writes that fall inside it are kept and travel with the
    // reply instead of each costing an up-call (the client applies them, and
    // reports a fault if it cannot). A read or probe touching kept bytes
    // sends them first.
    class DeferredOutputScope {
    public:
        DeferredOutputScope(SocketProcess& process, uint64_t address, size_t length);
        ~DeferredOutputScope();
        // The kept writes in order: u32 count, then u64 address, u32 length, bytes.
        void appendTo(win32::protocol::PayloadWriter& w) const;
    };

    size_t mappingCount() const;

private:
    bool allowed(const void* address, size_t length) const;
    NTSTATUS writeNow(uint64_t destination, const char* bytes, size_t length);
    NTSTATUS flushDeferred(uint64_t address, size_t length);
    bool call(win32::protocol::FrameType type, const std::vector<char>& payload, std::vector<char>* answer,
              int32_t* status, int sendFd = -1, int* receivedFd = nullptr);

    UpcallChannel& channel_;
    uint32_t id_;
    std::string name_;
    mutable std::mutex lock_;
    std::map<uintptr_t, size_t> mappings_;
};

} // namespace pelgar::host
