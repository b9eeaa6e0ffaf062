// One client process as the Win32 stand-in keeps it: its connection to the
// machine (requests answered in order of arrival by id, up-calls served by
// the connection's reader thread from the process's own memory), its handle
// table, its window classes. The program's own process connects at first
// use; pseudo-processes are made over a socket the in-process machine hands out.
#pragma once

#include <windows.h>

#include <pelgar/win32/Protocol.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelgar::win32 {

struct PipeEnd;
struct RegistryKey;
struct SchedulerTask;

struct HandleObject {
    enum class Kind { Event, File, Thread, DeviceInfoSet, Notification, Pipe, Task, Key } kind;
    int fd = -1;              // event: eventfd; thread: eventfd set at exit
    bool manualReset = false; // event
    uint64_t remote = 0;      // file: the machine's file id; notification: its token
    std::vector<std::wstring> links; // device information set
    GUID interfaceClass{};    // device information set
    int priority = 0;         // thread
    std::shared_ptr<PipeEnd> pipe; // pipe: either end
    std::shared_ptr<SchedulerTask> task;  // scheduler task (avrt)
    std::shared_ptr<const RegistryKey> key; // registry key: its snapshot
    explicit HandleObject(Kind k) : kind(k) {}
    ~HandleObject();
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;
};

class ClientProcess {
public:
    // A process that connects to path at its first request (socket < 0), or
    // one already connected.
    ClientProcess(int socket, std::string path, std::string name);
    ~ClientProcess(); // the connection closes; the machine closes our handles

    // The program's own process is never destroyed: its reader thread is
    // detached, so a program that ends (after the machine went away, or
    // while connected) leaves no thread behind to join. Call before the
    // first request.
    void livesAsLongAsTheProgram() { detachReader_ = true; }

    // Sends a request and waits for its reply; the reply's status is in
    // *status and the rest in *answer. False when no machine answers.
    bool request(protocol::FrameType type, const std::vector<char>& payload, int32_t* status,
                 std::vector<char>* answer = nullptr);
    bool connected();
    uint32_t processId();
    // The folder of the machine socket this process uses (named pipes live
    // in its pipe/ subfolder).
    std::string runtimeFolder() const;

    HANDLE addHandle(std::shared_ptr<HandleObject> object);
    std::shared_ptr<HandleObject> handle(HANDLE h);
    std::shared_ptr<HandleObject> takeHandle(HANDLE h);

    // Window classes of this process.
    struct WindowClass {
        WNDPROC procedure;
        HINSTANCE instance;
    };
    bool registerClass(const std::wstring& name, WindowClass wc);
    bool unregisterClass(const std::wstring& name);
    bool findClass(const std::wstring& name, WindowClass* wc);

private:
    bool connectLocked();
    void refuseMachine(const std::string& reason);
    void readLoop();
    void serveUpcall(protocol::Frame& frame);
    void deliverPush(protocol::Frame& frame);
    void answer(uint64_t id, const std::vector<char>& payload, int fd = -1);
    void failPending();

    std::string path_;
    std::string name_;
    std::mutex connectLock_;
    int socket_ = -1;
    bool everConnected_ = false;
    std::string refusedReason_; // the last socket we would not trust, and why
    uint32_t processId_ = 0;
    std::thread reader_;
    bool detachReader_ = false;

    std::mutex sendLock_;
    std::mutex lock_;
    std::condition_variable replied_;
    struct Pending {
        bool done = false;
        bool failed = false;
        int32_t status = 0;
        std::vector<char> answer;
    };
    std::map<uint64_t, Pending*> pending_;
    uint64_t nextRequest_ = 1;
    std::atomic<bool> broken_{false};

    std::mutex handlesLock_;
    std::map<uintptr_t, std::shared_ptr<HandleObject>> handles_;
    uintptr_t nextHandle_ = 0x1000;
    std::map<std::wstring, WindowClass> classes_;

    std::mutex mappingsLock_;
    std::map<uintptr_t, size_t> mappings_;
};

// Named pipes: whether a path names one, and the client end of one.
bool IsPipeName(const std::wstring& name);
HANDLE OpenPipeClient(const std::wstring& name);

// Drops the windows a process that ends leaves in this program's table.
void ForgetLocalWindows(const ClientProcess* owner);

// The process the calling thread acts as.
ClientProcess& CurrentProcess();
std::shared_ptr<ClientProcess> CurrentProcessShared();

} // namespace pelgar::win32
