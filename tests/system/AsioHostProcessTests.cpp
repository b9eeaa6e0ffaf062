// pelgar-asiohost against a real pelgar-machine: it finds the ASIO driver
// through the registry and COM, streams and records, hears the panel's
// notices from another process and a removal as reset requests, and a host
// killed mid-run leaves the device to the next one.
#include "ControlChannelFixture.h"

#include <windows.h>

#include <sndfile.h>

#include <chrono>
#include <thread>

namespace pelgar::system_test {
namespace {

// Each test runs against a freshly started machine on the fixture's socket and owns the host
// processes it starts until TearDown.
class AsioHostTest : public ControlChannelTest {
protected:
    void SetUp() override
    {
        ControlChannelTest::SetUp();
        // This test process speaks to the host's pipe as the panel would.
        setenv("PELGAR_MACHINE", socket_.c_str(), 1);
        StartMachine(true);
    }
    void TearDown() override
    {
        // The host processes are released before the machine is stopped with SIGINT and the
        // variable is removed.
        hosts_.clear();
        if (machine_)
            StopMachine(SIGINT);
        unsetenv("PELGAR_MACHINE");
        ControlChannelTest::TearDown();
    }

    // Starts the host program with the machine socket and PELGAR_NO_REALTIME=1 in its environment.
    // Keeping each ChildProcess behind a unique_ptr keeps the returned reference valid as hosts_
    // grows.
    ChildProcess& Host(std::vector<std::string> args)
    {
        hosts_.push_back(std::make_unique<ChildProcess>(
            PELGAR_ASIOHOST_PROGRAM, args,
            std::vector<std::string>{"PELGAR_MACHINE=" + socket_, "PELGAR_NO_REALTIME=1"}));
        return *hosts_.back();
    }
    // Reads output until readLine returns false, waiting up to 30 s for each line, then gives the
    // host 30 s more to exit before killing it. Returns the status from wait.
    int Finish(ChildProcess& host)
    {
        for (std::string line; host.readLine(&line, 30000);) {
        }
        if (!host.endsWithin(30000))
            host.kill();
        return host.wait();
    }
    // Writes one notice into the ASIO driver's pipe, as the panel does.
    static bool Notice(const std::string& text)
    {
        // Retries 200 times, 25 ms apart (about 5 s), until the pipe opens. The text goes out with
        // its terminating NUL in one write, and the handle is closed straight after.
        for (int i = 0; i < 200; ++i) {
            HANDLE pipe = CreateFileW(L"\\\\.\\pipe\\TKAUPMQSWZZZpmx718", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            if (pipe != INVALID_HANDLE_VALUE) {
                DWORD written = 0;
                BOOL ok = WriteFile(pipe, text.c_str(), DWORD(text.size() + 1), &written, nullptr);
                CloseHandle(pipe);
                return ok;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    std::vector<std::unique_ptr<ChildProcess>> hosts_;
};

TEST_F(AsioHostTest, AHostListsOpensStreamsAndRecords)
{
    ChildProcess& list = Host({"list"});
    EXPECT_EQ(Finish(list), 0);
    ASSERT_FALSE(list.lines().empty());
    // rfind at position 0 checks that the first line starts with the driver's name and class id.
    EXPECT_EQ(list.lines()[0].rfind("ZEL pelGar oTone ASIO DRIVER  {380B3D6D-C4FF-442E-8629-2900B7394435}", 0), 0u);

    ChildProcess& info = Host({"info"});
    EXPECT_EQ(Finish(info), 0);
    EXPECT_EQ(CountStarting(info.lines(), "channels: 6 in, 6 out"), 1u);
    EXPECT_EQ(CountStarting(info.lines(), "latencies: input 864 frames"), 1u);

    // Source 0, channel 0 gets a 440 Hz sine at -12, so a recording of inputs 0 and 1 should carry
    // it.
    ASSERT_EQ(Ctl({"source", "0", "0", "sine", "440", "-12"}).exit, 0);
    const std::string recording = (folder_ / "in.wav").string();
    ChildProcess& run =
        Host({"run", "--buffer", "64", "--inputs", "0,1", "--record", recording, "--seconds", "2", "--quiet"});
    EXPECT_EQ(Finish(run), 0);
    EXPECT_EQ(CountStarting(run.lines(), "streaming at 48000 Hz, 64 frames, 2 out, 2 in"), 1u);
    SF_INFO format{};
    SNDFILE* file = sf_open(recording.c_str(), SFM_READ, &format);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(format.channels, 2);
    // Two seconds at 48000 Hz make 96000 frames, and more than three quarters of that must be in
    // the file.
    EXPECT_GT(format.frames, 48000 * 3 / 2);
    std::vector<short> samples(size_t(format.frames) * 2);
    sf_readf_short(file, samples.data(), format.frames);
    sf_close(file);
    // The peak is taken over the latter half of the samples, every second one. 32767·10^(-12/20)
    // is about 8231.
    short peak = 0;
    for (size_t n = samples.size() / 2; n < samples.size(); n += 2)
        peak = std::max(peak, samples[n]);
    EXPECT_NEAR(peak, 8231, 2) << "input 0 does not carry the -12 dBFS sine";
}

TEST_F(AsioHostTest, PanelNoticesFromAnotherProcessReopenTheHost)
{
    // Each notice must make the host report a reset request and stream again at 256 frames, twice
    // in a row, before SIGINT ends it with status 0.
    ChildProcess& run = Host({"run", "--buffer", "256", "--seconds", "30", "--quiet"});
    ASSERT_NE(run.waitFor("streaming at 48000 Hz, 256 frames"), "");
    ASSERT_TRUE(Notice("sr48000"));
    ASSERT_NE(run.waitFor("the driver asked for a reset: reopening"), "");
    ASSERT_NE(run.waitFor("streaming at 48000 Hz, 256 frames"), "");
    ASSERT_TRUE(Notice("lc128"));
    ASSERT_NE(run.waitFor("the driver asked for a reset: reopening"), "");
    // The host asked for 256 itself, so it keeps that size.
    ASSERT_NE(run.waitFor("streaming at 48000 Hz, 256 frames"), "");
    run.kill(SIGINT);
    EXPECT_EQ(Finish(run), 0);
}

TEST_F(AsioHostTest, AnUnplugDuringARunAsksTheHostForAReset)
{
    ChildProcess& run = Host({"run", "--buffer", "128", "--inputs", "0", "--seconds", "30", "--quiet"});
    ASSERT_NE(run.waitFor("streaming at 48000 Hz, 128 frames"), "");
    // Unplugging device 0 under a running host must reach it as a reset request. With nothing left
    // to open, the host exits with status 3.
    ASSERT_EQ(Ctl({"unplug", "0"}).exit, 0);
    ASSERT_NE(run.waitFor("the driver asked for a reset: reopening"), "");
    EXPECT_EQ(Finish(run), 3) << "no device to reopen";
}

TEST_F(AsioHostTest, AHostKilledMidRunLeavesTheDeviceToTheNext)
{
    ChildProcess& first = Host({"run", "--buffer", "64", "--inputs", "0", "--seconds", "30", "--quiet"});
    ASSERT_NE(first.waitFor("streaming at 48000 Hz, 64 frames"), "");
    // The first host streams for 300 ms and is then killed with SIGKILL, so it cleans up nothing.
    // The next host must still open and stream, and the pool listing must show no entry tagged
    // 'Zel2'.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.kill(SIGKILL);
    first.wait();
    ChildProcess& next = Host({"run", "--buffer", "64", "--inputs", "0", "--seconds", "1", "--quiet"});
    EXPECT_EQ(Finish(next), 0);
    EXPECT_EQ(CountStarting(next.lines(), "streaming at 48000 Hz, 64 frames"), 1u);
    CtlResult pool = Ctl({"pool"});
    EXPECT_EQ(pool.exit, 0);
    for (const auto& line : pool.lines)
        EXPECT_EQ(line.find("tag 'Zel2'"), std::string::npos) << "shared memory left behind: " << line;
}

} // namespace
} // namespace pelgar::system_test
