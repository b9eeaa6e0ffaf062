// pelgar-ctl against a real pelgar-machine with the streaming driver bound
// to its devices: devices plugged at run time, a listener in another process
// hearing plug, unplug and resume, a watch holding the device through an
// unplug, eject refused and accepted, and the driver's commands through the
// device access library.
#include "ControlChannelFixture.h"

#include <cstdlib>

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

    StopMachine(SIGTERM);
}

TEST_F(ControlChannelTest, ARunningListenerInAnotherProcessHearsPlugUnplugAndResume)
{
    StartMachine(true);
    ChildProcess listener(PELGAR_CTL_PROGRAM, {"--socket", socket_, "listen"});
    ASSERT_EQ(listener.waitFor("listening"), "listening on " + socket_);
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

bool HasLineStarting(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// A watch holds the device open (handles and the mapped status block) when
// its cable is pulled: it hears of it at once through its listener (not by a
// failing read), closes everything, and that lets the removal finish.
TEST_F(ControlChannelTest, AWatchHoldingTheDeviceHearsTheUnplugClosesItAndTheRemovalFinishes)
{
    StartMachine(true);
    ChildProcess watch(PELGAR_CTL_PROGRAM, {"--socket", socket_, "status", "--watch", "300"});
    ASSERT_NE(watch.waitFor("device attached:"), "");
    ASSERT_EQ(Ctl({"unplug", "0"}).exit, 0);
    EXPECT_EQ(watch.waitFor("device gone:"), "device gone: removed; waiting for a device (Ctrl-C ends)");

    // The driver unloads once the watch's handles are closed (asked until it
    // has: the watch closes them on its own thread).
    CtlResult pool;
    for (int attempt = 0; attempt < 600; ++attempt) {
        pool = Ctl({"pool"});
        if (!HasLineStarting(pool.lines, "module pelGaroToneDrv") && Ctl({"devices"}).lines ==
                                                                          std::vector<std::string>{"no device plugged in"})
            break;
        usleep(50 * 1000);
    }
    EXPECT_FALSE(HasLineStarting(pool.lines, "module pelGaroToneDrv"));
    ASSERT_FALSE(pool.lines.empty());
    EXPECT_EQ(pool.lines.back(), "kernel objects: 0 events, 0 MDLs, 0 user mappings, 0 requests, 0 open files");
    EXPECT_EQ(Ctl({"devices"}).lines, std::vector<std::string>{"no device plugged in"});

    // The same watch finds a device plugged in again.
    ASSERT_EQ(Ctl({"plug"}).exit, 0);
    EXPECT_NE(watch.waitFor("device attached:"), "");
    watch.kill(SIGTERM);
    for (std::string line; watch.readLine(&line);) {
    }
    EXPECT_EQ(watch.wait(), 0);
}

// "Safely remove": refused while a program holds the device, changing
// nothing; accepted when nobody does, after which the driver has unloaded
// and the device stays plugged in without one until it is unplugged.
TEST_F(ControlChannelTest, EjectIsRefusedWhileAWatchHoldsTheDeviceAndLeavesItWithoutADriverOtherwise)
{
    StartMachine(true);
    {
        ChildProcess watch(PELGAR_CTL_PROGRAM, {"--socket", socket_, "status", "--watch", "300"});
        ASSERT_NE(watch.waitFor("device attached:"), "");
        EXPECT_EQ(Ctl({"eject", "0"}).exit, 1);
        EXPECT_EQ(RawControl("eject 0\n"), "error: device 0 in use: a program holds it open; nothing was changed\n");
        CtlResult devices = Ctl({"devices"});
        ASSERT_EQ(devices.lines.size(), 1u);
        EXPECT_EQ(devices.lines[0].rfind("device 0: started by pelGaroToneDrv,", 0), 0u) << devices.lines[0];
        EXPECT_TRUE(HasLineStarting(Ctl({"pool"}).lines, "module pelGaroToneDrv"));
        // The watch never noticed.
        watch.kill(SIGTERM);
        for (std::string line; watch.readLine(&line);)
            EXPECT_EQ(line.rfind("device gone:", 0), std::string::npos) << line;
        EXPECT_EQ(watch.wait(), 0);
    }

    CtlResult eject = Ctl({"eject", "0"});
    EXPECT_EQ(eject.exit, 0);
    EXPECT_EQ(eject.lines, std::vector<std::string>{
                               "device 0 ejected: safe to unplug; it has no driver until unplugged and plugged again"});
    CtlResult devices = Ctl({"devices"});
    ASSERT_EQ(devices.lines.size(), 1u);
    EXPECT_EQ(devices.lines[0].rfind("device 0: ejected (no driver until unplugged and plugged again),", 0), 0u)
        << devices.lines[0];
    CtlResult pool = Ctl({"pool"});
    EXPECT_FALSE(HasLineStarting(pool.lines, "module pelGaroToneDrv"));
    ASSERT_FALSE(pool.lines.empty());
    EXPECT_EQ(pool.lines.back(), "kernel objects: 0 events, 0 MDLs, 0 user mappings, 0 requests, 0 open files");
    EXPECT_EQ(Ctl({"probe"}).exit, 3) << "nothing answers without a driver";
    EXPECT_EQ(RawControl("eject 0\n"),
              "error: device 0 is already ejected: unplug it, then plug a device in again\n");

    // Unplugged, and plugged in again: the driver loads afresh.
    EXPECT_EQ(Ctl({"unplug", "0"}).exit, 0);
    EXPECT_EQ(Ctl({"devices"}).lines, std::vector<std::string>{"no device plugged in"});
    EXPECT_EQ(Ctl({"plug"}).lines, std::vector<std::string>{"plugged device 0"});
    devices = Ctl({"devices"});
    ASSERT_EQ(devices.lines.size(), 1u);
    EXPECT_EQ(devices.lines[0].rfind("device 0: started by pelGaroToneDrv,", 0), 0u) << devices.lines[0];
    EXPECT_EQ(Ctl({"probe"}).exit, 0);

    StopMachine(SIGTERM);
}

TEST_F(ControlChannelTest, DriverCommandsThroughPelgarCtl)
{
    StartMachine(true);
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    const Case cases[] = {
        {{"probe"}, "devices answering Probe: 0; requests go to device 0 (--device SLOT chooses)"},
        {{"settings"}, "sample rate        48000 Hz"},
        {{"mute", "1", "on"}, "device 0: input muted"},
        {{"mute", "input"}, "device 0: input muted"},
        {{"volume", "0", "1", "-512"}, "device 0: output volume right -512 (-2.00 dB)"},
        {{"urbs", "3"}, "device 0: USB buffers 3"},
        {{"buffer-size", "128"}, "device 0: frames per period 128"},
        {{"buffer-size"}, "device 0: frames per period 128"},
    };
    for (const auto& c : cases) {
        CtlResult result = Ctl(c.args);
        EXPECT_EQ(result.exit, 0) << c.args[0];
        ASSERT_FALSE(result.lines.empty()) << c.args[0];
        EXPECT_EQ(result.lines[0], c.firstLine) << c.args[0];
    }
    // The settings written one by one are all in the record.
    CtlResult settings = Ctl({"settings"});
    EXPECT_NE(std::find(settings.lines.begin(), settings.lines.end(), "USB buffers        3"), settings.lines.end());
    EXPECT_NE(std::find(settings.lines.begin(), settings.lines.end(),
                        "input              muted, volume 0 / 0 (1/256 dB)"),
              settings.lines.end());
    EXPECT_NE(std::find(settings.lines.begin(), settings.lines.end(),
                        "output             unmuted, volume 0 / -512 (1/256 dB)"),
              settings.lines.end());

    // The status block, mapped into pelgar-ctl: its input meter moves once a
    // sine is on the input (the machine runs in real time: asked until it does).
    ASSERT_EQ(Ctl({"mute", "1", "off"}).exit, 0); // the input, muted above
    ASSERT_EQ(Ctl({"source", "0", "0", "sine", "997", "-6"}).exit, 0);
    bool moving = false;
    for (int attempt = 0; attempt < 200 && !moving; ++attempt) {
        CtlResult block = Ctl({"status-block"});
        ASSERT_EQ(block.exit, 0);
        for (const auto& line : block.lines)
            if (line.rfind("capture meters       ", 0) == 0)
                moving = std::atoi(line.c_str() + 21) > 0;
    }
    EXPECT_TRUE(moving);

    // A raw Probe: the answer pair replaces the filler.
    CtlResult raw = Ctl({"raw", "1", "1", "u32@12=0xFFFFFFFF", "u32@16=0xFFFFFFFF"});
    EXPECT_EQ(raw.exit, 0);
    ASSERT_GE(raw.lines.size(), 2u);
    EXPECT_EQ(raw.lines[0], "  0: 01 00 00 00 00 00 00 00 01 00 00 00 31 4c 45 5a");
    EXPECT_EQ(raw.lines[1].substr(0, 16), " 16: 6e 6f 54 6f");
}

} // namespace
} // namespace pelgar::system_test
