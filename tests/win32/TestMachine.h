// A machine built in this process for the Win32 tests: the kernel stand-in
// with the manual clock, a root bus holding one device bound to the Win32
// test driver, and the machine's server for client processes. Plain C++ (no
// kernel or Win32 headers), so tests that include windows.h can use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelgar::win32::test {

class TestMachine {
public:
    TestMachine();
    ~TestMachine(); // stops the server, removes the device, checks pool is clean

    // Serves the socket at path as well (for client processes).
    bool listen(const std::string& path);
    // A connected socket for a pseudo-process in this process.
    int connect();

    void plug();           // the device arrives (it does at construction)
    void unplug();         // orderly removal
    void surpriseRemove(); // gone without warning
    void broadcastPower(uint32_t event);
    // Registers an ASIO driver in the registry programs read, as the
    // installation does (the driver's keys and its class's in-process server).
    void registerAsioDriver(const std::string& name, const std::string& classId, const std::string& module);

    size_t clientCount() const;
    size_t windowCount() const;
    // Pool the test driver holds (its tags), in blocks.
    size_t driverPoolBlocks() const;
    std::vector<std::string> serverLog() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string TestDriverModule();
// The Win32 test module (an in-process COM server), the same refusing its
// attach, the same staying in memory once freed, and a module that exports
// everything.
std::string TestModule();
std::string RefusingModule();
std::string ResidentModule();
std::string OpenModule();

} // namespace pelgar::win32::test
