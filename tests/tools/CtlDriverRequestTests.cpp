// pelgar-ctl's driver requests against a real pelgar-machine with the
// streaming driver: what they print, how they exit, and what the driver's
// settings hold afterwards.
#include "ControlChannelFixture.h"

#include "Shared/SettingsRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace pelgar::tools_test {
namespace {

namespace fs = std::filesystem;
using system_test::ChildProcess;

const char* const InconsistentText =
    "Sorry ! Unfortunately some of the saved settings seems to be inconsitent and set back to default.";

using system_test::CtlResult;

bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasPart(const std::vector<std::string>& lines, const std::string& part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
}

// Lines starting with prefix.
std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0)
            found.push_back(l);
    return found;
}

// The left input's level from a plain watch line
// "meters dBFS: input  -12.0    -inf, output ..."; -1000 for -inf.
double InputLeftDb(const std::string& line)
{
    const std::string prefix = "meters dBFS: input ";
    std::string rest = line.substr(prefix.size());
    if (rest.find("-inf") < rest.find_first_of("0123456789"))
        return -1000;
    return std::atof(rest.c_str());
}

// The system tests' fixture (machine in a folder of its own, clean stop),
// with pelgar-ctl's standard error folded into what Ctl returns: the
// requests here are judged by their warnings and errors too.
class CtlTest : public system_test::ControlChannelTest {
protected:
    void TearDown() override
    {
        if (machine_)
            StopMachine(SIGINT);
        ControlChannelTest::TearDown();
    }

    // pelgar-ctl with its standard error folded into its output.
    std::vector<std::string> CtlArgs(std::vector<std::string> args, const std::string& socket = "") const
    {
        args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", PELGAR_CTL_PROGRAM, "--socket",
                                   socket.empty() ? socket_ : socket});
        return args;
    }
    CtlResult Ctl(std::vector<std::string> args, const std::string& socket = "") const
    {
        ChildProcess ctl("/bin/sh", CtlArgs(std::move(args), socket));
        for (std::string line; ctl.readLine(&line);) {
        }
        return {ctl.wait(), ctl.lines()};
    }
    std::vector<std::string> Routing() const
    {
        CtlResult r = Ctl({"routing"});
        EXPECT_EQ(r.exit, 0);
        return r.lines;
    }
};

TEST_F(CtlTest, StatusShowsTheSettingsAndTheInputMeterFollowsASine)
{
    StartMachine(true);
    ASSERT_EQ(Ctl({"volume", "1", "0", "-512"}).exit, 0);
    ASSERT_EQ(Ctl({"mute", "0", "on"}).exit, 0);

    CtlResult status = Ctl({"status"});
    EXPECT_EQ(status.exit, 0);
    for (const char* line : {"device             1 answer Probe; commands go to the last",
                             "sample rate        48000 Hz", "frames per period  256", "fold 3+4: off",
                             "fold 5+6: off", "routes: none", "routing active:    no"})
        EXPECT_TRUE(Has(status.lines, line)) << line;
    EXPECT_TRUE(HasPart(status.lines, "input   (unit 10)  left   -512 (  -2.00 dB)  right      0 (   0.00 dB)  unmuted")) << "the input volume in dB";
    ASSERT_EQ(Starting(status.lines, "output  (unit 9)").size(), 1u);
    EXPECT_EQ(Starting(status.lines, "output  (unit 9)")[0],
              "output  (unit 9)   left      0 (   0.00 dB)  right      0 (   0.00 dB)  muted");
    EXPECT_EQ(Starting(status.lines, "meter ").size(), 4u);

    // A sine of -12 dBFS on input 0 (and -2 dB of input volume): the watch's
    // meter lines show it within a dB; input 1 stays silent.
    ASSERT_EQ(Ctl({"volume", "1", "0", "0"}).exit, 0);
    ASSERT_EQ(Ctl({"source", "0", "0", "sine", "440", "-12"}).exit, 0);
    CtlResult watch = Ctl({"status", "--watch", "2"});
    EXPECT_EQ(watch.exit, 0);
    EXPECT_EQ(watch.lines.front(), "watching the device for 2 s");
    EXPECT_EQ(watch.lines.back(), "watch ended");
    auto meters = Starting(watch.lines, "meters dBFS: input ");
    ASSERT_GE(meters.size(), 5u) << "about ten refreshes a second, fewer on a loaded machine";
    // The first refreshes may still show a period metered before the volume
    // change reached the device; the second half of the watch shows the sine.
    size_t moving = 0;
    for (size_t i = 0; i < meters.size(); ++i) {
        const std::string& line = meters[i];
        double db = InputLeftDb(line);
        if (db > -1000) {
            ++moving;
            EXPECT_LT(db, -11.0) << line;
            if (i >= meters.size() / 2) {
                EXPECT_NEAR(db, -12.0, 1.0) << line;
            }
        }
        EXPECT_NE(line.find("-inf, output"), std::string::npos) << "input 1 is silent: " << line;
    }
    EXPECT_GE(moving, meters.size() / 2);
}

