// MDLs mapped into pseudo-processes, guarded user access, and user event
// references, both directly and through a driver's device control.
#include "KernelTestSupport.h"

#include "drivers/TestDriverShared.h"

#include <pelgar/kernel/IoManager.h>
#include <pelgar/kernel/Objects.h>
#include <pelgar/kernel/UserAccess.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelgar::kernel::test {
namespace {

using MemoryTest = KernelTest;
using MemoryDeathTest = KernelTest;

struct Mapping {
    PMDL mdl;
    char* kernel;
};

// A block meant for a client: whole pages of its own.
Mapping NonPagedBlock(size_t bytes = PAGE_SIZE)
{
    auto* kernel = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, 'Tst2'));
    PMDL mdl = IoAllocateMdl(kernel, static_cast<ULONG>(bytes), FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    return {mdl, kernel};
}

void* MapInto(LocalProcess& process, PMDL mdl)
{
    ProcessScope scope(&process);
    return MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
}

void UnmapFrom(LocalProcess& process, void* address, PMDL mdl)
{
    ProcessScope scope(&process);
    MmUnmapLockedPages(address, mdl);
}

TEST_F(MemoryTest, OneBlockMappedIntoTwoProcessesIsSeenAtTwoAddresses)
{
    auto a = machine_->createProcess("a");
    auto b = machine_->createProcess("b");
    Mapping block = NonPagedBlock();
    auto* inA = static_cast<char*>(MapInto(*a, block.mdl));
    auto* inB = static_cast<char*>(MapInto(*b, block.mdl));
    ASSERT_NE(inA, nullptr);
    ASSERT_NE(inB, nullptr);
    EXPECT_NE(inA, inB);
    EXPECT_NE(inA, block.kernel);
    EXPECT_EQ(BYTE_OFFSET(inA), BYTE_OFFSET(block.kernel));
    EXPECT_TRUE(a->isMapped(inA, 64));
    EXPECT_FALSE(a->isMapped(inB, 64));
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(block.mdl, NormalPagePriority), block.kernel);

    std::strcpy(block.kernel, "written by the kernel");
    EXPECT_STREQ(inA, "written by the kernel");
    EXPECT_STREQ(inB, "written by the kernel");
    std::strcpy(inA, "written by a");
    EXPECT_STREQ(inB, "written by a");
    EXPECT_STREQ(block.kernel, "written by a");

    UnmapFrom(*a, inA, block.mdl);
    UnmapFrom(*b, inB, block.mdl);
    EXPECT_EQ(a->mappingCount(), 0u);
    IoFreeMdl(block.mdl);
    ExFreePoolWithTag(block.kernel, 'Tst2');
}

// A process that keeps what a user mapping hands it: the descriptor of the
// memory object, and where in it the mapped pages lie.
class RecordingProcess final : public ProcessContext {
public:
    RecordingProcess() { RegisterProcess(this); }
    ~RecordingProcess() override
    {
        UnregisterProcess(this);
        if (object >= 0)
            close(object);
    }
    uint32_t processId() const override { return 77; }
    const std::string& name() const override { return name_; }
    NTSTATUS probe(const void*, size_t, bool) override { return STATUS_ACCESS_VIOLATION; }
    NTSTATUS copyFromUser(void*, const void*, size_t) override { return STATUS_ACCESS_VIOLATION; }
    NTSTATUS copyToUser(void*, const void*, size_t) override { return STATUS_ACCESS_VIOLATION; }
    NTSTATUS referenceEvent(HANDLE, PKEVENT*) override { return STATUS_INVALID_HANDLE; }
    NTSTATUS mapPoolPages(int received, size_t at, size_t length, bool, void** userAddress) override
    {
        object = fcntl(received, F_DUPFD_CLOEXEC, 0);
        offset = at;
        mapped = length;
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, received, static_cast<off_t>(at));
        if (p == MAP_FAILED)
            return STATUS_INSUFFICIENT_RESOURCES;
        *userAddress = p;
        return STATUS_SUCCESS;
    }
    NTSTATUS unmapPoolPages(void* userAddress, size_t length) override
    {
        munmap(userAddress, length);
        return STATUS_SUCCESS;
    }

    int object = -1;
    size_t offset = 0;
    size_t mapped = 0;

private:
    std::string name_ = "recording";
};

