/*
 * Connects to a Unix stream socket, writes one request line, then reads until the other side
 * closes and splits what came back into lines. The last line decides the outcome: "ok" sets ok,
 * "error: REASON" carries REASON, anything else is reported as unexpected, and the earlier lines
 * go into reply.lines. Any failure before an answer arrives leaves reached false, with error
 * saying why.
 */
#include "ControlChannelClient.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelgar::tools {

ControlReply SendControlRequest(const std::string& controlSocket, const std::string& request)
{
    ControlReply reply;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // refused too.
    if (controlSocket.size() >= sizeof address.sun_path) {
        reply.error = "control socket path too long: " + controlSocket;
        return reply;
    }
    // Copies size() + 1 bytes so the NUL comes along.
    std::memcpy(address.sun_path, controlSocket.c_str(), controlSocket.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        reply.error = "no machine at " + controlSocket + " (" + std::strerror(errno) + ")";
        if (fd >= 0)
            close(fd);
        return reply;
    }
    std::string line = request + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL makes a peer that already closed give EPIPE instead of a SIGPIPE that would
        // end the process.
        ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[1024];
    // The answer has no end marker: it ends when recv returns 0 because the machine closed its
    // side.
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    std::vector<std::string> lines;
    // A trailing newline adds no empty last line: "a\nok\n" splits into "a" and "ok".
    for (size_t start = 0; start < answer.size();) {
        size_t end = answer.find('\n', start);
        if (end == std::string::npos)
            end = answer.size();
        lines.push_back(answer.substr(start, end - start));
        start = end + 1;
    }
    if (lines.empty()) {
        reply.error = "the machine closed the control connection without an answer";
        return reply;
    }
    reply.reached = true;
    std::string last = lines.back();
    lines.pop_back();
    reply.lines = std::move(lines);
    if (last == "ok") {
        reply.ok = true;
    } else if (last.rfind("error: ", 0) == 0) {
        // Drops the 7 characters of "error: ", so "error: busy" leaves "busy".
        reply.error = last.substr(7);
    } else {
        reply.error = "unexpected answer: " + last;
    }
    return reply;
}

} // namespace pelgar::tools
