// Memory descriptor lists and their kernel and user mappings.
#include "KernelInternals.h"

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/UserAccess.h>
#include <pelgar/kernel/Verifier.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unistd.h>

using namespace pelgar::kernel;

namespace {

// One user-mode mapping of an MDL's pages. processGone is set when the owning process is
// destroyed, after which the mapping is dropped without unmapping through that process.
struct UserMapping {
    ProcessContext* process;
    void* base; // page-aligned user address
    size_t length;
    bool processGone = false;
};

std::mutex g_mdlLock;
// A multimap, because one MDL may be mapped into several processes or several times. All access is
// under g_mdlLock.
std::multimap<PMDL, UserMapping>* g_userMappings = new std::multimap<PMDL, UserMapping>;
std::atomic<size_t> g_liveMdls{0};

constexpr CSHORT MdlKernelOnly = 0x4000; // describes kernel memory used as is

PMDL NewMdl(void* address, ULONG length)
{
    // The MDL header is followed by one PFN entry per spanned page. E.g. an offset of 0xFF0 with
    // length 0x20 spans 2 pages. calloc leaves flags, Next and Process zero.
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(address, length);
    size_t size = sizeof(MDL) + pages * sizeof(PFN_NUMBER);
    auto* mdl = static_cast<PMDL>(std::calloc(1, size));
    if (!mdl)
        return nullptr;
    g_liveMdls.fetch_add(1, std::memory_order_relaxed);
    mdl->Size = static_cast<CSHORT>(size);
    mdl->StartVa = PAGE_ALIGN(address);
    mdl->ByteOffset = BYTE_OFFSET(address);
    mdl->ByteCount = length;
    return mdl;
}

} // namespace

namespace pelgar::kernel {

size_t LiveMdls() { return g_liveMdls.load(std::memory_order_relaxed); }

size_t LiveUserMappings()
{
    std::lock_guard<std::mutex> held(g_mdlLock);
    return g_userMappings->size();
}

PMDL AllocateKernelMdl(void* address, ULONG length)
{
    PMDL mdl = NewMdl(address, length);
    if (mdl) {
        // Marked as mapped, so kernel-mode mapping and MmGetSystemAddressForMdlSafe return the
        // address itself.
        mdl->MdlFlags |= MdlKernelOnly | MDL_MAPPED_TO_SYSTEM_VA;
        mdl->MappedSystemVa = address;
    }
    return mdl;
}

// A process is gone: its mappings went with it.
void ForgetProcessMappings(ProcessContext* process)
{
    std::lock_guard<std::mutex> held(g_mdlLock);
    for (auto& [mdl, mapping] : *g_userMappings)
        if (mapping.process == process)
            mapping.processGone = true;
}

} // namespace pelgar::kernel

extern "C" PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp)
{
    // A zero length returns nullptr without allocating or touching the IRP.
    if (Length == 0)
        return nullptr;
    if (CurrentIrql() > APC_LEVEL && Verifier::strict())
        Verifier::countDispatchAllocation();
    PMDL mdl = NewMdl(VirtualAddress, Length);
    if (mdl && Irp) {
        // A primary MDL replaces Irp->MdlAddress, while a secondary one is appended at the end of
        // the Next chain.
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL* link = &Irp->MdlAddress;
            while (*link)
                link = &(*link)->Next;
            *link = mdl;
        }
    }
    return mdl;
}

extern "C" void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    void* address = MmGetMdlVirtualAddress(mdl);
    Pool& pool = RunningMachine().pool();
    if (!pool.inArena(address, mdl->ByteCount))
        Verifier::fail("MmBuildMdlForNonPagedPool on memory that is not non-paged pool", "",
                       __builtin_return_address(0));
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(address, mdl->ByteCount);
    // Page numbers are page indices within the pool arena; e.g. StartVa at arena base + 0x3000
    // gives 3, 4, ...
    size_t firstPage = static_cast<size_t>(static_cast<char*>(mdl->StartVa) - pool.arenaBase()) / PAGE_SIZE;
    for (ULONG i = 0; i < pages; ++i)
        MmGetMdlPfnArray(mdl)[i] = static_cast<PFN_NUMBER>(firstPage + i);
    mdl->MappedSystemVa = address;
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

