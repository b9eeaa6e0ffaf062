// A client finds the test driver's interface, opens it and sends it
// requests; the driver reaches the client's memory and events through the
// process context that the machine's server gives each client.
#include "Win32TestFixture.h"

#include <cfgmgr32.h>

#include <cstring>
#include <sys/mman.h>
#include <thread>

namespace pelgar::win32::test {
namespace {

TEST_F(Win32Test, SetupApiAndConfigurationManagerAgreeOnTheInterface)
{
    // The set holds only present devices exposing the test interface.
    HDEVINFO set = SetupDiGetClassDevsW(&Win32TestInterfaceGuid, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Index 0 must exist; the fixture's machine exposes one interface of this class.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &Win32TestInterfaceGuid, 0, &data));
    EXPECT_TRUE(data.InterfaceClassGuid == Win32TestInterfaceGuid);

    SP_DEVICE_INTERFACE_DATA second{};
    second.cbSize = sizeof second;
    // A second index fails with ERROR_NO_MORE_ITEMS, so exactly one interface is present.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &Win32TestInterfaceGuid, 1, &second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    DWORD required = 0;
    // With no buffer, the call fails and reports the size needed for the fixed part plus the path.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_GT(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));

    std::vector<char> storage(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
    // cbSize must be the size of the fixed structure, not of the whole buffer. Setting it to the
    // buffer size makes the call fail even though the buffer is big enough.
    detail->cbSize = required; // the size of the fixed part is what is checked
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    // With the right cbSize but one byte short, the call fails as too small.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required - 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    std::wstring path = detail->DevicePath;
    EXPECT_EQ(path.rfind(L"\\\\?\\", 0), 0u);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The list is gone after the first destroy, so a second destroy fails.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));

    GUID guid = Win32TestInterfaceGuid;
    ULONG chars = 0;
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&chars, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              static_cast<CONFIGRET>(CR_SUCCESS));
    // The list holds the one path with its terminator, plus the extra terminator that ends the
    // list, hence two more than the path's length.
    EXPECT_EQ(chars, path.size() + 2);
    std::vector<WCHAR> list(chars, L'x');
    // One character short, the list call reports CR_BUFFER_SMALL.
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), chars - 1, 0),
              static_cast<CONFIGRET>(CR_BUFFER_SMALL));
    ASSERT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), chars, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(std::wstring(list.data()), path);
    EXPECT_EQ(list[chars - 1], L'\0');
}

