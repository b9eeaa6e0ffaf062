// The meeting point of one completion side (playback or capture) and the
// passive-level code that resets what that side owns (engine ring, partial
// counter, client rings of its direction, the buses' read side) or frees
// memory it may read (client rings).
//
// The completion side never waits: it enters a period with one atomic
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

#include <atomic>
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
    void Leave() { state_.fetch_and(~ModeMask, std::memory_order_release); }

    // --- either side, while it occupies the gate ------------------------
    // The requests posted and not yet taken; the caller applies them, then
    // calls Acknowledge with the ticket.
    uint32_t TakeRequests(uint32_t& ticket)
    {
        ticket = posted_.load(std::memory_order_acquire);
        if (ticket == applied_.load(std::memory_order_relaxed))
            return 0;
        return requests_.exchange(0, std::memory_order_acq_rel);
    }
    void Acknowledge(uint32_t ticket) { applied_.store(ticket, std::memory_order_release); }

    // --- any thread -------------------------------------------------------
    // Adds requests for the side's next period; returns the ticket to wait for.
    uint32_t Post(uint32_t requests)
    {
        requests_.fetch_or(requests, std::memory_order_acq_rel);
        return posted_.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    bool Applied(uint32_t ticket) const
    {
        return int32_t(applied_.load(std::memory_order_acquire) - ticket) >= 0;
    }

    // --- passive side -----------------------------------------------------
    // Holds the side when no period runs; false otherwise.
    bool TryHold() { return Occupy(Held); }
    void Release() { Leave(); }

    // A token for "whatever occupies the gate now"; Passed(token) is true
    // once that occupation has ended (at once when the gate was idle).
    uint32_t Snapshot() const { return state_.load(std::memory_order_seq_cst); }
    bool Passed(uint32_t token) const
    {
        return (token & ModeMask) == Idle || state_.load(std::memory_order_acquire) != token;
    }

private:
    bool Occupy(uint32_t mode)
    {
        uint32_t state = state_.load(std::memory_order_relaxed);
        do {
            if ((state & ModeMask) != Idle)
                return false;
        } while (!state_.compare_exchange_weak(state, (state & ~ModeMask) + CountStep + mode,
                                               std::memory_order_seq_cst, std::memory_order_relaxed));
        // Sequentially consistent, as are the ring-pointer stores and loads:
        // against a passive caller that unpublishes a ring and then takes a
        // Snapshot, either this period sees the ring gone or the caller sees
        // this period and waits for it.
        return true;
    }

    std::atomic<uint32_t> state_{Idle};
    std::atomic<uint32_t> requests_{0};
    std::atomic<uint32_t> posted_{0};
    std::atomic<uint32_t> applied_{0};
};
