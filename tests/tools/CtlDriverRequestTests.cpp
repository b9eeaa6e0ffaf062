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
    // The routing of device 0, without the "device 0: " every line starts with.
    std::vector<std::string> Routing() const
    {
        CtlResult r = Ctl({"routing"});
        EXPECT_EQ(r.exit, 0);
        for (auto& line : r.lines) {
            EXPECT_EQ(line.rfind("device 0: ", 0), 0u) << line;
            line = line.substr(std::min<size_t>(line.size(), 10));
        }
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
    for (const char* line : {"device             0 (1 answering Probe; --device SLOT chooses)",
                             "sample rate        48000 Hz", "frames per period  256", "fold 3/4: off",
                             "fold 5/6: off", "routes: none", "routing active:    no"})
        EXPECT_TRUE(Has(status.lines, line)) << line;
    EXPECT_TRUE(HasPart(status.lines, "input   (unit 10)  left   -512 (  -2.00 dB)  right      0 (   0.00 dB)  unmuted")) << "the input volume in dB";
    ASSERT_EQ(Starting(status.lines, "output  (unit 9)").size(), 1u);
    EXPECT_EQ(Starting(status.lines, "output  (unit 9)")[0],
              "output  (unit 9)   left      0 (   0.00 dB)  right      0 (   0.00 dB)  muted");
    EXPECT_EQ(Starting(status.lines, "meter ").size(), 4u);
    // The machine's live account of the device: bus frames, packets each
    // way, and what went wrong on the wire and in the device's buffer.
    EXPECT_TRUE(Has(status.lines, "USB                started by pelGaroToneDrv, rate 48000 Hz"));
    EXPECT_TRUE(HasPart(status.lines, " bus frames, ")) << "bus frames and packets each way";
    EXPECT_TRUE(HasPart(status.lines, "missed ")) << "missed frames, underruns, overflows and slips";
    CtlResult devices = Ctl({"devices"});
    ASSERT_EQ(devices.lines.size(), 1u);
    for (const char* part : {" bus frames, ", " OUT / ", " IN packets, missed ", " IN frames, output frames underrun ",
                             ", overflowed ", ", slipped "})
        EXPECT_NE(devices.lines[0].find(part), std::string::npos) << devices.lines[0];

    // Silent inputs: the meter line stays the same and is printed once a
    // second, not at every refresh.
    CtlResult quiet = Ctl({"status", "--watch", "3"});
    EXPECT_EQ(quiet.exit, 0);
    const auto still = Starting(quiet.lines, "meters dBFS: input ");
    EXPECT_GE(still.size(), 1u);
    EXPECT_LE(still.size(), 5u) << "a steady meter line about once a second";
    EXPECT_GE(Starting(quiet.lines, "USB ").size(), 1u) << "the device's traffic, again whenever an xrun is counted";

    // A sine of -12 dBFS on input 0 (and -2 dB of input volume): the watch's
    // meter lines show it within a dB; input 1 stays silent.
    ASSERT_EQ(Ctl({"volume", "input", "left", "0"}).exit, 0);
    CtlResult source = Ctl({"source", "0", "left", "sine", "440", "-12"});
    ASSERT_EQ(source.exit, 0);
    EXPECT_EQ(source.lines, std::vector<std::string>{"device 0: input 0 (left) hears a 440 Hz sine at -12 dBFS"});
    CtlResult watch = Ctl({"status", "--watch", "3"});
    EXPECT_EQ(watch.exit, 0);
    EXPECT_EQ(watch.lines.front(), "watching the device for 3 s");
    EXPECT_EQ(watch.lines.back(), "watch ended");
    auto meters = Starting(watch.lines, "meters dBFS: input ");
    ASSERT_GE(meters.size(), 3u) << "at least once a second";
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
    EXPECT_NE(watch.waitFor("device attached: watching device 0 (1 answering Probe)"), "");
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
        // Replies in the words of the request, channels counted from 1.
        {{"fold", "3/4", "on"}, "fold 3/4: on"},
        {{"fold", "56", "on"}, "fold 5/6: on"},
        {{"fold", "5/6", "off"}, "fold 5/6: off"},
        {{"route", "3", "1", "feed", "asio", "1", "exclusive"}, "route input 1: feed asio 1 exclusive"},
        {{"route", "input", "2", "feed", "2", "2"}, "route input 2: feed asio 2"},
        {{"route", "asio", "1", "record", "on"}, "route asio 1: record on"},
        {{"route", "0", "5", "feed", "wdm-alt", "6"}, "route wdm 5: feed wdm-alt 6"},
        {{"route", "wdm", "5", "record", "on"}, "route wdm 5: feed wdm-alt 6, record on"},
        {{"route", "wdm", "5", "feed", "off"}, "route wdm 5: record on"},
        {{"route", "wdm", "5", "off"}, "route wdm 5: off"},
        {{"route", "input", "1"}, "route input 1: feed asio 1 exclusive"},
        {{"fold", "3/4"}, "fold 3/4: on"},
    };
    for (const Case& c : cases) {
        CtlResult r = Ctl(c.args);
        EXPECT_EQ(r.exit, 0) << c.printed;
        EXPECT_EQ(r.lines, std::vector<std::string>{"device 0: " + c.printed});
    }
    // What the driver holds, in the settings record's own terms.
    CtlResult settings = Ctl({"settings"});
    EXPECT_TRUE(Has(settings.lines, "fold 3/4, 5/6      1, 0"));
    EXPECT_EQ(Starting(settings.lines, "Routes[").size(), 3u);
    EXPECT_TRUE(Has(settings.lines, "Routes[3][0]       enabled 1, from bus 0, bus 2.0, exclusive 1"));
    EXPECT_TRUE(Has(settings.lines, "Routes[3][1]       enabled 1, from bus 0, bus 2.1, exclusive 0"));
    EXPECT_TRUE(Has(settings.lines, "Routes[2][0]       enabled 0, from bus 1, bus 0.0, exclusive 0"));
    EXPECT_TRUE(HasPart(Ctl({"status"}).lines, "routing active:    yes"));

    ASSERT_EQ(Ctl({"routing", "clear"}).exit, 0);
    EXPECT_EQ(Routing(), (std::vector<std::string>{"fold 3/4: off", "fold 5/6: off", "routes: none"}));
}

