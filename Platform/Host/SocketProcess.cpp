#include "SocketProcess.h"

#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Objects.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace pelgar::kernel {
void ForgetProcessMappings(ProcessContext* process);
}

namespace pelgar::host {

using win32::protocol::FrameType;
using win32::protocol::PayloadReader;
using win32::protocol::PayloadWriter;

namespace {

constexpr uintptr_t LowestUserAddress = 0x10000;
constexpr uintptr_t HighestUserAddress = 0x00007FFFFFFFFFFFull;
constexpr size_t UpcallChunk = 1u << 20;

struct Prefetch {
    uint64_t address;
    const char* bytes;
    size_t length;
};
thread_local Prefetch* t_prefetch = nullptr;

// An event object the kernel signals by writing to the client's eventfd;
// the descriptor closes with the object.
struct EventLink {
    int fd;
    void (*destroy)(kernel::ObjectHeader*);
};

void SignalEventFd(PKEVENT, void* context)
{
    uint64_t one = 1;
    ssize_t written = write(static_cast<EventLink*>(context)->fd, &one, sizeof one);
    (void)written; // a full counter is still signalled
}

void DestroyLinkedEvent(kernel::ObjectHeader* header)
{
    auto* link = static_cast<EventLink*>(header->hookContext);
    auto destroy = link->destroy;
    close(link->fd);
    delete link;
    destroy(header);
}

} // namespace

SocketProcess::PrefetchScope::PrefetchScope(uint64_t address, const char* bytes, size_t length)
{
    t_prefetch = new Prefetch{address, bytes, length};
}

SocketProcess::PrefetchScope::~PrefetchScope()
{
    delete t_prefetch;
    t_prefetch = nullptr;
}

SocketProcess::SocketProcess(UpcallChannel& channel, uint32_t id, std::string name)
    : channel_(channel), id_(id), name_(std::move(name))
{
    kernel::RegisterProcess(this);
}

SocketProcess::~SocketProcess()
{
    kernel::UnregisterProcess(this);
    kernel::ForgetProcessMappings(this);
}

bool SocketProcess::allowed(const void* address, size_t length) const
{
    auto a = reinterpret_cast<uintptr_t>(address);
    if (a < LowestUserAddress || length > HighestUserAddress || a > HighestUserAddress - length)
        return false;
    kernel::Pool& pool = kernel::RunningMachine().pool();
    auto base = reinterpret_cast<uintptr_t>(pool.arenaBase());
    return !(a < base + pool.arenaSize() && base < a + length); // a kernel address
}

bool SocketProcess::call(FrameType type, const std::vector<char>& payload, std::vector<char>* answer, int32_t* status,
                         int sendFd, int* receivedFd)
{
    std::vector<char> reply;
    if (!channel_.upcall(type, payload, sendFd, &reply, receivedFd))
        return false;
    PayloadReader reader(reply);
    *status = reader.i32();
    if (!reader.ok())
        return false;
    if (answer)
        answer->assign(reply.begin() + 4, reply.end());
    return true;
}

NTSTATUS SocketProcess::probe(const void* address, size_t length, bool forWrite)
{
    if (length == 0)
        return STATUS_SUCCESS;
    if (!allowed(address, length))
        return STATUS_ACCESS_VIOLATION;
    PayloadWriter w;
    w.u64(reinterpret_cast<uintptr_t>(address));
    w.u64(length);
    w.u8(forWrite ? 1 : 0);
    int32_t status;
    return call(FrameType::UpProbe, w.data(), nullptr, &status) ? status : STATUS_ACCESS_VIOLATION;
}

NTSTATUS SocketProcess::copyFromUser(void* kernelDestination, const void* userSource, size_t length)
{
    if (length == 0)
        return STATUS_SUCCESS;
    if (!allowed(userSource, length))
        return STATUS_ACCESS_VIOLATION;
    auto source = reinterpret_cast<uintptr_t>(userSource);
    if (Prefetch* p = t_prefetch; p && p->bytes && source >= p->address && length <= p->length &&
                                   source - p->address <= p->length - length) {
        std::memcpy(kernelDestination, p->bytes + (source - p->address), length);
        return STATUS_SUCCESS;
    }
    auto* out = static_cast<char*>(kernelDestination);
    for (size_t done = 0; done < length;) {
        size_t chunk = std::min(UpcallChunk, length - done);
        PayloadWriter w;
        w.u64(source + done);
        w.u32(static_cast<uint32_t>(chunk));
        std::vector<char> bytes;
        int32_t status;
        if (!call(FrameType::UpRead, w.data(), &bytes, &status))
            return STATUS_ACCESS_VIOLATION;
        if (!NT_SUCCESS(status))
            return status;
        if (bytes.size() != chunk)
            return STATUS_ACCESS_VIOLATION;
        std::memcpy(out + done, bytes.data(), chunk);
        done += chunk;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SocketProcess::copyToUser(void* userDestination, const void* kernelSource, size_t length)
{
    if (length == 0)
        return STATUS_SUCCESS;
    if (!allowed(userDestination, length))
        return STATUS_ACCESS_VIOLATION;
    auto destination = reinterpret_cast<uintptr_t>(userDestination);
    auto* in = static_cast<const char*>(kernelSource);
    for (size_t done = 0; done < length;) {
        size_t chunk = std::min(UpcallChunk, length - done);
        PayloadWriter w;
        w.u64(destination + done);
        w.bytes(in + done, chunk);
        int32_t status;
        if (!call(FrameType::UpWrite, w.data(), nullptr, &status))
            return STATUS_ACCESS_VIOLATION;
        if (!NT_SUCCESS(status))
            return status;
        done += chunk;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SocketProcess::mapArenaPages(size_t arenaOffset, size_t length, bool writable, void** userAddress)
{
    kernel::Pool& pool = kernel::RunningMachine().pool();
    if (arenaOffset % PAGE_SIZE || length % PAGE_SIZE || length == 0 || arenaOffset + length > pool.arenaSize())
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> first(mapLock_);
    PayloadWriter w;
    w.u64(arenaOffset);
    w.u64(length);
    w.u8(writable ? 1 : 0);
    bool sendArena = !arenaSent_.load();
    std::vector<char> answer;
    int32_t status;
    if (!call(FrameType::UpMap, w.data(), &answer, &status, sendArena ? pool.arenaFd() : -1))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (sendArena)
        arenaSent_ = true; // the client keeps it even when this mapping failed
    if (!NT_SUCCESS(status))
        return status;
    PayloadReader reader(answer);
    uint64_t address = reader.u64();
    if (!reader.done() || !allowed(reinterpret_cast<void*>(address), length))
        return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard<std::mutex> held(lock_);
    mappings_[address] = length;
    *userAddress = reinterpret_cast<void*>(address);
    return STATUS_SUCCESS;
}

NTSTATUS SocketProcess::unmapArenaPages(void* userAddress, size_t length)
{
    {
        std::lock_guard<std::mutex> held(lock_);
        auto it = mappings_.find(reinterpret_cast<uintptr_t>(userAddress));
        if (it == mappings_.end() || it->second != length)
            return STATUS_INVALID_PARAMETER;
        mappings_.erase(it);
    }
    PayloadWriter w;
    w.u64(reinterpret_cast<uintptr_t>(userAddress));
    w.u64(length);
    int32_t status;
    // A client that is gone took its mappings with it.
    return call(FrameType::UpUnmap, w.data(), nullptr, &status) ? status : STATUS_SUCCESS;
}

NTSTATUS SocketProcess::referenceEvent(HANDLE handle, PKEVENT* event)
{
    PayloadWriter w;
    w.u64(reinterpret_cast<uintptr_t>(handle));
    int32_t status;
    int fd = -1;
    if (!call(FrameType::UpEvent, w.data(), nullptr, &status, -1, &fd)) {
        if (fd >= 0)
            close(fd);
        return STATUS_INVALID_HANDLE;
    }
    if (!NT_SUCCESS(status) || fd < 0) {
        if (fd >= 0)
            close(fd);
        return NT_SUCCESS(status) ? STATUS_INVALID_HANDLE : status;
    }
    auto* link = new EventLink{fd, nullptr};
    PKEVENT object = kernel::CreateEventObject(SynchronizationEvent, false, SignalEventFd, link);
    kernel::ObjectHeader* header = kernel::HeaderOf(object);
    link->destroy = header->destroy;
    header->destroy = DestroyLinkedEvent;
    *event = object;
    return STATUS_SUCCESS;
}

size_t SocketProcess::mappingCount() const
{
    std::lock_guard<std::mutex> held(lock_);
    return mappings_.size();
}

} // namespace pelgar::host
