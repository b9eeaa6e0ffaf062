// The stand-in's own controls for a client program (plain C++, not Win32).
//
// A client process talks to the machine over one connection, opened at the
// first call that needs it: the socket named by SetMachineSocket, else by
// PELGAR_MACHINE, else the default path (protocol::DefaultMachineSocketPath).
// Tests that build a machine in their own process create pseudo-processes
// over a connected socket the machine's server hands them, and act as one of
// them on the calling thread with ProcessScope.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pelgar::win32 {

class ClientProcess;

// Names the machine socket of this process; must precede the first call
// that connects (answers false afterwards).
bool SetMachineSocket(const std::string& path);

// A pseudo-process over an already connected socket (it takes the
// descriptor). Ending it closes the connection, as the death of a process
// does: the machine closes its handles and forgets its windows.
std::shared_ptr<ClientProcess> CreatePseudoProcess(int connectedSocket, const std::string& name);

// Runs the calling thread as process (nullptr: the program's own process)
// for the scope's lifetime.
class ProcessScope {
public:
    explicit ProcessScope(std::shared_ptr<ClientProcess> process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    std::shared_ptr<ClientProcess> previous_;
};

// The calling thread's message queue as a descriptor that is readable while
// messages wait (for an event loop; read them with PeekMessageW).
int MessageQueueFd();

// What the program wrote with OutputDebugString, line by line; echoed to
// stderr when PELGAR_DEBUG_OUTPUT is set.
std::vector<std::string> DebugOutput();
void ClearDebugOutput();

} // namespace pelgar::win32
