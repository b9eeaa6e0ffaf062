/*
 * Serves a kernel::Machine to client processes over a Unix stream socket. An accept thread checks
 * each peer's user id and starts a Client, which has a reader thread, a writer thread for queued
 * pushes and, on demand, worker threads for device requests. The reader requires a greeting first,
 * then dispatches each frame in handle: registry, interface and window requests are answered
 * inline, while device opens, closes and controls go to workers so a request a driver holds
 * pending does not stop the reader. Windows, the foreground window and device-change registrations
 * live in one Session shared by all clients under its lock. The server can also call into a client
 * (upcall) and block for its UpReply. When a connection ends, teardown fails those waits, cancels
 * and waits out device requests, runs down open files and drops the client's windows.
 */
#include "MachineServer.h"

#include "SocketProcess.h"

#include <pelgar/kernel/IoManager.h>
#include <pelgar/kernel/Machine.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <deque>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace pelgar::host {

using namespace win32::protocol;

namespace {

// Message and event codes written into pushed Message and DeviceChange frames: WmPowerBroadcast
// for power broadcasts, the other two chosen by whether an interface arrived or was removed.
constexpr uint32_t WmPowerBroadcast = 0x0218;
constexpr uint32_t DbtDeviceArrival = 0x8000;
constexpr uint32_t DbtDeviceRemoveComplete = 0x8004;

// Kernel links are "\??\name"; user programs open "\\?\name" (or "\\.\name").
std::wstring ToUserPath(const std::wstring& link)
{
    if (link.rfind(L"\\??\\", 0) == 0)
        return L"\\\\?\\" + link.substr(4);
    return link;
}

std::wstring ToKernelPath(const std::wstring& path)
{
    // Both user prefixes are four characters long, so both map to the kernel form; a round trip of
    // "\\.\X" therefore comes back as "\\?\X", not in its dot form.
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0)
        return L"\\??\\" + path.substr(4);
    return path;
}

// Builds the reply payload used for every outcome that carries nothing but a 32-bit status.
std::vector<char> StatusOnly(int32_t status)
{
    PayloadWriter w;
    w.i32(status);
    return w.data();
}

// A device file a client opened; closed (cleanup and close reach the
// driver) when the last user lets go: the handle, or a request still running.
// The files a dying client still holds are taken out and run down with it.
struct FileEntry {
    // The ProcessContext of the owning client's SocketProcess; teardown joins all workers and runs
    // down the files before it resets that process, so no entry outlives it.
    kernel::ProcessContext* process;
    PFILE_OBJECT file;
    // Teardown nulls file first (std::exchange) and passes the pointers to RunDownProcess instead,
    // so this destructor only closes files released by closeDevice or by the last running request.
    ~FileEntry()
    {
        if (file)
            kernel::CloseDevice(*process, file);
    }
};

} // namespace

// State shared by every client of one server. Window handles start at 0x10010 and step by 0x10,
// notification tokens start at 1, and a foreground of 0 means none. Owners are weak, so an entry
// never keeps a client alive; each field is read and written under lock.
struct MachineServer::Session {
    struct Window {
        std::weak_ptr<Client> owner;
        uint32_t processId;
        uint32_t thread;
        std::wstring className;
        std::wstring title;
    };
    struct Notification {
        std::weak_ptr<Client> owner;
        uint64_t hwnd;
        GUID interfaceClass;
    };
    mutable std::mutex lock;
    std::map<uint64_t, Window> windows;
    uint64_t nextWindow = 0x10010;
    std::map<uint64_t, Notification> notifications;
    uint64_t nextNotification = 1;
    uint64_t foreground = 0;
};

// One connection. The reader thread runs run; lock guards dead, upcalls, files, the worker pool
// and inFlight; pushLock guards the push queue; sendLock keeps frames from different threads from
// interleaving on the socket.
struct MachineServer::Client final : UpcallChannel, std::enable_shared_from_this<Client> {
    // Lives on the stack of the thread waiting in upcall; the map holds only a pointer to it, and
    // upcall erases that pointer under lock before the wait goes out of scope.
    struct UpcallWait {
        bool done = false;
        bool failed = false;
        std::vector<char> answer;
        int fd = -1;
    };

    MachineServer& server;
    kernel::Machine& machine;
    std::shared_ptr<Session> session;
    int fd;
    // peerPid comes from the socket's credentials; processId is 0 until the greeting, then the id
    // the client is known by (a pseudo id for in-process clients).
    uint32_t peerPid;
    uint32_t processId = 0;
    std::string name;
    std::unique_ptr<SocketProcess> process;
    std::thread reader;
    std::atomic<bool> finished{false};

