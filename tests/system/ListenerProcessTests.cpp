// pelgar-ctl against a real pelgar-machine with the streaming driver bound
// to its devices: a second device plugged and started, and a listener in
// another process hearing plug, unplug and resume.
#include "ControlChannelFixture.h"

namespace pelgar::system_test {
namespace {

TEST_F(ControlChannelTest, DevicesPluggedAtRunTimeStartWithTheDriver)
{
    StartMachine(true);
    ASSERT_EQ(Ctl({"plug"}).exit, 0);
    ASSERT_EQ(Ctl({"plug"}).exit, 0);
    EXPECT_EQ(CountStarting(Ctl({"devices"}).lines, "device "), 3u);
    for (const auto& line : Ctl({"devices"}).lines)
        EXPECT_NE(line.find(": started by pelGaroToneDrv"), std::string::npos) << line;
    EXPECT_EQ(Ctl({"source", "2", "0", "sine", "997", "-6"}).exit, 0);
    EXPECT_EQ(Ctl({"unplug", "1"}).exit, 0);
    EXPECT_EQ(Ctl({"unplug", "2"}).exit, 0);

    machine_->kill(SIGTERM);
    for (std::string line; machine_->readLine(&line);) {
    }
    EXPECT_EQ(machine_->wait(), 0);
    EXPECT_NE(std::find(machine_->lines().begin(), machine_->lines().end(),
                        "pelgar-machine: stopped cleanly: no pool left behind"),
              machine_->lines().end());
}

TEST_F(ControlChannelTest, ARunningListenerInAnotherProcessHearsPlugUnplugAndResume)
{
    StartMachine(true);
    ChildProcess listener(PELGAR_CTL_PROGRAM, {"--socket", socket_, "listen"});
    ASSERT_EQ(listener.waitFor("listening"), "listening");
    // The first event: attached when a device answers Probe, else init.
    std::string first;
    ASSERT_TRUE(listener.readLine(&first));
    EXPECT_TRUE(first.rfind("attached:", 0) == 0 || first == "init: no device") << first;

    ASSERT_EQ(Ctl({"plug"}).exit, 0);
    EXPECT_NE(listener.waitFor("attached:"), "");
    ASSERT_EQ(Ctl({"unplug", "1"}).exit, 0);
    EXPECT_NE(listener.waitFor("detached:"), "");
    ASSERT_EQ(Ctl({"resume"}).exit, 0);
    EXPECT_NE(listener.waitFor("powered on:"), "");
    listener.kill(SIGTERM);
    EXPECT_EQ(listener.waitFor("stopped"), "stopped");
    EXPECT_EQ(listener.wait(), 0);
}

} // namespace
} // namespace pelgar::system_test
