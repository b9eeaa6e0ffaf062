/*
 * Serves one client's wave requests: handle() checks and decodes each frame, opens streams on the
 * WaveEngine, and keeps the resulting sessions in sessions_ by id. Each Session owns its stream
 * and a copy of every buffer it has handed the engine, keyed by tag; engine callbacks only mark
 * state and queue a push. A single sender thread, started by the first enqueue, drains out_ in
 * order and calls send_, so replies and pushes leave in the order queued; for WaveDone it takes
 * the buffer out of the session at send time and attaches captured bytes. sessionsLock_ guards the
 * map, each session's lock its buffers and gone flag, and outLock_ the queue; stream calls are
 * made with no session lock held.
 */
#include "WaveSessions.h"

#include <algorithm>

namespace pelgar::host {

using namespace win32::protocol;

// Shared ownership lets a queued WaveDone keep the session alive until the sender has taken its
// buffer, even after the session is closed.
struct WaveSessions::Session final : WaveStreamEvents, std::enable_shared_from_this<Session> {
    WaveSessions& owner;
    uint64_t id;
    bool capture;
    std::unique_ptr<WaveStream> stream;

    // Buffers the engine holds (until their WaveDone is sent), by tag.
    struct Buffer {
        std::vector<char> bytes;
        // Stops a second WaveDone for the same tag and keeps Reset from erasing a buffer the
        // sender still has to take.
        bool done = false; // its WaveDone is queued
    };
    std::mutex lock;
    std::map<uint64_t, Buffer> buffers;
    // Sum of the sizes of the buffers held, checked against bytesPerSession.
    size_t queuedBytes = 0;
    // Render: the stream runs from its first buffer on, unless paused.
    bool paused = false;
    // Set once run() succeeds and cleared by Pause and Reset; a render buffer starts the stream
    // only while this and paused are false.
    bool running = false;
    bool gone = false; // the endpoint went away

    Session(WaveSessions& o, uint64_t i, bool c) : owner(o), id(i), capture(c) {}

    // May run on an engine thread: marks the buffer under the lock and queues outside it; the
    // buffer stays in the map until the sender removes it.
    void bufferDone(uint64_t tag, uint32_t bytes) override
    {
        {
            std::lock_guard<std::mutex> held(lock);
            auto it = buffers.find(tag);
            if (it == buffers.end() || it->second.done)
                return; // not ours to finish, or finished already
            it->second.done = true;
        }
        PayloadWriter w;
        w.u64(id);
        w.u64(tag);
        w.u32(bytes);
        // Carries the session and tag so the sender can find and remove the buffer.
        owner.enqueue(Outgoing{FrameType::WaveDone, 0, std::move(w.data()), shared_from_this(), tag});
    }

    void ended(NTSTATUS why) override
    {
        {
            std::lock_guard<std::mutex> held(lock);
            gone = true;
        }
        PayloadWriter w;
        w.u64(id);
        w.i32(why);
        // No session is attached: the push needs no buffer.
        owner.enqueue(Outgoing{FrameType::WaveEnded, 0, std::move(w.data()), nullptr, 0});
    }
};

WaveSessions::WaveSessions(WaveEngine* engine, Send send, Log log, WaveLimits limits)
    : engine_(engine), send_(std::move(send)), log_(std::move(log)), limits_(limits)
{
}

WaveSessions::~WaveSessions()
{
    // Sessions are moved out under the lock so streams are destroyed without holding it; after
    // that no engine event can enqueue.
    std::map<uint64_t, std::shared_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> held(sessionsLock_);
        all.swap(sessions_);
    }
    for (auto& [id, session] : all)
        session->stream.reset(); // no event comes after this
    {
        std::lock_guard<std::mutex> held(outLock_);
        // Later enqueues become no-ops and the sender wakes and returns; anything still queued,
        // replies included, is discarded.
        stopping_ = true;
        out_.clear();
        outReady_.notify_all();
    }
    if (sender_.joinable())
        sender_.join();
}

bool WaveSessions::isWaveRequest(FrameType type)
{
    // Relies on the wave frame types being contiguous in FrameType from WaveEndpoints to
    // WaveClose.
    return type >= FrameType::WaveEndpoints && type <= FrameType::WaveClose;
}

void WaveSessions::enqueue(Outgoing item)
{
    std::lock_guard<std::mutex> held(outLock_);
    if (stopping_)
        return;
    // Started under outLock_, so at most one sender thread exists.
    if (!sender_.joinable())
        sender_ = std::thread([this] { sendLoop(); });
    out_.push_back(std::move(item));
    outReady_.notify_one();
}

void WaveSessions::reply(uint64_t id, std::vector<char> payload)
{
    enqueue(Outgoing{FrameType::Reply, id, std::move(payload), nullptr, 0});
}

void WaveSessions::replyStatus(uint64_t id, int32_t status)
{
    PayloadWriter w;
    w.i32(status);
    reply(id, std::move(w.data()));
}

