/*
 * Emulates kernel pool memory for drivers run in a user process. Non-paged blocks come from one
 * reserved anonymous arena, carved first-fit from an offset-ordered map of free ranges. Arena
 * blocks of a page or more are each backed by a sealed memory file mapped over their pages, so
 * pageObject can hand out a descriptor for them. Paged blocks come from malloc. allocate and free
 * record every block with its tag and caller, keep per-tag usage, check IRQL and tags through
 * Verifier, and consult an optional failure plan, all under lock_. The exported Ex* functions
 * route calls to the running machine's pool, with the call site as caller.
 */
#include <pelgar/kernel/Pool.h>

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Verifier.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pelgar::kernel {

namespace {
// Granularity of arena blocks under a page: their lengths are multiples of it and their starts are
// aligned to it.
constexpr size_t Alignment = 16;
constexpr size_t Page = PAGE_SIZE;

// Rounds v up to a multiple of a, e.g. RoundUp(20, 16) = 35 / 16 * 16 = 32, while RoundUp(32, 16)
// stays 32.
size_t RoundUp(size_t v, size_t a) { return (v + a - 1) / a * a; }
} // namespace

Pool::Pool(size_t nonPagedArenaBytes)
{
    // With a 4096-byte page, a request of 10000 bytes reserves 12288.
    size_ = RoundUp(nonPagedArenaBytes, Page);
    // Small blocks share this memory; blocks of a page or more are mapped
    // over it from memory objects of their own (mapPageObject).
    void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Without the arena no non-paged allocation can work, so a failed mapping ends the process.
    if (base == MAP_FAILED) {
        std::perror("pelgar: cannot map the non-paged pool arena");
        std::abort();
    }
    base_ = static_cast<char*>(base);
    // The first page stays unused so that no pool block has arena offset 0.
    freeRanges_[Page] = size_ - Page;
}

Pool::~Pool()
{
    // Paged blocks still live at destruction are returned to malloc; non-paged ones disappear with
    // the arena mapping below.
    for (auto& [address, block] : live_)
        if (!block.nonPaged)
            std::free(address);
    // Only the descriptors need closing here; the page-object mappings lie inside the arena and go
    // with the munmap.
    for (auto& [offset, object] : pageObjects_)
        close(object.fd);
    munmap(base_, size_);
}

// First fit over freeRanges_ in offset order; returns nullptr when no range can hold the aligned
// block or its memory file cannot be set up. Called from allocate with lock_ held.
void* Pool::arenaAllocate(size_t bytes)
{
    // Blocks of a page or more start on a page, as the real pool's do.
    size_t align = bytes >= Page ? Page : Alignment;
    // Examples: 20 bytes take 32; one byte over a page takes two whole pages.
    size_t length = RoundUp(bytes, align == Page ? Page : Alignment);
    for (auto it = freeRanges_.begin(); it != freeRanges_.end(); ++it) {
        // The block starts at the first aligned offset inside the range; the range is skipped if
        // the block would run past its end.
        size_t start = RoundUp(it->first, align);
        size_t end = it->first + it->second;
        if (start + length > end)
            continue;
        // The memory file is mapped before freeRanges_ is changed, so a failure here leaves the
        // free map as it was.
        if (align == Page && !mapPageObject(start, length))
            return nullptr;
        // The range's start is saved because erasing invalidates the iterator.
        size_t rangeStart = it->first;
        freeRanges_.erase(it);
        // Alignment padding before the block stays free. With 4096-byte pages, a range at 4112 of
        // 12272 bytes gives a page block at 8192; 4112..8192 stays free, and so does the tail from
        // 12288 to 16384.
        if (start > rangeStart)
            freeRanges_[rangeStart] = start - rangeStart;
        if (start + length < end)
            freeRanges_[start + length] = end - (start + length);
        arenaInUse_ += length;
        return base_ + start;
    }
    return nullptr;
}

// Recomputes the length exactly as arenaAllocate did, so bytes must be the size the block was
// allocated with. The freed range is then merged with free neighbours so the map holds no two
// touching ranges.
void Pool::arenaFree(void* address, size_t bytes)
{
    size_t align = bytes >= Page ? Page : Alignment;
    size_t length = RoundUp(bytes, align == Page ? Page : Alignment);
    // The arena offset keys both freeRanges_ and pageObjects_.
    size_t offset = static_cast<size_t>(static_cast<char*>(address) - base_);
    // Page-sized blocks get fresh anonymous pages back in place of their memory file.
    if (align == Page)
        unmapPageObject(offset, length);
    arenaInUse_ -= length;
    auto [it, inserted] = freeRanges_.emplace(offset, length);
    (void)inserted;
    auto next = std::next(it);
    // Merges with the following range when this one ends exactly where it begins.
    if (next != freeRanges_.end() && it->first + it->second == next->first) {
        it->second += next->second;
        freeRanges_.erase(next);
    }
    // Merges into the preceding range when that ends exactly at this offset. The erased iterator
    // is not used afterwards.
    if (it != freeRanges_.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second == it->first) {
            prev->second += it->second;
            freeRanges_.erase(it);
        }
    }
}