    std::mutex sendLock;
    std::mutex lock;
    std::condition_variable changed;
    bool dead = false;
    std::map<uint64_t, UpcallWait*> upcalls;
    uint64_t nextUpcall = 1;
    std::map<uint64_t, std::shared_ptr<FileEntry>> files;
    uint64_t nextFile = 0x100;
    // Workers bound to this client: threads that take its device requests
    // one at a time and wait for the next; more start (up to the limit) while
    // all are busy, so a request that pends never holds up another.
    std::vector<std::thread> workers;
    std::condition_variable jobReady;
    std::deque<std::function<void()>> jobs;
    size_t idleWorkers = 0;
    // Counts requests queued or running; startWorker refuses more once it reaches the limit, and
    // teardown waits for it to reach zero.
    size_t inFlight = 0;
    // Messages pushed to this client from elsewhere (posted messages,
    // device-change and power broadcasts) wait here for its writer, so a
    // client that stops reading holds up no one but itself. The queue is
    // bounded: when full, the oldest message is dropped.
    std::thread writer;
    std::mutex pushLock;
    std::condition_variable pushReady;
    std::deque<std::pair<FrameType, std::vector<char>>> pushes;
    bool pushesStopped = false;
    bool pushesDropped = false;

    Client(MachineServer& s, int socket, uint32_t pid)
        : server(s), machine(s.machine_), session(s.session_), fd(socket), peerPid(pid)
    {
    }
    // The socket is closed only when the last shared_ptr goes; teardown and stop use shutdown,
    // which leaves the descriptor valid for threads still holding it.
    ~Client() { close(fd); }

    std::string label() const
    {
        // Before the greeting processId is 0, so the peer's pid names the client.
        return "client " + std::to_string(processId ? processId : peerPid) + (name.empty() ? "" : " (" + name + ")");
    }

    bool send(FrameType type, uint64_t id, const std::vector<char>& payload, int sendFd = -1)
    {
        std::lock_guard<std::mutex> held(sendLock);
        // SendFrame fails, among other cases, when the 2-second send timeout set in startClient
        // expires.
        if (SendFrame(fd, type, id, payload, sendFd))
            return true;
        // Shutting the socket down also makes the reader's ReceiveFrame fail, so run ends and
        // teardown follows.
        shutdown(fd, SHUT_RDWR); // a client that does not read is dropped
        return false;
    }

    // Sends a request to the client and blocks until its UpReply arrives or teardown fails the
    // wait. On success the answer is moved out, and a descriptor that came with the reply goes to
    // the caller if receivedFd is given and is closed otherwise.
    bool upcall(FrameType type, const std::vector<char>& payload, int sendFd, std::vector<char>* answer,
                int* receivedFd) override
    {
        UpcallWait wait;
        uint64_t id;
        {
            std::lock_guard<std::mutex> held(lock);
            if (dead)
                return false;
            // UpcallBit marks server-chosen ids; handle refuses client requests whose id has this
            // bit, so a reply can never be confused with a request.
            id = UpcallBit | nextUpcall++;
            upcalls[id] = &wait;
        }
        bool sent = send(type, id, payload, sendFd);
        std::unique_lock<std::mutex> held(lock);
        // Without a sent frame no reply can come, so the wait is skipped and the call fails at
        // once.
        if (sent)
            changed.wait(held, [&] { return wait.done; });
        // Erased under lock before return, since the map points at the stack variable wait.
        upcalls.erase(id);
        if (!sent || wait.failed) {
            if (wait.fd >= 0)
                close(wait.fd);
            return false;
        }
        *answer = std::move(wait.answer);
        if (receivedFd)
            *receivedFd = wait.fd;
        else if (wait.fd >= 0)
            close(wait.fd);
        return true;
    }

    // Queues a message for this client; false when it is going away.
    bool push(FrameType type, std::vector<char> payload)
    {
        bool firstDrop = false;
        {
            std::lock_guard<std::mutex> held(pushLock);
            if (pushesStopped)
                return false;
            if (pushes.size() >= server.limits_.pushesPerClient) {
                pushes.pop_front();
                // pushesDropped is never cleared, so the warning is logged once per client; the
                // log call is made after pushLock is released.
                firstDrop = !pushesDropped;
                pushesDropped = true;
            }
            pushes.emplace_back(type, std::move(payload));
            pushReady.notify_one();
        }
        if (firstDrop)
            server.log_(label() + ": does not read its messages; dropping the oldest");
        return true;
    }

    // The writer: sends queued messages in order. A client that takes none
    // for the send timeout is dropped (its connection shut down).
    void writePushes()
    {
        std::unique_lock<std::mutex> held(pushLock);
        for (;;) {
            pushReady.wait(held, [&] { return pushesStopped || !pushes.empty(); });
            if (pushesStopped)
                return;
            auto [type, payload] = std::move(pushes.front());
            pushes.pop_front();
            held.unlock();
            bool sent = send(type, 0, payload);
            held.lock();
            if (!sent) {
                pushesStopped = true;
                pushes.clear();
                return;
            }
        }
    }

    // Called from teardown after the socket is shut down, so a writer blocked in send returns and
    // can be joined.
    void stopPushes()
    {
        {
            std::lock_guard<std::mutex> held(pushLock);
            pushesStopped = true;
            pushes.clear();
            pushReady.notify_all();
        }
        if (writer.joinable())
            writer.join();
    }

