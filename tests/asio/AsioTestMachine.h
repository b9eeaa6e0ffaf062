// A machine built in the test process for the ASIO driver tests: the kernel
// stand-in with the manual clock, the machine's USB bus with virtual devices
// bound to the streaming driver's module, and the machine's server for
// pseudo-processes. Plain C++ (no kernel or Win32 headers), so tests that
// include windows.h can use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelgar::usb {
class CaptureBuffer;
class VirtualAudioDevice;
} // namespace pelgar::usb

namespace pelgar::asio::test {

class AsioTestMachine {
public:
    AsioTestMachine(); // no device yet
    ~AsioTestMachine();

    int connect(); // a connected socket for a pseudo-process

    // A new device (its slot, 0, 1, ...), with the driver started on it.
    int plug();
    // The cable of the device is pulled.
    void unplug(int slot);
    usb::VirtualAudioDevice& device(int slot);

    // Blocks of shared memory the streaming driver holds for its clients.
    size_t sharedMemoryBlocks() const;

    // Runs n bus frames (1 ms each) on the calling thread.
    void runFrames(uint32_t n);

    // Removes every device and unloads the driver; the leaks it finds (pool
    // left by the streaming driver, kernel objects), empty when clean.
    std::vector<std::string> shutdown();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace pelgar::asio::test
