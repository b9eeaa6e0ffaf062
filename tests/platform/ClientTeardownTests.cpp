// A client process that goes away while a driver holds one of its requests
// pending: the machine's server cancels the request and runs its handles
// down, as the death of a real process does, so the client's teardown and
// the server's stop complete.
#include "KernelTestSupport.h"
#include "MachineServer.h"
#include "PendingClient.h"

#include "drivers/TestDriverShared.h"

#include <mutex>
#include <thread>

namespace pelgar::kernel::test {
namespace {

using ClientTeardownTest = KernelTest;

TEST_F(ClientTeardownTest, StopCancelsARequestTheDriverHoldsForAClient)
{
    machine_->pnp().setBindingLookup([](const std::wstring& id) -> std::optional<DriverBinding> {
        if (id == L"USB\\VID_5A45&PID_0160")
            return DriverBinding{"testfn", FunctionDriverModule()};
        return std::nullopt;
    });
    PDEVICE_OBJECT pdo = TestBus::createDevice(L"USB\\VID_5A45&PID_0160");
    ASSERT_EQ(machine_->pnp().deviceArrived(pdo), STATUS_SUCCESS);

    host::MachineServer server(*machine_, [](const std::string&) {});
    PendingClient client(server.connectInProcess());
    ASSERT_TRUE(client.opened());
    while (!machine_->debugLog().contains("fn: pended cancelable"))
        std::this_thread::yield();
    // The machine stops with the request still held by the driver.
    server.stop();
    EXPECT_FALSE(client.finish());
    EXPECT_TRUE(machine_->debugLog().contains("fn: cancelled"));
    EXPECT_EQ(server.clientCount(), 0u);
    // Its handle is run down as a dying process's: cleanup in its context,
    // where its memory is gone (a mapping raises), then close from a system
    // thread.
    EXPECT_EQ(logLines("fn: cl"),
              (std::vector<std::string>{"fn: cleanup in the opener's process, mapping 0xC000009A", "fn: close"}));
}

} // namespace
} // namespace pelgar::kernel::test