TEST_F(CtlTest, ExportClearImportGivesTheSameRouting)
{
    StartMachine(true);
    for (auto args : std::vector<std::vector<std::string>>{{"fold", "5/6", "on"},
                                                          {"route", "input", "2", "feed", "wdm", "3"},
                                                          {"route", "asio", "4", "feed", "input", "6", "exclusive"},
                                                          {"route", "wdm-alt", "6", "record", "on"}})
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
    EXPECT_EQ(Routing(), (std::vector<std::string>{"fold 3/4: on", "fold 5/6: off", "route wdm 1: feed asio 2 exclusive",
                                                   "route wdm-alt 3: record on", "route input 2: feed wdm-alt 5"}));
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
    for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"status", "--watch", "1"},
                                          {"listen", "1"}, {"probe"}, {"devices"}}) {
        CtlResult r = Ctl(args, nowhere);
        EXPECT_EQ(r.exit, 3) << args[0];
        EXPECT_TRUE(HasPart(r.lines, nowhere)) << args[0] << ": the socket it tried is named";
        EXPECT_FALSE(Has(r.lines, "listening on " + nowhere)) << "nothing to listen to";
    }
    const std::vector<std::string> bad[] = {
        {"fold", "12", "on"},
        {"fold", "34", "maybe"},
        {"fold", "2/3", "on"},
        {"route", "4", "1"},
        {"route", "0", "7"},
        {"route", "wdm", "0"},
        {"route", "3", "3", "feed", "0", "1"},
        {"route", "input", "1", "record", "on"},
        {"route", "0", "1", "feed", "0", "7"},
        {"route", "0", "1", "feed", "0", "1", "loud"},
        {"route", "0", "1", "feed"},
        {"route", "0", "1", "mute"},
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
        {"volume", "input", "middle", "0"},
        {"mute", "3", "on"},
        {"mute", "headphones"},
        {"listen", "soon"},
        // Machine requests are checked as the machine would, before sending.
        {"plug", "2"},
        {"unplug"},
        {"unplug", "0x1"},
        {"unplug", "8"},
        {"eject", "-1"},
        {"surprise-remove", "one"},
        {"pool", "pelGaroToneDrv"},
        {"source", "0"},
        {"source", "9", "0", "silence"},
        {"source", "0", "2", "silence"},
        {"source", "0", "0", "square", "440", "-6"},
        {"source", "0", "0", "silence", "now"},
        {"source", "0", "0", "sine", "440"},
        {"source", "0", "0", "sine", "30000", "-6"},
        {"source", "0", "0", "sine", "1e30", "-6"},
        {"source", "0", "0", "sine", "-1", "-6"},
        {"source", "0", "0", "sine", "inf", "-6"},
        {"source", "0", "0", "sine", "440", "+20"},
        {"source", "0", "0", "sine", "440", "1e308"},
        {"source", "0", "0", "sine", "440", "nan"},
        {"source", "0", "0", "wav", "a.wav", "256"},
        {"source", "0", "0", "wav", "a.wav", "loop", "1"},
        {"sink", "0", "1", "mp3", "a.mp3"},
        {"sink", "0", "0", "cable"},
        {"sink", "0", "0", "wav"},
        {"plug", "--device", "1"},
    };
    for (const auto& args : bad) {
        CtlResult r = Ctl(args, nowhere);
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(r.exit, 2) << shown;
        ASSERT_FALSE(r.lines.empty()) << shown;
        EXPECT_EQ(r.lines[0].rfind("pelgar-ctl: " + args[0] + ": ", 0), 0u) << r.lines[0];
        EXPECT_TRUE(Has(r.lines, "usage:")) << shown;
    }
    for (std::vector<std::string> args : {std::vector<std::string>{"--device", "8", "probe"}, {"--device"}}) {
        CtlResult r = Ctl(args, nowhere);
        EXPECT_EQ(r.exit, 2) << args[0];
        EXPECT_EQ(r.lines.at(0), "pelgar-ctl: --device needs a device slot, 0..7");
    }
    CtlResult help = Ctl({"route", "--help"}, nowhere);
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.lines[0], "usage:");
    EXPECT_EQ(help.lines[1].rfind("  route GROUP CHANNEL", 0), 0u);
}

