// Modules: loading runs the entry point's attach with the module's handle,
// the last FreeLibrary its detach and really unloads (a reload starts with
// fresh globals); exports are checked and looked up in the module only; the
// built-in scheduler library and the millisecond clock.
#include "Win32TestFixture.h"
#include "Win32TestModule.h"

#include <avrt.h>

#include <cstdio>
#include <pthread.h>
#include <sched.h>

namespace pelgar::win32::test {
namespace {

// Builds the exact debug line the test module is expected to print for an event, such as
// "w32module attach " followed by the handle as %p, so comparisons only match if the handle value
// printed equals the one LoadLibrary returned.
std::string Line(const char* what, HMODULE module)
{
    char text[64];
    std::snprintf(text, sizeof text, "w32module %s %p", what, static_cast<void*>(module));
    return text;
}

template <typename Function>
Function Export(HMODULE module, const char* name)
{
    // GetProcAddress's result goes through void* on its way to the requested function-pointer
    // type; a missing export comes back as a null pointer of that type, so callers check it before
    // calling.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class ModuleTest : public Win32Test {
protected:
    // Each test starts with empty debug output, so the attach and detach lines it compares are
    // only those its own loads produced.
    void SetUp() override { ClearDebugOutput(); }
};

TEST_F(ModuleTest, EntryPointSeesAttachAndDetachAndAReloadStartsFresh)
{
    std::string path = TestModule();
    HMODULE module = LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    // The first load yields exactly one line, the attach, carrying the same handle the load
    // returned.
    EXPECT_EQ(DebugOutput(), std::vector<std::string>{Line("attach", module)});

    // A second load is a reference, not a second attach.
    EXPECT_EQ(LoadLibraryA(path.c_str()), module);
    auto attachCount = Export<W32ModuleAttachCountEntry>(module, "W32ModuleAttachCount");
    ASSERT_NE(attachCount, nullptr);
    // One attach after two loads shows that the second load only added a reference.
    EXPECT_EQ(attachCount(), 1);
    // References drop from two to one: no detach line may appear yet.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(DebugOutput().size(), 1u);
    // The last reference goes, and the detach line carries the same handle as the attach.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(DebugOutput(), (std::vector<std::string>{Line("attach", module), Line("detach", module)}));
    // Once unloaded, the handle names no module, so a further free fails with ERROR_MOD_NOT_FOUND.
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // Unloaded for real: the next load attaches a fresh copy.
    std::wstring wide(path.begin(), path.end());
    // The wide path is the narrow one widened character by character. An attach count of 1 here,
    // rather than 2, shows the module's globals began anew.
    HMODULE again = LoadLibraryW(wide.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Export<W32ModuleAttachCountEntry>(again, "W32ModuleAttachCount")(), 1);
    EXPECT_TRUE(FreeLibrary(again));
}

TEST_F(ModuleTest, ExportsAreTheModulesOwnOnly)
{
    HMODULE module = LoadLibraryA(TestModule().c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "DllGetClassObject"), nullptr);
    EXPECT_NE(GetProcAddress(module, "DllCanUnloadNow"), nullptr);
    struct Case {
        const char* name;
        DWORD error;
    };
    const Case cases[] = {
        {"NoSuchExport", ERROR_PROC_NOT_FOUND},
        {"OutputDebugStringA", ERROR_PROC_NOT_FOUND}, // a function the module imports
        {"malloc", ERROR_PROC_NOT_FOUND},
    };
    // Each name is missing from the module's own exports and answers null with
    // ERROR_PROC_NOT_FOUND, even when the process can reach that function through another module.
    for (const auto& c : cases) {
        EXPECT_EQ(GetProcAddress(module, c.name), nullptr) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(1)), nullptr); // by ordinal
    // A lookup by ordinal is answered ERROR_CALL_NOT_IMPLEMENTED, not "not found".
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1234000), "DllMain"), nullptr);
    // A handle that no load returned is answered ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModuleTest, ModulesThatCannotBeLoadedAreRefused)
{
    // A plain text file with a shared-object name, for the bad-format case.
    std::string text = ::testing::TempDir() + "w32-not-a-module.so";
    {
        std::FILE* f = std::fopen(text.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("not a shared object\n", f);
        std::fclose(f);
    }
    struct Case {
        const char* what;
        std::string file;
        DWORD error;
    };
    const Case cases[] = {
        {"no such file", "/nonexistent/module.so", ERROR_MOD_NOT_FOUND},
        {"not a shared object", text, ERROR_BAD_EXE_FORMAT},
        {"C++ names exported", OpenModule(), ERROR_BAD_EXE_FORMAT},
        {"entry point refuses", RefusingModule(), ERROR_DLL_INIT_FAILED},
    };
    for (const auto& c : cases) {
        // Clearing the last error first keeps a code left over from the previous case from passing
        // the check.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(c.file.c_str()), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // The refusing module was attached, told to detach, and is gone.
    auto output = DebugOutput();
    ASSERT_GE(output.size(), 2u);
    // rfind(prefix, 0) == 0 is a starts-with test. Only the prefix is compared because the refused
    // module's handle was never returned. The last two lines must be its attach and then its
    // detach.
    EXPECT_EQ(output[output.size() - 2].rfind("w32module attach", 0), 0u);
    EXPECT_EQ(output.back().rfind("w32module detach", 0), 0u);
    // A lookup by base name finds nothing, so the refused module did not stay loaded.
    EXPECT_EQ(GetModuleHandleW(L"win32_refusing_module"), nullptr);
    std::remove(text.c_str());
}

TEST_F(ModuleTest, FileNamesOfModulesAndTheProgram)
{
    std::string path = TestModule();
    HMODULE module = LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr);
    // Lookup by file name works with the extension, and also without it in a different letter
    // case.
    EXPECT_EQ(GetModuleHandleW(L"win32_test_module.so"), module);
    EXPECT_EQ(GetModuleHandleW(L"WIN32_TEST_MODULE"), module);

    char narrow[512];
    // The answer is the length without the terminator, equal to the path's size.
    EXPECT_EQ(GetModuleFileNameA(module, narrow, sizeof narrow), path.size());
    EXPECT_EQ(std::string(narrow), path);
    wchar_t wide[512];
    EXPECT_EQ(GetModuleFileNameW(module, wide, 512), path.size());
    EXPECT_EQ(std::wstring(wide), std::wstring(path.begin(), path.end()));

    // Too small: cut to fit, terminated, the size answered.
    char small[8];
    // With an 8-byte buffer the call answers 8, the buffer size, and sets
    // ERROR_INSUFFICIENT_BUFFER. The buffer holds the path's first 7 characters plus the
    // terminator.
    EXPECT_EQ(GetModuleFileNameA(module, small, sizeof small), sizeof small);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(small), path.substr(0, 7));

    // The program's own module.
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
    // A null handle means the program itself. The same length through GetModuleHandleW(nullptr)
    // shows both name the same module.
    DWORD length = GetModuleFileNameA(nullptr, narrow, sizeof narrow);
    ASSERT_GT(length, 0u);
    EXPECT_TRUE(std::string(narrow).ends_with("/win32_tests"));
    EXPECT_EQ(GetModuleFileNameA(GetModuleHandleW(nullptr), narrow, sizeof narrow), length);

    EXPECT_TRUE(FreeLibrary(module));
    // After the last free, the file name lookup answers 0 with ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetModuleFileNameA(module, narrow, sizeof narrow), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// A module that cannot really unload (here: a thread-local object with a
// destructor) would keep its globals into the next load; the program stops.
TEST(ModuleDeathTest, ModuleStayingAfterItsLastFreeLibraryStopsTheProgram)
{
    // The threadsafe style runs the death statement in a newly started copy of the test program
    // rather than a plain fork, so the child begins without the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HMODULE module = LoadLibraryA(ResidentModule().c_str());
            if (module)
                FreeLibrary(module);
        },
        "stayed resident after its last FreeLibrary");
}