TEST_F(MemoryTest, AUserMappingHandsOverOnlyTheMemoryObjectOfItsOwnBlock)
{
    // Three blocks side by side, each marked by the kernel: a small one, a
    // page and two pages. The process asks for 32 bytes in the second page
    // of the third.
    Mapping small = NonPagedBlock(64);
    Mapping page = NonPagedBlock();
    Mapping twoPages = NonPagedBlock(2 * PAGE_SIZE);
    std::memset(small.kernel, 's', 64);
    std::memset(page.kernel, 'p', PAGE_SIZE);
    std::memset(twoPages.kernel, 't', 2 * PAGE_SIZE);
    PMDL mdl = IoAllocateMdl(twoPages.kernel + PAGE_SIZE + 16, 32, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);

    RecordingProcess process;
    void* user;
    {
        ProcessScope scope(&process);
        user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    }
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(static_cast<char*>(user)[0], 't');
    ASSERT_GE(process.object, 0);
    EXPECT_EQ(process.offset, size_t{PAGE_SIZE});
    EXPECT_EQ(process.mapped, size_t{PAGE_SIZE});

    // What the process received is the third block and nothing else: its
    // whole object holds the block's two pages, every byte the block's own.
    struct stat object {};
    ASSERT_EQ(fstat(process.object, &object), 0);
    EXPECT_EQ(size_t(object.st_size), 2 * size_t{PAGE_SIZE});
    auto* all = static_cast<char*>(mmap(nullptr, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, process.object, 0));
    ASSERT_NE(all, MAP_FAILED);
    EXPECT_TRUE(std::all_of(all, all + 2 * PAGE_SIZE, [](char c) { return c == 't'; }));
    munmap(all, 2 * PAGE_SIZE);
    // Nor can it pull the pages from under the kernel or grow the object.
    EXPECT_NE(ftruncate(process.object, 0), 0);
    EXPECT_NE(ftruncate(process.object, 4 * PAGE_SIZE), 0);
    EXPECT_EQ(twoPages.kernel[2 * PAGE_SIZE - 1], 't');

    {
        ProcessScope scope(&process);
        MmUnmapLockedPages(user, mdl);
    }
    IoFreeMdl(mdl);
    for (Mapping* block : {&small, &page, &twoPages}) {
        IoFreeMdl(block->mdl);
        ExFreePoolWithTag(block->kernel, 'Tst2');
    }
}

TEST_F(MemoryTest, KernelObjectCountsFollowWhatIsHeld)
{
    const KernelObjectCounts before = LiveKernelObjects();
    auto client = machine_->createProcess("client");
    Mapping block = NonPagedBlock();
    void* user = MapInto(*client, block.mdl);
    ASSERT_NE(user, nullptr);
    HANDLE event = client->createEvent(false, false);
    KernelObjectCounts held = LiveKernelObjects();
    EXPECT_EQ(held.mdls, before.mdls + 1);
    EXPECT_EQ(held.userMappings, before.userMappings + 1);
    EXPECT_EQ(held.events, before.events + 1);

    EXPECT_EQ(client->closeHandle(event), STATUS_SUCCESS);
    UnmapFrom(*client, user, block.mdl);
    IoFreeMdl(block.mdl);
    ExFreePoolWithTag(block.kernel, 'Tst2');
    KernelObjectCounts after = LiveKernelObjects();
    EXPECT_EQ(after.mdls, before.mdls);
    EXPECT_EQ(after.userMappings, before.userMappings);
    EXPECT_EQ(after.events, before.events);
    EXPECT_EQ(after.requests, before.requests);
    EXPECT_EQ(after.files, before.files);
}

