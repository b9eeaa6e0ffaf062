// The machine's control channel and pelgar-ctl against a real
// pelgar-machine whose devices stay unbound (no driver is loaded, so these
// tests do not depend on the streaming driver): plugging and unplugging,
// the analog side, power broadcasts, exit codes and messages for bad input,
// and hostile traffic on the control socket that is refused while the
// machine keeps serving.
#include "ControlChannelFixture.h"

namespace pelgar::system_test {
namespace {

TEST_F(ControlChannelTest, PlugSourcesSinksPowerAndUnplugWithUnboundDevices)
{
    StartMachine(false);
    CtlResult devices = Ctl({"devices"});
    EXPECT_EQ(devices.exit, 0);
    ASSERT_EQ(devices.lines.size(), 1u);
    EXPECT_EQ(devices.lines[0].rfind("device 0: ", 0), 0u) << devices.lines[0];

    CtlResult plug = Ctl({"plug"});
    EXPECT_EQ(plug.exit, 0);
    EXPECT_EQ(plug.lines, std::vector<std::string>{"plugged device 1"});
    EXPECT_EQ(CountStarting(Ctl({"devices"}).lines, "device "), 2u);

    EXPECT_EQ(Ctl({"source", "1", "0", "sine", "997", "-6"}).exit, 0);
    EXPECT_EQ(Ctl({"source", "1", "1", "loopback"}).exit, 0);
    EXPECT_EQ(Ctl({"source", "1", "1", "silence"}).exit, 0);
    EXPECT_EQ(Ctl({"sink", "1", "0", "wav", (folder_ / "out.wav").string()}).exit, 0);
    EXPECT_EQ(Ctl({"sink", "1", "0", "nothing"}).exit, 0);
    EXPECT_TRUE(fs::exists(folder_ / "out.wav"));
    EXPECT_EQ(Ctl({"suspend"}).exit, 0);
    EXPECT_EQ(Ctl({"resume"}).exit, 0);

    // The pool report: no driver module is loaded, so only the machine's own
    // line, and no client holds anything.
    CtlResult pool = Ctl({"pool"});
    EXPECT_EQ(pool.exit, 0);
    ASSERT_GE(pool.lines.size(), 3u);
    EXPECT_EQ(pool.lines[0].rfind("total: non-paged ", 0), 0u) << pool.lines[0];
    EXPECT_EQ(pool.lines[1].rfind("module machine: non-paged ", 0), 0u) << pool.lines[1];
    EXPECT_EQ(pool.lines.back(), "kernel objects: 0 events, 0 MDLs, 0 user mappings, 0 requests, 0 open files");

    // Ejected: nobody holds an unbound device, so it goes at once, and stays
    // in its slot without a driver until unplugged.
    EXPECT_EQ(Ctl({"eject", "1"}).exit, 0);
    devices = Ctl({"devices"});
    ASSERT_EQ(devices.lines.size(), 2u);
    EXPECT_EQ(devices.lines[1].rfind("device 1: ejected (", 0), 0u) << devices.lines[1];
    EXPECT_EQ(Ctl({"eject", "1"}).exit, 1); // already ejected
    EXPECT_EQ(Ctl({"unplug", "1"}).exit, 0);
    EXPECT_EQ(Ctl({"surprise-remove", "1"}).exit, 1); // already gone
    EXPECT_EQ(Ctl({"eject", "1"}).exit, 1);
    devices = Ctl({"devices"});
    ASSERT_EQ(devices.lines.size(), 1u);
    EXPECT_EQ(devices.lines[0].rfind("device 0:", 0), 0u);
    // The freed slot is taken again.
    EXPECT_EQ(Ctl({"plug"}).lines, std::vector<std::string>{"plugged device 1"});
    // The machine stops cleanly with an ejected device still plugged in.
    EXPECT_EQ(Ctl({"eject", "0"}).exit, 0);

    StopMachine(SIGTERM);
}

TEST_F(ControlChannelTest, BadRequestsGetClearMessagesAndExitCodes)
{
    StartMachine(false);
    struct Case {
        std::vector<std::string> args;
        int exit;
    };
    const Case cases[] = {
        {{}, 2},                                         // nothing asked
        {{"frobnicate"}, 2},                             // unknown request
        {{"--bogus", "devices"}, 2},                     // unknown option
        {{"volume", "0", "2"}, 2},                       // channel out of range, checked before sending
        {{"raw", "3"}, 2},                               // too few words
        {{"raw", "3", "1", "u32@3=1"}, 2},               // misaligned field
        {{"raw", "3", "1", "u16@12=1"}, 2},              // unknown width
        {{"unplug", "8"}, 2},                            // no such slot, checked before sending
        {{"eject"}, 2},                                  // no slot
        {{"source", "0", "0", "sine", "abc", "-6"}, 2},  // not a number
        {{"pool", "pelGaroToneDrv"}, 2},                 // pool takes no words
        {{"unplug", "5"}, 1},                            // the machine refuses: nothing in that slot
        {{"eject", "3"}, 1},
        {{"source", "4", "0", "silence"}, 1},
        {{"source", "0", "0", "wav", (folder_ / "missing.wav").string()}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(Ctl(args).exit, c.exit) << shown;
    }
    // The machine is still serving, with its device.
    CtlResult devices = Ctl({"devices"});
    EXPECT_EQ(devices.exit, 0);
    EXPECT_EQ(CountStarting(devices.lines, "device 0: "), 1u);
}

TEST_F(ControlChannelTest, HostileControlTrafficIsRefusedAndLogged)
{
    StartMachine(false);
    EXPECT_EQ(RawControl(std::string("plug\x01\n", 6)).rfind("error: ", 0), 0u);
    EXPECT_EQ(RawControl(std::string(4000, 'a')).rfind("error: request too long", 0), 0u);
    EXPECT_EQ(RawControl(std::string("\n")).rfind("error: empty request", 0), 0u);
    EXPECT_EQ(RawControl(""), ""); // connected and closed without a word
    std::string binary(64, '\0');
    binary += "\n";
    EXPECT_EQ(RawControl(binary).rfind("error: ", 0), 0u);
    EXPECT_EQ(RawControl("status\n").rfind("device 0: ", 0), 0u);
    EXPECT_NE(machine_->waitFor("pelgar-machine: control: refused"), "");
}

TEST_F(ControlChannelTest, WithoutAMachineEveryRequestSaysSo)
{
    std::string nowhere = (folder_ / "nobody.sock").string();
    EXPECT_EQ(Ctl({"devices"}, nowhere).exit, 3);
    EXPECT_EQ(Ctl({"plug"}, nowhere).exit, 3);
    EXPECT_EQ(Ctl({"probe"}, nowhere).exit, 3);
    EXPECT_EQ(Ctl({"settings"}, nowhere).exit, 3);
}

} // namespace
} // namespace pelgar::system_test
