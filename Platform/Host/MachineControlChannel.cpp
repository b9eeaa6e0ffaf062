/*
 * Serves the machine's control socket: a Unix stream socket with mode 0600 that admits only the
 * process's own user. listen binds it and starts an accept thread, which polls the listening
 * socket and an eventfd. Each accepted connection gets its own thread. That thread reads one
 * newline-ended request, splits it into words, runs the handler under handlerLock_, and writes the
 * answer lines followed by "ok" or "error: reason". Connection records live in connections_ under
 * connectionsLock_. Finished connections are joined and closed at the next accept; stop wakes the
 * accept thread through the eventfd, ends the open connections and removes the socket file.
 */
#include "MachineControlChannel.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelgar::host {

namespace {

// Applies to each wait in serve, and the wait restarts after every read.
constexpr int RequestTimeoutMs = 2000; // a client that sends nothing is dropped

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL makes a send to a peer that has gone return an error instead of raising
        // SIGPIPE. Partial sends continue from where they stopped, EINTR retries, and 0 or any
        // other error returns false.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// "m.sock" gives "m.sock.ctl".
std::string ControlSocketPath(const std::string& machineSocket) { return machineSocket + ".ctl"; }

MachineControlChannel::MachineControlChannel(Handler handler, Log log)
    : handler_(std::move(handler)), log_(std::move(log))
{
}

MachineControlChannel::~MachineControlChannel() { stop(); }

bool MachineControlChannel::SplitRequest(const std::string& line, std::vector<std::string>* words, std::string* error)
{
    words->clear();
    std::string word;
    for (char c : line) {
        auto u = static_cast<unsigned char>(c);
        // Spaces and tabs separate words and runs of them collapse, so "  pool  " gives one word.
        // Any other byte below 0x21 or above 0x7E, including a CR before the newline, refuses the
        // whole line.
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words->push_back(std::move(word));
            word.clear();
        } else if (u < 0x21 || u > 0x7E) {
            *error = "the request holds a byte that is not printable ASCII";
            return false;
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words->push_back(std::move(word));
    if (words->empty()) {
        *error = "empty request";
        return false;
    }
    return true;
}

bool MachineControlChannel::listen(const std::string& path, std::string* error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating nul copied next.
    if (path.size() >= sizeof address.sun_path) {
        *error = "control socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("control socket: ") + std::strerror(errno);
        return false;
    }
    // bind fails on an existing file, so a leftover socket file is removed first.
    unlink(path.c_str()); // the machine socket beside it is live, so this one is ours
    // The socket file takes its mode from the socket's own (less the umask),
    // so it is never open to others, not even between bind and chmod; the
    // process-wide umask, which other threads use, is left alone.
    if (fchmod(fd, 0600) != 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        *error = "control socket " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    // These are set before the thread starts, so acceptLoop sees both descriptors.
    listenFd_ = fd;
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    path_ = path;
    thread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void MachineControlChannel::stop()
{
    if (thread_.joinable()) {
        // Writing to the eventfd makes it readable, so acceptLoop returns. It is joined before
        // connections are taken, so no connection is added afterwards.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    // Connections still being served end now (a request being acted on
    // finishes first).
    std::vector<std::unique_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> held(connectionsLock_);
        open.swap(connections_);
    }
    for (auto& connection : open)
        shutdown(connection->fd, SHUT_RDWR);
    for (auto& connection : open) {
        connection->thread.join();
        close(connection->fd);
    }
    // Resetting the descriptors to -1 lets stop run again from the destructor without closing
    // anything twice.
    if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(path_.c_str());
        listenFd_ = -1;
    }
    if (stopFd_ >= 0) {
        close(stopFd_);
        stopFd_ = -1;
    }
}

void MachineControlChannel::reapFinished()
{
    std::vector<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> held(connectionsLock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Finished connections are moved out under the lock; they are joined and closed after
            // it is released.
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) {
        connection->thread.join();
        close(connection->fd);
    }
}

void MachineControlChannel::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // Waits without limit; EINTR retries, and any other poll error ends the thread.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A stop request wins even when a connection is also waiting.
        if (fds[1].revents)
            return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        // SO_PEERCRED gives the connecting process's uid; it must equal this process's real uid.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
            log_("control: refused a connection from another user");
            close(fd);
            continue;
        }
        // Each connection is served on a thread of its own, so one that is
        // slow to send its request holds up no other.
        reapFinished();
        std::lock_guard<std::mutex> held(connectionsLock_);
        if (connections_.size() >= MaxConnections) {
            log_("control: refused: " + std::to_string(MaxConnections) + " connections are already being served");
            WriteAll(fd, "error: busy: " + std::to_string(MaxConnections) + " requests are already being served\n");
            close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection* raw = connection.get();
        // raw stays valid because its unique_ptr stays in connections_, or in the vector of
        // reapFinished or stop, until after this thread is joined.
        connection->thread = std::thread([this, raw] {
            serve(raw->fd);
            // Signals the client that the answer is complete; the descriptor itself is closed by
            // whoever joins the thread.
            shutdown(raw->fd, SHUT_RDWR); // the answer is complete
            raw->done = true;
        });
        connections_.push_back(std::move(connection));
    }
}

void MachineControlChannel::serve(int fd)
{
    std::string line;
    char buffer[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, RequestTimeoutMs);
        // A timeout (0) or a poll error both end the connection.
        if (ready <= 0) {
            log_("control: refused: no complete request in time");
            WriteAll(fd, "error: no complete request in time\n");
            return;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            log_("control: refused: the connection closed before a complete request");
            return;
        }
        // Reads accumulate until a newline; anything after the first newline is discarded.
        line.append(buffer, static_cast<size_t>(n));
        size_t end = line.find('\n');
        if (end != std::string::npos) {
            line.resize(end);
            break;
        }
        // Bounds what is buffered while no newline has arrived.
        if (line.size() > MaxRequestBytes) {
            log_("control: refused: request longer than " + std::to_string(MaxRequestBytes) + " bytes");
            WriteAll(fd, "error: request too long\n");
            return;
        }
    }
    // A newline can arrive in the same read that carries the line past the limit, so the trimmed
    // line is checked again.
    if (line.size() > MaxRequestBytes) {
        log_("control: refused: request longer than " + std::to_string(MaxRequestBytes) + " bytes");
        WriteAll(fd, "error: request too long\n");
        return;
    }
    std::vector<std::string> words;
    std::string error;
    Answer answer;
    if (!SplitRequest(line, &words, &error)) {
        log_("control: refused: " + error);
        answer.error = error;
    } else {
        // Connection threads run concurrently, but requests reach the handler one at a time.
        std::lock_guard<std::mutex> held(handlerLock_); // requests act on the machine one at a time
        answer = handler_(words);
        log_("control: " + line + (answer.ok ? ": ok" : ": " + answer.error));
    }
    std::string text;
    for (const auto& l : answer.lines)
        text += l + "\n";
    // A successful plug, for example, sends "plugged device 0\nok\n".
    text += answer.ok ? "ok\n" : "error: " + answer.error + "\n";
    WriteAll(fd, text);
}

} // namespace pelgar::host
