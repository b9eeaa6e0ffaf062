// Hands an object from a control thread to one real-time thread without a
// lock. The control side publishes a replacement; the real-time side adopts
// it at its next frame and parks the object it used before, which the control
// side deletes with collect(): at its next publish, or sooner by calling
// collect() until it answers true (an object that must be finished promptly,
// such as a file, is then gone). The real-time side never allocates or frees.
#pragma once

#include <atomic>
#include <memory>

namespace pelgar::usb {

template <class T>
class RtSlot {
public:
    RtSlot() = default;
    RtSlot(const RtSlot&) = delete;
    RtSlot& operator=(const RtSlot&) = delete;
    ~RtSlot()
    {
        delete active_;
        delete pending_.load();
        delete retired_.load();
    }

    // Control side (callers serialise among themselves). An object published
    // earlier and not yet adopted is deleted unseen.
    void publish(std::unique_ptr<T> next)
    {
        collect();
        delete pending_.exchange(next.release(), std::memory_order_acq_rel);
    }

    // Control side: deletes what the real-time side has let go of. True when
    // nothing published is still waiting to be adopted, so that the object
    // in use before the last publish is gone.
    bool collect()
    {
        delete retired_.exchange(nullptr, std::memory_order_acq_rel);
        if (pending_.load(std::memory_order_acquire) != nullptr)
            return false;
        // Adopted since the exchange above: what it replaced is parked now.
        delete retired_.exchange(nullptr, std::memory_order_acq_rel);
        return true;
    }

    // Real-time side: the object to use for this frame. A published object is
    // taken over only once the previous one has been collected, so the parked
    // slot never holds two. The old object is parked before the pending one
    // is taken (only this side empties pending_), so a control side that
    // sees pending_ empty finds the old object parked.
    T* adopt()
    {
        if (retired_.load(std::memory_order_acquire) == nullptr &&
            pending_.load(std::memory_order_acquire) != nullptr) {
            retired_.store(active_, std::memory_order_release);
            active_ = pending_.exchange(nullptr, std::memory_order_acq_rel);
        }
        return active_;
    }

private:
    std::atomic<T*> pending_{nullptr};
    std::atomic<T*> retired_{nullptr};
    T* active_ = nullptr; // touched by the real-time side only
};

} // namespace pelgar::usb