    // Runs job on a worker bound to this client; false when too many
    // requests are already running.
    bool startWorker(std::function<void()> job)
    {
        std::lock_guard<std::mutex> held(lock);
        if (inFlight >= server.limits_.requestsInFlightPerClient)
            return false;
        ++inFlight;
        jobs.push_back(std::move(job));
        if (idleWorkers > 0)
            jobReady.notify_one();
        else
            workers.emplace_back([this] { work(); });
        return true;
    }

    // Each worker counts itself idle while waiting. Jobs queued before dead is set still run,
    // because a worker returns only when dead is set and the queue is empty.
    void work()
    {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            ++idleWorkers;
            jobReady.wait(held, [&] { return dead || !jobs.empty(); });
            --idleWorkers;
            if (jobs.empty())
                return; // dead and nothing left to do
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            held.unlock();
            job();
            held.lock();
            // Notifying changed wakes teardown, which waits for inFlight to reach zero.
            --inFlight;
            changed.notify_all();
        }
    }

    // Only logs; the caller must also return false (or break) so the connection closes.
    void refuse(const std::string& reason) { server.log_(label() + ": refused: " + reason + "; disconnecting"); }

    void run();
    bool handle(Frame& frame);
    void teardown();
    void openDevice(uint64_t id, std::wstring path);
    void deviceControl(uint64_t id, std::vector<char> payload);
    void closeDevice(uint64_t id, uint64_t file);
};

// Reader loop. The first frame must be a Hello carrying the protocol version and a name, with
// nothing after them; any failure ends the loop, and every way out of it goes through teardown and
// then sets finished for reapFinished.
void MachineServer::Client::run()
{
    Frame frame;
    bool malformed = false;
    bool greeted = false;
    while (ReceiveFrame(fd, &frame, &malformed)) {
        if (!greeted) {
            PayloadReader r(frame.payload);
            uint32_t version = r.u32();
            name = r.string();
            if (frame.type != FrameType::Hello || !r.done() || version != Version) {
                refuse(frame.type != FrameType::Hello ? "first frame is not a greeting" : "bad greeting");
                break;
            }
            greeted = true;
            processId = peerPid;
            // A peer with the server's own pid is an in-process client from connectInProcess; it
            // gets a pseudo id counted upward from 0x40000000 by a static counter shared by every
            // server in the process.
            if (peerPid == static_cast<uint32_t>(getpid())) {
                static std::atomic<uint32_t> pseudo{0x40000000};
                processId = pseudo++;
            }
            // The SocketProcess is created only after a valid greeting, so teardown checks process
            // before cancelling or running down.
            process = std::make_unique<SocketProcess>(*this, processId, name);
            PayloadWriter w;
            w.i32(status::Success);
            w.u32(processId);
            if (!send(FrameType::Reply, frame.id, w.data()))
                break;
            continue;
        }
        if (!handle(frame))
            break;
    }
    if (malformed)
        refuse("malformed frame header");
    // A descriptor received with the frame that ended the loop would otherwise leak; handle sets
    // frame.fd to -1 when it takes one.
    if (frame.fd >= 0)
        close(frame.fd);
    teardown();
    finished = true;
}

