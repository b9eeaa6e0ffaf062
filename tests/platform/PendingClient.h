// A pseudo-process on the machine's socket that opens the test function
// driver's interface and sends it a request the driver pends until it is
// cancelled. Plain C++, so kernel-side tests can use it.
#pragma once

#include <memory>

namespace pelgar::kernel::test {

class PendingClient {
public:
    // Connects over socket, opens the interface and starts the request on a
    // thread of its own.
    explicit PendingClient(int connectedSocket);
    ~PendingClient();
    bool opened() const;
    // Waits for the request's end; whether DeviceIoControl reported success.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace pelgar::kernel::test
