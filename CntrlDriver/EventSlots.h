// The device's event slots: kernel events that clients hand over through
// their handles, referenced while a slot holds them, and signalled from
// passive level (commands, settings, teardown) and from the capture
// completion (the ASIO period).
//
// A slot remembers the handle (file object) that filled it, so that closing
// that handle, or its process dying, empties what it still holds: a slot
// another handle has filled since belongs to that handle.
//
// Signal is real-time safe: it counts itself in flight (a CallFence), loads
// the slot and signals, with no lock. A passive caller that takes an event
// out of a slot drops the reference only once no signal that may have loaded
// it is still in flight. The slots' owners change under a fast mutex.
#pragma once

#include <wdm.h>

#include "CntrlDriver/CallFence.h"
#include "Shared/CommandBlock.h"

class EventSlots {
public:
    EventSlots();
    ~EventSlots();
    EventSlots(const EventSlots&) = delete;
    EventSlots& operator=(const EventSlots&) = delete;

    // Passive level. Puts a referenced event (the slot takes over the
    // reference) or nullptr into a slot on behalf of `owner`; the event it
    // replaces is released. Out-of-range slots release `event` and change
    // nothing.
    void Set(ULONG slot, PKEVENT event, PFILE_OBJECT owner);
    // Passive level. Empties every slot `owner` filled and still holds.
    void ReleaseOwner(PFILE_OBJECT owner);
    // Passive level. Empties the slots first..last, whoever filled them.
    void Empty(ULONG first, ULONG last);

    // Any level; no lock, no wait. Signals the slot's event if it holds one.
    void Signal(ULONG slot);
    bool Holds(ULONG slot) const;

private:
    PKEVENT Exchange(ULONG slot, PKEVENT event);
    // Drops the references once no signal can still reach the events.
    void Retire(PKEVENT* events, ULONG count);

    PVOID volatile events_[EventSlotCount] = {};
    PFILE_OBJECT owners_[EventSlotCount] = {}; // changed under lock_
    CallFence signalling_;
    FAST_MUTEX lock_;
};