using SetCharacteristics = HANDLE(WINAPI*)(LPCSTR, LPDWORD);
using SetPriority = BOOL(WINAPI*)(HANDLE, AVRT_PRIORITY);
using Revert = BOOL(WINAPI*)(HANDLE);

TEST_F(ModuleTest, SchedulerLibraryIsBuiltIn)
{
    HMODULE avrt = LoadLibraryA("avrt.dll");
    ASSERT_NE(avrt, nullptr);
    // The case-insensitive name without an extension gives the same handle as "avrt.dll", so this
    // is a second reference.
    EXPECT_EQ(LoadLibraryW(L"AVRT"), avrt);
    auto set = Export<SetCharacteristics>(avrt, "AvSetMmThreadCharacteristicsA");
    auto priority = Export<SetPriority>(avrt, "AvSetMmThreadPriority");
    auto revert = Export<Revert>(avrt, "AvRevertMmThreadCharacteristics");
    ASSERT_TRUE(set && priority && revert);
    // The export is the very function the tests link against, so the library's exports and the
    // direct calls are one implementation.
    EXPECT_EQ(set, &AvSetMmThreadCharacteristicsA);

    DWORD index = 0;
    EXPECT_EQ(set("No Such Task", &index), nullptr);
    // An unknown task name fails before any scheduling change.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_NAME));

    int policy;
    sched_param before{};
    // The policy is recorded first so the end of the test can check that both branches leave it as
    // it was.
    pthread_getschedparam(pthread_self(), &policy, &before);
    HANDLE task = set("Pro Audio", &index);
    // The request may be refused; then the task is null and the else branch expects
    // ERROR_PRIVILEGE_NOT_HELD.
    if (task) {
        // The process may use real-time scheduling: the thread runs in it
        // until it reverts.
        int now;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &now, &param);
        EXPECT_EQ(now, SCHED_FIFO);
        EXPECT_TRUE(priority(task, AVRT_PRIORITY_HIGH));
        // A value outside the AVRT_PRIORITY enumeration is refused with ERROR_INVALID_PARAMETER.
        EXPECT_FALSE(priority(task, static_cast<AVRT_PRIORITY>(7)));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(CloseHandle(task)); // it has its own release call
        EXPECT_TRUE(revert(task));
    } else {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    }
    int after;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &after, &param);
    EXPECT_EQ(after, policy);
    // After a revert, or with a null task, the handle is no longer valid: both calls fail, the
    // last with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(revert(task));
    EXPECT_FALSE(priority(task, AVRT_PRIORITY_HIGH));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Two loads take two frees.
    EXPECT_TRUE(FreeLibrary(avrt));
    EXPECT_TRUE(FreeLibrary(avrt));
}

TEST_F(ModuleTest, RealTimeRefusedFailsCleanly)
{
    // This variable makes the real-time request fail as though the privilege were missing.
    setenv("PELGAR_NO_REALTIME", "1", 1);
    DWORD index = 0;
    EXPECT_EQ(AvSetMmThreadCharacteristicsA("Pro Audio", &index), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    // The variable is unset at once so later tests in the process see real-time allowed again.
    // Only EXPECT checks come before this, so it is always reached.
    unsetenv("PELGAR_NO_REALTIME");
    int policy;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    EXPECT_NE(policy, SCHED_FIFO);
}

TEST_F(ModuleTest, MillisecondClockFollowsTheHostClock)
{
    DWORD first = timeGetTime();
    Sleep(20);
    // Unsigned subtraction gives the right span across a wrap: first 0xFFFFFFF0 and later 0x10
    // gives 0x20, that is 32.
    DWORD elapsed = timeGetTime() - first; // wraps as the real clock does
    EXPECT_GE(elapsed, 20u);
    // The upper bound leaves room for a slow scheduler while still catching a clock in the wrong
    // unit.
    EXPECT_LT(elapsed, 2000u);
}

} // namespace
} // namespace pelgar::win32::test
