// Per-thread message queues. Each thread that creates a window or asks for
// messages gets one; it carries an eventfd that is readable while messages
// wait, so an event loop can watch it.
#pragma once

#include <windows.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace pelgar::win32 {

struct QueuedMessage {
    MSG msg{};
    // A record lParam points at (a device-change broadcast); it lives while
    // the thread takes its next few messages.
    std::shared_ptr<std::vector<char>> record;
};

class MessageQueue {
public:
    MessageQueue();
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    void post(QueuedMessage message);
    // The first message for hwnd (nullptr: any) within [first, last] (both 0:
    // any); waits for one when wait is set.
    bool take(HWND hwnd, UINT first, UINT last, bool remove, bool wait, QueuedMessage* out);
    int fd() const { return fd_; }

private:
    std::mutex lock_;
    std::deque<QueuedMessage> messages_;
    int fd_;
};

// The calling thread's queue (created on first use).
MessageQueue& ThisThreadQueue();
// Another thread's queue, if it has one.
std::shared_ptr<MessageQueue> QueueOfThread(DWORD threadId);

DWORD CurrentThreadId();

} // namespace pelgar::win32
