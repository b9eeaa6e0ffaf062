/*
 * Keeps one client process's link to the machine over a Unix stream socket, together with its
 * handle table, window classes and the memory mappings the machine asked for. A request from any
 * thread gets a fresh id, is written under sendLock_, and blocks on replied_ until the single
 * reader thread files the matching Reply or the connection ends. The same reader serves the
 * machine's up-calls (reads, writes, probes and maps of this process's memory), passes wave events
 * on and forwards pushed messages to thread queues. The program's default process is made lazily
 * at first use and connects at its first request; ProcessScope lets a thread act as another
 * process for a while.
 */
#include "ClientProcess.h"

#include "MessageQueue.h"

#include <pelgar/win32/Client.h>

#include <dbt.h>

#include <cstddef>
#include <cstdio>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelgar::win32 {

using namespace protocol;

namespace {

// Granularity for UpProbe's page walk and for the page alignment UpMap demands of offset and
// length.
constexpr uintptr_t PageSize = 4096;

std::mutex g_defaultLock;
std::string g_socketPath;        // explicit choice, before first use
// Heap-allocated once by CurrentProcessShared and never deleted, so the default process is never
// destroyed.
std::shared_ptr<ClientProcess>* g_default = nullptr;
// Set only through ProcessScope; when non-null it wins over the default process for this thread.
thread_local std::shared_ptr<ClientProcess> t_override;

// A reply payload holding only a 4-byte status, for up-calls that return no data.
std::vector<char> StatusOnly(int32_t s)
{
    PayloadWriter w;
    w.i32(s);
    return w.data();
}

std::string ProgramName()
{
    char buffer[256];
    // readlink does not terminate the buffer, so n gives the length; one byte is held back, so a
    // longer path is cut to 255 bytes.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "process";
    std::string path(buffer, static_cast<size_t>(n));
    // npos + 1 wraps to 0, so a path without a slash is kept whole; "/usr/bin/app" gives "app".
    return path.substr(path.find_last_of('/') + 1);
}

} // namespace

// Closes the owned descriptor when the last shared reference goes, so an object still held
// elsewhere keeps its descriptor after leaving the handle table.
HandleObject::~HandleObject()
{
    if (fd >= 0)
        close(fd);
}

ClientProcess::ClientProcess(int socket, std::string path, std::string name)
    : path_(std::move(path)), name_(std::move(name))
{
    // An already connected socket: the reader starts before Hello is sent, because request blocks
    // until the reader files the reply.
    if (socket >= 0) {
        std::lock_guard<std::mutex> held(connectLock_);
        socket_ = socket;
        everConnected_ = true;
        reader_ = std::thread([this] { readLoop(); });
        PayloadWriter hello;
        hello.u32(Version);
        hello.string(name_);
        std::vector<char> answer;
        int32_t s;
        bool ok = request(FrameType::Hello, hello.data(), &s, &answer);
        PayloadReader r(answer);
        // When Hello fails processId_ stays 0, and processId() then falls back to getpid().
        processId_ = ok ? r.u32() : 0;
    }
}

