// The machine's service to user-mode processes: a Unix stream socket that
// client processes (linking Platform/Win32) connect to. Each client gets its
// own process context; its device requests run on worker threads bound to
// it at PASSIVE_LEVEL. The server also keeps the session's windows (so
// FindWindow and PostMessage work across processes), forwards device-interface
// arrival and removal to windows registered for them, and broadcasts power
// events. A client that disconnects or dies has its handles closed (cleanup
// and close reach the drivers) and its windows forgotten. Malformed or
// hostile traffic is refused, logged, and costs only that client its
// connection.
#pragma once

#include "ClientRegistry.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelgar::kernel {
class Machine;
}

namespace pelgar::host {

struct ServerLimits {
    size_t clients = 64;
    size_t filesPerClient = 256;
    size_t windowsPerClient = 256;
    size_t notificationsPerClient = 64;
    size_t requestsInFlightPerClient = 16;
    size_t pushesPerClient = 256; // messages queued for a client; the oldest go first
};

class MachineServer {
public:
    using Log = std::function<void(const std::string& line)>;

    MachineServer(kernel::Machine& machine, Log log, ServerLimits limits = {});
    ~MachineServer(); // stops

    // Listens on path (its folder is created with mode 0700; a stale socket
    // is replaced, a live one is not). False with the reason in *error.
    bool listen(const std::string& path, std::string* error);
    // A client in this same process: answers the client's end of a connected
    // socket pair (for pelgar::win32::CreatePseudoProcess), or -1.
    int connectInProcess();
    // Disconnects every client (their handles are closed) and stops listening.
    void stop();

    // The registry programs read (RegOpenKeyEx and the rest); none until
    // published, and then every key is missing.
    void publishRegistry(std::shared_ptr<const ClientRegistry> registry);
    std::shared_ptr<const ClientRegistry> registry() const;

    // WM_POWERBROADCAST with event (PBT_*) to every window of the session.
    void broadcastPower(uint32_t event);

    size_t clientCount() const;
    size_t windowCount() const;
    uint64_t refusedConnections() const { return refused_; }

    // The machine's own control requests (plug, unplug, power, analog side)
    // come on a socket of their own: MachineControlChannel.

    struct Client;
    struct Session;

private:
    void acceptLoop();
    void startClient(int fd, uint32_t peerPid);
    void reapFinished();

    kernel::Machine& machine_;
    Log log_;
    ServerLimits limits_;
    std::shared_ptr<Session> session_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::string path_;
    std::thread acceptThread_;
    mutable std::mutex clientsLock_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::atomic<uint64_t> refused_{0};
    int interfaceToken_ = 0;
    mutable std::mutex registryLock_;
    std::shared_ptr<const ClientRegistry> registry_;
    bool stopped_ = false;
};

} // namespace pelgar::host