// Driver requests go to the first device, or to the one --device names,
// and say which device they changed; a watch and the setters agree.
TEST_F(CtlTest, DriverRequestsGoToTheFirstDeviceOrTheOneNamed)
{
    StartMachine(true);
    ASSERT_EQ(Ctl({"plug"}).exit, 0);
    ChildProcess watch("/bin/sh", CtlArgs({"status", "--watch"}));
    ASSERT_NE(watch.waitFor("device attached: watching device 0 (2 answering Probe)"), "");

    EXPECT_EQ(Ctl({"probe"}).lines,
              std::vector<std::string>{"devices answering Probe: 0, 1; requests go to device 0 (--device SLOT chooses)"});
    CtlResult one = Ctl({"--device", "1", "volume", "input", "left", "-1536"});
    EXPECT_EQ(one.exit, 0);
    EXPECT_EQ(one.lines, std::vector<std::string>{"device 1: input volume left -1536 (-6.00 dB)"});
    CtlResult zero = Ctl({"mute", "output", "on"});
    EXPECT_EQ(zero.exit, 0);
    EXPECT_EQ(zero.lines, std::vector<std::string>{"device 0: output muted"});
    EXPECT_EQ(Ctl({"route", "asio", "2", "feed", "wdm", "4"}).lines,
              std::vector<std::string>{"device 0: route asio 2: feed wdm 4"});

    EXPECT_TRUE(HasPart(Ctl({"--device", "1", "settings"}).lines, "input              unmuted, volume -1536 / 0"));
    EXPECT_TRUE(HasPart(Ctl({"--device", "1", "settings"}).lines, "output             unmuted"));
    CtlResult first = Ctl({"settings"});
    EXPECT_TRUE(HasPart(first.lines, "output             muted, volume 0 / 0"));
    EXPECT_TRUE(HasPart(first.lines, "input              unmuted, volume 0 / 0"));
    EXPECT_TRUE(HasPart(Ctl({"--device", "1", "status"}).lines, "device             1 (2 answering Probe;"));
    // The watch shows device 0, whose output is now muted.
    EXPECT_NE(watch.waitFor("output  (unit 9)   left      0 (   0.00 dB)  right      0 (   0.00 dB)  muted"), "");

    // Device 1 leaves: the watch stays with device 0.
    ASSERT_EQ(Ctl({"unplug", "1"}).exit, 0);
    EXPECT_NE(watch.waitFor("another device left; still watching device 0 (1 answering Probe)"), "");
    CtlResult gone = Ctl({"--device", "1", "probe"});
    EXPECT_EQ(gone.exit, 3);
    EXPECT_TRUE(HasPart(gone.lines, "device 1 does not answer Probe (devices that do: 0;")) << gone.lines[0];
    watch.kill(SIGINT);
    EXPECT_EQ(watch.waitFor("watch ended"), "watch ended");
    EXPECT_EQ(watch.wait(), 0);
}

