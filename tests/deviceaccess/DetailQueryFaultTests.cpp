// Enumeration when the setup API cannot give an interface's detail record:
// the list keeps what it accepted before that member and looks at no member
// after it.
#include "DeviceAccessFixture.h"

#include <pelgar/win32/TestFaults.h>

namespace pelgar::deviceaccess::test {
namespace {

TEST_F(DeviceAccessTest, AFailingDetailQueryStopsTheEnumeration)
{
    struct Case {
        uint32_t failingMember;
        DWORD error;
        int32_t accepted; // of three present interfaces
    };
    const Case cases[] = {
        {0, ERROR_NOT_ENOUGH_MEMORY, 0},
        {1, ERROR_NO_SUCH_DEVICE, 1},
        {2, ERROR_INVALID_PARAMETER, 2},
    };
    for (int i = 0; i < 3; ++i)
        machine_.plug();
    ASSERT_EQ(ControlPaths().size(), 3u);
    uint32_t ordinals[3] = {OrdinalOf(0), OrdinalOf(1), OrdinalOf(2)};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingMember);
        AccessTestLog before = Log();
        DeviceList* list = GetDeviceList(true);
        int32_t count;
        {
            pelgar::win32::InterfaceDetailFault fault(c.failingMember, c.error);
            count = EnumerateDevices(list);
        }
        AccessTestLog after = Log();
        EXPECT_EQ(count, c.accepted);
        EXPECT_EQ(list->HandleCount, c.accepted);
        for (int32_t slot = 0; slot < DeviceListSlots; ++slot)
            EXPECT_EQ(list->Handles[slot] != nullptr, slot < c.accepted) << slot;
        // Only the members before the failing one were opened and probed
        // (each Log() opens and closes one handle of its own).
        EXPECT_EQ(after.creates - before.creates - 1, uint32_t(c.accepted));
        EXPECT_EQ(after.closes - before.closes - 1, 0u);
        uint32_t probes = 0;
        for (uint32_t e = 0; e < after.count && e < AccessTestLogEntries; ++e)
            probes += after.entries[e].family == uint32_t(CommandFamily::General) &&
                      after.entries[e].command == uint32_t(GeneralCommand::Probe);
        uint32_t probesBefore = 0;
        for (uint32_t e = 0; e < before.count && e < AccessTestLogEntries; ++e)
            probesBefore += before.entries[e].family == uint32_t(CommandFamily::General) &&
                            before.entries[e].command == uint32_t(GeneralCommand::Probe);
        EXPECT_EQ(probes - probesBefore, uint32_t(c.accepted));

        // Commands go to the last accepted member.
        if (c.accepted > 0) {
            list->CurrentIndex = list->HandleCount - 1;
            ResetLog();
            GetUrbCount();
            AccessTestLog log = Log();
            ASSERT_EQ(log.count, 1u);
            EXPECT_EQ(log.entries[0].device, ordinals[c.accepted - 1]);
        }
        CloseDeviceList(list);
        FreeDeviceList();
        ResetLog();
    }

    // With the fault gone, all three are found again.
    DeviceList* list = GetDeviceList(true);
    EXPECT_EQ(EnumerateDevices(list), 3);
}

} // namespace
} // namespace pelgar::deviceaccess::test