ClientProcess::~ClientProcess()
{
    // shutdown wakes the reader out of its blocking receive so join can return; the socket is
    // closed only after the reader has stopped using it.
    ForgetLocalWindows(this);
    if (socket_ >= 0)
        shutdown(socket_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    if (socket_ >= 0)
        close(socket_);
    // Any mapping UpMap made and UpUnmap did not undo is released here.
    std::lock_guard<std::mutex> held(mappingsLock_);
    for (const auto& [address, length] : mappings_)
        munmap(reinterpret_cast<void*>(address), length);
}

// Called with connectLock_ held. Once a socket exists the answer is only whether the reader has
// seen it end, so a broken connection is never reopened; without a socket, each call retries the
// connect.
bool ClientProcess::connectLocked()
{
    if (socket_ >= 0)
        return !broken_;
    if (path_.empty())
        return false;
    sockaddr_un address{};
    // sun_path must also hold the terminating null, so a path of sizeof sun_path bytes or more is
    // refused.
    if (path_.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false; // no machine yet; the next call tries again
    }
    // The machine serves our up-calls: it reads and writes our memory. Only
    // a socket in a folder of our own that nobody else can enter, served by
    // a process of our own user, is the machine; nothing is sent to another.
    std::string error;
    if (!TrustedSocketFolder(path_, &error) || !PeerIsThisUser(fd, &error)) {
        close(fd);
        refuseMachine(error);
        return false;
    }
    socket_ = fd;
    everConnected_ = true;
    // As in the constructor, the reader must run before Hello; a detached reader is never joined
    // by the destructor.
    reader_ = std::thread([this] { readLoop(); });
    if (detachReader_)
        reader_.detach();
    PayloadWriter hello;
    hello.u32(Version);
    hello.string(name_);
    std::vector<char> answer;
    int32_t s;
    // The Hello goes straight to request, which skips connected() for this frame type.
    if (!request(FrameType::Hello, hello.data(), &s, &answer))
        return false;
    PayloadReader r(answer);
    processId_ = r.u32();
    return true;
}

void ClientProcess::refuseMachine(const std::string& reason)
{
    // Said once per reason: every call that needs the machine tries again.
    if (reason == refusedReason_)
        return;
    refusedReason_ = reason;
    std::fprintf(stderr, "pelgar: not using the machine socket %s: %s\n", path_.c_str(), reason.c_str());
}

bool ClientProcess::connected()
{
    std::lock_guard<std::mutex> held(connectLock_);
    return connectLocked();
}

uint32_t ClientProcess::processId()
{
    // connected() may try to connect first; with no machine, or a Hello that gave no id, the
    // host's own pid is reported.
    return connected() && processId_ ? processId_ : static_cast<uint32_t>(getpid());
}

std::string ClientProcess::runtimeFolder() const
{
    // With no path of its own the default socket path is used; "/tmp/m/sock" gives "/tmp/m" and a
    // bare "sock" gives ".".
    std::string path = path_.empty() ? DefaultMachineSocketPath() : path_;
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool ClientProcess::request(FrameType type, const std::vector<char>& payload, int32_t* status,
                            std::vector<char>* answer)
{
    // Hello skips connected() because it is sent from connectLocked and the constructor while
    // connectLock_ is held; locking it again would deadlock.
    if (type != FrameType::Hello && !connected())
        return false;
    // Pending lives on this stack frame; it is registered under lock_ and always erased under
    // lock_ before returning, so the reader and failPending never touch it after this frame ends.
    Pending pending;
    uint64_t id;
    {
        std::lock_guard<std::mutex> held(lock_);
        if (broken_)
            return false;
        id = nextRequest_++;
        pending_[id] = &pending;
    }
    bool sent;
    {
        // sendLock_ keeps this frame from interleaving on the socket with other requests and with
        // up-call answers sent by the reader.
        std::lock_guard<std::mutex> held(sendLock_);
        sent = SendFrame(socket_, type, id, payload);
    }
    std::unique_lock<std::mutex> held(lock_);
    if (sent)
        replied_.wait(held, [&] { return pending.done; });
    pending_.erase(id);
    if (!sent || pending.failed)
        return false;
    *status = pending.status;
    if (answer)
        *answer = std::move(pending.answer);
    return true;
}

// Marks the connection broken so later requests fail at once, and wakes every waiter with failed
// set.
void ClientProcess::failPending()
{
    std::lock_guard<std::mutex> held(lock_);
    broken_ = true;
    for (auto& [id, p] : pending_) {
        p->failed = true;
        p->done = true;
    }
    replied_.notify_all();
}

// An fd of 0 or more travels with the reply; UpEvent uses this to hand over an event's descriptor.
void ClientProcess::answer(uint64_t id, const std::vector<char>& payload, int fd)
{
    std::lock_guard<std::mutex> held(sendLock_);
    SendFrame(socket_, FrameType::UpReply, id, payload, fd);
}

// Runs on the reader thread until ReceiveFrame returns false; only then are waiters failed and
// WaveProcessGone told.
void ClientProcess::readLoop()
{
    Frame frame;
    bool malformed = false;
    while (ReceiveFrame(socket_, &frame, &malformed)) {
        if (frame.type == FrameType::Reply) {
            std::lock_guard<std::mutex> held(lock_);
            // Replies for ids no longer pending, such as a request that already gave up, are
            // dropped.
            auto it = pending_.find(frame.id);
            if (it == pending_.end())
                continue;
            PayloadReader r(frame.payload);
            // The first 4 bytes are the status and the rest is the answer; a reply shorter than 4
            // bytes leaves the answer empty.
            it->second->status = r.i32();
            if (frame.payload.size() >= 4)
                it->second->answer.assign(frame.payload.begin() + 4, frame.payload.end());
            it->second->done = true;
            replied_.notify_all();
        } else if (frame.type == FrameType::Message || frame.type == FrameType::DeviceChange) {
            deliverPush(frame);
        } else if (frame.type == FrameType::WaveDone || frame.type == FrameType::WaveEnded) {
            DeliverWaveEvent(this, frame);
        } else {
            // Any other type is taken as an up-call; serveUpcall ignores types it does not know.
            serveUpcall(frame);
        }
    }
    failPending();
    WaveProcessGone(this);
}

void ClientProcess::serveUpcall(Frame& frame)
{
    PayloadReader r(frame.payload);
    switch (frame.type) {
    case FrameType::UpRead: {
        uint64_t address = r.u64();
        uint32_t length = r.u32();
        // length is capped at MaxPayload - 4 so the status plus the copied bytes fit one reply
        // payload.
        if (!r.done() || length > MaxPayload - 4)
            return answer(frame.id, StatusOnly(status::InvalidParameter));
        PayloadWriter w;
        w.i32(status::Success);
        w.data().resize(4 + length);
        // An unreadable source range answers AccessViolation instead of faulting this process.
        if (!SafeCopy(w.data().data() + 4, reinterpret_cast<const void*>(address), length, true))
            return answer(frame.id, StatusOnly(status::AccessViolation));
        return answer(frame.id, w.data());
    }
    case FrameType::UpWrite: {
        uint64_t address = r.u64();
        // All bytes after the address are the data to write, so the write length is implied by the
        // frame size.
        size_t length = r.remaining();
        const char* bytes = r.span(length);
        bool ok = r.ok() && SafeCopy(reinterpret_cast<void*>(address), bytes, length, false);
        return answer(frame.id, StatusOnly(ok ? status::Success : status::AccessViolation));
    }
    case FrameType::UpProbe: {
        uint64_t address = r.u64();
        uint64_t length = r.u64();
        r.u8();
        if (!r.done())
            return answer(frame.id, StatusOnly(status::InvalidParameter));
        // One byte of every page of the range must be readable.
        for (uint64_t page = address & ~(PageSize - 1); page < address + length; page += PageSize) {
            char byte;
            uint64_t at = page < address ? address : page;
            if (!SafeCopy(&byte, reinterpret_cast<const void*>(at), 1, true))
                return answer(frame.id, StatusOnly(status::AccessViolation));
        }
        return answer(frame.id, StatusOnly(status::Success));
    }
    case FrameType::UpMap: {
        // The pages' own memory object comes with the request: mapped, then
        // closed, so the process holds the mapping and no descriptor.
        uint64_t offset = r.u64();
        uint64_t length = r.u64();
        bool writable = r.u8();
        // The descriptor must come with the frame, and offset and length must be whole pages:
        // offset 0x1800 or length 0 is refused.
        if (!r.done() || frame.fd < 0 || length == 0 || offset % PageSize || length % PageSize)
            return answer(frame.id, StatusOnly(status::InvalidParameter));
        void* p = mmap(nullptr, length, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, frame.fd,
                       static_cast<off_t>(offset));
        // The descriptor is closed whether or not mmap succeeded; a MAP_SHARED mapping stays valid
        // without it, and frame.fd is set to -1 so it is not used again.
        close(frame.fd);
        frame.fd = -1;
        if (p == MAP_FAILED)
            return answer(frame.id, StatusOnly(status::InsufficientResources));
        {
            std::lock_guard<std::mutex> held(mappingsLock_);
            // Recorded so UpUnmap can check the exact range and the destructor can release what is
            // left.
            mappings_[reinterpret_cast<uintptr_t>(p)] = length;
        }
        PayloadWriter w;
        w.i32(status::Success);
        w.u64(reinterpret_cast<uintptr_t>(p));
        return answer(frame.id, w.data());
    }
    case FrameType::UpUnmap: {
        uint64_t address = r.u64();
        uint64_t length = r.u64();
        std::lock_guard<std::mutex> held(mappingsLock_);
        auto it = mappings_.find(address);
        // Only a range UpMap returned, with its exact length, may be unmapped, so partial unmaps
        // are refused; the lock is held across check and munmap so two requests cannot both unmap
        // one entry.
        if (!r.done() || it == mappings_.end() || it->second != length)
            return answer(frame.id, StatusOnly(status::InvalidParameter));
        munmap(reinterpret_cast<void*>(address), length);
        mappings_.erase(it);
        return answer(frame.id, StatusOnly(status::Success));
    }
    case FrameType::UpEvent: {
        uint64_t value = r.u64();
        // value names an entry of this process's handle table; only an event's eventfd is passed
        // back, so the machine can signal it.
        auto object = handle(reinterpret_cast<HANDLE>(value));
        if (!r.done() || !object)
            return answer(frame.id, StatusOnly(status::InvalidHandle));
        if (object->kind != HandleObject::Kind::Event)
            return answer(frame.id, StatusOnly(status::ObjectTypeMismatch));
        return answer(frame.id, StatusOnly(status::Success), object->fd);
    }
    default:
        // Not something a machine sends; nothing to answer.
        return;
    }
}

// Turns a pushed Message or DeviceChange frame into a queued message for the thread it names; a
// frame the reader does not report done(), or whose thread has no queue, is dropped.
void ClientProcess::deliverPush(Frame& frame)
{
    PayloadReader r(frame.payload);
    QueuedMessage m;
    m.msg.hwnd = reinterpret_cast<HWND>(r.u64());
    DWORD thread = r.u32();
    if (frame.type == FrameType::Message) {
        m.msg.message = r.u32();
        m.msg.wParam = r.u64();
        m.msg.lParam = r.i64();
    } else {
        m.msg.message = WM_DEVICECHANGE;
        m.msg.wParam = r.u32();
        GUID guid;
        r.guid(&guid);
        std::wstring link = r.wstring();
        // The record is the header up to dbcc_name plus the link and its terminating null, so a
        // 10-character link needs 11 wide characters after the header; it is never smaller than
        // the struct itself.
        size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (link.size() + 1) * sizeof(WCHAR);
        size = std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W));
        // m.record owns the buffer lParam points into, so the pointer stays valid as long as the
        // queued message keeps its record.
        m.record = std::make_shared<std::vector<char>>(size);
        auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(m.record->data());
        record->dbcc_size = static_cast<DWORD>(size);
        record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record->dbcc_classguid = guid;
        std::memcpy(record->dbcc_name, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
        m.msg.lParam = reinterpret_cast<LPARAM>(record);
    }
    if (!r.done())
        return;
    if (auto queue = QueueOfThread(thread))
        queue->post(std::move(m));
}

HANDLE ClientProcess::addHandle(std::shared_ptr<HandleObject> object)
{
    std::lock_guard<std::mutex> held(handlesLock_);
    // Handle values start at 0x1000 and step by 4 (0x1000, 0x1004, ...) and are never reused
    // within a process.
    uintptr_t value = nextHandle_;
    nextHandle_ += 4;
    handles_[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> ClientProcess::handle(HANDLE h)
{
    std::lock_guard<std::mutex> held(handlesLock_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
    return it == handles_.end() ? nullptr : it->second;
}

// Removes the entry and hands back the table's reference; the object itself lives on while other
// holders keep it.
std::shared_ptr<HandleObject> ClientProcess::takeHandle(HANDLE h)
{
    std::lock_guard<std::mutex> held(handlesLock_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
    if (it == handles_.end())
        return nullptr;
    auto object = std::move(it->second);
    handles_.erase(it);
    return object;
}

// Classes share handlesLock_ with the handle table; emplace keeps an existing registration, so a
// duplicate name returns false.
bool ClientProcess::registerClass(const std::wstring& name, WindowClass wc)
{
    std::lock_guard<std::mutex> held(handlesLock_);
    return classes_.emplace(name, wc).second;
}

bool ClientProcess::unregisterClass(const std::wstring& name)
{
    std::lock_guard<std::mutex> held(handlesLock_);
    return classes_.erase(name) != 0;
}

bool ClientProcess::findClass(const std::wstring& name, WindowClass* wc)
{
    std::lock_guard<std::mutex> held(handlesLock_);
    auto it = classes_.find(name);
    if (it == classes_.end())
        return false;
    *wc = it->second;
    return true;
}

// A thread's ProcessScope override wins; otherwise the default process is made once under
// g_defaultLock from the path chosen by SetMachineSocket or the default path.
std::shared_ptr<ClientProcess> CurrentProcessShared()
{
    if (t_override)
        return t_override;
    std::lock_guard<std::mutex> held(g_defaultLock);
    if (!g_default) {
        std::string path = g_socketPath.empty() ? DefaultMachineSocketPath() : g_socketPath;
        g_default = new std::shared_ptr<ClientProcess>(std::make_shared<ClientProcess>(-1, path, ProgramName()));
        (*g_default)->livesAsLongAsTheProgram();
    }
    return *g_default;
}

ClientProcess& CurrentProcess()
{
    // The program's own process lives as long as the program.
    return *CurrentProcessShared();
}

// The path can only be chosen before the default process exists; afterwards this returns false and
// the process keeps its path.
bool SetMachineSocket(const std::string& path)
{
    std::lock_guard<std::mutex> held(g_defaultLock);
    if (g_default)
        return false;
    g_socketPath = path;
    return true;
}

// Already connected through connectedSocket, so its Hello runs in the constructor.
std::shared_ptr<ClientProcess> CreatePseudoProcess(int connectedSocket, const std::string& name)
{
    return std::make_shared<ClientProcess>(connectedSocket, "", name);
}

// Saves the thread's current override and installs process; the destructor restores the saved one,
// so scopes nest.
ProcessScope::ProcessScope(std::shared_ptr<ClientProcess> process) : previous_(std::move(t_override))
{
    t_override = std::move(process);
}

ProcessScope::~ProcessScope() { t_override = std::move(previous_); }

// The descriptor of the calling thread's message queue.
int MessageQueueFd() { return ThisThreadQueue().fd(); }

} // namespace pelgar::win32
