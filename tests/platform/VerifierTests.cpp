// The verifier stops the process, naming the rule, when a driver breaks one.
#include "KernelTestSupport.h"

#include <ntstrsafe.h>

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Verifier.h>

#include <functional>

namespace pelgar::kernel::test {
namespace {

using VerifierTest = KernelTest;
using VerifierDeathTest = KernelTest;

TEST_F(VerifierDeathTest, BrokenRulesStopTheProcessWithTheRuleNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* rule;
        std::function<void()> act;
    } cases[] = {
        {"wait with a non-zero time-out at DISPATCH_LEVEL",
         [] {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             DispatchLevelScope dispatch;
             LARGE_INTEGER timeout;
             // Minus 10000 hundred-nanosecond units is a relative 1 ms time-out.
             timeout.QuadPart = -10000;
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
         }},
        {"pool freed twice or never allocated",
         [] {
             void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, 'Tst9');
             ExFreePoolWithTag(p, 'Tst9');
             // The second free of the same block breaks the rule.
             ExFreePoolWithTag(p, 'Tst9');
         }},
        {"pool freed with the wrong tag: allocated as 'Zel9', freed as 'Zel8'",
         [] {
             void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, 'Zel9');
             // The expected message prints both tags as their four characters.
             ExFreePoolWithTag(p, 'Zel8');
         }},
        {"paged pool allocated at DISPATCH_LEVEL",
         [] {
             DispatchLevelScope dispatch;
             // Non-paged pool at this level is allowed, as the strict-mode test below shows; paged
             // pool is not.
             ExAllocatePoolWithTag(PagedPool, 32, 'Tst9');
         }},
        {"request completed twice",
         [] {
             PIRP irp = IoAllocateIrp(1, FALSE);
             IoCompleteRequest(irp, IO_NO_INCREMENT);
         }},
        {"KeLowerIrql above the current IRQL", [] { KeLowerIrql(DISPATCH_LEVEL); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // The pattern also requires "caller" later in the report, so each stop names the calling
        // site as well as the rule.
        EXPECT_DEATH(c.act(), std::string("pelgar verifier: ") + c.rule + ".*caller");
    }
}

TEST_F(VerifierTest, StrictModeCountsAllocationsAtDispatchLevel)
{
    Verifier::setStrict(true);
    // Clears any count left over from earlier tests, so the numbers below count only this test.
    Verifier::resetDispatchAllocations();
    void* passive = ExAllocatePoolWithTag(NonPagedPoolNx, 64, 'Tst9');
    EXPECT_EQ(Verifier::dispatchAllocations(), 0u);
    void* dispatch;
    PIRP irp;
    {
        DispatchLevelScope level;
        dispatch = ExAllocatePoolWithTag(NonPagedPoolNx, 64, 'Tst9');
        irp = IoAllocateIrp(2, FALSE);
        ExFreePoolWithTag(dispatch, 'Tst9'); // freeing non-paged pool there is fine
    }
    // The pool block and the IRP allocated at DISPATCH_LEVEL make 2. The passive-level allocation
    // and the free are not counted.
    EXPECT_EQ(Verifier::dispatchAllocations(), 2u);
    IoFreeIrp(irp);
    ExFreePoolWithTag(passive, 'Tst9');
    // setStrict is static state, so leaving it on would carry into later tests in the same
    // process.
    Verifier::setStrict(false);
}

TEST_F(VerifierTest, PoolIsAccountedPerTag)
{
    constexpr ULONG tag = 'Tst7';
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, tag);
    void* b = ExAllocatePoolWithTag(PagedPool, 50, tag);
    void* page = ExAllocatePoolWithTag(NonPagedPoolNx, 2 * PAGE_SIZE, tag);
    // A block of two pages starts on a page boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % PAGE_SIZE, 0u); // page-sized blocks start on a page
    // Non-paged blocks come from the pool's arena; paged ones do not.
    EXPECT_TRUE(machine_->pool().inArena(a, 100));
    EXPECT_FALSE(machine_->pool().inArena(b, 50)); // paged pool is ordinary memory
    TagUsage usage = machine_->pool().usage(tag);
    EXPECT_EQ(usage.liveBlocks, 3u);
    // The live bytes are 100 + 50 + 2 pages; with 4096-byte pages that is 8342.
    EXPECT_EQ(usage.liveBytes, 150u + 2 * PAGE_SIZE);
    ExFreePoolWithTag(a, tag);
    ExFreePoolWithTag(b, tag);
    // A free without a tag is still accounted against the block's tag.
    ExFreePool(page);
    usage = machine_->pool().usage(tag);
    EXPECT_EQ(usage.liveBlocks, 0u);
    // totalAllocations keeps counting after the blocks are freed, while liveBlocks drops to 0.
    EXPECT_EQ(usage.totalAllocations, 3u);
    EXPECT_EQ(Pool::tagName(tag), "Tst7");
}

TEST_F(VerifierTest, DebugPrintUnderstandsTheKernelFormats)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"pelGar");
    // %ws takes a wide string, %wZ a UNICODE_STRING pointer, %S a wide string in a narrow print,
    // and %I64d a 64-bit value. %-3d pads 7 on the right to "7  ".
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "%ws|%wZ|%S|%I64d|%08X|%-3d|%s\n", L"wide", &name, L"S",
               static_cast<long long>(-5), 0xBEEFu, 7, "narrow");
    auto lines = machine_->debugLog().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "wide|pelGar|S|-5|0000BEEF|7  |narrow\n");
    EXPECT_EQ(lines[0].component, static_cast<uint32_t>(DPFLTR_IHVAUDIO_ID));
}

TEST_F(VerifierTest, BoundedFormattingUsesTheKernelWideConventions)
{
    WCHAR id[128];
    // In the wide functions %ws and %s take wide strings and %S takes a narrow one. Cch sizes are
    // counted in characters, Cb sizes in bytes.
    EXPECT_EQ(RtlStringCchPrintfW(id, 128, L"%ws\\%ws_%02d", L"ZEL", L"PELGAROTONE", 1), STATUS_SUCCESS);
    EXPECT_STREQ(id, L"ZEL\\PELGAROTONE_01");
    EXPECT_EQ(RtlStringCbPrintfW(id, sizeof id, L"%04d|%s|%S", 1, L"wide", "narrow"), STATUS_SUCCESS);
    EXPECT_STREQ(id, L"0001|wide|narrow");
    // Five characters of room hold four characters and the terminator. The output is truncated,
    // still terminated, and reported as an overflow.
    EXPECT_EQ(RtlStringCchPrintfW(id, 5, L"%ws", L"truncated"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(id, L"trun");
    size_t length = 0;
    EXPECT_EQ(RtlStringCchLengthW(L"abc", 10, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    // A copy truncates the same way: three characters of room hold "ab" and the terminator.
    EXPECT_EQ(RtlStringCchCopyW(id, 3, L"abc"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(id, L"ab");
}

} // namespace
} // namespace pelgar::kernel::test
