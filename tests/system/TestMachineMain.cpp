// pelgar-test-machine: a machine with the Win32 test driver's device plugged
// in, serving client processes on the socket given as its argument. Takes
// commands on standard input, one a line, and answers each with "ok":
// unplug, plug, surprise-remove, power EVENT. Ends at end of input.
#include "TestMachine.h"

#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: pelgar-test-machine SOCKET\n";
        return 2;
    }
    pelgar::win32::test::TestMachine machine;
    if (!machine.listen(argv[1])) {
        std::cerr << "pelgar-test-machine: cannot listen on " << argv[1] << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "unplug")
            machine.unplug();
        else if (command == "plug")
            machine.plug();
        else if (command == "surprise-remove")
            machine.surpriseRemove();
        else if (command == "power") {
            uint32_t event = 0;
            words >> event;
            machine.broadcastPower(event);
        } else if (command == "log") {
            for (const auto& entry : machine.serverLog())
                std::cout << "log: " << entry << "\n";
        } else {
            std::cout << "unknown command " << command << std::endl;
            continue;
        }
        std::cout << "ok" << std::endl;
    }
    return 0;
}
