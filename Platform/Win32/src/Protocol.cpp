#include <pelgar/win32/Protocol.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pelgar::win32::protocol {

namespace {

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
    if (frame->fd >= 0)
        close(frame->fd);
    frame->fd = -1;
    FrameHeader header;
    if (!ReadAll(socket, &header, sizeof header, &frame->fd))
        return false;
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
    if (const char* explicitPath = std::getenv("PELGAR_MACHINE"); explicitPath && *explicitPath)
        return explicitPath;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/pelgar/machine.sock";
    return "/tmp/pelgar-" + std::to_string(getuid()) + "/machine.sock";
}

bool SafeCopy(void* destination, const void* source, size_t length, bool sourceIsForeign)
{
    if (length == 0)
        return true;
    iovec local{sourceIsForeign ? destination : const_cast<void*>(source), length};
    iovec remote{sourceIsForeign ? const_cast<void*>(source) : destination, length};
    ssize_t n = sourceIsForeign ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0)
                                : process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(length))
        return true;
    if (n >= 0 || (errno != EPERM && errno != ENOSYS))
        return false;
    // Where process_vm_* is not permitted, a pipe does it (EFAULT on a bad address).
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    bool ok = true;
    auto* from = static_cast<const char*>(source);
    auto* to = static_cast<char*>(destination);
    while (ok && length) {
        size_t chunk = length < 4096 ? length : 4096;
        ok = write(fds[1], from, chunk) == static_cast<ssize_t>(chunk) &&
             read(fds[0], to, chunk) == static_cast<ssize_t>(chunk);
        from += chunk;
        to += chunk;
        length -= chunk;
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
}

} // namespace pelgar::win32::protocol
