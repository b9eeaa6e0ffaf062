/*
 * Gives each thread a message queue, created on first use, and keeps a global map from thread id
 * to a weak reference so other threads can find it and post to it. The thread-local holder keeps
 * the queue alive and removes its map entry when the thread exits. post appends under the queue
 * lock and adds to an eventfd counter. take scans for the first matching message, drains the
 * counter when nothing is left for it, and polls the eventfd when told to wait.
 */
#include "MessageQueue.h"

#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelgar::win32 {

namespace {

std::mutex g_queuesLock;
// Never freed, so thread-exit destructors that run late during program exit still find it.
std::map<DWORD, std::weak_ptr<MessageQueue>>* g_queues = new std::map<DWORD, std::weak_ptr<MessageQueue>>;

struct ThreadQueue {
    std::shared_ptr<MessageQueue> queue;
    ~ThreadQueue()
    {
        if (!queue)
            return;
        std::lock_guard<std::mutex> held(g_queuesLock);
        g_queues->erase(CurrentThreadId());
    }
};
thread_local ThreadQueue t_queue;

void Drain(int fd)
{
    uint64_t count;
    // The eventfd is nonblocking: the first read resets the counter to zero and the next read
    // fails, which ends the loop.
    while (read(fd, &count, sizeof count) > 0) {
    }
}

bool Matches(const MSG& m, HWND hwnd, UINT first, UINT last)
{
    if (hwnd && m.hwnd != hwnd)
        return false;
    return (first == 0 && last == 0) || (m.message >= first && m.message <= last);
}

} // namespace

DWORD CurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

MessageQueue::MessageQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MessageQueue::~MessageQueue() { close(fd_); }

void MessageQueue::post(QueuedMessage message)
{
    std::lock_guard<std::mutex> held(lock_);
    messages_.push_back(std::move(message));
    uint64_t one = 1;
    ssize_t written = write(fd_, &one, sizeof one);
    (void)written;
}

bool MessageQueue::take(HWND hwnd, UINT first, UINT last, bool remove, bool wait, QueuedMessage* out)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> held(lock_);
            for (auto it = messages_.begin(); it != messages_.end(); ++it) {
                if (!Matches(it->msg, hwnd, first, last))
                    continue;
                *out = *it;
                if (remove)
                    messages_.erase(it);
                if (messages_.empty())
                    Drain(fd_);
                return true;
            }
            // Nothing for us: the next post signals again.
            Drain(fd_);
        }
        if (!wait)
            return false;
        pollfd p{fd_, POLLIN, 0};
        // A post made after the drain above writes to the counter, so poll returns instead of
        // sleeping through that message.
        poll(&p, 1, -1);
    }
}

MessageQueue& ThisThreadQueue()
{
    if (!t_queue.queue) {
        t_queue.queue = std::make_shared<MessageQueue>();
        std::lock_guard<std::mutex> held(g_queuesLock);
        (*g_queues)[CurrentThreadId()] = t_queue.queue;
    }
    return *t_queue.queue;
}

std::shared_ptr<MessageQueue> QueueOfThread(DWORD threadId)
{
    std::lock_guard<std::mutex> held(g_queuesLock);
    auto it = g_queues->find(threadId);
    return it == g_queues->end() ? nullptr : it->second.lock();
}

} // namespace pelgar::win32