TEST_F(CtlTest, AWatchOutlivesTheDeviceAndEndsCleanlyOnSigint)
{
    StartMachine(true);
    ChildProcess watch("/bin/sh", CtlArgs({"status", "--watch"}));
    ASSERT_NE(watch.waitFor("meters dBFS: "), "");
    ASSERT_EQ(Ctl({"unplug", "0"}).exit, 0);
    // Told by the device listener, or found when the device stops answering.
    std::string gone = watch.waitFor("device gone: ");
    EXPECT_NE(gone.find("; waiting for a device (Ctrl-C ends)"), std::string::npos) << gone;
    ASSERT_EQ(Ctl({"plug"}).exit, 0);
    EXPECT_NE(watch.waitFor("device attached: 1 answer Probe"), "");
    EXPECT_NE(watch.waitFor("meters dBFS: "), "");
    watch.kill(SIGINT);
    EXPECT_EQ(watch.waitFor("watch ended"), "watch ended");
    EXPECT_EQ(watch.wait(), 0);
    // Its mapping and handles are gone: the device leaves without leaks.
    ASSERT_EQ(Ctl({"unplug", "0"}).exit, 0);
    StopMachine(SIGINT);
}

TEST_F(CtlTest, AWatchEndsWithExitThreeWhenTheMachineGoesAway)
{
    StartMachine(true);
    ChildProcess watch("/bin/sh", CtlArgs({"status", "--watch"}));
    ASSERT_NE(watch.waitFor("meters dBFS: "), "");
    machine_->kill(SIGKILL);
    machine_->wait();
    machine_.reset();
    EXPECT_EQ(watch.waitFor("pelgar-ctl: the machine went away"), "pelgar-ctl: the machine went away");
    EXPECT_EQ(watch.wait(), 3);
}

TEST_F(CtlTest, FoldAndRouteSettersChangeTheSettingsRecord)
{
    StartMachine(true);
    struct Case {
        std::vector<std::string> args;
        std::string printed;
    };
    const Case cases[] = {
        {{"fold", "34", "on"}, "fold 3+4: on"},
        {{"fold", "56", "on"}, "fold 5+6: on"},
        {{"fold", "56", "off"}, "fold 5+6: off"},
        {{"route", "3", "0", "feed", "asio", "0", "exclusive"}, "route 3 0: feed 2 0 exclusive"},
        {{"route", "input", "1", "feed", "2", "1"}, "route 3 1: feed 2 1"},
        {{"route", "2", "0", "record", "on"}, "route 2 0: record on"},
        {{"route", "0", "4", "feed", "1", "5"}, "route 0 4: feed 1 5"},
        {{"route", "0", "4", "record", "on"}, "route 0 4: feed 1 5, record on"},
        {{"route", "0", "4", "feed", "off"}, "route 0 4: record on"},
        {{"route", "wdm", "4", "off"}, "route 0 4: off"},
        {{"route", "3", "0"}, "route 3 0: feed 2 0 exclusive"},
        {{"fold", "34"}, "fold 3+4: on"},
    };
    for (const Case& c : cases) {
        CtlResult r = Ctl(c.args);
        EXPECT_EQ(r.exit, 0) << c.printed;
        EXPECT_EQ(r.lines, std::vector<std::string>{c.printed});
    }
    // What the driver holds, in the settings record's own terms.
    CtlResult settings = Ctl({"settings"});
    EXPECT_TRUE(Has(settings.lines, "fold 3+4, 5+6      1, 0"));
    EXPECT_EQ(Starting(settings.lines, "route ").size(), 3u);
    EXPECT_TRUE(Has(settings.lines, "route 3.0          enabled 1, from bus 0, bus 2.0, exclusive 1"));
    EXPECT_TRUE(Has(settings.lines, "route 3.1          enabled 1, from bus 0, bus 2.1, exclusive 0"));
    EXPECT_TRUE(Has(settings.lines, "route 2.0          enabled 0, from bus 1, bus 0.0, exclusive 0"));
    EXPECT_TRUE(HasPart(Ctl({"status"}).lines, "routing active:    yes"));

    ASSERT_EQ(Ctl({"routing", "clear"}).exit, 0);
    EXPECT_EQ(Routing(), (std::vector<std::string>{"fold 3+4: off", "fold 5+6: off", "routes: none"}));
}