TEST_F(MemoryTest, TeardownUnmapsInTheProcessThatHoldsTheMapping)
{
    auto client = machine_->createProcess("client");
    Mapping block = NonPagedBlock();
    PEPROCESS owner;
    void* user;
    {
        ProcessScope scope(client.get());
        owner = PsGetCurrentProcess();
        ObReferenceObject(owner);
        user = MmMapLockedPagesSpecifyCache(block.mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    }
    ASSERT_NE(user, nullptr);
    EXPECT_NE(PsGetCurrentProcess(), owner); // the test thread is in the system process
    // Teardown runs in a system thread: it attaches to the owner to unmap.
    KAPC_STATE state;
    KeStackAttachProcess(owner, &state);
    EXPECT_EQ(CurrentProcess(), client.get());
    MmUnmapLockedPages(user, block.mdl);
    KeUnstackDetachProcess(&state);
    EXPECT_EQ(CurrentProcess(), nullptr);
    EXPECT_EQ(client->mappingCount(), 0u);

    // The reference keeps the process object beyond the process's end.
    size_t processes = LiveKernelObjects().processes;
    client.reset();
    EXPECT_EQ(LiveKernelObjects().processes, processes);
    ObDereferenceObject(owner);
    EXPECT_EQ(LiveKernelObjects().processes, processes - 1);
    IoFreeMdl(block.mdl);
    ExFreePoolWithTag(block.kernel, 'Tst2');
}

// A user-mode mapping that cannot be made raises, as on the real system: the
// innermost guarded region catches it and the call answers nullptr.
TEST_F(MemoryTest, AFailedUserMappingRaisesIntoTheGuardedRegion)
{
    Mapping block = NonPagedBlock();
    auto live = machine_->createProcess("live");
    auto exiting = machine_->createProcess("exiting");
    MarkProcessExiting(exiting.get());
    struct Case {
        const char* what;
        ProcessContext* process;
        void* fixedAddress;
        NTSTATUS raised;
    } cases[] = {
        {"outside any process", nullptr, nullptr, STATUS_INSUFFICIENT_RESOURCES},
        {"into an exiting process", exiting.get(), nullptr, STATUS_INSUFFICIENT_RESOURCES},
        {"at a fixed address", live.get(), reinterpret_cast<void*>(0x20000000), STATUS_NOT_IMPLEMENTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessScope scope(c.process);
        GuardedRegion outer;
        {
            GuardedRegion guarded;
            EXPECT_EQ(MmMapLockedPagesSpecifyCache(block.mdl, UserMode, MmCached, c.fixedAddress, FALSE,
                                                   NormalPagePriority),
                      nullptr);
            EXPECT_EQ(guarded.ExceptionCode(), c.raised);
        }
        EXPECT_EQ(outer.ExceptionCode(), STATUS_SUCCESS);
    }
    EXPECT_EQ(live->mappingCount() + exiting->mappingCount(), 0u);
    IoFreeMdl(block.mdl);
    ExFreePoolWithTag(block.kernel, 'Tst2');
}

// While a process exits, its handles' cleanup still runs in its context: its
// memory is out of reach there, but what it has mapped is still unmapped.
TEST_F(MemoryTest, AnExitingProcessKeepsItsContextButNotItsMemory)
{
    auto client = machine_->createProcess("client");
    Mapping block = NonPagedBlock();
    void* user = MapInto(*client, block.mdl);
    ASSERT_NE(user, nullptr);
    char data[8] = "user";
    char copy[8] = {};
    MarkProcessExiting(client.get());
    {
        ProcessScope scope(client.get());
        EXPECT_EQ(CopyFromUser(copy, data, sizeof copy), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(CopyToUser(data, copy, sizeof copy), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(ProbeForRead(data, sizeof data, 1), STATUS_ACCESS_VIOLATION);
        MmUnmapLockedPages(user, block.mdl);
    }
    EXPECT_EQ(client->mappingCount(), 0u);
    IoFreeMdl(block.mdl);
    ExFreePoolWithTag(block.kernel, 'Tst2');
}

TEST_F(MemoryTest, AProcessThatDiesTakesItsMappingsWithIt)
{
    Mapping block = NonPagedBlock();
    auto process = machine_->createProcess("short-lived");
    void* user = MapInto(*process, block.mdl);
    ASSERT_NE(user, nullptr);
    process.reset();
    MmUnmapLockedPages(user, block.mdl); // in any context: the mapping has gone already
    IoFreeMdl(block.mdl);
    ExFreePoolWithTag(block.kernel, 'Tst2');
}

TEST_F(MemoryDeathTest, MappingRulesAreEnforced)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto a = machine_->createProcess("a");
            auto b = machine_->createProcess("b");
            Mapping block = NonPagedBlock();
            void* inA = MapInto(*a, block.mdl);
            UnmapFrom(*b, inA, block.mdl);
        },
        "MmUnmapLockedPages outside the process the pages were mapped into");
    EXPECT_DEATH(
        {
            auto a = machine_->createProcess("a");
            Mapping block = NonPagedBlock();
            MapInto(*a, block.mdl);
            IoFreeMdl(block.mdl);
        },
        "IoFreeMdl while a user-mode mapping of it is still in place");
    EXPECT_DEATH(
        {
            auto a = machine_->createProcess("a");
            Mapping block = NonPagedBlock(64);
            MapInto(*a, block.mdl);
        },
        "user-mode mapping of pool pages that are not one block's own");
    EXPECT_DEATH(
        {
            char stack[64];
            PMDL mdl = IoAllocateMdl(stack, sizeof stack, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
        },
        "MmBuildMdlForNonPagedPool on memory that is not non-paged pool");
    EXPECT_DEATH(
        {
            Mapping block = NonPagedBlock();
            MmMapLockedPagesSpecifyCache(block.mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
        },
        "exception raised outside a guarded region: MmMapLockedPagesSpecifyCache for user mode raised 0xC000009A");
}

// Attaching needs a process whose address space is still there, through a
// pointer that was referenced while it was kept.
TEST_F(MemoryDeathTest, AttachingToAProcessThatHasEndedIsCaught)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool referenced : {true, false}) {
        SCOPED_TRACE(referenced ? "referenced" : "kept without a reference");
        EXPECT_DEATH(
            {
                auto client = machine_->createProcess("client");
                PEPROCESS kept;
                {
                    ProcessScope scope(client.get());
                    kept = PsGetCurrentProcess();
                }
                if (referenced)
                    ObReferenceObject(kept);
                client.reset();
                KAPC_STATE state;
                KeStackAttachProcess(kept, &state);
            },
            referenced ? "KeStackAttachProcess to a process that has ended"
                       : "KeStackAttachProcess to a process object that no longer exists");
    }
}

TEST_F(MemoryTest, GuardedCopiesAnswerAccessViolationForAddressesTheProcessCannotUse)
{
    auto a = machine_->createProcess("a");
    auto b = machine_->createProcess("b");
    Mapping block = NonPagedBlock();
    void* inB = MapInto(*b, block.mdl);
    char good[16] = "user data";
    struct Case {
        const char* what;
        const void* address;
        NTSTATUS expected;
    } cases[] = {
        {"the process's own memory", good, STATUS_SUCCESS},
        {"a null-page address", reinterpret_cast<void*>(0x10), STATUS_ACCESS_VIOLATION},
        {"an unmapped address", reinterpret_cast<void*>(0x7ff000001000ull), STATUS_ACCESS_VIOLATION},
        {"a kernel pool address", block.kernel, STATUS_ACCESS_VIOLATION},
        {"another process's mapping", inB, STATUS_ACCESS_VIOLATION},
        {"a range wrapping the address space", reinterpret_cast<void*>(~uintptr_t{0} - 4), STATUS_ACCESS_VIOLATION},
    };
    ProcessScope scope(a.get());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char copy[16] = {};
        EXPECT_EQ(ProbeForRead(c.address, sizeof copy, 1), c.expected);
        EXPECT_EQ(CopyFromUser(copy, c.address, sizeof copy), c.expected);
        EXPECT_EQ(CopyToUser(const_cast<void*>(c.address), copy, c.expected == STATUS_SUCCESS ? 0 : sizeof copy),
                  c.expected == STATUS_SUCCESS ? STATUS_SUCCESS : c.expected);
    }
    EXPECT_EQ(ProbeForWrite(good + 1, 4, 4), STATUS_DATATYPE_MISALIGNMENT);
    UnmapFrom(*b, inB, block.mdl);
    IoFreeMdl(block.mdl);
    ExFreePoolWithTag(block.kernel, 'Tst2');
}

