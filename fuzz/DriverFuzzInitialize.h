// The libFuzzer initialisation shared by the targets that run the streaming
// driver in an in-process machine built by the driver test fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

// The fixture's own checks (no leaks, no pool left at shutdown) are GoogleTest
// expectations: a failing one stops the run. The machine's registry is written
// through (fsync) at every save, so its state folders go to memory when there
// is memory to keep them in.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ::testing::GTEST_FLAG(break_on_failure) = true;
    if (std::filesystem::is_directory("/dev/shm"))
        setenv("TMPDIR", "/dev/shm", 1);
    return 0;
}
