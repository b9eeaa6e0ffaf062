// Named pipes as Unix sockets: "\\.\pipe\NAME" is <runtime>/pipe/name (the
// name in lower case, as pipe names ignore case), mode 0600, in a folder of
// mode 0700; both ends check that the peer runs as the same user. Byte pipes
// are stream sockets, message pipes sequenced-packet sockets. The instances
// of one name in this program share one listening socket.
#include "ClientProcess.h"

#include <cerrno>
#include <cwctype>
#include <chrono>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace pelgar::win32;

namespace pelgar::win32 {

namespace {

// The longest name after the prefix that PipeSocketPath accepts; a longer name gives an empty
// path.
constexpr size_t MaxPipeName = 200;

// One listening socket that all server instances of one pipe name in this program share; messages
// and maxInstances come from the first CreateNamedPipeW, and later calls must match the type.
struct Listener {
    std::string path;
    int fd = -1;
    bool messages = false;
    DWORD maxInstances = 1;
    // The number of live server PipeEnds for this name; the last one destroyed closes the socket
    // and unlinks it.
    DWORD instances = 0;
};

std::mutex g_listenersLock;
std::map<std::string, std::shared_ptr<Listener>>* g_listeners = new std::map<std::string, std::shared_ptr<Listener>>;

// Asks the kernel for the connected peer's credentials and returns false when getsockopt fails.
bool SameUser(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

struct PipeEnd {
    std::shared_ptr<Listener> listener; // server end
    int fd = -1;                        // the connection
    bool messages = false;
    // For a message pipe, the bytes of the current message not yet handed to ReadFile; a new
    // message is received only once this is empty.
    std::vector<char> rest; // the unread part of a message read in part

    ~PipeEnd()
    {
        if (fd >= 0)
            close(fd);
        if (!listener)
            return;
        std::lock_guard<std::mutex> held(g_listenersLock);
        // The decrement and removal happen under the map lock, so CreateNamedPipeW never finds a
        // listener whose socket is being closed.
        if (--listener->instances == 0) {
            close(listener->fd);
            unlink(listener->path.c_str());
            g_listeners->erase(listener->path);
        }
    }
};

// The socket path of a pipe name, or "" when the name is not a pipe name.
std::string PipeSocketPath(const std::wstring& name)
{
    const std::wstring prefix = L"\\\\.\\pipe\\";
    // The part after the prefix must be 1 to MaxPipeName characters, so a bare prefix is rejected.
    if (name.size() <= prefix.size() || name.size() - prefix.size() > MaxPipeName)
        return "";
    if (!IsPipeName(name))
        return "";
    std::string leaf;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        wchar_t c = name[i];
        // Only printable ASCII without slashes is kept, so the name stays a single file inside the
        // pipe folder.
        if (c < 0x20 || c > 0x7E || c == L'/' || c == L'\\')
            return "";
        leaf += static_cast<char>(std::tolower(static_cast<int>(c)));
    }
    // These two would name the pipe folder or its parent rather than a file in it.
    if (leaf == "." || leaf == "..")
        return "";
    return CurrentProcess().runtimeFolder() + "/pipe/" + leaf;
}

bool IsPipeName(const std::wstring& name)
{
    const std::wstring prefix = L"\\\\.\\pipe\\";
    if (name.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(name[i]))) != prefix[i])
            return false;
    return true;
}