// Returns false to close the connection. A case that cannot parse its payload breaks out of the
// switch and falls to the malformed-payload refusal at the end; most requests are answered here,
// and send's result becomes the return value.
bool MachineServer::Client::handle(Frame& frame)
{
    PayloadReader r(frame.payload);
    const uint64_t id = frame.id;
    // Descriptors are taken only with answers to up-calls; any other frame carrying one is a
    // protocol error.
    if (frame.fd >= 0 && frame.type != FrameType::UpReply) {
        refuse("a descriptor came with a request");
        return false;
    }
    if ((id & UpcallBit) && frame.type != FrameType::UpReply) {
        refuse("request id in the up-call range");
        return false;
    }
    switch (frame.type) {
    case FrameType::UpReply: {
        std::lock_guard<std::mutex> held(lock);
        auto it = upcalls.find(id);
        // The 4-byte minimum makes sure the answer holds at least a 32-bit status.
        if (it == upcalls.end() || frame.payload.size() < 4) {
            refuse("answer to no up-call");
            return false;
        }
        it->second->answer = std::move(frame.payload);
        // Ownership of the descriptor moves to the waiting upcall; clearing frame.fd keeps run
        // from closing it.
        it->second->fd = frame.fd;
        frame.fd = -1;
        it->second->done = true;
        changed.notify_all();
        return true;
    }
    case FrameType::EnumerateInterfaces: {
        GUID guid;
        r.guid(&guid);
        if (!r.done())
            break;
        // Kernel links are turned into user paths before they are sent back.
        auto links = machine.interfaces().enabledLinks(guid);
        PayloadWriter w;
        w.i32(status::Success);
        w.u32(static_cast<uint32_t>(links.size()));
        for (const auto& link : links)
            w.string(ToUserPath(link));
        return send(FrameType::Reply, id, w.data());
    }
    case FrameType::OpenRegistryKey: {
        std::wstring path = r.wstring();
        if (!r.done())
            break;
        ClientRegistry::Key key;
        // A snapshot set by publishRegistry; until one is published it is null and every key
        // reports ObjectNameNotFound.
        auto registry = server.registry();
        if (!registry || !registry->find(path, &key))
            return send(FrameType::Reply, id, StatusOnly(status::ObjectNameNotFound));
        PayloadWriter w;
        w.i32(status::Success);
        w.u32(static_cast<uint32_t>(key.subkeys.size()));
        // Subkeys are keyed by a folded form of their name; only the name as stored is sent.
        for (const auto& [folded, name] : key.subkeys)
            w.string(name);
        w.u32(static_cast<uint32_t>(key.values.size()));
        for (const auto& value : key.values) {
            w.string(value.name);
            w.u32(value.type);
            w.u32(static_cast<uint32_t>(value.data.size()));
            w.bytes(value.data.data(), value.data.size());
        }
        return send(FrameType::Reply, id, w.data());
    }
    case FrameType::OpenDevice: {
        std::wstring path = r.wstring();
        if (!r.done())
            break;
        // Opening may block in a driver, so it runs on a worker; when the in-flight limit is
        // reached the client still gets a reply, with InsufficientResources.
        if (!startWorker([this, id, path] { openDevice(id, path); }))
            return send(FrameType::Reply, id, StatusOnly(status::InsufficientResources));
        return true;
    }
    case FrameType::CloseDevice: {
        uint64_t file = r.u64();
        if (!r.done())
            break;
        if (!startWorker([this, id, file] { closeDevice(id, file); }))
            return send(FrameType::Reply, id, StatusOnly(status::InsufficientResources));
        return true;
    }
    // Layout: file u64, code u32, input address u64, input length u32, output address u64, output
    // length u32, an input-present flag u8, then exactly input-length bytes when that flag is 1.
    // Only the lengths and flag are checked here; deviceControl reads the fields again.
    case FrameType::DeviceControl: {
        r.u64();
        r.u32();
        r.u64();
        uint32_t inLength = r.u32();
        r.u64();
        uint32_t outLength = r.u32();
        uint8_t inPresent = r.u8();
        if (!r.ok() || inLength > MaxIoBuffer || outLength > MaxIoBuffer || inPresent > 1 ||
            r.remaining() != (inPresent ? inLength : 0))
            break;
        // The payload is moved into the job so the worker parses its own copy after the frame is
        // reused.
        if (!startWorker([this, id, payload = std::move(frame.payload)] { deviceControl(id, payload); }))
            return send(FrameType::Reply, id, StatusOnly(status::InsufficientResources));
        return true;
    }
    case FrameType::CreateWindow: {
        uint32_t thread = r.u32();
        std::wstring className = r.wstring();
        std::wstring title = r.wstring();
        if (!r.done() || className.empty())
            break;
        PayloadWriter w;
        {
            std::lock_guard<std::mutex> held(session->lock);
            // The per-process limit is counted by scanning every window of the session.
            size_t mine = 0;
            for (const auto& [hwnd, window] : session->windows)
                mine += window.processId == processId;
            if (mine >= server.limits_.windowsPerClient) {
                w.i32(status::InsufficientResources);
            } else {
                // Handles are never reused: the first window gets 0x10010, the next 0x10020, and
                // so on.
                uint64_t hwnd = session->nextWindow;
                session->nextWindow += 0x10;
                session->windows[hwnd] = Session::Window{weak_from_this(), processId, thread, className, title};
                w.i32(status::Success);
                w.u64(hwnd);
            }
        }
        return send(FrameType::Reply, id, w.data());
    }
    case FrameType::DestroyWindow: {
        uint64_t hwnd = r.u64();
        if (!r.done())
            break;
        int32_t result = status::InvalidHandle;
        {
            std::lock_guard<std::mutex> held(session->lock);
            auto it = session->windows.find(hwnd);
            // Only the creating process may destroy a window; removing it also drops notifications
            // registered on it and clears the foreground if it held it.
            if (it != session->windows.end() && it->second.processId == processId) {
                session->windows.erase(it);
                std::erase_if(session->notifications, [&](const auto& n) { return n.second.hwnd == hwnd; });
                if (session->foreground == hwnd)
                    session->foreground = 0;
                result = status::Success;
            }
        }
        return send(FrameType::Reply, id, StatusOnly(result));
    }
    case FrameType::FindWindow: {
        // Class and title are each matched only when their flag is set; both strings are read in
        // either case. The search runs in map order, so the lowest matching handle wins.
        bool hasClass = r.u8();
        std::wstring className = r.wstring();
        bool hasTitle = r.u8();
        std::wstring title = r.wstring();
        if (!r.done())
            break;
        uint64_t found = 0;
        {
            std::lock_guard<std::mutex> held(session->lock);
            for (const auto& [hwnd, window] : session->windows)
                if ((!hasClass || window.className == className) && (!hasTitle || window.title == title)) {
                    found = hwnd;
                    break;
                }
        }
        PayloadWriter w;
        // A miss still carries a handle, 0.
        w.i32(found ? status::Success : status::NotFound);
        w.u64(found);
        return send(FrameType::Reply, id, w.data());
    }
    case FrameType::WindowOwner: {
        uint64_t hwnd = r.u64();
        if (!r.done())
            break;
        PayloadWriter w;
        // This guard lasts to the end of the case, so the session lock is still held while the
        // reply is sent.
        std::lock_guard<std::mutex> held(session->lock);
        auto it = session->windows.find(hwnd);
        w.i32(it != session->windows.end() ? status::Success : status::InvalidHandle);
        w.u32(it != session->windows.end() ? it->second.processId : 0);
        w.u32(it != session->windows.end() ? it->second.thread : 0);
        return send(FrameType::Reply, id, w.data());
    }
    // Any client may post to any window; the message goes into the owner's push queue, not onto
    // the socket directly.
    case FrameType::PostMessage: {
        uint64_t hwnd = r.u64();
        uint32_t message = r.u32();
        uint64_t wParam = r.u64();
        int64_t lParam = r.i64();
        if (!r.done())
            break;
        std::shared_ptr<Client> owner;
        uint32_t thread = 0;
        {
            std::lock_guard<std::mutex> held(session->lock);
            auto it = session->windows.find(hwnd);
            if (it != session->windows.end()) {
                owner = it->second.owner.lock();
                thread = it->second.thread;
            }
        }
        int32_t result = status::InvalidHandle;
        // A window whose owner is already gone reports InvalidHandle; an owner whose queue is
        // stopped reports Unsuccessful.
        if (owner) {
            PayloadWriter push;
            push.u64(hwnd);
            push.u32(thread);
            push.u32(message);
            push.u64(wParam);
            push.i64(lParam);
            result = owner->push(FrameType::Message, push.data()) ? status::Success : status::Unsuccessful;
        }
        return send(FrameType::Reply, id, StatusOnly(result));
    }
    case FrameType::GetForeground: {
        if (!r.done())
            break;
        PayloadWriter w;
        w.i32(status::Success);
        std::lock_guard<std::mutex> held(session->lock);
        w.u64(session->foreground);
        return send(FrameType::Reply, id, w.data());
    }
    case FrameType::SetForeground: {
        uint64_t hwnd = r.u64();
        if (!r.done())
            break;
        int32_t result = status::InvalidHandle;
        {
            std::lock_guard<std::mutex> held(session->lock);
            // Any existing window may become foreground, whichever process owns it.
            if (session->windows.count(hwnd)) {
                session->foreground = hwnd;
                result = status::Success;
            }
        }
        return send(FrameType::Reply, id, StatusOnly(result));
    }
    case FrameType::RegisterNotification: {
        uint64_t hwnd = r.u64();
        GUID guid;
        r.guid(&guid);
        if (!r.done())
            break;
        PayloadWriter w;
        {
            std::lock_guard<std::mutex> held(session->lock);
            auto it = session->windows.find(hwnd);
            size_t mine = 0;
            // Registrations are counted by owner identity; entries whose owner has gone count for
            // no one.
            for (const auto& [token, n] : session->notifications)
                mine += n.owner.lock().get() == this;
            // The window must belong to the caller; that check comes before the limit, so a bad
            // handle reports InvalidHandle even when the client is at its limit.
            if (it == session->windows.end() || it->second.processId != processId) {
                w.i32(status::InvalidHandle);
            } else if (mine >= server.limits_.notificationsPerClient) {
                w.i32(status::InsufficientResources);
            } else {
                uint64_t token = session->nextNotification++;
                session->notifications[token] = Session::Notification{weak_from_this(), hwnd, guid};
                w.i32(status::Success);
                w.u64(token);
            }
        }
        return send(FrameType::Reply, id, w.data());
    }
    case FrameType::UnregisterNotification: {
        uint64_t token = r.u64();
        if (!r.done())
            break;
        int32_t result = status::InvalidHandle;
        {
            std::lock_guard<std::mutex> held(session->lock);
            auto it = session->notifications.find(token);
            // Only the registering client may remove a token; others get InvalidHandle.
            if (it != session->notifications.end() && it->second.owner.lock().get() == this) {
                session->notifications.erase(it);
                result = status::Success;
            }
        }
        return send(FrameType::Reply, id, StatusOnly(result));
    }
    default:
        refuse("unknown frame type " + std::to_string(static_cast<unsigned>(frame.type)));
        return false;
    }
    refuse("malformed payload of frame type " + std::to_string(static_cast<unsigned>(frame.type)));
    return false;
}

