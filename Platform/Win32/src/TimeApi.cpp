// The system's millisecond clock.
#include <timeapi.h>

#include <ctime>

extern "C" {

DWORD WINAPI timeGetTime(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds since the host started, wrapping as the real clock does.
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

} // extern "C"
