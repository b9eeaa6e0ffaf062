/*
 * Makes a client process reachable by the kernel even though none of its memory is mapped here:
 * probes, reads and writes of user addresses become up-calls over the UpcallChannel, each answered
 * by a leading i32 status that call() peels off. Every user range first passes allowed(), which
 * bounds it to the user span and keeps it off the kernel pool arena. Two thread-local scopes cut
 * the up-calls: PrefetchScope serves reads from the request's shipped input, and
 * DeferredOutputScope holds writes to the output buffer so they can travel with the reply,
 * flushDeferred sending them first whenever a later probe, read or write touches them. Pool
 * mappings are recorded under lock_ so unmap accepts only an exact address and length, and event
 * handles become kernel events that signal the client's eventfd.
 */
#include "SocketProcess.h"

#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Objects.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace pelgar::kernel {
// Called from the destructor so the kernel drops whatever mapping records it keeps for this
// process.
void ForgetProcessMappings(ProcessContext* process);
}

namespace pelgar::host {

using win32::protocol::FrameType;
using win32::protocol::PayloadReader;
using win32::protocol::PayloadWriter;

namespace {

// allowed() refuses any range starting below LowestUserAddress or ending past HighestUserAddress.
constexpr uintptr_t LowestUserAddress = 0x10000;
constexpr uintptr_t HighestUserAddress = 0x00007FFFFFFFFFFFull;
// Largest piece moved per up-call; a 2.5 MiB copy goes as 1 MiB, 1 MiB and 0.5 MiB.
constexpr size_t UpcallChunk = 1u << 20;

// The bytes are not copied or owned: the buffer given to PrefetchScope must outlive the scope.
struct Prefetch {
    uint64_t address;
    const char* bytes;
    size_t length;
};
// Thread-local, so each worker thread sees only the scope of the request it is serving.
thread_local Prefetch* t_prefetch = nullptr;

struct DeferredWrite {
    uint64_t address;
    std::vector<char> bytes;
};
// address and length bound the output window; kept sums the held bytes; writes stay in the order
// they were made.
struct Deferred {
    SocketProcess* process;
    uint64_t address;
    size_t length;
    size_t kept = 0;
    std::vector<DeferredWrite> writes;
};
thread_local Deferred* t_deferred = nullptr;
// Once this many bytes are held, further writes inside the window go out at once.
constexpr size_t MaxDeferredBytes = 2 * win32::protocol::MaxIoBuffer;

// Half-open overlap test: [10,14) and [14,16) do not overlap, and a zero length never overlaps
// anything.
bool Overlaps(uint64_t a, size_t aLength, uint64_t b, size_t bLength) { return a < b + bLength && b < a + aLength; }

// An event object the kernel signals by writing to the client's eventfd;
// the descriptor closes with the object.
struct EventLink {
    // Owned by the link and closed in DestroyLinkedEvent.
    int fd;
    void (*destroy)(kernel::ObjectHeader*);
};

// Signal hook of the kernel event: adds 1 to the eventfd counter so a client waiting on it wakes.
void SignalEventFd(PKEVENT, void* context)
{
    uint64_t one = 1;
    ssize_t written = write(static_cast<EventLink*>(context)->fd, &one, sizeof one);
    (void)written; // a full counter is still signalled
}

void DestroyLinkedEvent(kernel::ObjectHeader* header)
{
    auto* link = static_cast<EventLink*>(header->hookContext);
    // Read before the delete, since the chained destroy still runs after the link is freed.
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

SocketProcess::DeferredOutputScope::DeferredOutputScope(SocketProcess& process, uint64_t address, size_t length)
{
    t_deferred = new Deferred{&process, address, length, 0, {}};
}

SocketProcess::DeferredOutputScope::~DeferredOutputScope()
{
    delete t_deferred;
    t_deferred = nullptr;
}

// Writes are sent in the order made, so where two overlap the client ends with the later bytes.
void SocketProcess::DeferredOutputScope::appendTo(PayloadWriter& w) const
{
    w.u32(static_cast<uint32_t>(t_deferred->writes.size()));
    for (const auto& write : t_deferred->writes) {
        w.u64(write.address);
        w.u32(static_cast<uint32_t>(write.bytes.size()));
        w.bytes(write.bytes.data(), write.bytes.size());
    }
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
    // length is checked against the top before HighestUserAddress - length is computed, so neither
    // test can wrap.
    if (a < LowestUserAddress || length > HighestUserAddress || a > HighestUserAddress - length)
        return false;
    kernel::Pool& pool = kernel::RunningMachine().pool();
    auto base = reinterpret_cast<uintptr_t>(pool.arenaBase());
    // Also refuses any range overlapping the pool arena, so a client-supplied address cannot
    // select kernel memory.
    return !(a < base + pool.arenaSize() && base < a + length); // a kernel address
}

bool SocketProcess::call(FrameType type, const std::vector<char>& payload, std::vector<char>* answer, int32_t* status,
                         int sendFd, int* receivedFd)
{
    std::vector<char> reply;
    // False means the client is gone; each caller turns that into its own failure status.
    if (!channel_.upcall(type, payload, sendFd, &reply, receivedFd))
        return false;
    PayloadReader reader(reply);
    *status = reader.i32();
    if (!reader.ok())
        return false;
    // The first 4 bytes held the status; the answer is what follows them.
    if (answer)
        answer->assign(reply.begin() + 4, reply.end());
    return true;
}

NTSTATUS SocketProcess::flushDeferred(uint64_t address, size_t length)
{
    // Only writes kept by this thread for this process count.
    Deferred* d = t_deferred;
    if (!d || d->process != this || d->writes.empty())
        return STATUS_SUCCESS;
    bool touched = false;
    for (const auto& write : d->writes)
        touched = touched || Overlaps(address, length, write.address, write.bytes.size());
    if (!touched)
        return STATUS_SUCCESS;
    std::vector<DeferredWrite> writes;
    // The list is emptied and kept reset before sending.
    writes.swap(d->writes);
    d->kept = 0;
    for (const auto& write : writes)
        if (NTSTATUS status = writeNow(write.address, write.bytes.data(), write.bytes.size()); !NT_SUCCESS(status))
            return status;
    return STATUS_SUCCESS;
}

NTSTATUS SocketProcess::probe(const void* address, size_t length, bool forWrite)
{
    if (length == 0)
        return STATUS_SUCCESS;
    if (!allowed(address, length))
        return STATUS_ACCESS_VIOLATION;
    // The client must see the kept bytes before it checks the range.
    if (NTSTATUS status = flushDeferred(reinterpret_cast<uintptr_t>(address), length); !NT_SUCCESS(status))
        return status;
    PayloadWriter w;
    w.u64(reinterpret_cast<uintptr_t>(address));
    w.u64(length);
    w.u8(forWrite ? 1 : 0);
    int32_t status;
    // Payload is u64 address, u64 length, u8 forWrite; a lost client reads as an access violation.
    return call(FrameType::UpProbe, w.data(), nullptr, &status) ? status : STATUS_ACCESS_VIOLATION;
}

NTSTATUS SocketProcess::copyFromUser(void* kernelDestination, const void* userSource, size_t length)
{
    if (length == 0)
        return STATUS_SUCCESS;
    if (!allowed(userSource, length))
        return STATUS_ACCESS_VIOLATION;
    auto source = reinterpret_cast<uintptr_t>(userSource);
    if (NTSTATUS status = flushDeferred(source, length); !NT_SUCCESS(status))
        return status;
    // Served locally only when the whole range lies in the prefetch: at 0x1000 with length 0x100,
    // a 0x20 read at 0x10F0 gives 0xF0 > 0xE0, so it goes by up-call.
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
        // An answer of any size other than the chunk asked for is treated as a fault.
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
    // Kept only when the whole destination lies inside the window and the cap still allows it;
    // otherwise kept writes it overlaps are flushed and it is written at once.
    if (Deferred* d = t_deferred; d && d->process == this && destination >= d->address && length <= d->length &&
                                   destination - d->address <= d->length - length &&
                                   d->kept + length <= MaxDeferredBytes) {
        d->writes.push_back(DeferredWrite{destination, std::vector<char>(in, in + length)});
        d->kept += length;
        return STATUS_SUCCESS;
    }
    if (NTSTATUS status = flushDeferred(destination, length); !NT_SUCCESS(status))
        return status;
    return writeNow(destination, in, length);
}

// Each UpWrite carries a u64 address followed by the bytes; the length is implied by the payload
// size.
NTSTATUS SocketProcess::writeNow(uint64_t destination, const char* in, size_t length)
{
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

NTSTATUS SocketProcess::mapPoolPages(int object, size_t offset, size_t length, bool writable, void** userAddress)
{
    // Offset and length must be whole pages, and the length nonzero.
    if (offset % PAGE_SIZE || length % PAGE_SIZE || length == 0)
        return STATUS_INVALID_PARAMETER;
    // The block's memory object travels with the up-call; the client maps it
    // and closes it, so it holds the pages and nothing else of the pool.
    PayloadWriter w;
    w.u64(offset);
    w.u64(length);
    w.u8(writable ? 1 : 0);
    std::vector<char> answer;
    int32_t status;
    // The block's memory object descriptor rides as sendFd.
    if (!call(FrameType::UpMap, w.data(), &answer, &status, object))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status))
        return status;
    PayloadReader reader(answer);
    uint64_t address = reader.u64();
    // The answer must be exactly one u64 whose range passes allowed(); anything else is refused.
    if (!reader.done() || !allowed(reinterpret_cast<void*>(address), length))
        return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard<std::mutex> held(lock_);
    // Keyed by user address, so unmap must name the same address and length.
    mappings_[address] = length;
    *userAddress = reinterpret_cast<void*>(address);
    return STATUS_SUCCESS;
}

NTSTATUS SocketProcess::unmapPoolPages(void* userAddress, size_t length)
{
    {
        std::lock_guard<std::mutex> held(lock_);
        auto it = mappings_.find(reinterpret_cast<uintptr_t>(userAddress));
        // A partial or mismatched unmap is refused before any up-call.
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
    // A received descriptor belongs to this caller, so every failure path closes it.
    if (!call(FrameType::UpEvent, w.data(), nullptr, &status, -1, &fd)) {
        if (fd >= 0)
            close(fd);
        return STATUS_INVALID_HANDLE;
    }
    if (!NT_SUCCESS(status) || fd < 0) {
        if (fd >= 0)
            close(fd);
        // A success that brought no descriptor is reported as an invalid handle.
        return NT_SUCCESS(status) ? STATUS_INVALID_HANDLE : status;
    }
    auto* link = new EventLink{fd, nullptr};
    // A synchronization event, not signalled at first, whose signal hook writes to the link's
    // eventfd.
    PKEVENT object = kernel::CreateEventObject(SynchronizationEvent, false, SignalEventFd, link);
    kernel::ObjectHeader* header = kernel::HeaderOf(object);
    // The object's own destroy is saved in the link and chained from DestroyLinkedEvent.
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