// Runs on a worker. The file limit is checked under lock, but the open itself runs without the
// lock so a driver that blocks does not hold up other requests of this client.
void MachineServer::Client::openDevice(uint64_t id, std::wstring path)
{
    {
        std::lock_guard<std::mutex> held(lock);
        if (files.size() >= server.limits_.filesPerClient) {
            send(FrameType::Reply, id, StatusOnly(status::InsufficientResources));
            return;
        }
    }
    PFILE_OBJECT file = nullptr;
    NTSTATUS result = kernel::OpenDevice(*process, ToKernelPath(path), &file);
    PayloadWriter w;
    w.i32(result);
    if (NT_SUCCESS(result)) {
        // Device handles given to the client start at 0x100 and are never reused within a
        // connection.
        std::shared_ptr<FileEntry> entry(new FileEntry{process.get(), file});
        std::lock_guard<std::mutex> held(lock);
        uint64_t handle = nextFile++;
        files[handle] = std::move(entry);
        w.u64(handle);
    }
    send(FrameType::Reply, id, w.data());
}

// Runs on a worker. The handle leaves the map at once, so later requests on it report
// InvalidHandle; the reply is Success even when the driver close waits for a running request.
void MachineServer::Client::closeDevice(uint64_t id, uint64_t file)
{
    std::shared_ptr<FileEntry> entry;
    {
        std::lock_guard<std::mutex> held(lock);
        auto it = files.find(file);
        if (it != files.end()) {
            entry = std::move(it->second);
            files.erase(it);
        }
    }
    bool found = entry != nullptr;
    entry.reset(); // closes unless a request on it still runs
    send(FrameType::Reply, id, StatusOnly(found ? status::Success : status::InvalidHandle));
}

