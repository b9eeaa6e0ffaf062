// The multimedia class scheduler ("avrt.dll"): a thread joins a task class
// for the time it does time-critical work. Here a registered thread runs in
// the host's real-time scheduling class (SCHED_FIFO) where the process may
// use it; where it may not (or PELGAR_NO_REALTIME is set), registration fails
// with ERROR_PRIVILEGE_NOT_HELD and the thread runs on as it was. Also
// reached through LoadLibrary("avrt.dll") and GetProcAddress.
#pragma once

#include <windows.h>

typedef enum _AVRT_PRIORITY {
    AVRT_PRIORITY_VERYLOW = -2,
    AVRT_PRIORITY_LOW,
    AVRT_PRIORITY_NORMAL,
    AVRT_PRIORITY_HIGH,
    AVRT_PRIORITY_CRITICAL
} AVRT_PRIORITY, *PAVRT_PRIORITY;

extern "C" {

// Task names: "Audio", "Capture", "Distribution", "Games", "Playback",
// "Pro Audio", "Window Manager" (others: ERROR_INVALID_TASK_NAME).
HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex);
BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);

} // extern "C"