TEST_F(CtlTest, ExportClearImportGivesTheSameRouting)
{
    StartMachine(true);
    for (auto args : std::vector<std::vector<std::string>>{{"fold", "56", "on"},
                                                          {"route", "3", "1", "feed", "0", "2"},
                                                          {"route", "2", "3", "feed", "3", "5", "exclusive"},
                                                          {"route", "1", "5", "record", "on"}})
        ASSERT_EQ(Ctl(args).exit, 0) << args[0];
    const auto before = Routing();
    ASSERT_EQ(before.size(), 5u);

    const std::string file = (folder_ / "mix.PelGarOToneFlexRoute").string();
    CtlResult exported = Ctl({"routing", "export", file});
    EXPECT_EQ(exported.exit, 0);
    ASSERT_EQ(fs::file_size(file), SettingsRecordSize);
    SettingsRecord image{};
    std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(&image), sizeof image);
    EXPECT_EQ(image.SampleRate, 0u) << "only the routing is in a preset";
    EXPECT_EQ(image.FoldChannels5And6, 1u);
    EXPECT_EQ(image.Routes[2][3].BusGroup, 3);
    EXPECT_EQ(image.Routes[2][3].Exclusive, 1);

    ASSERT_EQ(Ctl({"routing", "clear"}).exit, 0);
    ASSERT_EQ(Routing().back(), "routes: none");
    CtlResult imported = Ctl({"routing", "import", file});
    EXPECT_EQ(imported.exit, 0);
    EXPECT_FALSE(HasPart(imported.lines, InconsistentText));
    EXPECT_EQ(Routing(), before);
    // Other settings are not part of a preset.
    EXPECT_TRUE(Has(Ctl({"settings"}).lines, "sample rate        48000 Hz"));
}

TEST_F(CtlTest, AnInconsistentPresetIsCorrectedAndAppliedOverAClearedRouting)
{
    StartMachine(true);
    // A route the preset does not hold: the load clears it first.
    ASSERT_EQ(Ctl({"route", "2", "5", "record", "on"}).exit, 0);

    SettingsRecord preset{};
    preset.SampleRate = 44100; // not part of the routing: never applied
    preset.FoldChannels3And4 = 1;
    preset.Routes[0][0] = {1, 0, 2, 0, 1, 1, 0};
    preset.Routes[1][2] = {1, 1, 7, 0, 3, 0, 0};  // bus group 7
    preset.Routes[3][1] = {1, -1, 1, 0, 4, 0, 0}; // negative RecordFromBus
    const std::string file = (folder_ / "bad.PelGarOToneFlexRoute").string();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(&preset), sizeof preset);

    CtlResult imported = Ctl({"routing", "import", file});
    EXPECT_EQ(imported.exit, 0);
    EXPECT_EQ(std::count_if(imported.lines.begin(), imported.lines.end(),
                            [](const auto& l) { return l.find(InconsistentText) != std::string::npos; }),
              1);
    EXPECT_EQ(Routing(), (std::vector<std::string>{"fold 3+4: on", "fold 5+6: off", "route 0 0: feed 2 1 exclusive",
                                                   "route 1 2: record on", "route 3 1: feed 1 4"}));
    EXPECT_TRUE(Has(Ctl({"settings"}).lines, "sample rate        48000 Hz"));

    // An empty file applies nothing.
    const std::string empty = (folder_ / "empty.PelGarOToneFlexRoute").string();
    std::ofstream(empty, std::ios::binary).close();
    const auto kept = Routing();
    CtlResult refused = Ctl({"routing", "import", empty});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_TRUE(HasPart(refused.lines, "nothing applied"));
    EXPECT_EQ(Routing(), kept);
}

TEST_F(CtlTest, BadUsageExitsTwoBeforeAnythingIsSent)
{
    // No machine at all: a request that got as far as sending would exit 3.
    const std::string nowhere = (folder_ / "nobody.sock").string();
    ASSERT_EQ(Ctl({"status"}, nowhere).exit, 3);
    ASSERT_EQ(Ctl({"status", "--watch", "1"}, nowhere).exit, 3);
    const std::vector<std::string> bad[] = {
        {"fold", "12", "on"},
        {"fold", "34", "maybe"},
        {"route", "4", "0"},
        {"route", "0", "6"},
        {"route", "3", "2", "feed", "0", "0"},
        {"route", "input", "0", "record", "on"},
        {"route", "0", "0", "feed", "0", "6"},
        {"route", "0", "0", "feed", "0", "1", "loud"},
        {"route", "0", "0", "feed"},
        {"route", "0", "0", "mute"},
        {"routing", "export"},
        {"routing", "import", "a", "b"},
        {"routing", "wipe"},
        {"status", "now"},
        {"status", "--watch", "0"},
        {"status", "--watch", "-3"},
        {"rate", "96000"},
        {"urbs", "1"},
        {"buffer-size", "4096"},
        {"volume", "0", "0", "40000"},
        {"mute", "3", "on"},
    };
    for (const auto& args : bad) {
        CtlResult r = Ctl(args, nowhere);
        EXPECT_EQ(r.exit, 2) << args[0] << " " << args[1];
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines[0].rfind("pelgar-ctl: " + args[0] + ": ", 0), 0u) << r.lines[0];
    }
    CtlResult help = Ctl({"route", "--help"}, nowhere);
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.lines[0], "usage:");
    EXPECT_EQ(help.lines[1].rfind("  route GROUP CHANNEL", 0), 0u);
}

} // namespace
} // namespace pelgar::tools_test
