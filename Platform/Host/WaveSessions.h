// One client's wave sessions: the wave frames of the machine socket
// (WaveEndpoints, WaveOpen, WaveBuffer, WaveControl, WavePosition,
// WaveClose) served over a WaveEngine. A render buffer's bytes come with its
// request and are kept here until the engine has played them; a capture
// buffer is kept here while the engine fills it and goes back with its
// WaveDone. Replies to wave requests and the sessions' WaveDone and WaveEnded
// pushes leave in the order they happen, from a sender thread of their own,
// so a client sees a buffer finished by a reset before the reset's reply and
// the engine's threads never wait on the socket. Limits: 32 sessions, 256
// buffers and 16 MiB queued per session.
#pragma once

#include "WaveEngine.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelgar::host {

struct WaveLimits {
    size_t sessions = 32;
    size_t buffersPerSession = 256;
    size_t bytesPerSession = 16u << 20;
};

class WaveSessions {
public:
    // Sends one frame to the client (false when it is gone).
    using Send = std::function<bool(win32::protocol::FrameType type, uint64_t id, const std::vector<char>& payload)>;
    using Log = std::function<void(const std::string& line)>;

    WaveSessions(WaveEngine* engine, Send send, Log log, WaveLimits limits = {});
    ~WaveSessions(); // closes every session; what is still queued to send is dropped

    static bool isWaveRequest(win32::protocol::FrameType type);
    // Serves one wave request; false when its payload is malformed (the
    // caller refuses the client).
    bool handle(const win32::protocol::Frame& frame);

private:
    struct Session;
    struct Outgoing {
        win32::protocol::FrameType type;
        uint64_t id = 0;
        std::vector<char> payload;
        std::shared_ptr<Session> session; // WaveDone: the buffer comes from here when sent
        uint64_t tag = 0;
    };

    void reply(uint64_t id, std::vector<char> payload);
    void replyStatus(uint64_t id, int32_t status);
    void enqueue(Outgoing item);
    void sendLoop();
    std::shared_ptr<Session> find(uint64_t session);
    void open(uint64_t id, bool capture, uint32_t index, const WaveFormat& format, bool queryOnly);
    void addBuffer(uint64_t id, uint64_t session, uint64_t tag, uint32_t length, const char* bytes);
    void control(uint64_t id, uint64_t session, uint32_t command);

    WaveEngine* engine_;
    Send send_;
    Log log_;
    WaveLimits limits_;
    std::mutex sessionsLock_; // the table; each session's buffers have their own lock
    std::map<uint64_t, std::shared_ptr<Session>> sessions_;
    uint64_t nextSession_ = 1;

    std::mutex outLock_;
    std::condition_variable outReady_;
    std::deque<Outgoing> out_;
    bool stopping_ = false;
    std::thread sender_;
};

} // namespace pelgar::host
