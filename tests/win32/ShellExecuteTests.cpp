// Shell execution finds a program by name (".exe" or not) and starts it
// with its parameters, without waiting for it.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// ShellExecuteExW compares cbSize against this size, so the structure's layout is pinned to 112
// bytes.
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

class ShellExecuteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("pelgar-shell-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        std::ofstream script(folder_ / "w32-shell-probe");
        // The probe writes its argument count and arguments to ran.tmp, then renames that to ran,
        // so WhatRan never reads a half-written line.
        script << "#!/bin/sh\necho \"$# $*\" > \"$(dirname \"$0\")/ran.tmp\" && mv \"$(dirname \"$0\")/ran.tmp\" "
                  "\"$(dirname \"$0\")/ran\"\n";
        script.close();
        // The script gets owner read, write and execute permission so it can be started.
        fs::permissions(folder_ / "w32-shell-probe", fs::perms::owner_all);
        // Programs are looked up in this folder.
        setenv("PELGAR_PROGRAMS", folder_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PELGAR_PROGRAMS");
        fs::remove_all(folder_);
    }

    // What the probe program wrote once it ran ("" if it never did).
    std::string WhatRan()
    {
        // The call returns without waiting, so this polls up to 1000 times at 10 ms, about 10 s in
        // all. It removes ran after reading, so the next check waits for a new run.
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(folder_ / "ran");
            std::string line;
            if (std::getline(in, line)) {
                fs::remove(folder_ / "ran");
                return line;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    fs::path folder_;
};

TEST_F(ShellExecuteTest, StartsTheProgramWithItsParameters)
{
    // ".exe" is dropped when finding the probe, and the quoted parameter stays one argument: 2
    // arguments, "/TOFRONT" and "two words".
    HINSTANCE result =
        ShellExecuteW(nullptr, nullptr, L"w32-shell-probe.exe", L"/TOFRONT \"two words\"", nullptr, SW_SHOWNORMAL);
    // Values above 32 mean success.
    EXPECT_GT(reinterpret_cast<LONG_PTR>(result), 32);
    EXPECT_EQ(WhatRan(), "2 /TOFRONT two words");

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpFile = L"w32-shell-probe.exe";
    info.lpParameters = L"/TOFRONT";
    info.nShow = SW_SHOWNORMAL;
    EXPECT_TRUE(ShellExecuteExW(&info));
    EXPECT_GT(reinterpret_cast<LONG_PTR>(info.hInstApp), 32);
    EXPECT_EQ(WhatRan(), "1 /TOFRONT");
}

TEST_F(ShellExecuteTest, FailuresAreReported)
{
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(ShellExecuteW(nullptr, nullptr, L"no-such-program.exe", nullptr, nullptr,
                                                       SW_SHOWNORMAL)),
              SE_ERR_FNF);
    // The probe exists but has no "print" verb, giving SE_ERR_NOASSOC.
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(ShellExecuteW(nullptr, L"print", L"w32-shell-probe", nullptr, nullptr,
                                                       SW_SHOWNORMAL)),
              SE_ERR_NOASSOC);
    // A missing working folder gives SE_ERR_PNF even though the program is found.
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(ShellExecuteW(nullptr, nullptr, L"w32-shell-probe", nullptr,
                                                       L"/no/such/folder", SW_SHOWNORMAL)),
              SE_ERR_PNF);
    SHELLEXECUTEINFOW info{};
    // A cbSize 8 bytes short is refused with ERROR_INVALID_PARAMETER.
    info.cbSize = sizeof info - 8;
    info.lpFile = L"w32-shell-probe";
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    info.cbSize = sizeof info;
    info.lpFile = L"no-such-program.exe";
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The Ex form reports both a last error and the classic code in hInstApp.
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(info.hInstApp), SE_ERR_FNF);
}

} // namespace
