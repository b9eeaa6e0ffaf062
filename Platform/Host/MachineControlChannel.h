// The machine's control channel: a Unix stream socket next to the machine
// socket (its path + ".ctl", mode 0600, same user only) on which tools ask
// the machine itself for things no Windows program could: plug and unplug
// devices, power events, analog sources and sinks, device status.
//
// One request per connection: a single line of printable ASCII words (at
// most MaxRequestBytes, ending in '\n'). The answer is zero or more lines,
// then "ok" or "error: REASON", then the connection closes. Malformed
// requests are refused and logged; they never take the machine down. Up to
// MaxConnections connections are served at once (each on a thread of its
// own); their requests act on the machine one at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelgar::host {

class MachineControlChannel {
public:
    static constexpr size_t MaxRequestBytes = 1024;
    static constexpr size_t MaxConnections = 8;

    struct Answer {
        bool ok = false;
        std::vector<std::string> lines; // information lines
        std::string error;              // when !ok
    };
    using Handler = std::function<Answer(const std::vector<std::string>& words)>;
    using Log = std::function<void(const std::string& line)>;

    MachineControlChannel(Handler handler, Log log);
    ~MachineControlChannel(); // stops

    bool listen(const std::string& path, std::string* error);
    void stop();

    // Splits a request line into words; false (reason in *error) for a line
    // that is not printable ASCII.
    static bool SplitRequest(const std::string& line, std::vector<std::string>* words, std::string* error);

private:
    struct Connection {
        int fd = -1;
        std::atomic<bool> done{false};
        std::thread thread;
    };

    void acceptLoop();
    void reapFinished();
    void serve(int fd);

    Handler handler_;
    Log log_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::string path_;
    std::thread thread_;
    std::mutex connectionsLock_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::mutex handlerLock_;
};

// The control socket that goes with a machine socket.
std::string ControlSocketPath(const std::string& machineSocket);

} // namespace pelgar::host