extern "C" PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                              MEMORY_CACHING_TYPE, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                              ULONG Priority)
{
    const void* caller = __builtin_return_address(0);
    PMDL mdl = MemoryDescriptorList;
    if (AccessMode == KernelMode) {
        // A kernel-mode mapping is the existing address, and nothing is recorded for it.
        if (!(mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA)))
            Verifier::fail("kernel mapping of an MDL that describes no locked pages", "", caller);
        return mdl->MappedSystemVa;
    }
    if (CurrentIrql() > APC_LEVEL)
        Verifier::fail("user-mode mapping above APC_LEVEL", "MmMapLockedPagesSpecifyCache", caller);
    if (!(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL))
        Verifier::fail("user-mode mapping of an MDL not built for non-paged pool", "", caller);
    // A user-mode mapping that fails raises (whatever BugCheckOnFailure
    // says): the caller makes it inside a guarded region.
    (void)BugCheckOnFailure;
    if (RequestedAddress) {
        RaiseStatus(STATUS_NOT_IMPLEMENTED, "MmMapLockedPagesSpecifyCache at a fixed address", caller);
        return nullptr;
    }
    // The pages must be a pool block's own: pages shared with other blocks
    // would show the process whatever else lives there.
    Pool& pool = RunningMachine().pool();
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    // Turns the first page number back into an arena address, the inverse of
    // MmBuildMdlForNonPagedPool.
    char* firstPage = pool.arenaBase() + static_cast<size_t>(MmGetMdlPfnArray(mdl)[0]) * PAGE_SIZE;
    size_t objectOffset = 0;
    // Gives a descriptor for the block's backing object and the range's offset in it, or a
    // negative value if the range is not whole pages of one block.
    int object = pool.pageObject(firstPage, pages * PAGE_SIZE, &objectOffset);
    if (object < 0)
        Verifier::fail("user-mode mapping of pool pages that are not one block's own",
                       "a region mapped into a process must be whole pages of its own: allocate it as a page or more",
                       caller);
    ProcessContext* process = CurrentProcess();
    void* base = nullptr;
    NTSTATUS status = !process || ProcessIsExiting(process)
                          ? STATUS_INSUFFICIENT_RESOURCES // no user address space to map into
                          : process->mapPoolPages(object, objectOffset, pages * PAGE_SIZE,
                                                  !(Priority & MdlMappingNoWrite), &base);
    // Closed whether or not mapping succeeded; under POSIX an mmap outlives the descriptor it came
    // from.
    close(object);
    if (!NT_SUCCESS(status)) {
        RaiseStatus(status, "MmMapLockedPagesSpecifyCache for user mode", caller);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> held(g_mdlLock);
        g_userMappings->emplace(mdl, UserMapping{process, base, pages * PAGE_SIZE});
    }
    mdl->Process = PsGetCurrentProcess();
    // Adds back the MDL's offset within its first page; e.g. ByteOffset 0x10 returns base + 0x10.
    return static_cast<char*>(base) + mdl->ByteOffset;
}

extern "C" void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    const void* caller = __builtin_return_address(0);
    PMDL mdl = MemoryDescriptorList;
    // A kernel mapping from MmMapLockedPagesSpecifyCache is MappedSystemVa itself, so there is
    // nothing to undo.
    if (BaseAddress == mdl->MappedSystemVa)
        return; // a kernel mapping of non-paged pool is the pool itself
    // Mappings are recorded at their page-aligned base, so the caller's offset address is rounded
    // down to find them.
    void* base = PAGE_ALIGN(BaseAddress);
    UserMapping mapping{};
    {
        std::lock_guard<std::mutex> held(g_mdlLock);
        auto range = g_userMappings->equal_range(mdl);
        auto it = range.first;
        while (it != range.second && it->second.base != base)
            ++it;
        if (it == range.second)
            Verifier::fail("MmUnmapLockedPages of an address the MDL is not mapped at", "", caller);
        mapping = it->second;
        if (!mapping.processGone && mapping.process != CurrentProcess())
            Verifier::fail("MmUnmapLockedPages outside the process the pages were mapped into",
                           "unmap in the context of the process that holds the mapping", caller);
        g_userMappings->erase(it);
    }
    // Unmapped after g_mdlLock is released. A gone process already unmapped its pages in its
    // destructor.
    if (!mapping.processGone)
        mapping.process->unmapPoolPages(mapping.base, mapping.length);
}

extern "C" PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG)
{
    if (Mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA))
        return Mdl->MappedSystemVa;
    return nullptr;
}

extern "C" void IoFreeMdl(PMDL Mdl)
{
    {
        std::lock_guard<std::mutex> held(g_mdlLock);
        auto range = g_userMappings->equal_range(Mdl);
        // Any mapping still live in its process is reported, while mappings of processes already
        // gone are dropped.
        for (auto it = range.first; it != range.second; ++it)
            if (!it->second.processGone)
                Verifier::fail("IoFreeMdl while a user-mode mapping of it is still in place",
                               "unmap it with MmUnmapLockedPages first", __builtin_return_address(0));
        g_userMappings->erase(range.first, range.second);
    }
    std::free(Mdl);
    g_liveMdls.fetch_sub(1, std::memory_order_relaxed);
}
