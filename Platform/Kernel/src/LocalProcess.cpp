/*
 * Represents a user process hosted in this program: a handle table of event and file objects, a
 * set of pool pages mapped into it, and checked copies between user and kernel memory. Every live
 * process sits in a global set, so userRangeAllowed can reject addresses inside the pool arena or
 * inside another process's mappings. Handles come from nextHandle_ in steps of 4 and are looked up
 * under lock_. Destruction releases events, runs down files, marks MDL mappings gone, unmaps pages
 * and only then leaves the global set.
 */
#include <pelgar/kernel/LocalProcess.h>

#include <pelgar/kernel/IoManager.h>
#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Objects.h>
#include <pelgar/SafeCopy.h>

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pelgar::kernel {

void ForgetProcessMappings(ProcessContext* process);

namespace {

// Guards the set of processes. userRangeAllowed takes it before any process's lock_, which fixes
// the order the two locks are taken in.
std::mutex g_processesLock;
std::set<LocalProcess*>* g_processes = new std::set<LocalProcess*>;

// Addresses below LowestUserAddress or above HighestUserAddress are never accepted as user memory.
constexpr uintptr_t LowestUserAddress = 0x10000;
constexpr uintptr_t HighestUserAddress = 0x00007FFFFFFFFFFFull;

// Half-open intervals overlap when each starts before the other ends; e.g. a=0x1000,
// aLength=0x1000 and b=0x2000 do not overlap.
bool Overlaps(uintptr_t a, size_t aLength, uintptr_t b, size_t bLength) { return a < b + bLength && b < a + aLength; }

} // namespace

LocalProcess::LocalProcess(Machine& machine, uint32_t id, std::string name)
    : machine_(machine), id_(id), name_(std::move(name))
{
    RegisterProcess(this);
    std::lock_guard<std::mutex> held(g_processesLock);
    g_processes->insert(this);
}

LocalProcess::~LocalProcess()
{
    // Handles are gathered under lock_ and released after it is dropped, so the dereference and
    // rundown run without lock_ held.
    std::vector<PFILE_OBJECT> files;
    std::vector<void*> events;
    {
        std::lock_guard<std::mutex> held(lock_);
        for (const auto& [value, handle] : handles_) {
            if (handle.kind == Handle::Kind::File)
                files.push_back(static_cast<PFILE_OBJECT>(handle.object));
            else
                events.push_back(handle.object);
        }
        handles_.clear();
    }
    for (void* event : events)
        ObDereferenceObject(event);
    RunDownProcess(*this, files);
    UnregisterProcess(this);
    // Marks this process's MDL mappings gone before the unmap below. Later MmUnmapLockedPages or
    // IoFreeMdl calls then skip this object.
    ForgetProcessMappings(this);
    {
        std::lock_guard<std::mutex> held(lock_);
        for (const auto& [address, mapping] : mappings_)
            munmap(reinterpret_cast<void*>(address), mapping.length);
        mappings_.clear();
    }
    std::lock_guard<std::mutex> held(g_processesLock);
    g_processes->erase(this);
}

bool LocalProcess::userRangeAllowed(const void* address, size_t length) const
{
    auto a = reinterpret_cast<uintptr_t>(address);
    // Ordered to avoid wrap-around: huge lengths are rejected first, then a + length is checked
    // without computing it. E.g. length 0x7FFFFFFF0000 leaves High - length = 0xFFFF, so a=0x10000
    // is rejected.
    if (a < LowestUserAddress || length > HighestUserAddress || a > HighestUserAddress - length)
        return false;
    Pool& pool = machine_.pool();
    if (Overlaps(a, length, reinterpret_cast<uintptr_t>(pool.arenaBase()), pool.arenaSize()))
        return false; // a kernel address
    // Holding g_processesLock keeps other processes from leaving the set while their mappings are
    // scanned.
    std::lock_guard<std::mutex> held(g_processesLock);
    for (LocalProcess* other : *g_processes) {
        if (other == this)
            continue;
        std::lock_guard<std::mutex> otherHeld(other->lock_);
        for (const auto& [start, mapping] : other->mappings_)
            if (Overlaps(a, length, start, mapping.length))
                return false; // another process's memory
    }
    return true;
}

NTSTATUS LocalProcess::probe(const void* address, size_t length, bool forWrite)
{
    if (length == 0)
        return STATUS_SUCCESS;
    if (!userRangeAllowed(address, length))
        return STATUS_ACCESS_VIOLATION;
    // Read one byte of every page of the range. A write probe does not write:
    // the process may be writing the same memory, and a read-only page is
    // still caught by the copy that follows (it answers an access violation).
    (void)forWrite;
    auto* p = static_cast<const char*>(address);
    // Rounds down to a page start and probes one byte per page, using p itself on the first page.
    // E.g. p=0x10FF0 and length 0x20 with PAGE_SIZE 0x1000 probe 0x10FF0 and 0x11000.
    uintptr_t page = reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(PAGE_SIZE - 1);
    for (; page < reinterpret_cast<uintptr_t>(p) + length; page += PAGE_SIZE) {
        const char* at = std::max(p, reinterpret_cast<const char*>(page));
        char byte;
        if (!SafeCopy(&byte, at, 1, true))
            return STATUS_ACCESS_VIOLATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS LocalProcess::copyFromUser(void* kernelDestination, const void* userSource, size_t length)
{
    if (length == 0)
        return STATUS_SUCCESS;
    // The range check runs first; a failed SafeCopy is then also reported as
    // STATUS_ACCESS_VIOLATION.
    if (!userRangeAllowed(userSource, length) || !SafeCopy(kernelDestination, userSource, length, true))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

NTSTATUS LocalProcess::copyToUser(void* userDestination, const void* kernelSource, size_t length)
{
    if (length == 0)
        return STATUS_SUCCESS;
    if (!userRangeAllowed(userDestination, length) || !SafeCopy(userDestination, kernelSource, length, false))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

NTSTATUS LocalProcess::mapPoolPages(int object, size_t offset, size_t length, bool writable, void** userAddress)
{
    // Offset and length must be whole pages, and a zero length is rejected.
    if (offset % PAGE_SIZE || length % PAGE_SIZE || length == 0)
        return STATUS_INVALID_PARAMETER;
    // A second mapping of the block's own object, at an address of its own.
    void* p = mmap(nullptr, length, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, object,
                   static_cast<off_t>(offset));
    if (p == MAP_FAILED)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard<std::mutex> held(lock_);
    // Keyed by start address, because unmapPoolPages looks a mapping up by exact start and length.
    mappings_[reinterpret_cast<uintptr_t>(p)] = Mapping{length};
    *userAddress = p;
    return STATUS_SUCCESS;
}

NTSTATUS LocalProcess::unmapPoolPages(void* userAddress, size_t length)
{
    std::lock_guard<std::mutex> held(lock_);
    auto it = mappings_.find(reinterpret_cast<uintptr_t>(userAddress));
    // Only an exact start and length match is unmapped, so partial unmaps are rejected.
    if (it == mappings_.end() || it->second.length != length)
        return STATUS_INVALID_PARAMETER;
    munmap(userAddress, length);
    mappings_.erase(it);
    return STATUS_SUCCESS;
}

NTSTATUS LocalProcess::referenceEvent(HANDLE handle, PKEVENT* event)
{
    std::lock_guard<std::mutex> held(lock_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles_.end())
        return STATUS_INVALID_HANDLE;
    if (it->second.kind != Handle::Kind::Event)
        return STATUS_OBJECT_TYPE_MISMATCH;
    auto* e = static_cast<PKEVENT>(it->second.object);
    // The reference is taken under lock_, so the event stays valid for the caller even if
    // closeHandle drops the table's reference meanwhile.
    ObReferenceObject(e);
    *event = e;
    return STATUS_SUCCESS;
}

HANDLE LocalProcess::createEvent(bool manualReset, bool initialState)
{
    PKEVENT event = CreateEventObject(manualReset ? NotificationEvent : SynchronizationEvent, initialState);
    std::lock_guard<std::mutex> held(lock_);
    uintptr_t value = nextHandle_;
    // Values step by 4, so each handle is distinct for the life of the process; closed values are
    // not reused.
    nextHandle_ += 4;
    handles_[value] = Handle{Handle::Kind::Event, event};
    return reinterpret_cast<HANDLE>(value);
}

bool LocalProcess::waitEvent(HANDLE handle, std::chrono::nanoseconds timeout)
{
    PKEVENT event = nullptr;
    if (!NT_SUCCESS(referenceEvent(handle, &event)))
        return false;
    // An unknown handle or a non-event handle reads as not signalled, the same as a timeout.
    bool signalled = WaitForEvent(event, timeout.count());
    ObDereferenceObject(event);
    return signalled;
}

bool LocalProcess::eventSignalled(HANDLE handle)
{
    PKEVENT event = nullptr;
    if (!NT_SUCCESS(referenceEvent(handle, &event)))
        return false;
    bool signalled = KeReadStateEvent(event) != 0;
    ObDereferenceObject(event);
    return signalled;
}

NTSTATUS LocalProcess::openDevice(const std::wstring& symbolicLink, HANDLE* file)
{
    PFILE_OBJECT object = nullptr;
    NTSTATUS status = OpenDevice(*this, symbolicLink, &object);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> held(lock_);
    uintptr_t value = nextHandle_;
    nextHandle_ += 4;
    handles_[value] = Handle{Handle::Kind::File, object};
    *file = reinterpret_cast<HANDLE>(value);
    return STATUS_SUCCESS;
}

NTSTATUS LocalProcess::deviceIoControl(HANDLE file, ULONG code, void* input, ULONG inputLength, void* output,
                                       ULONG outputLength, ULONG_PTR* bytesReturned)
{
    PFILE_OBJECT object;
    {
        std::lock_guard<std::mutex> held(lock_);
        auto it = handles_.find(reinterpret_cast<uintptr_t>(file));
        if (it == handles_.end() || it->second.kind != Handle::Kind::File)
            return STATUS_INVALID_HANDLE;
        object = static_cast<PFILE_OBJECT>(it->second.object);
    }
    return DeviceIoControl(*this, object, code, input, inputLength, output, outputLength, bytesReturned);
}

NTSTATUS LocalProcess::closeHandle(HANDLE handle)
{
    Handle h;
    {
        std::lock_guard<std::mutex> held(lock_);
        auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == handles_.end())
            return STATUS_INVALID_HANDLE;
        h = it->second;
        handles_.erase(it);
    }
    // An event handle only drops its reference, while a file handle is closed through CloseDevice
    // with this process as context.
    if (h.kind == Handle::Kind::Event)
        ObDereferenceObject(h.object);
    else
        CloseDevice(*this, static_cast<PFILE_OBJECT>(h.object));
    return STATUS_SUCCESS;
}

size_t LocalProcess::mappingCount() const
{
    std::lock_guard<std::mutex> held(lock_);
    return mappings_.size();
}

bool LocalProcess::isMapped(const void* address, size_t length) const
{
    auto a = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> held(lock_);
    // True only when the whole range lies inside a single mapping; a range spanning two adjacent
    // mappings returns false.
    for (const auto& [start, mapping] : mappings_)
        if (a >= start && a + length <= start + mapping.length)
            return true;
    return false;
}

} // namespace pelgar::kernel
