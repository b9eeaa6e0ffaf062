// What the test driver modules and the tests agree on.
#pragma once

#include <wdm.h>

// {5B0D7E61-3A43-4C1E-9D35-7F0A6C1B2E01}: the test function driver's device
// interface, also the interface its child hands out by query-interface.
inline constexpr GUID TestInterfaceGuid = {0x5b0d7e61, 0x3a43, 0x4c1e, {0x9d, 0x35, 0x7f, 0x0a, 0x6c, 0x1b, 0x2e, 0x01}};
// {5B0D7E61-3A43-4C1E-9D35-7F0A6C1B2E02}: the child driver's device interface.
inline constexpr GUID TestChildInterfaceGuid = {0x5b0d7e61, 0x3a43, 0x4c1e, {0x9d, 0x35, 0x7f, 0x0a, 0x6c, 0x1b, 0x2e, 0x02}};

// Reverses the bytes of the input into the output (METHOD_BUFFERED).
#define IOCTL_TEST_REVERSE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: a user address (8 bytes) and a length (4 bytes); the driver copies
// that many bytes from the caller's memory and answers them (METHOD_BUFFERED).
#define IOCTL_TEST_READ_USER CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: an event handle (8 bytes); the driver references it and signals it.
#define IOCTL_TEST_SIGNAL CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Pends until IOCTL_TEST_COMPLETE_PENDED completes it (at DISPATCH_LEVEL,
// answering the 4 bytes "done").
#define IOCTL_TEST_PEND CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_COMPLETE_PENDED CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)

// The bus loses its child, or gets a new one, and asks for its relations
// to be queried again.
#define IOCTL_TEST_UNPLUG_CHILD CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_PLUG_CHILD CTL_CODE(FILE_DEVICE_UNKNOWN, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Pends with a cancel routine and is never completed otherwise: only
// cancelling ends it (STATUS_CANCELLED, "fn: cancelled" in the log).
#define IOCTL_TEST_PEND_CANCELABLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Completes with success and Information = the output length, writing
// nothing (METHOD_BUFFERED).
#define IOCTL_TEST_REPORT_UNWRITTEN CTL_CODE(FILE_DEVICE_UNKNOWN, 0x809, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Maps a page of pool into the caller and answers its user address (8
// bytes); the driver keeps the mapping, with a reference to the process,
// until the file's close, which unmaps it attached to that process.
#define IOCTL_TEST_MAP_UNTIL_CLOSE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS)

struct TestInterface {
    INTERFACE Header;
    ULONG Magic; // 0x5A454C31
};
