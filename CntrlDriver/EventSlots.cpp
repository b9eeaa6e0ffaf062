#include "CntrlDriver/EventSlots.h"

EventSlots::EventSlots()
{
    signalling_.Initialise();
    ExInitializeFastMutex(&lock_);
}

EventSlots::~EventSlots() { Empty(0, EventSlotCount - 1); }

PKEVENT EventSlots::Exchange(ULONG slot, PKEVENT event)
{
    return static_cast<PKEVENT>(InterlockedExchangePointer(&events_[slot], event));
}

void EventSlots::Set(ULONG slot, PKEVENT event, PFILE_OBJECT owner)
{
    if (slot >= EventSlotCount) {
        if (event)
            ObDereferenceObject(event);
        return;
    }
    ExAcquireFastMutex(&lock_);
    PKEVENT previous = Exchange(slot, event);
    owners_[slot] = event ? owner : nullptr;
    ExReleaseFastMutex(&lock_);
    Retire(&previous, 1);
}

void EventSlots::ReleaseOwner(PFILE_OBJECT owner)
{
    if (!owner)
        return;
    PKEVENT released[EventSlotCount];
    ULONG count = 0;
    ExAcquireFastMutex(&lock_);
    for (ULONG slot = 0; slot < EventSlotCount; ++slot)
        if (owners_[slot] == owner) {
            released[count++] = Exchange(slot, nullptr);
            owners_[slot] = nullptr;
        }
    ExReleaseFastMutex(&lock_);
    Retire(released, count);
}

void EventSlots::Empty(ULONG first, ULONG last)
{
    PKEVENT released[EventSlotCount];
    ULONG count = 0;
    ExAcquireFastMutex(&lock_);
    for (ULONG slot = first; slot <= last && slot < EventSlotCount; ++slot) {
        released[count++] = Exchange(slot, nullptr);
        owners_[slot] = nullptr;
    }
    ExReleaseFastMutex(&lock_);
    Retire(released, count);
}

void EventSlots::Signal(ULONG slot)
{
    if (slot >= EventSlotCount)
        return;
    // Counted before the slot is loaded: whoever empties the slot after this
    // load sees the count and keeps the reference until the signal is done.
    signalling_.Enter();
    if (auto* event = static_cast<PKEVENT>(InterlockedCompareExchangePointer(&events_[slot], nullptr, nullptr)))
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    signalling_.Leave();
}

bool EventSlots::Holds(ULONG slot) const
{
    return slot < EventSlotCount &&
           InterlockedCompareExchangePointer(const_cast<PVOID volatile*>(&events_[slot]), nullptr, nullptr) != nullptr;
}

void EventSlots::Retire(PKEVENT* events, ULONG count)
{
    bool any = false;
    for (ULONG i = 0; i < count; ++i)
        any = any || events[i] != nullptr;
    if (!any)
        return;
    // The events left their slots before this wait: a signal that still
    // holds one of them is counted until it is done.
    signalling_.WaitUntilIdle();
    for (ULONG i = 0; i < count; ++i)
        if (events[i])
            ObDereferenceObject(events[i]);
}
