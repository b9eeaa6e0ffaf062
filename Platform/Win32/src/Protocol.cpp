/*
 * Frames messages on a Unix stream socket and checks who is at each end of it. SendFrame packs a
 * FrameHeader and the payload into one buffer and hands it to WriteAll, which can attach one
 * descriptor as SCM_RIGHTS. ReceiveFrame reads the header and then the payload through ReadAll,
 * which keeps the first descriptor that arrives in the Frame. The other functions pick the machine
 * socket's path from the environment and vet its folder and its peer's user.
 */
#include <pelgar/win32/Protocol.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pelgar::win32::protocol {

namespace {

// Loops until every byte is sent and retries on EINTR. The descriptor goes only with the first
// sendmsg that succeeds, because fdPending is then cleared, so a short write never sends it twice.
// MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE.
bool WriteAll(int socket, const void* data, size_t length, int fd)
{
    auto* p = static_cast<const char*>(data);
    bool fdPending = fd >= 0;
    while (length) {
        iovec io{const_cast<char*>(p), length};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (fdPending) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        fdPending = false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly length bytes; a descriptor that arrives is kept in *fd
// (a second one is closed).
bool ReadAll(int socket, void* data, size_t length, int* fd)
{
    auto* p = static_cast<char*>(data);
    while (length) {
        iovec io{p, length};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec as it arrives.
        ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (*fd < 0)
                    *fd = received;
                else
                    close(received);
            }
        }
        // Control data is handled before the end-of-stream test so no descriptor leaks. An n of
        // zero means the peer closed before length bytes came.
        if (n == 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool SendFrame(int socket, FrameType type, uint64_t id, const std::vector<char>& payload, int fd)
{
    // Oversized payloads are refused before anything is written, which is the same limit
    // ReceiveFrame enforces.
    if (payload.size() > MaxPayload)
        return false;
    std::vector<char> frame(sizeof(FrameHeader) + payload.size());
    FrameHeader header{static_cast<uint32_t>(payload.size()), static_cast<uint16_t>(type), 0, id};
    std::memcpy(frame.data(), &header, sizeof header);
    if (!payload.empty())
        std::memcpy(frame.data() + sizeof header, payload.data(), payload.size());
    return WriteAll(socket, frame.data(), frame.size(), fd);
}

bool ReceiveFrame(int socket, Frame* frame, bool* malformed)
{
    *malformed = false;
    // A descriptor left from an earlier frame is closed here, so a caller that keeps one must take
    // it out of the Frame before the next read.
    if (frame->fd >= 0)
        close(frame->fd);
    frame->fd = -1;
    FrameHeader header;
    if (!ReadAll(socket, &header, sizeof header, &frame->fd))
        return false;
    // Only this path sets *malformed, which tells a bad peer apart from a closed or failed socket;
    // both return false.
    if (header.length > MaxPayload || header.reserved != 0) {
        *malformed = true;
        return false;
    }
    frame->type = static_cast<FrameType>(header.type);
    frame->id = header.id;
    frame->payload.resize(header.length);
    return header.length == 0 || ReadAll(socket, frame->payload.data(), header.length, &frame->fd);
}

std::string DefaultMachineSocketPath()
{
    // An empty variable counts as unset. With neither variable set and uid 1000, the result is
    // /tmp/pelgar-1000/machine.sock.
    if (const char* explicitPath = std::getenv("PELGAR_MACHINE"); explicitPath && *explicitPath)
        return explicitPath;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/pelgar/machine.sock";
    return "/tmp/pelgar-" + std::to_string(getuid()) + "/machine.sock";
}

bool TrustedSocketFolder(const std::string& socketPath, std::string* error)
{
    size_t slash = socketPath.find_last_of('/');
    // The folder is everything before the last slash: /run/x/machine.sock gives /run/x,
    // /machine.sock gives /, and a bare machine.sock gives the current directory.
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : socketPath.substr(0, slash);
    struct stat info;
    // lstat does not follow a symlink, so a link standing in for the folder fails the directory
    // test below.
    if (lstat(folder.c_str(), &info) != 0) {
        *error = "folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    if (!S_ISDIR(info.st_mode))
        *error = "folder " + folder + " is not a directory";
    else if (info.st_uid != geteuid())
        *error = "folder " + folder + " belongs to user " + std::to_string(info.st_uid) + ", not to this user (" +
                 std::to_string(geteuid()) + ")";
    else if (info.st_mode & 077)
        *error = "folder " + folder + " is open to other users (mode " + mode + "); it must have mode 0700";
    else
        return true;
    return false;
}

bool PeerIsThisUser(int socket, std::string* error)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    // SO_PEERCRED reports the peer's credentials from when the connection was made; only its uid
    // is compared, and against the effective uid.
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        *error = std::string("peer credentials: ") + std::strerror(errno);
        return false;
    }
    if (peer.uid != geteuid()) {
        *error = "the peer (pid " + std::to_string(peer.pid) + ") runs as user " + std::to_string(peer.uid) +
                 ", not as this user (" + std::to_string(geteuid()) + ")";
        return false;
    }
    return true;
}


} // namespace pelgar::win32::protocol
