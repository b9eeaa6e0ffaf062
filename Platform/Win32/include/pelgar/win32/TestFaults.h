// Faults tests can make the stand-in's calls show in this process (plain
// C++, not Win32). Each stays until cleared; none is set at start.
#pragma once

#include <cstdint>

namespace pelgar::win32 {

// SetupDiGetDeviceInterfaceDetailW fails with `error` when it is asked for
// the detail record of member `member` of any set (as when the setup API
// runs out of memory or the interface's entry is gone); asking for the size
// alone still answers.
void FailInterfaceDetailOf(uint32_t member, uint32_t error);
void ClearTestFaults();

// Sets a fault for a scope.
class InterfaceDetailFault {
public:
    InterfaceDetailFault(uint32_t member, uint32_t error) { FailInterfaceDetailOf(member, error); }
    ~InterfaceDetailFault() { ClearTestFaults(); }
    InterfaceDetailFault(const InterfaceDetailFault&) = delete;
    InterfaceDetailFault& operator=(const InterfaceDetailFault&) = delete;
};

} // namespace pelgar::win32
