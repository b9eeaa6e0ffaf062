// Kernel pool. Non-paged pool lives in one arena of addresses; a block of a
// page or more starts on a page and is a memory object (memfd) of its own,
// mapped there, so that its pages and no others can be mapped a second time
// (into a client process). Smaller blocks share pages and can never be
// mapped. Paged pool is ordinary memory. Every live block is known with its
// tag, size and the module that allocated it, which gives per-tag accounting
// and per-driver leak reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelgar::kernel {

struct PoolBlock {
    void* address;
    size_t size;
    uint32_t tag;
    bool nonPaged;
    const void* caller; // return address of the allocation call
};

// --- Failure injection (tests) ------------------------------------------
// Allocations that match (tag, or any tag; caller in a module's code, or any
// caller) can be made to fail: every matching one, or only the nth matching
// one from the moment the plan is set (as a low-resources simulation does),
// so that the failure paths of a driver run under test.
struct AllocationFailurePlan {
    uint32_t tag = 0;                 // 0: any tag
    uint64_t nth = 0;                 // 0: every match fails; n: only the nth match from now
    const void* callerBegin = nullptr; // [callerBegin, callerEnd): only allocations made from there
    const void* callerEnd = nullptr;   // (both nullptr: any caller)
};

struct TagUsage {
    size_t liveBlocks = 0;
    size_t liveBytes = 0;
    uint64_t totalAllocations = 0;
};

class Pool {
public:
    explicit Pool(size_t nonPagedArenaBytes);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void* allocate(bool nonPaged, size_t bytes, uint32_t tag, const void* caller);
    // Verifier stops on a double free, a foreign address or a wrong tag
    // (tag 0 skips the tag check, as ExFreePool does).
    void free(void* address, uint32_t tag, bool checkTag, const void* caller);

    // Non-paged arena: its base and size; whether a range lies in it.
    char* arenaBase() const { return base_; }
    size_t arenaSize() const { return size_; }
    bool inArena(const void* address, size_t length) const;
    // A paged or non-paged block, or no block.
    bool isNonPagedBlock(const void* address, size_t length) const;

    TagUsage usage(uint32_t tag) const;
    std::vector<PoolBlock> liveBlocks() const;
    // Blocks whose allocating call came from [begin, end).
    std::vector<PoolBlock> liveBlocksFrom(const void* begin, const void* end) const;
    // Blocks the allocator still owns in the arena (free space included).
    size_t arenaBytesInUse() const;

    // The memory object of the block of a page or more that holds the whole
    // pages [pages, pages + length): a new descriptor of it (the caller
    // closes it) and the offset of those pages in it. -1 when the pages are
    // not all one such block's. The object cannot be shrunk or grown, so
    // whoever receives it cannot take the pages away from the kernel.
    int pageObject(const void* pages, size_t length, size_t* objectOffset) const;

    static std::string tagName(uint32_t tag);

    // Failure injection: the plan replaces any earlier one; clear ends it.
    // matchesSeen counts the matching allocations since the plan was set
    // (failed or not), failuresInjected the ones that failed.
    void injectFailures(const AllocationFailurePlan& plan);
    void clearInjectedFailures();
    uint64_t matchesSeen() const;
    uint64_t failuresInjected() const;
    // The allocation that failed last: its tag and caller, for a test's message.
    std::string lastInjectedFailure() const;

private:
    // Failure injection: whether this allocation is to fail (lock_ held).
    bool injectedFailure(uint32_t tag, const void* caller);

    void* arenaAllocate(size_t bytes);
    void arenaFree(void* address, size_t bytes);
    bool mapPageObject(size_t offset, size_t length);
    void unmapPageObject(size_t offset, size_t length);

    struct PageObject {
        int fd;
        size_t length;
    };

    mutable std::mutex lock_;
    char* base_ = nullptr;
    size_t size_ = 0;
    std::map<size_t, size_t> freeRanges_; // offset -> length
    std::map<size_t, PageObject> pageObjects_; // arena offset of a block of a page or more -> its object
    size_t arenaInUse_ = 0;
    std::unordered_map<void*, PoolBlock> live_;
    std::map<uint32_t, TagUsage> tags_;
    bool injecting_ = false;
    AllocationFailurePlan plan_;
    uint64_t matchesSeen_ = 0;
    uint64_t failuresInjected_ = 0;
    uint32_t lastFailedTag_ = 0;
    const void* lastFailedCaller_ = nullptr;
};

std::string FormatLeakReport(const std::string& driverName, const std::vector<PoolBlock>& leaks);

} // namespace pelgar::kernel