void WaveSessions::sendLoop()
{
    std::unique_lock<std::mutex> held(outLock_);
    for (;;) {
        outReady_.wait(held, [&] { return stopping_ || !out_.empty(); });
        // Stopping wins even with items still queued.
        if (stopping_)
            return;
        Outgoing item = std::move(out_.front());
        out_.pop_front();
        // The queue lock is released while building and sending, so engine threads can enqueue
        // meanwhile.
        held.unlock();
        if (item.type == FrameType::WaveDone) {
            // The buffer leaves the session now; a capture buffer's bytes go
            // with the push (no more than the engine says it filled).
            std::vector<char> buffer;
            {
                std::lock_guard<std::mutex> sessionHeld(item.session->lock);
                auto it = item.session->buffers.find(item.tag);
                if (it != item.session->buffers.end()) {
                    buffer = std::move(it->second.bytes);
                    item.session->queuedBytes -= buffer.size();
                    item.session->buffers.erase(it);
                }
            }
            PayloadReader r(item.payload);
            r.u64();
            r.u64();
            // Clipped to what the session held: a report of 5000 for a 4096-byte buffer sends
            // 4096, and a buffer no longer found sends 0.
            uint32_t bytes = std::min<uint32_t>(r.u32(), static_cast<uint32_t>(buffer.size()));
            PayloadWriter w;
            w.u64(item.session->id);
            w.u64(item.tag);
            w.u32(bytes);
            // A render push carries only the count.
            if (item.session->capture)
                w.bytes(buffer.data(), bytes);
            item.payload = std::move(w.data());
            // Drops this item's reference so the session can be freed.
            item.session.reset();
        }
        bool sent = send_(item.type, item.id, item.payload);
        held.lock();
        if (!sent) {
            // After a failed send the queue is emptied and the loop goes back to waiting.
            out_.clear(); // the client is going away; its reader tears us down
        }
    }
}

std::shared_ptr<WaveSessions::Session> WaveSessions::find(uint64_t session)
{
    std::lock_guard<std::mutex> held(sessionsLock_);
    auto it = sessions_.find(session);
    return it == sessions_.end() ? nullptr : it->second;
}

bool WaveSessions::handle(const Frame& frame)
{
    PayloadReader r(frame.payload);
    switch (frame.type) {
    case FrameType::WaveEndpoints: {
        bool capture = r.u8();
        // done() requires the payload to be used up exactly; a frame with extra or missing bytes
        // returns false as malformed.
        if (!r.done())
            return false;
        PayloadWriter w;
        w.i32(status::Success);
        // Without an engine the answer is success with no endpoints.
        std::vector<WaveEndpoint> list = engine_ ? engine_->endpoints(capture) : std::vector<WaveEndpoint>{};
        w.u32(static_cast<uint32_t>(list.size()));
        for (const auto& e : list) {
            w.string(e.name.substr(0, MaxName));
            w.u32(e.channels);
            w.u32(e.formats);
        }
        reply(frame.id, std::move(w.data()));
        return true;
    }
    case FrameType::WaveOpen: {
        bool capture = r.u8();
        uint32_t index = r.u32();
        WaveFormat format = ReadWaveFormat(r);
        bool queryOnly = r.u8();
        if (!r.done())
            return false;
        open(frame.id, capture, index, format, queryOnly);
        return true;
    }
    case FrameType::WaveBuffer: {
        uint64_t session = r.u64();
        uint64_t tag = r.u64();
        uint32_t length = r.u32();
        // A zero or oversized length is malformed.
        if (!r.ok() || length == 0 || length > MaxWaveBuffer)
            return false;
        size_t carried = r.remaining();
        // Render frames carry exactly length bytes and capture frames none; addBuffer then checks
        // this against the session's direction.
        if (carried != 0 && carried != length)
            return false;
        addBuffer(frame.id, session, tag, length, carried ? r.span(length) : nullptr);
        return true;
    }
    case FrameType::WaveControl: {
        uint64_t session = r.u64();
        uint32_t command = r.u32();
        if (!r.done())
            return false;
        control(frame.id, session, command);
        return true;
    }
    case FrameType::WavePosition: {
        uint64_t session = r.u64();
        if (!r.done())
            return false;
        auto s = find(session);
        bool gone = false;
        if (s) {
            // Never held across a call into the stream: the engine holds its
            // own lock while it tells the session a buffer is done.
            std::lock_guard<std::mutex> held(s->lock);
            // Only the flag is read under the lock; positionBytes is called after it is released.
            gone = s->gone;
        }
        PayloadWriter w;
        if (!s) {
            w.i32(status::InvalidHandle);
        } else if (gone) {
            w.i32(status::DeviceRemoved);
        } else {
            w.i32(status::Success);
            w.u64(s->stream->positionBytes());
        }
        reply(frame.id, std::move(w.data()));
        return true;
    }
    case FrameType::WaveClose: {
        uint64_t session = r.u64();
        if (!r.done())
            return false;
        std::shared_ptr<Session> s;
        {
            std::lock_guard<std::mutex> held(sessionsLock_);
            auto it = sessions_.find(session);
            if (it != sessions_.end()) {
                // Removed from the map first so no later request finds it, then its stream is
                // destroyed so no more events arrive.
                s = std::move(it->second);
                sessions_.erase(it);
            }
        }
        if (s)
            s->stream.reset();
        replyStatus(frame.id, s ? status::Success : status::InvalidHandle);
        return true;
    }
    default:
        return false;
    }
}