TEST_F(MemoryTest, CopiesOutsideAProcessAnswerAccessViolation)
{
    char buffer[4] = {};
    EXPECT_EQ(CopyFromUser(buffer, buffer, sizeof buffer), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(ProbeForRead(buffer, sizeof buffer, 1), STATUS_ACCESS_VIOLATION);
}

// The same rules reached the way a driver meets them: a device control from
// a process, running in that process's context.
class DriverMemoryTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        machine_->pnp().setBindingLookup([](const std::wstring& id) -> std::optional<DriverBinding> {
            if (id == L"USB\\VID_5A45&PID_0160")
                return DriverBinding{"testfn", FunctionDriverModule()};
            return std::nullopt;
        });
        pdo_ = TestBus::createDevice(L"USB\\VID_5A45&PID_0160");
        ASSERT_EQ(machine_->pnp().deviceArrived(pdo_), STATUS_SUCCESS);
        auto links = machine_->interfaces().enabledLinks(TestInterfaceGuid);
        ASSERT_EQ(links.size(), 1u);
        link_ = links.front();
        process_ = machine_->createProcess("client");
        ASSERT_EQ(process_->openDevice(link_, &file_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        process_.reset();
        KernelTest::TearDown();
    }

    NTSTATUS readUser(const void* address, ULONG length, char* out, ULONG_PTR* returned)
    {
        unsigned char in[12];
        std::memcpy(in, &address, 8);
        std::memcpy(in + 8, &length, 4);
        return process_->deviceIoControl(file_, IOCTL_TEST_READ_USER, in, sizeof in, out, 32, returned);
    }

    PDEVICE_OBJECT pdo_ = nullptr;
    std::wstring link_;
    std::unique_ptr<LocalProcess> process_;
    HANDLE file_ = nullptr;
};

using DriverMemoryDeathTest = DriverMemoryTest;
using Lines = std::vector<std::string>;

TEST_F(DriverMemoryTest, BufferedDeviceControlCopiesInAndOut)
{
    char in[5] = {'a', 'b', 'c', 'd', 'e'};
    char out[8] = {};
    ULONG_PTR returned = 0;
    EXPECT_EQ(process_->deviceIoControl(file_, IOCTL_TEST_REVERSE, in, sizeof in, out, sizeof out, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 5u);
    EXPECT_EQ(std::string(out, 5), "edcba");
    // A bad output pointer is answered, not crashed on.
    EXPECT_EQ(process_->deviceIoControl(file_, IOCTL_TEST_REVERSE, in, sizeof in, reinterpret_cast<void*>(0x20), 8,
                                        &returned),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(process_->deviceIoControl(file_, 0x1234, in, sizeof in, out, sizeof out, &returned),
              STATUS_INVALID_DEVICE_REQUEST);
}

// The system buffer of a buffered request holds a marker beyond the input,
// as pool holds what it held before: bytes a driver reports without writing
// them do not reach the caller as zeros.
TEST_F(DriverMemoryTest, OutputTheDriverReportsWithoutWritingItIsTheMarker)
{
    char in[2] = {'a', 'b'};
    unsigned char out[8] = {};
    ULONG_PTR returned = 0;
    ASSERT_EQ(process_->deviceIoControl(file_, IOCTL_TEST_REPORT_UNWRITTEN, in, sizeof in, out, sizeof out, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof out);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'b');
    for (size_t i = sizeof in; i < sizeof out; ++i)
        EXPECT_EQ(out[i], SystemBufferMarker) << "byte " << i;
}

// Cleanup comes in the context of the process that closes the handle, also
// when the process dies (then its memory is out of reach: a mapping into it
// raises); close comes afterwards from a system thread, and at a death only
// after every handle's cleanup.
TEST_F(DriverMemoryTest, CleanupRunsInTheOwnersContextAndCloseInASystemThread)
{
    machine_->debugLog().clear();
    ASSERT_EQ(process_->closeHandle(file_), STATUS_SUCCESS);
    file_ = nullptr;
    EXPECT_EQ(logLines("fn: "), (Lines{"fn: cleanup in the opener's process, mapping 0x00000000", "fn: close"}));

    HANDLE first = nullptr;
    HANDLE second = nullptr;
    ASSERT_EQ(process_->openDevice(link_, &first), STATUS_SUCCESS);
    ASSERT_EQ(process_->openDevice(link_, &second), STATUS_SUCCESS);
    machine_->debugLog().clear();
    process_.reset();
    EXPECT_EQ(logLines("fn: "), (Lines{"fn: cleanup in the opener's process, mapping 0xC000009A",
                                  "fn: cleanup in the opener's process, mapping 0xC000009A", "fn: close",
                                  "fn: close"}));
    EXPECT_EQ(LiveKernelObjects().processes, 0u) << "the driver let go of its references";
}

// A driver may keep what it mapped into a process until close, attaching to
// the referenced process to unmap it, only while the process lives: when the
// process dies, close comes after its address space has ended.
TEST_F(DriverMemoryTest, ReleasingAtCloseWorksForALiveProcess)
{
    uint64_t user = 0;
    ULONG_PTR returned = 0;
    ASSERT_EQ(process_->deviceIoControl(file_, IOCTL_TEST_MAP_UNTIL_CLOSE, nullptr, 0, &user, sizeof user, &returned),
              STATUS_SUCCESS);
    EXPECT_TRUE(process_->isMapped(reinterpret_cast<void*>(user), PAGE_SIZE));
    ASSERT_EQ(process_->closeHandle(file_), STATUS_SUCCESS);
    file_ = nullptr;
    EXPECT_EQ(process_->mappingCount(), 0u);
}

TEST_F(DriverMemoryDeathTest, ReleasingAtCloseWhatLivesInADeadProcessIsCaught)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            uint64_t user = 0;
            ULONG_PTR returned = 0;
            process_->deviceIoControl(file_, IOCTL_TEST_MAP_UNTIL_CLOSE, nullptr, 0, &user, sizeof user, &returned);
            process_.reset();
        },
        "KeStackAttachProcess to a process that has ended");
}

