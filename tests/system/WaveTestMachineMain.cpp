// pelgar-wave-test-machine: the machine's server with wave sessions on an
// engine that moves in real time (48 kHz 16-bit stereo: 1920 bytes every
// 10 ms), serving client processes on the socket given as its argument.
// Commands on standard input, one a line, each answered with "ok":
// withdraw (every stream ends as on a withdrawn filter), played PATH (the
// bytes played so far, raw, into PATH). Ends at end of input.
#include "TestMachine.h"
#include "WaveTestEngine.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: pelgar-wave-test-machine SOCKET\n";
        return 2;
    }
    pelgar::win32::test::WaveTestEngine engine;
    pelgar::win32::test::TestMachine machine;
    machine.setWaveEngine(&engine);
    if (!machine.listen(argv[1])) {
        std::cerr << "pelgar-wave-test-machine: cannot listen on " << argv[1] << "\n";
        return 1;
    }
    std::atomic<bool> running{true};
    std::thread clock([&] {
        auto next = std::chrono::steady_clock::now();
        while (running) {
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            engine.advance(1920);
        }
    });
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "withdraw") {
            engine.withdraw();
        } else if (command == "played") {
            std::string path;
            words >> path;
            auto bytes = engine.played();
            std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        } else {
            std::cout << "unknown command " << command << std::endl;
            continue;
        }
        std::cout << "ok" << std::endl;
    }
    running = false;
    clock.join();
    return 0;
}
