// A machine built in the test process for the device access tests: the
// kernel stand-in with the manual clock, a root bus whose devices are bound
// to the access test driver, and the machine's server for pseudo-processes.
// Plain C++ (no kernel or Win32 headers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pelgar::deviceaccess::test {

class AccessTestMachine {
public:
    AccessTestMachine(); // no device yet
    ~AccessTestMachine();

    int connect(); // a connected socket for a pseudo-process

    int plug();              // a new device arrives; its number (0, 1, ...)
    void unplug(int device); // orderly removal
    void surpriseRemove(int device);
    void broadcastPower(uint32_t event);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace pelgar::deviceaccess::test