TEST_F(DriverMemoryTest, DriverReadingABadUserPointerGetsAccessViolation)
{
    char secret[8] = "visible";
    char out[32] = {};
    ULONG_PTR returned = 0;
    EXPECT_EQ(readUser(secret, 8, out, &returned), STATUS_SUCCESS);
    EXPECT_STREQ(out, "visible");
    EXPECT_EQ(readUser(reinterpret_cast<void*>(0x1000), 8, out, &returned), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(returned, 0u);
    void* pool = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'Tst2');
    EXPECT_EQ(readUser(pool, 8, out, &returned), STATUS_ACCESS_VIOLATION);
    ExFreePoolWithTag(pool, 'Tst2');
}

TEST_F(DriverMemoryTest, DriverSignalsAUserEventByItsHandle)
{
    HANDLE event = process_->createEvent(true, false);
    ULONG_PTR returned = 0;
    EXPECT_EQ(process_->deviceIoControl(file_, IOCTL_TEST_SIGNAL, &event, sizeof event, nullptr, 0, &returned),
              STATUS_SUCCESS);
    EXPECT_TRUE(process_->eventSignalled(event));

    HANDLE bogus = reinterpret_cast<HANDLE>(0x7770);
    EXPECT_EQ(process_->deviceIoControl(file_, IOCTL_TEST_SIGNAL, &bogus, sizeof bogus, nullptr, 0, &returned),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(process_->deviceIoControl(file_, IOCTL_TEST_SIGNAL, &file_, sizeof file_, nullptr, 0, &returned),
              STATUS_OBJECT_TYPE_MISMATCH);
}

// Pool failure injection: the allocations a plan matches (by tag, by the
// calling module's code, every one or only the nth from now) answer nullptr;
// the others and everything after the plan is cleared are served.
TEST_F(MemoryTest, InjectedPoolFailuresHitOnlyTheAllocationsTheyMatch)
{
    Pool& pool = machine_->pool();
    // This test's own code stands for a module; the kernel's is elsewhere.
    const void* here = reinterpret_cast<const void*>(&ExAllocatePoolWithTag);
    struct Case {
        const char* what;
        AllocationFailurePlan plan;
        std::vector<ULONG> tags;         // allocations made, in order
        std::vector<bool> served;        // which of them are served
    } cases[] = {
        {"every allocation of a tag", {'Tst5', 0, nullptr, nullptr}, {'Tst5', 'Tst6', 'Tst5'}, {false, true, false}},
        {"the third from now, any tag", {0, 3, nullptr, nullptr}, {'Tst5', 'Tst6', 'Tst5', 'Tst6'}, {true, true, false, true}},
        {"the second of a tag", {'Tst6', 2, nullptr, nullptr}, {'Tst6', 'Tst5', 'Tst6', 'Tst6'}, {true, true, false, true}},
        {"callers elsewhere only", {0, 0, here, static_cast<const char*>(here) + 1}, {'Tst5', 'Tst6'}, {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pool.injectFailures(c.plan);
        std::vector<void*> blocks;
        for (size_t i = 0; i < c.tags.size(); ++i) {
            void* block = ExAllocatePoolWithTag(i % 2 ? PagedPool : NonPagedPoolNx, 64, c.tags[i]);
            EXPECT_EQ(block != nullptr, c.served[i]) << "allocation " << i;
            if (block)
                blocks.push_back(block);
        }
        pool.clearInjectedFailures();
        void* after = ExAllocatePoolWithTag(NonPagedPoolNx, 64, c.tags.front());
        EXPECT_NE(after, nullptr) << "served again once the plan is cleared";
        blocks.push_back(after);
        for (void* block : blocks)
            ExFreePool(block);
    }
    EXPECT_EQ(pool.usage('Tst5').liveBlocks + pool.usage('Tst6').liveBlocks, 0u);
}

} // namespace
} // namespace pelgar::kernel::test
