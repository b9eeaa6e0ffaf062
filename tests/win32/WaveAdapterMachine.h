// A machine in this process as pelgar-machine builds it (its host with the
// manifest's drivers, its audio engine, its server with the engine's wave
// sessions), with the port class test adapter on a root device and the
// manual clock, for the wave API's tests. Plain C++ (no kernel or Win32
// headers), so tests that include mmsystem.h can use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelgar::win32::test {

class WaveAdapterMachine {
public:
    WaveAdapterMachine();
    ~WaveAdapterMachine();

    // Whether it booted with the adapter started (else why not).
    bool ready(std::string* why) const;

    // Stops the server and the machine; false (with the machine's output in
    // *report) when anything was left behind.
    bool shutdown(std::string* report);
    // A connected socket for a pseudo-process.
    int connect();

    static uint32_t periodFrames();  // frames the adapter moves per tick
    static int16_t sine(uint32_t frame); // what the adapter records
    static void tick(int periods);
    static std::vector<int16_t> takePlayed();
    // The adapter's device goes without warning: its filters are withdrawn.
    void surpriseRemove();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace pelgar::win32::test