void WaveSessions::open(uint64_t id, bool capture, uint32_t index, const WaveFormat& format, bool queryOnly)
{
    if (!engine_)
        return replyStatus(id, status::NotFound);
    // A query passes no events and no stream, so nothing is created.
    if (queryOnly)
        return replyStatus(id, engine_->open(capture, index, format, nullptr, nullptr));
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> held(sessionsLock_);
        // The limit and id are taken under the lock, but the session enters the map only after the
        // engine accepts it.
        if (sessions_.size() >= limits_.sessions)
            return replyStatus(id, status::InsufficientResources);
        session = std::make_shared<Session>(*this, nextSession_++, capture);
    }
    NTSTATUS result = engine_->open(capture, index, format, session.get(), &session->stream);
    // Success without a stream counts as failure.
    if (NT_SUCCESS(result) && !session->stream)
        result = STATUS_UNSUCCESSFUL;
    PayloadWriter w;
    w.i32(result);
    if (NT_SUCCESS(result)) {
        std::lock_guard<std::mutex> held(sessionsLock_);
        sessions_[session->id] = session;
        w.u64(session->id);
    }
    reply(id, std::move(w.data()));
}

void WaveSessions::addBuffer(uint64_t id, uint64_t sessionId, uint64_t tag, uint32_t length, const char* bytes)
{
    auto session = find(sessionId);
    if (!session)
        return replyStatus(id, status::InvalidHandle);
    // A capture session must get no bytes and a render session must get them.
    if (session->capture != (bytes == nullptr))
        return replyStatus(id, status::InvalidParameter); // render buffers carry their bytes, capture ones none
    char* data;
    {
        std::lock_guard<std::mutex> held(session->lock);
        if (session->gone)
            return replyStatus(id, status::DeviceRemoved);
        if (session->buffers.count(tag))
            return replyStatus(id, status::InvalidParameter);
        // With bytesPerSession 65536 and 60000 queued, an 8192-byte buffer is refused.
        if (session->buffers.size() >= limits_.buffersPerSession ||
            session->queuedBytes + length > limits_.bytesPerSession)
            return replyStatus(id, status::InsufficientResources);
        auto& buffer = session->buffers[tag].bytes;
        // A capture buffer starts zeroed, for the engine to fill.
        buffer = bytes ? std::vector<char>(bytes, bytes + length) : std::vector<char>(length);
        session->queuedBytes += length;
        // The pointer stays valid while the entry exists: map nodes do not move and the vector is
        // not resized.
        data = buffer.data();
    }
    // Called outside the session lock because the engine may call bufferDone, which takes it.
    NTSTATUS result = session->stream->addBuffer(tag, data, length);
    if (!NT_SUCCESS(result)) {
        std::lock_guard<std::mutex> held(session->lock);
        session->queuedBytes -= length;
        session->buffers.erase(tag);
    } else if (!session->capture && !session->paused && !session->running) {
        result = session->stream->run();
        session->running = NT_SUCCESS(result);
    }
    replyStatus(id, result);
}

void WaveSessions::control(uint64_t id, uint64_t sessionId, uint32_t command)
{
    auto session = find(sessionId);
    if (!session)
        return replyStatus(id, status::InvalidHandle);
    {
        std::lock_guard<std::mutex> held(session->lock);
        if (session->gone)
            return replyStatus(id, status::DeviceRemoved);
    }
    NTSTATUS result = STATUS_SUCCESS;
    switch (static_cast<WaveCommand>(command)) {
    case WaveCommand::Run: {
        session->paused = false;
        bool waiting; // a render stream waits for its first buffer
        {
            std::lock_guard<std::mutex> held(session->lock);
            // A render stream with no buffers stays stopped; the next addBuffer starts it.
            waiting = !session->capture && session->buffers.empty();
        }
        if (!waiting) {
            result = session->stream->run();
            session->running = NT_SUCCESS(result);
        }
        break;
    }
    case WaveCommand::Pause:
        // Only render sessions remember the pause, so their later buffers do not restart the
        // stream.
        session->paused = !session->capture;
        result = session->stream->pause();
        session->running = false;
        break;
    case WaveCommand::Reset: {
        session->stream->reset();
        session->running = false;
        // The buffers the engine dropped are forgotten (the client hands
        // them back itself); the ones it finished wait for the sender.
        std::lock_guard<std::mutex> held(session->lock);
        // Erases the buffers the engine dropped and takes their sizes off queuedBytes; finished
        // ones stay for the sender to remove.
        std::erase_if(session->buffers, [&](const auto& entry) {
            if (entry.second.done)
                return false;
            session->queuedBytes -= entry.second.bytes.size();
            return true;
        });
        break;
    }
    default:
        // An unknown command is refused.
        result = STATUS_INVALID_PARAMETER;
        break;
    }
    replyStatus(id, result);
}

} // namespace pelgar::host