// Runs on a worker; the payload was already checked in handle, so the reads here cannot run past
// it. Holding a copy of the entry keeps the file open for the whole call even if closeDevice
// removes the handle meanwhile.
void MachineServer::Client::deviceControl(uint64_t id, std::vector<char> payload)
{
    PayloadReader r(payload);
    uint64_t file = r.u64();
    uint32_t code = r.u32();
    uint64_t inAddress = r.u64();
    uint32_t inLength = r.u32();
    uint64_t outAddress = r.u64();
    uint32_t outLength = r.u32();
    bool inPresent = r.u8();
    const char* inBytes = inPresent ? r.span(inLength) : nullptr;
    std::shared_ptr<FileEntry> entry;
    {
        std::lock_guard<std::mutex> held(lock);
        auto it = files.find(file);
        if (it != files.end())
            entry = it->second;
    }
    PayloadWriter w;
    if (!entry) {
        w.i32(status::InvalidHandle);
        // Failure reply has the same layout as success: status, information 0, then a 32-bit zero
        // where deferred output would be appended.
        w.u64(0);
        w.u32(0);
    } else {
        ULONG_PTR information = 0;
        // Makes the input bytes sent with the request available to the SocketProcess for the
        // length of the call.
        SocketProcess::PrefetchScope prefetch(inAddress, inBytes, inPresent ? inLength : 0);
        // A buffered request's output is written once, at its end: it goes
        // back with the reply.
        bool buffered = METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED;
        SocketProcess::DeferredOutputScope deferred(*process, outAddress, buffered ? outLength : 0);
        NTSTATUS result = kernel::DeviceIoControl(*process, entry->file, code, reinterpret_cast<void*>(inAddress),
                                                  inLength, reinterpret_cast<void*>(outAddress), outLength, &information);
        w.i32(result);
        w.u64(information);
        deferred.appendTo(w);
    }
    // Dropped before the reply, so when closeDevice already removed the handle, the driver close
    // happens before the client sees this reply.
    entry.reset();
    send(FrameType::Reply, id, w.data());
}

