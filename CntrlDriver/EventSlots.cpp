#include "CntrlDriver/EventSlots.h"

namespace {

// How long a passive caller pauses between looks at the signals in flight.
constexpr ULONG RetirePauseMicroseconds = 5;

} // namespace

EventSlots::EventSlots()
{
    KeInitializeEvent(&lock_, SynchronizationEvent, TRUE);
}

EventSlots::~EventSlots() { Empty(0, EventSlotCount - 1); }

void EventSlots::Lock()
{
    KeWaitForSingleObject(&lock_, Executive, KernelMode, FALSE, nullptr);
}

void EventSlots::Unlock()
{
    KeSetEvent(&lock_, IO_NO_INCREMENT, FALSE);
}

void EventSlots::Set(ULONG slot, PKEVENT event, PFILE_OBJECT owner)
{
    if (slot >= EventSlotCount) {
        if (event)
            ObDereferenceObject(event);
        return;
    }
    Lock();
    PKEVENT previous = events_[slot].exchange(event, std::memory_order_seq_cst);
    owners_[slot] = event ? owner : nullptr;
    Unlock();
    Retire(&previous, 1);
}

void EventSlots::ReleaseOwner(PFILE_OBJECT owner)
{
    if (!owner)
        return;
    PKEVENT released[EventSlotCount];
    ULONG count = 0;
    Lock();
    for (ULONG slot = 0; slot < EventSlotCount; ++slot)
        if (owners_[slot] == owner) {
            released[count++] = events_[slot].exchange(nullptr, std::memory_order_seq_cst);
            owners_[slot] = nullptr;
        }
    Unlock();
    Retire(released, count);
}

void EventSlots::Empty(ULONG first, ULONG last)
{
    PKEVENT released[EventSlotCount];
    ULONG count = 0;
    Lock();
    for (ULONG slot = first; slot <= last && slot < EventSlotCount; ++slot) {
        released[count++] = events_[slot].exchange(nullptr, std::memory_order_seq_cst);
        owners_[slot] = nullptr;
    }
    Unlock();
    Retire(released, count);
}

void EventSlots::Signal(ULONG slot)
{
    if (slot >= EventSlotCount)
        return;
    // Counted before the slot is loaded: whoever empties the slot after this
    // load sees the count and keeps the reference until the signal is done.
    signalling_.fetch_add(1, std::memory_order_seq_cst);
    if (PKEVENT event = events_[slot].load(std::memory_order_seq_cst))
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    signalling_.fetch_sub(1, std::memory_order_release);
}

bool EventSlots::Holds(ULONG slot) const
{
    return slot < EventSlotCount && events_[slot].load(std::memory_order_acquire) != nullptr;
}

void EventSlots::Retire(PKEVENT* events, ULONG count)
{
    bool any = false;
    for (ULONG i = 0; i < count; ++i)
        any = any || events[i] != nullptr;
    if (!any)
        return;
    // The events left their slots before this load: a signal that still
    // holds one of them is counted here. Signals are short and far apart,
    // so the count is soon seen at 0.
    while (signalling_.load(std::memory_order_seq_cst) != 0)
        KeStallExecutionProcessor(RetirePauseMicroseconds);
    for (ULONG i = 0; i < count; ++i)
        if (events[i])
            ObDereferenceObject(events[i]);
}