HANDLE OpenPipeClient(const std::wstring& name)
{
    std::string path = PipeSocketPath(name);
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        Fail(ERROR_BAD_PATHNAME);
        return INVALID_HANDLE_VALUE;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The server's socket type tells byte from message pipes.
    for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        // connect succeeds only while a server socket of this name is listening; a missing file or
        // a stale socket makes it fail.
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            if (!SameUser(fd)) {
                close(fd);
                Fail(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            auto object = std::make_shared<HandleObject>(HandleObject::Kind::Pipe);
            object->pipe = std::make_shared<PipeEnd>();
            object->pipe->fd = fd;
            object->pipe->messages = type == SOCK_SEQPACKET;
            SetLastError(ERROR_SUCCESS);
            return CurrentProcess().addHandle(std::move(object));
        }
        int error = errno;
        close(fd);
        // EPROTOTYPE means the server's socket has the other type, so the loop retries as a
        // sequenced-packet socket; any other error ends the search.
        if (error != EPROTOTYPE)
            break;
    }
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL PipeRead(PipeEnd& pipe, void* buffer, DWORD length, DWORD* done)
{
    *done = 0;
    if (pipe.fd < 0)
        return Fail(ERROR_PIPE_NOT_CONNECTED);
    if (pipe.messages) {
        if (pipe.rest.empty()) {
            // Learn the message's length, then take all of it.
            ssize_t size;
            // MSG_PEEK with MSG_TRUNC reports the full length of the next message without
            // consuming it, so rest can be sized to hold the whole message.
            do
                size = recv(pipe.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
            while (size < 0 && errno == EINTR);
            if (size <= 0)
                return Fail(ERROR_BROKEN_PIPE);
            pipe.rest.resize(static_cast<size_t>(size));
            if (recv(pipe.fd, pipe.rest.data(), pipe.rest.size(), 0) != size) {
                pipe.rest.clear();
                return Fail(ERROR_BROKEN_PIPE);
            }
        }
        // Example: a 10-byte message read with length 4 returns 4 bytes with ERROR_MORE_DATA, then
        // 4 more with ERROR_MORE_DATA, then the last 2 with TRUE.
        size_t n = std::min<size_t>(length, pipe.rest.size());
        std::memcpy(buffer, pipe.rest.data(), n);
        pipe.rest.erase(pipe.rest.begin(), pipe.rest.begin() + static_cast<ptrdiff_t>(n));
        *done = static_cast<DWORD>(n);
        return pipe.rest.empty() ? TRUE : Fail(ERROR_MORE_DATA);
    }
    // recv with zero length would return 0, which the check below would report as a broken pipe.
    if (length == 0)
        return TRUE;
    ssize_t n;
    do
        n = recv(pipe.fd, buffer, length, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return Fail(ERROR_BROKEN_PIPE);
    *done = static_cast<DWORD>(n);
    return TRUE;
}

BOOL PipeWrite(PipeEnd& pipe, const void* buffer, DWORD length, DWORD* done)
{
    *done = 0;
    if (pipe.fd < 0)
        return Fail(ERROR_PIPE_NOT_CONNECTED);
    auto* p = static_cast<const char*>(buffer);
    size_t left = length;
    // A stream send may accept only part of the buffer, so byte pipes loop until everything is
    // sent; a sequenced-packet send carries the whole message at once, so message pipes make one
    // send.
    do {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // program.
        ssize_t n = send(pipe.fd, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : ERROR_BROKEN_PIPE);
        }
        p += n;
        left -= static_cast<size_t>(n);
        *done += static_cast<DWORD>(n);
    } while (left && !pipe.messages);
    return TRUE;
}

} // namespace pelgar::win32

namespace {

std::shared_ptr<PipeEnd> PipeOf(HANDLE handle)
{
    auto object = CurrentProcess().handle(handle);
    return object && object->kind == HandleObject::Kind::Pipe ? object->pipe : nullptr;
}

} // namespace

extern "C" {

HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD, DWORD,
                               DWORD, LPSECURITY_ATTRIBUTES)
{
    std::string path = lpName ? PipeSocketPath(lpName) : "";
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        Fail(ERROR_INVALID_NAME_FOR_PIPE);
        return INVALID_HANDLE_VALUE;
    }
    // PIPE_ACCESS_DUPLEX holds both the inbound and the outbound bit, so access is zero only when
    // neither is asked for.
    DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
    // Only the message type, message read mode and nowait bits may be set; byte type, byte read
    // mode and wait are the zero values.
    if (access == 0 || nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES ||
        (dwPipeMode & ~static_cast<DWORD>(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT))) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((dwOpenMode & FILE_FLAG_OVERLAPPED) || (dwPipeMode & PIPE_NOWAIT)) {
        Fail(ERROR_CALL_NOT_IMPLEMENTED); // blocking pipes only
        return INVALID_HANDLE_VALUE;
    }
    bool messages = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
    if (!messages && (dwPipeMode & PIPE_READMODE_MESSAGE)) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Held across the lookup, socket creation and registration, so two threads creating the same
    // name end up sharing one listener.
    std::lock_guard<std::mutex> held(g_listenersLock);
    std::shared_ptr<Listener> listener;
    if (auto it = g_listeners->find(path); it != g_listeners->end()) {
        listener = it->second;
        // A later instance may not ask to be the first one, nor switch between byte and message
        // type.
        if ((dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) || listener->messages != messages) {
            Fail(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (listener->instances >= listener->maxInstances) {
            Fail(ERROR_PIPE_BUSY);
            return INVALID_HANDLE_VALUE;
        }
    } else {
        std::string folder = path.substr(0, path.find_last_of('/'));
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        chmod(folder.c_str(), 0700);
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int type = messages ? SOCK_SEQPACKET : SOCK_STREAM;
        // A live socket of that name belongs to another program's pipe.
        for (int probeType : {SOCK_STREAM, SOCK_SEQPACKET}) {
            int probe = socket(AF_UNIX, probeType | SOCK_CLOEXEC, 0);
            bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            if (probe >= 0)
                close(probe);
            if (live) {
                Fail(ERROR_PIPE_BUSY);
                return INVALID_HANDLE_VALUE;
            }
        }
        // Removes a stale socket file left by a program that has ended, which would otherwise make
        // bind fail.
        unlink(path.c_str());
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
            if (fd >= 0)
                close(fd);
            Fail(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        listener = std::make_shared<Listener>();
        listener->path = path;
        listener->fd = fd;
        listener->messages = messages;
        listener->maxInstances = nMaxInstances;
        (*g_listeners)[path] = listener;
    }
    // Each server handle counts as one instance whether or not a client is connected; ~PipeEnd
    // gives the instance back.
    ++listener->instances;
    auto object = std::make_shared<HandleObject>(HandleObject::Kind::Pipe);
    object->pipe = std::make_shared<PipeEnd>();
    object->pipe->listener = listener;
    object->pipe->messages = messages;
    SetLastError(ERROR_SUCCESS);
    return CurrentProcess().addHandle(std::move(object));
}

BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    if (lpOverlapped)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    auto pipe = PipeOf(hNamedPipe);
    if (!pipe || !pipe->listener)
        return Fail(ERROR_INVALID_HANDLE);
    if (pipe->fd >= 0)
        return Fail(ERROR_PIPE_CONNECTED);
    for (;;) {
        // Blocks until some client connects; all instances of one name accept on the same
        // listening socket.
        int fd = accept4(pipe->listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return Fail(ERROR_BROKEN_PIPE);
        }
        // A connection from another user is closed and the wait goes on, rather than the call
        // failing.
        if (!SameUser(fd)) {
            close(fd); // another user's program: not a client of ours
            continue;
        }
        pipe->fd = fd;
        return TRUE;
    }
}

BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe)
{
    auto pipe = PipeOf(hNamedPipe);
    if (!pipe || !pipe->listener)
        return Fail(ERROR_INVALID_HANDLE);
    if (pipe->fd >= 0)
        close(pipe->fd);
    pipe->fd = -1;
    // Drops any part of a message the previous client sent, so the next client cannot read it.
    pipe->rest.clear();
    return TRUE;
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut)
{
    std::string path = lpNamedPipeName ? PipeSocketPath(lpNamedPipeName) : "";
    if (path.empty())
        return Fail(ERROR_BAD_PATHNAME);
    // The deadline is ignored for NMPWAIT_WAIT_FOREVER; the default wait is 50 ms.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? 50 : nTimeOut);
    for (;;) {
        struct stat info;
        // Checks only that the socket file exists, every 5 ms; this does not tell whether an
        // instance is free.
        if (stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            return TRUE;
        if (nTimeOut != NMPWAIT_WAIT_FOREVER && std::chrono::steady_clock::now() >= deadline)
            return Fail(ERROR_SEM_TIMEOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    if (lpOverlapped)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    auto pipe = PipeOf(hFile);
    if (!pipe)
        return Fail(CurrentProcess().handle(hFile) ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_INVALID_HANDLE);
    DWORD done = 0;
    BOOL ok = PipeRead(*pipe, lpBuffer, nNumberOfBytesToRead, &done);
    // The count is stored on failure too, so a partial message read with ERROR_MORE_DATA reports
    // how much arrived.
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = done;
    return ok;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    if (lpOverlapped)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    auto pipe = PipeOf(hFile);
    if (!pipe)
        return Fail(CurrentProcess().handle(hFile) ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_INVALID_HANDLE);
    DWORD done = 0;
    BOOL ok = PipeWrite(*pipe, lpBuffer, nNumberOfBytesToWrite, &done);
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = done;
    return ok;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    // Writes reach the peer's socket at once; nothing is held back.
    return PipeOf(hFile) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

} // extern "C"