// Runs on the reader thread after its loop ends. Order matters: mark dead and fail waiting upcalls
// first so workers stuck in upcalls return, stop the writer, cancel device requests, join workers,
// and only then run down files and drop the process they depend on.
void MachineServer::Client::teardown()
{
    {
        std::lock_guard<std::mutex> held(lock);
        dead = true;
        for (auto& [id, wait] : upcalls) {
            wait->failed = true;
            wait->done = true;
        }
        changed.notify_all();
        jobReady.notify_all();
    }
    // Also makes any send still in progress on another thread fail instead of waiting out its
    // timeout.
    shutdown(fd, SHUT_RDWR); // a writer blocked in a send returns
    stopPushes();
    // Requests a driver holds pending are cancelled, as for a dying process;
    // again while any is left, since one may reach its driver after a round.
    // A driver that never completes a request and sets no cancel routine
    // holds the teardown up; that is logged.
    if (process) {
        std::unique_lock<std::mutex> held(lock);
        // At most 500 rounds of 10 ms, so cancelling is retried for about 5 seconds before
        // teardown gives up and just logs.
        constexpr int CancelRounds = 500; // 10 ms each
        int round = 0;
        for (; inFlight > 0 && round < CancelRounds; ++round) {
            held.unlock();
            kernel::CancelProcessRequests(*process);
            held.lock();
            changed.wait_for(held, std::chrono::milliseconds(10), [&] { return inFlight == 0; });
        }
        if (inFlight > 0)
            server.log_(label() + ": " + std::to_string(inFlight) +
                        " request(s) not completed after cancelling; waiting for the driver");
    }
    // Requests still running end (their up-calls fail); then every handle
    // is closed, as when a process dies.
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> held(lock);
        // Joining may wait forever on a request a driver never completes; that is the case logged
        // above.
        running.swap(workers); // no new ones start: the reader has stopped
    }
    for (auto& worker : running)
        worker.join();
    std::map<uint64_t, std::shared_ptr<FileEntry>> open;
    {
        std::lock_guard<std::mutex> held(lock);
        open.swap(files);
    }
    size_t closed = open.size();
    std::vector<PFILE_OBJECT> stillOpen;
    // Each entry's file is taken out so its destructor closes nothing; all files are closed
    // together by RunDownProcess, as for a process that dies.
    for (auto& [handle, entry] : open)
        stillOpen.push_back(std::exchange(entry->file, nullptr));
    open.clear();
    if (process)
        kernel::RunDownProcess(*process, stillOpen);
    {
        std::lock_guard<std::mutex> held(session->lock);
        std::erase_if(session->windows, [&](const auto& w) {
            // The processId check keeps a client that never finished its greeting (id 0) from
            // removing anything.
            bool mine = w.second.processId == processId && processId != 0;
            if (mine && session->foreground == w.first)
                session->foreground = 0;
            return mine;
        });
        std::erase_if(session->notifications, [&](const auto& n) {
            // This client is still alive here, so its own entries are matched by pointer; entries
            // of owners already gone are cleared at the same time.
            auto owner = n.second.owner.lock();
            return !owner || owner.get() == this;
        });
    }
    process.reset();
    // Only greeted clients are logged as disconnecting.
    if (processId)
        server.log_(label() + ": disconnected" + (closed ? ", closed " + std::to_string(closed) + " handle(s)" : ""));
}

// Subscribes to interface changes for the server's lifetime. The callback holds the session
// weakly, so a change that arrives once the session is gone does nothing.
MachineServer::MachineServer(kernel::Machine& machine, Log log, ServerLimits limits)
    : machine_(machine), log_(std::move(log)), limits_(limits), session_(std::make_shared<Session>())
{
    std::weak_ptr<Session> weakSession = session_;
    interfaceToken_ = machine_.interfaces().subscribe([weakSession](const kernel::InterfaceChange& change) {
        auto session = weakSession.lock();
        if (!session)
            return;
        struct Target {
            std::shared_ptr<Client> client;
            uint64_t hwnd;
            uint32_t thread;
        };
        // Targets are collected under the session lock and pushed after it is released, so push
        // never runs with the session lock held.
        std::vector<Target> targets;
        {
            std::lock_guard<std::mutex> held(session->lock);
            for (const auto& [token, n] : session->notifications) {
                if (!(n.interfaceClass == change.interfaceClass))
                    continue;
                auto window = session->windows.find(n.hwnd);
                auto owner = n.owner.lock();
                if (owner && window != session->windows.end())
                    targets.push_back({owner, n.hwnd, window->second.thread});
            }
        }
        for (const auto& target : targets) {
            PayloadWriter push;
            push.u64(target.hwnd);
            push.u32(target.thread);
            push.u32(change.arrived ? DbtDeviceArrival : DbtDeviceRemoveComplete);
            push.guid(&change.interfaceClass);
            push.string(ToUserPath(change.symbolicLink));
            target.client->push(FrameType::DeviceChange, push.data());
        }
    });
}

MachineServer::~MachineServer() { stop(); }

// Creates the socket folder if needed, requires it to pass TrustedSocketFolder, refuses to replace
// a server that answers on the same path, then binds, restricts the socket to the owner and starts
// the accept thread. Returns false with a message in error on any failure.
bool MachineServer::listen(const std::string& path, std::string* error)
{
    namespace fs = std::filesystem;
    sockaddr_un address{};
    // sun_path must also hold the terminating NUL, so a path exactly its size is already too long.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + path;
        return false;
    }
    // The folder is the user's own and closed to everyone else: clients
    // trust only such a socket, and no one else may replace ours.
    fs::path folder = fs::path(path).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::exists(folder)) {
        fs::create_directories(folder.parent_path(), ec);
        // Only the last folder is made with mode 0700; if creating it fails but it now exists as a
        // directory, that is accepted.
        if ((ec || mkdir(folder.c_str(), 0700) != 0) && !fs::is_directory(folder)) {
            *error = "cannot create " + folder.string() + ": " + (ec ? ec.message() : std::strerror(errno));
            return false;
        }
    }
    if (std::string reason; !win32::protocol::TrustedSocketFolder(path, &reason)) {
        *error = "cannot listen on " + path + ": " + reason;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect means a live server owns the path; a failed one means the socket file,
    // if any, is stale and may be removed.
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        close(probe);
        *error = "another machine is already listening on " + path;
        return false;
    }
    if (probe >= 0)
        close(probe);
    unlink(path.c_str()); // a stale socket of a machine that ended
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0600) != 0 || ::listen(listenFd_, 16) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (listenFd_ >= 0)
            close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    path_ = path;
    // Writing to this eventfd is how stop wakes the accept thread out of poll.
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