TEST_F(Win32Test, NoInterfaceOnceTheDeviceIsGone)
{
    // After unplugging, neither SetupApi nor the fixture's InterfacePath finds the interface.
    machine_.unplug();
    EXPECT_TRUE(InterfacePath().empty());
    GUID guid = Win32TestInterfaceGuid;
    ULONG chars = 0;
    // An empty list still takes one character: the terminator that ends it.
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&chars, &guid, nullptr, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(chars, 1u);
    // Opening a device path that is not present fails with file-not-found.
    EXPECT_EQ(CreateFileW(L"\\\\?\\root#gone#0000#{3c2b6a51-8e0d-4f57-a1c2-6d7e8f901a23}", GENERIC_READ, 0,
                          nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Win32Test, DeviceIoControlRoundTrip)
{
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char in[] = "abcdef";
    char out[16] = {};
    DWORD returned = 0;
    // Six input bytes come back reversed, and the byte count returned is six.
    ASSERT_TRUE(DeviceIoControl(file, IoctlW32Reverse, in, 6, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(std::string(out, 6), "fedcba");

    // Failures come back as the driver's status turned into an error code.
    EXPECT_FALSE(DeviceIoControl(file, IoctlW32Reverse, in, 6, out, 2, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A code the driver does not handle fails with ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(DeviceIoControl(file, Win32TestCode(0x9FF), nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    OVERLAPPED overlapped{};
    // Overlapped requests are refused with ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_FALSE(DeviceIoControl(file, IoctlW32Reverse, in, 6, out, 6, &returned, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));

    EXPECT_TRUE(CloseHandle(file));
    // After the close, the handle is unknown to both DeviceIoControl and a second CloseHandle.
    EXPECT_FALSE(DeviceIoControl(file, IoctlW32Reverse, in, 6, out, 6, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(file));
}

TEST_F(Win32Test, DriverCopiesFromAndToClientMemory)
{
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::vector<char> mine(3000);
    // Each byte is i*7 truncated to char, so any shift or misplaced byte shows as a mismatch.
    for (size_t i = 0; i < mine.size(); ++i)
        mine[i] = static_cast<char>(i * 7);
    // The range gives the client address, the length and a fill byte; for a read the fill is
    // unused.
    Win32TestUserRange range{reinterpret_cast<uintptr_t>(mine.data()), 3000, 0};
    std::vector<char> out(3000);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(file, IoctlW32ReadUser, &range, sizeof range, out.data(), 3000, &returned, nullptr));
    EXPECT_EQ(returned, 3000u);
    EXPECT_EQ(out, mine);

    // Writes the fill byte 0x5A into bytes 100 through 149. Bytes 99 and 150 must keep their i*7
    // values, so the write stays inside the range.
    range = {reinterpret_cast<uintptr_t>(mine.data() + 100), 50, 0x5A};
    ASSERT_TRUE(DeviceIoControl(file, IoctlW32WriteUser, &range, sizeof range, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(mine[99], static_cast<char>(99 * 7));
    EXPECT_EQ(mine[100], 0x5A);
    EXPECT_EQ(mine[149], 0x5A);
    EXPECT_EQ(mine[150], static_cast<char>(150 * 7));
    CloseHandle(file);
}

TEST_F(Win32Test, BadClientAddressesAnswerAnErrorAndHurtNobody)
{
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const size_t page = 4096;
    // A readable page followed by an inaccessible one, and a read-only page.
    auto* pages = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    char* none = pages + page;
    void* readOnly = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(readOnly, MAP_FAILED);
    char buffer[64];
    struct Case {
        const char* what;
        DWORD code;
        uint64_t address;
        uint32_t length;
    };
    // A range that starts in readable memory but ends in the inaccessible page fails as a whole.
    // ~0-4 plus 16 overflows the address space.
    const Case cases[] = {
        {"read of null", IoctlW32ReadUser, 0, 16},
        {"read below user space", IoctlW32ReadUser, 0x1000, 16},
        {"read of a kernel-half address", IoctlW32ReadUser, 0xFFFF800000000000ull, 16},
        {"read of an unmapped page", IoctlW32ReadUser, reinterpret_cast<uintptr_t>(none), 16},
        {"read running into an unmapped page", IoctlW32ReadUser, reinterpret_cast<uintptr_t>(none) - 8, 16},
        {"read wrapping around", IoctlW32ReadUser, ~0ull - 4, 16},
        {"write to a read-only page", IoctlW32WriteUser, reinterpret_cast<uintptr_t>(readOnly), 16},
        {"write to an unmapped page", IoctlW32WriteUser, reinterpret_cast<uintptr_t>(none), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fill byte is 1 for every case; for the write cases it is the value that must not
        // land.
        Win32TestUserRange range{c.address, c.length, 1};
        // Starting at 99 shows that the failure sets the returned count to zero.
        DWORD returned = 99;
        EXPECT_FALSE(DeviceIoControl(file, c.code, &range, sizeof range, buffer, sizeof buffer, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
        EXPECT_EQ(returned, 0u);
    }
    // The request's own buffers: an unreadable input or unwritable output.
    DWORD returned = 0;
    // The request's own input points at the inaccessible page, and below the output points at the
    // read-only page. Both fail with ERROR_NOACCESS just as bad ranges do.
    EXPECT_FALSE(DeviceIoControl(file, IoctlW32Reverse, none, 8, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    char in[8] = "1234567";
    EXPECT_FALSE(DeviceIoControl(file, IoctlW32Reverse, in, 8, readOnly, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));

    // Still serving.
    ASSERT_TRUE(DeviceIoControl(file, IoctlW32Reverse, in, 8, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(returned, 8u);
    munmap(pages, 2 * page);
    munmap(readOnly, page);
    CloseHandle(file);
}

TEST_F(Win32Test, MappedPoolBlockShowsTheDriversWrites)
{
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint64_t address = 0;
    DWORD returned = 0;
    // The driver returns the client address of its mapped pool block as an 8-byte value.
    ASSERT_TRUE(DeviceIoControl(file, IoctlW32Map, nullptr, 0, &address, sizeof address, &returned, nullptr));
    ASSERT_EQ(returned, 8u);
    ASSERT_NE(address, 0u);
    // Reads go through volatile so each check fetches what the driver's poke just wrote.
    auto* word = reinterpret_cast<volatile uint32_t*>(address);
    for (uint32_t value : {0x12345678u, 0xCAFEF00Du}) {
        // Each poke stores the value in the block's first word, which the client then sees through
        // its mapping.
        ASSERT_TRUE(DeviceIoControl(file, IoctlW32Poke, &value, 4, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(*word, value);
    }
    // The whole page is there, as on the real system, and it is ours to write.
    auto* page = reinterpret_cast<volatile char*>(address & ~uint64_t{4095});
    page[4095] = 1;
    EXPECT_EQ(Counts(file).mappings, 1u);
    CloseHandle(file);

    HANDLE other = Open();
    // Closing the first handle released its mapping, so a fresh handle counts none.
    EXPECT_EQ(Counts(other).mappings, 0u); // cleanup took the mapping back
    CloseHandle(other);
}

TEST_F(Win32Test, DriverSignalsTheClientsEvent)
{
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    DWORD returned = 0;
    // The event handle is passed to the driver as a 64-bit value.
    uint64_t value = reinterpret_cast<uintptr_t>(event);
    ASSERT_TRUE(DeviceIoControl(file, IoctlW32Signal, &value, 8, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    // The event is auto-reset, so the first wait consumed the signal.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT); // auto-reset: one wait took it

    // A thread of ours waits while the driver signals from the worker.
    DWORD result = 0;
    // The waiter joins the same pseudo-process, otherwise the event handle would not be valid on
    // its thread. If the signal lands before the wait starts, the auto-reset event stays set until
    // the wait takes it.
    std::thread waiter([&] {
        ProcessScope scope(process_);
        result = WaitForSingleObject(event, INFINITE);
    });
    ASSERT_TRUE(DeviceIoControl(file, IoctlW32Signal, &value, 8, nullptr, 0, &returned, nullptr));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);

    // Handles that are not events of this process.
    uint64_t notAnEvent = reinterpret_cast<uintptr_t>(file);
    // A file handle is a handle of this process but not an event, so the signal is refused.
    EXPECT_FALSE(DeviceIoControl(file, IoctlW32Signal, &notAnEvent, 8, nullptr, 0, &returned, nullptr));
    uint64_t bogus = 0xDEAD0;
    // A value that is no handle of the process fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(DeviceIoControl(file, IoctlW32Signal, &bogus, 8, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(event));
    CloseHandle(file);
}

TEST_F(Win32Test, ManualResetEventStaysSignalledUntilReset)
{
    // Manual reset, created signalled, so waits succeed repeatedly until ResetEvent.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_OBJECT_0);
    // Named events are not supported: creation fails with ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"Named"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    CloseHandle(event);
}

// Thread body for the test below: it sets the event handle passed as the parameter.
DWORD WINAPI SetAndReturn(LPVOID parameter)
{
    SetEvent(static_cast<HANDLE>(parameter));
    return 0;
}

TEST_F(Win32Test, ThreadsRunAsTheirProcessAndCanBeWaitedFor)
{
    // Manual reset so the signal is still there after the thread has finished.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, SetAndReturn, event, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    // The priority request is accepted for the new thread.
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0); // the handle meant the same event there
    CloseHandle(thread);
    CloseHandle(event);
}

TEST_F(Win32Test, EndOfAProcessClosesItsHandles)
{
    HANDLE observer = Open();
    ASSERT_NE(observer, INVALID_HANDLE_VALUE);
    Win32TestCounts before = Counts(observer);
    // The driver's pool block count is recorded so the end of the test can show the mapping's
    // block was returned.
    size_t poolBefore = machine_.driverPoolBlocks();
    {
        // A second pseudo-process opens two handles, maps a pool block through one and signals an
        // event through the other. When the block ends, nothing has been closed.
        auto doomed = newProcess("doomed");
        ProcessScope scope(doomed);
        HANDLE a = Open();
        HANDLE b = Open();
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        ASSERT_NE(b, INVALID_HANDLE_VALUE);
        uint64_t address = 0;
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(a, IoctlW32Map, nullptr, 0, &address, 8, &returned, nullptr));
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        uint64_t value = reinterpret_cast<uintptr_t>(event);
        ASSERT_TRUE(DeviceIoControl(b, IoctlW32Signal, &value, 8, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(Counts(a).mappings, before.mappings + 1);
        // Ends without closing anything.
    }
    Win32TestCounts after{};
    // The cleanup happens asynchronously, so the observer polls up to 400 times at 10 ms, about 4
    // seconds, until two more closes show.
    for (int i = 0; i < 400; ++i) { // the machine notices the end asynchronously
        after = Counts(observer);
        if (after.closes == before.closes + 2)
            break;
        Sleep(10);
    }
    // Both handles of the ended process got cleanup and close, its mapping was taken back and the
    // pool is back to where it was.
    EXPECT_EQ(after.cleanups, before.cleanups + 2);
    EXPECT_EQ(after.closes, before.closes + 2);
    EXPECT_EQ(after.mappings, before.mappings);
    EXPECT_EQ(machine_.driverPoolBlocks(), poolBefore);
    CloseHandle(observer);
}

TEST_F(Win32Test, HandlesAreThePseudoProcesssOwn)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    auto other = newProcess("other");
    {
        ProcessScope scope(other);
        // Handles belong to the process that made them: here the event cannot be set and the file
        // fails with ERROR_INVALID_HANDLE.
        EXPECT_FALSE(SetEvent(event));
        DWORD returned;
        char in[2] = {1, 2};
        char out[2];
        EXPECT_FALSE(DeviceIoControl(file, IoctlW32Reverse, in, 2, out, 2, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_NE(GetCurrentProcessId(), 0u);
    }
    DWORD mine = GetCurrentProcessId();
    {
        ProcessScope scope(other);
        // Each pseudo-process has its own nonzero process id.
        EXPECT_NE(GetCurrentProcessId(), mine);
    }
    CloseHandle(file);
    CloseHandle(event);
}

} // namespace
} // namespace pelgar::win32::test
