// The remove lock every function-device dispatch routine holds while it runs:
// a count that starts at 1, a removing flag and an event signalled when the
// count reaches 0. Removal releases the caller's hold and the initial count,
// then waits until every other holder has gone.
#pragma once

#include <wdm.h>

#include "CntrlDriver/CallFence.h"

class RemoveLock {
public:
    void Initialise();
    // STATUS_DELETE_PENDING once removal has begun.
    NTSTATUS Acquire();
    void Release();
    // Called by the removal request's handler, which holds the lock once.
    void ReleaseAndWait();

private:
    volatile LONG count_;
    volatile LONG removing_;
    KEVENT drained_;
};

// The requests that use the DeviceContext (control commands, and closes
// releasing what a handle held) count themselves inside it. A stop closes
// the gate and waits until nobody is inside before the context goes:
// query-stop closes it to commands (closes still release what their handle
// holds), the stop itself to everybody; cancel-stop and start open it again.
// A request the gate turns away is refused (commands) or works without the
// context (closes).
class RequestGate {
public:
    enum Use : LONG { Command = 1, Close = 2 };

    void Initialise();
    // Any level below dispatch. True when the request may use the context;
    // it then calls Leave when done.
    bool Enter(Use use);
    void Leave() { inside_.Leave(); }
    // Passive level: turns away the uses up to `use` from now on and waits
    // until no request is inside.
    void CloseAndDrain(Use use);
    void Open();

private:
    CallFence inside_;
    volatile LONG closedTo_; // 0 open, else the highest use turned away
};