// Runs until stop signals the eventfd or poll fails with anything other than EINTR. Each accepted
// peer must run under the server's effective user id and fit within the client limit.
void MachineServer::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
            ++refused_;
            log_("refused a connection from user " + std::to_string(peer.uid));
            close(fd);
            continue;
        }
        // Finished clients are reaped first so they do not count against the limit.
        reapFinished();
        if (clientCount() >= limits_.clients) {
            ++refused_;
            log_("refused a connection from pid " + std::to_string(peer.pid) + ": too many clients");
            close(fd);
            continue;
        }
        startClient(fd, static_cast<uint32_t>(peer.pid));
    }
}

// If stop has already run, the new Client is dropped here and its destructor closes the socket.
void MachineServer::startClient(int fd, uint32_t peerPid)
{
    timeval timeout{2, 0}; // a client that stops reading is dropped, not waited for
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto client = std::make_shared<Client>(*this, fd, peerPid);
    std::lock_guard<std::mutex> held(clientsLock_);
    if (stopped_)
        return;
    clients_.push_back(client);
    // Both threads get raw pointers; clients_ keeps the Client alive until the reader is joined by
    // reapFinished or stop, and the writer is joined inside teardown.
    client->writer = std::thread([raw = client.get()] { raw->writePushes(); });
    client->reader = std::thread([raw = client.get()] { raw->run(); });
}

// Joins outside clientsLock_; finished is set only as run returns, so each join waits at most for
// the thread to exit.
void MachineServer::reapFinished()
{
    std::vector<std::shared_ptr<Client>> done;
    {
        std::lock_guard<std::mutex> held(clientsLock_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if ((*it)->finished) {
                done.push_back(std::move(*it));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& client : done)
        client->reader.join();
}

// Returns the client end of a socket pair, or -1; the server end is served with the process's own
// pid, so the greeting assigns a pseudo id.
int MachineServer::connectInProcess()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    reapFinished();
    startClient(fds[0], static_cast<uint32_t>(getpid()));
    return fds[1];
}

// Safe to call twice, as the destructor does: every step checks whether its part is still open.
// Wakes and joins the accept thread, removes the socket file, refuses new clients, then shuts each
// connection so its reader runs teardown, and joins the readers.
void MachineServer::stop()
{
    if (acceptThread_.joinable()) {
        uint64_t one = 1;
        ssize_t written = write(stopFd_, &one, sizeof one);
        (void)written;
        acceptThread_.join();
    }
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        unlink(path_.c_str());
    }
    if (stopFd_ >= 0) {
        close(stopFd_);
        stopFd_ = -1;
    }
    std::vector<std::shared_ptr<Client>> all;
    {
        std::lock_guard<std::mutex> held(clientsLock_);
        stopped_ = true;
        all.swap(clients_);
    }
    for (auto& client : all)
        shutdown(client->fd, SHUT_RDWR);
    for (auto& client : all)
        client->reader.join();
    // Unsubscribed last, so device-change pushes can still reach clients until they are all down.
    if (interfaceToken_) {
        machine_.interfaces().unsubscribe(interfaceToken_);
        interfaceToken_ = 0;
    }
}

// Readers take a shared_ptr copy, so a snapshot being used by a request stays alive after it is
// replaced here.
void MachineServer::publishRegistry(std::shared_ptr<const ClientRegistry> registry)
{
    std::lock_guard<std::mutex> held(registryLock_);
    registry_ = std::move(registry);
}

std::shared_ptr<const ClientRegistry> MachineServer::registry() const
{
    std::lock_guard<std::mutex> held(registryLock_);
    return registry_;
}

// Every window whose owner is alive gets the event as wParam with lParam 0, through its owner's
// push queue; targets are gathered under the session lock and pushed after it is released.
void MachineServer::broadcastPower(uint32_t event)
{
    struct Target {
        std::shared_ptr<Client> client;
        uint64_t hwnd;
        uint32_t thread;
    };
    std::vector<Target> targets;
    {
        std::lock_guard<std::mutex> held(session_->lock);
        for (const auto& [hwnd, window] : session_->windows)
            if (auto owner = window.owner.lock())
                targets.push_back({owner, hwnd, window.thread});
    }
    for (const auto& target : targets) {
        PayloadWriter push;
        push.u64(target.hwnd);
        push.u32(target.thread);
        push.u32(WmPowerBroadcast);
        push.u64(event);
        push.i64(0);
        target.client->push(FrameType::Message, push.data());
    }
}

// Clients whose reader has finished but that are not reaped yet are not counted.
size_t MachineServer::clientCount() const
{
    std::lock_guard<std::mutex> held(clientsLock_);
    size_t live = 0;
    for (const auto& client : clients_)
        live += !client->finished;
    return live;
}

size_t MachineServer::windowCount() const
{
    std::lock_guard<std::mutex> held(session_->lock);
    return session_->windows.size();
}

} // namespace pelgar::host
