// The system's millisecond clock (timeGetTime): milliseconds since the host
// system started, wrapping at 2^32.
#pragma once

#include <windows.h>

extern "C" {

DWORD WINAPI timeGetTime(void);

} // extern "C"
