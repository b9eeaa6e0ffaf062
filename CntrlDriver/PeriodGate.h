// The meeting point of one completion side (playback or capture) and the
// passive-level code that resets what that side owns (engine ring, partial
// counter, client rings of its direction, the buses' read side) or frees
// memory it may read (client rings).
//
// The completion side never waits: it enters a period with one interlocked
// compare-exchange, applies the requests posted since its last period, does
// its work and leaves. The passive side posts requests and waits for the
// side to apply them, or, while the side runs no periods, holds the side and
// applies them itself; a period that finds the side held is skipped. A
// passive caller that stopped a ring from being reachable waits for the
// period in progress (if any) to end before it frees the ring.
//
// State word: bits 0-1 the mode (idle, in a period, held), the rest a count
// of periods and holds, so a waiter can tell "the same period still runs"
// from "a later one runs".
#pragma once

#include <wdm.h>

#include <cstdint>

class PeriodGate {
public:
    static constexpr uint32_t Idle = 0;
    static constexpr uint32_t InPeriod = 1;
    static constexpr uint32_t Held = 2;
    static constexpr uint32_t ModeMask = 3;
    static constexpr uint32_t CountStep = 4;

    // --- completion side -------------------------------------------------
    // Begins a period; false while the passive side holds the side (or,
    // never expected, another period of the same side runs).
    bool Enter() { return Occupy(InPeriod); }
    void Leave() { InterlockedAndRelease(&state_, static_cast<LONG>(~ModeMask)); }

    // --- either side, while it occupies the gate ------------------------
    // The requests posted and not yet taken; the caller applies them, then
    // calls Acknowledge with the ticket.
    uint32_t TakeRequests(uint32_t& ticket)
    {
        ticket = static_cast<uint32_t>(ReadAcquire(&posted_));
        if (ticket == static_cast<uint32_t>(ReadNoFence(&applied_)))
            return 0;
        return static_cast<uint32_t>(InterlockedExchange(&requests_, 0));
    }
    void Acknowledge(uint32_t ticket) { WriteRelease(&applied_, static_cast<LONG>(ticket)); }

    // --- any thread -------------------------------------------------------
    // Adds requests for the side's next period; returns the ticket to wait for.
    uint32_t Post(uint32_t requests)
    {
        InterlockedOr(&requests_, static_cast<LONG>(requests));
        return static_cast<uint32_t>(InterlockedIncrement(&posted_));
    }
    bool Applied(uint32_t ticket) const
    {
        return int32_t(static_cast<uint32_t>(ReadAcquire(&applied_)) - ticket) >= 0;
    }

    // --- passive side -----------------------------------------------------
    // Holds the side when no period runs; false otherwise.
    bool TryHold() { return Occupy(Held); }
    void Release() { Leave(); }

    // A token for "whatever occupies the gate now"; Passed(token) is true
    // once that occupation has ended (at once when the gate was idle). The
    // snapshot is an interlocked read: sequentially consistent (see Occupy).
    uint32_t Snapshot() const
    {
        return static_cast<uint32_t>(InterlockedCompareExchange(const_cast<LONG volatile*>(&state_), 0, 0));
    }
    bool Passed(uint32_t token) const
    {
        return (token & ModeMask) == Idle || static_cast<uint32_t>(ReadAcquire(&state_)) != token;
    }

private:
    bool Occupy(uint32_t mode)
    {
        LONG state = ReadNoFence(&state_);
        for (;;) {
            const uint32_t seen = static_cast<uint32_t>(state);
            if ((seen & ModeMask) != Idle)
                return false;
            const LONG entered = static_cast<LONG>((seen & ~ModeMask) + CountStep + mode);
            const LONG previous = InterlockedCompareExchange(&state_, entered, state);
            if (previous == state)
                break;
            state = previous;
        }
        // Sequentially consistent, as are the ring-pointer stores and loads:
        // against a passive caller that unpublishes a ring and then takes a
        // Snapshot, either this period sees the ring gone or the caller sees
        // this period and waits for it.
        return true;
    }

    volatile LONG state_ = Idle;
    volatile LONG requests_ = 0;
    volatile LONG posted_ = 0;
    volatile LONG applied_ = 0;
};