// Memory objects of blocks of a page or more. The object replaces the
// arena's own pages at the block's place for as long as the block lives; a
// client that still maps it after the free keeps the dead object, never the
// pool's later blocks. Sealed against shrinking and growing: a holder of the
// descriptor cannot pull pages from under the kernel.
bool Pool::mapPageObject(size_t offset, size_t length)
{
    // On any failure the descriptor is closed and false returned; arenaAllocate then yields
    // nullptr.
    int fd = memfd_create("pelgar-pool-block", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return false;
    if (ftruncate(fd, static_cast<off_t>(length)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
        mmap(base_ + offset, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        close(fd);
        return false;
    }
    // Keyed by arena offset so pageObject and unmapPageObject can find the object from an address.
    pageObjects_[offset] = PageObject{fd, length};
    return true;
}

// Does nothing when no memory file starts at this offset.
void Pool::unmapPageObject(size_t offset, size_t length)
{
    auto it = pageObjects_.find(offset);
    if (it == pageObjects_.end())
        return;
    // Fresh arena memory in its place (the object goes with the last mapping).
    if (mmap(base_ + offset, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
             -1, 0) == MAP_FAILED) {
        std::perror("pelgar: cannot return a pool block's pages to the arena");
        std::abort();
    }
    // The pool's own descriptor is closed only after the fresh mapping has replaced the object's
    // pages.
    close(it->second.fd);
    pageObjects_.erase(it);
}

// Returns a new close-on-exec duplicate of the memory file holding the whole range [pages, pages +
// length), and stores the range's offset within that file. The caller owns the duplicate. Returns
// -1 for ranges outside the arena, of zero length, or not inside a single page object.
int Pool::pageObject(const void* pages, size_t length, size_t* objectOffset) const
{
    auto* p = static_cast<const char*>(pages);
    if (!inArena(p, length) || length == 0)
        return -1;
    size_t offset = static_cast<size_t>(p - base_);
    std::lock_guard<std::mutex> held(lock_);
    // upper_bound, then one step back, finds the object with the greatest start at or below
    // offset.
    auto it = pageObjects_.upper_bound(offset);
    if (it == pageObjects_.begin())
        return -1;
    --it;
    // The first test bounds the distance, so the subtraction in the second cannot wrap. Example:
    // object at 8192 of 8192 bytes; pages at 12288, length 4096 → distance 4096, and 4096 ≤ 8192 −
    // 4096, so objectOffset is 4096.
    if (offset - it->first > it->second.length || length > it->second.length - (offset - it->first))
        return -1;
    *objectOffset = offset - it->first;
    // F_DUPFD_CLOEXEC yields the lowest free descriptor number, or -1 on failure.
    return fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
}

// Above APC_LEVEL a paged request is reported, and a non-paged one is counted when Verifier is
// strict. A zero-byte request is made one byte, so every block has its own address to key live_.
void* Pool::allocate(bool nonPaged, size_t bytes, uint32_t tag, const void* caller)
{
    KIRQL irql = CurrentIrql();
    if (irql > APC_LEVEL) {
        if (!nonPaged)
            Verifier::fail("paged pool allocated at DISPATCH_LEVEL", "tag " + tagName(tag), caller);
        if (Verifier::strict())
            Verifier::countDispatchAllocation();
    }
    if (bytes == 0)
        bytes = 1;
    std::lock_guard<std::mutex> held(lock_);
    // The failure plan is consulted under lock_, before any memory is taken.
    if (injecting_ && injectedFailure(tag, caller))
        return nullptr;
    void* p = nonPaged ? arenaAllocate(bytes) : std::malloc(bytes);
    if (!p)
        return nullptr;
    // Fresh pool holds garbage on the real system; a recognisable pattern
    // makes reads of unset memory show up.
    std::memset(p, 0xCD, bytes);
    // live_ is keyed by address, which is how free finds the block and its tag. totalAllocations
    // only grows.
    live_[p] = PoolBlock{p, bytes, tag, nonPaged, caller};
    auto& usage = tags_[tag];
    ++usage.liveBlocks;
    usage.liveBytes += bytes;
    ++usage.totalAllocations;
    return p;
}

// Each Verifier::fail is reached with lock_ released. The block record is copied out before erase
// invalidates the iterator.
void Pool::free(void* address, uint32_t tag, bool checkTag, const void* caller)
{
    if (!address)
        Verifier::fail("pool freed twice or never allocated", "null address", caller);
    std::unique_lock<std::mutex> held(lock_);
    auto it = live_.find(address);
    if (it == live_.end()) {
        held.unlock();
        char text[64];
        std::snprintf(text, sizeof text, "address %p is not a live pool block", address);
        Verifier::fail("pool freed twice or never allocated", text, caller);
    }
    PoolBlock block = it->second;
    if (checkTag && block.tag != tag) {
        held.unlock();
        Verifier::fail("pool freed with the wrong tag",
                       "allocated as '" + tagName(block.tag) + "', freed as '" + tagName(tag) + "'", caller);
    }
    // Only paged blocks are IRQL-checked on free; non-paged ones may be freed at any level.
    if (!block.nonPaged && CurrentIrql() > APC_LEVEL) {
        held.unlock();
        Verifier::fail("paged pool freed at DISPATCH_LEVEL", "tag " + tagName(block.tag), caller);
    }
    // The bookkeeping is undone first. The block is then filled with a second pattern, so reads
    // after the free stand out, before its memory is returned.
    live_.erase(it);
    auto& usage = tags_[block.tag];
    --usage.liveBlocks;
    usage.liveBytes -= block.size;
    std::memset(address, 0xDD, block.size);
    if (block.nonPaged)
        arenaFree(address, block.size);
    else
        std::free(address);
}

// Testing length against size_ first keeps p + length from being formed far beyond the arena.
bool Pool::inArena(const void* address, size_t length) const
{
    auto* p = static_cast<const char*>(address);
    return p >= base_ && length <= size_ && p + length <= base_ + size_;
}

// Linear scan over every live block; true only when the range lies wholly inside one live
// non-paged block.
bool Pool::isNonPagedBlock(const void* address, size_t length) const
{
    if (!inArena(address, length))
        return false;
    std::lock_guard<std::mutex> held(lock_);
    auto* p = static_cast<const char*>(address);
    for (const auto& [start, block] : live_) {
        auto* b = static_cast<const char*>(start);
        if (block.nonPaged && p >= b && p + length <= b + block.size)
            return true;
    }
    return false;
}

// A tag never seen gives a zeroed TagUsage. Entries stay after their blocks are freed, so totals
// remain readable.
TagUsage Pool::usage(uint32_t tag) const
{
    std::lock_guard<std::mutex> held(lock_);
    auto it = tags_.find(tag);
    return it == tags_.end() ? TagUsage{} : it->second;
}

// Snapshot copied under lock_, so callers can walk it while other threads allocate.
std::vector<PoolBlock> Pool::liveBlocks() const
{
    std::lock_guard<std::mutex> held(lock_);
    std::vector<PoolBlock> blocks;
    for (const auto& [address, block] : live_)
        blocks.push_back(block);
    return blocks;
}

// Selects blocks whose recorded caller lies in the half-open code range [begin, end).
std::vector<PoolBlock> Pool::liveBlocksFrom(const void* begin, const void* end) const
{
    std::lock_guard<std::mutex> held(lock_);
    std::vector<PoolBlock> blocks;
    for (const auto& [address, block] : live_)
        if (block.caller >= begin && block.caller < end)
            blocks.push_back(block);
    return blocks;
}

size_t Pool::arenaBytesInUse() const
{
    std::lock_guard<std::mutex> held(lock_);
    return arenaInUse_;
}

// The most significant byte comes first, and any byte that is not printable ASCII shows as '?',
// e.g. 0x41014344 gives "A?CD".
std::string Pool::tagName(uint32_t tag)
{
    std::string name;
    // As written in the source: 'Zel9' reads "Zel9".
    for (int i = 3; i >= 0; --i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

// --- Failure injection -------------------------------------------------------
// Kept apart from the allocator: it only decides, before an allocation is
// made, whether the caller gets nullptr instead.

void Pool::injectFailures(const AllocationFailurePlan& plan)
{
    // Installing a plan restarts both counters, so nth counts from this call.
    std::lock_guard<std::mutex> held(lock_);
    plan_ = plan;
    injecting_ = true;
    matchesSeen_ = 0;
    failuresInjected_ = 0;
}

void Pool::clearInjectedFailures()
{
    std::lock_guard<std::mutex> held(lock_);
    // The counters are kept, so results can still be read after injection stops.
    injecting_ = false;
}

uint64_t Pool::matchesSeen() const
{
    std::lock_guard<std::mutex> held(lock_);
    return matchesSeen_;
}

uint64_t Pool::failuresInjected() const
{
    std::lock_guard<std::mutex> held(lock_);
    return failuresInjected_;
}

std::string Pool::lastInjectedFailure() const
{
    std::lock_guard<std::mutex> held(lock_);
    if (failuresInjected_ == 0)
        return "none";
    std::string text = "'";
    text += tagName(lastFailedTag_);
    text += "' from ";
    text += Verifier::describeAddress(lastFailedCaller_);
    return text;
}

// A zero tag matches any tag, and a null caller range matches any caller. With nth 0 every match
// fails. Otherwise only the nth match does: with nth 3, the third matching allocation gets
// nullptr, while the first two and all later ones succeed.
bool Pool::injectedFailure(uint32_t tag, const void* caller)
{
    if (plan_.tag != 0 && plan_.tag != tag)
        return false;
    if ((plan_.callerBegin || plan_.callerEnd) && !(caller >= plan_.callerBegin && caller < plan_.callerEnd))
        return false;
    ++matchesSeen_;
    if (plan_.nth != 0 && matchesSeen_ != plan_.nth)
        return false;
    ++failuresInjected_;
    lastFailedTag_ = tag;
    lastFailedCaller_ = caller;
    return true;
}

// Sums the sizes first for the header, then appends one bracketed entry per block; snprintf cuts
// an entry to fit 160 characters.
std::string FormatLeakReport(const std::string& driverName, const std::vector<PoolBlock>& leaks)
{
    size_t bytes = 0;
    for (const auto& b : leaks)
        bytes += b.size;
    std::string text = "driver " + driverName + " left " + std::to_string(leaks.size()) + " pool block(s), " +
                       std::to_string(bytes) + " bytes, at unload:";
    for (const auto& b : leaks) {
        char line[160];
        std::snprintf(line, sizeof line, " ['%s' %zu bytes %s from %s]", Pool::tagName(b.tag).c_str(), b.size,
                      b.nonPaged ? "non-paged" : "paged", Verifier::describeAddress(b.caller).c_str());
        text += line;
    }
    return text;
}

} // namespace pelgar::kernel

using pelgar::kernel::RunningMachine;

namespace {
// Even pool type values count as non-paged, odd ones as paged.
bool IsNonPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) == 0; }
} // namespace

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    // The return address of this exported function is the driver's call site, recorded as the
    // block's caller.
    return RunningMachine().pool().allocate(IsNonPaged(PoolType), NumberOfBytes, Tag, __builtin_return_address(0));
}

extern "C" PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return RunningMachine().pool().allocate(IsNonPaged(PoolType), NumberOfBytes, 0x4E6F6E65u /* "None" */,
                                            __builtin_return_address(0));
}

extern "C" void ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    RunningMachine().pool().free(P, Tag, true, __builtin_return_address(0));
}

// The tag is not checked, so any live block can be freed this way.
extern "C" void ExFreePool(PVOID P) { RunningMachine().pool().free(P, 0, false, __builtin_return_address(0)); }
