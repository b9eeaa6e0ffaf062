// Module loading and the system clock for the driver linked into the test
// (until the Win32 stand-in offers them): no module loads (the scheduler
// library is missing, which the driver tolerates), the clock is the steady
// clock in milliseconds.
#include <objbase.h>

#include <chrono>

extern "C" {
HMODULE WINAPI LoadLibraryA(LPCSTR) { return nullptr; }
FARPROC WINAPI GetProcAddress(HMODULE, LPCSTR) { return nullptr; }
BOOL WINAPI FreeLibrary(HMODULE) { return TRUE; }
BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }
DWORD WINAPI GetModuleFileNameW(HMODULE, LPWSTR, DWORD) { return 0; }
DWORD WINAPI timeGetTime(void)
{
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}