// What the analog side and the rate tell a user: a WAV sink that is
// switched off is a complete file at once; a missing file is named; a rate
// change without the WDM audio driver says so on standard error only.
TEST_F(CtlTest, SinksSourcesAndTheRateSpeakPlainly)
{
    StartMachine(true);
    const std::string wav = (folder_ / "out.wav").string();
    CtlResult sink = Ctl({"sink", "0", "right", "wav", wav});
    EXPECT_EQ(sink.exit, 0);
    EXPECT_EQ(sink.lines.at(0).rfind("device 0: output 1 (right) goes into " + wav, 0), 0u) << sink.lines.at(0);
    usleep(300 * 1000);
    EXPECT_EQ(Ctl({"sink", "0", "1", "nothing"}).lines,
              std::vector<std::string>{"device 0: output 1 (right) goes nowhere"});
    // The header's sizes agree with the file now, not at the next change.
    std::ifstream file(wav, std::ios::binary);
    uint8_t header[44] = {};
    file.read(reinterpret_cast<char*>(header), sizeof header);
    auto u32 = [&](size_t at) { return header[at] | header[at + 1] << 8 | header[at + 2] << 16 | uint32_t(header[at + 3]) << 24; };
    const auto size = fs::file_size(wav);
    EXPECT_GT(size, 44u + 2 * 4800) << "about 0.3 s of mono 16-bit samples";
    EXPECT_EQ(u32(4), size - 8);
    EXPECT_EQ(u32(40), size - 44);

    const std::string missing = (folder_ / "missing.wav").string();
    CtlResult source = Ctl({"source", "0", "0", "wav", missing});
    EXPECT_EQ(source.exit, 1);
    EXPECT_TRUE(HasPart(source.lines, "pelgar-ctl: source: " + missing + ": ")) << source.lines.at(0);

    // A 25-byte text file is most likely no preset: read, but with a warning.
    const std::string text = (folder_ / "notes.txt").string();
    std::ofstream(text) << "fold 3/4 on, routes none\n";
    CtlResult imported = Ctl({"routing", "import", text});
    EXPECT_EQ(imported.exit, 0);
    EXPECT_TRUE(Has(imported.lines, "pelgar-ctl: routing import: warning: " + text +
                                        " is 25 bytes, a preset file 776; read as one anyway"));

    CtlResult rate = Ctl({"rate", "44100"});
    EXPECT_EQ(rate.exit, 0);
    EXPECT_FALSE(HasPart(rate.lines, "Failed to open device"));
    EXPECT_TRUE(HasPart(rate.lines, "pelgar-ctl: rate: the WDM audio driver is not there (not built yet)"));
    EXPECT_EQ(rate.lines.back(), "device 0: sample rate 44100 Hz");
    // At 44.1 kHz the machine refuses a sine above 22050 Hz.
    EXPECT_EQ(Ctl({"source", "0", "0", "sine", "23000", "-6"}).exit, 1);
}

} // namespace
} // namespace pelgar::tools_test
