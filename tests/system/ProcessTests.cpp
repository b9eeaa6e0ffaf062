// Separate processes against a running machine: the real pelgar-machine for
// the session's windows and for hostile traffic, and pelgar-test-machine
// (the same server with the Win32 test driver's device) for device paths.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace pelgar::system_test {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        folder_ = fs::temp_directory_path() /
                  ("pelgar-system-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::owner_all); // the machine and its clients trust only such a folder
        socket_ = (folder_ / "machine.sock").string();
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::unique_ptr<ChildProcess> StartMachine()
    {
        auto machine = std::make_unique<ChildProcess>(
            PELGAR_MACHINE_PROGRAM,
            // Windows, messages and hostile traffic need no driver: the device
            // stays unbound (an empty driver folder).
            std::vector<std::string>{"--socket", socket_, "--state", (folder_ / "state").string(), "--drivers",
                                     (folder_ / "no-drivers").string()});
        EXPECT_NE(machine->waitFor("pelgar-machine: running"), "");
        return machine;
    }

    std::unique_ptr<ChildProcess> StartTestMachine()
    {
        auto machine = std::make_unique<ChildProcess>(PELGAR_TEST_MACHINE_PROGRAM, std::vector<std::string>{socket_});
        EXPECT_EQ(machine->waitFor("ready"), "ready");
        return machine;
    }

    std::unique_ptr<ChildProcess> Client(std::vector<std::string> args)
    {
        return std::make_unique<ChildProcess>(PELGAR_TEST_CLIENT_PROGRAM, args,
                                              std::vector<std::string>{"PELGAR_MACHINE=" + socket_});
    }

    fs::path folder_;
    std::string socket_;
};

TEST_F(ProcessTest, FindWindowAndPostMessageAcrossProcesses)
{
    auto machine = StartMachine();
    auto target = Client({"window", "W32SysTarget"});
    ASSERT_NE(target->waitFor("window "), "");

    auto sender = Client({"post", "W32SysTarget", "0x8001", "5", "-6"});
    EXPECT_EQ(sender->waitFor("posted"), "posted");
    EXPECT_EQ(sender->wait(), 0);
    EXPECT_EQ(target->waitFor("message "), "message 32769 5 -6");

    auto closer = Client({"post", "W32SysTarget", "0x10", "0", "0"}); // WM_CLOSE
    EXPECT_EQ(closer->wait(), 0);
    EXPECT_EQ(target->waitFor("closing"), "closing");
    EXPECT_EQ(target->wait(), 0);

    // The window went with its process.
    auto late = Client({"post", "W32SysTarget", "0x8001", "0", "0"});
    EXPECT_EQ(late->waitFor("not found"), "not found");
    EXPECT_EQ(late->wait(), 1);

    machine->kill(SIGTERM);
    EXPECT_EQ(machine->wait(), 0);
}

TEST_F(ProcessTest, GarbageOnTheSocketCostsOnlyTheSender)
{
    auto machine = StartMachine();
    auto target = Client({"window", "W32SysSurvivor"});
    ASSERT_NE(target->waitFor("window "), "");

    for (int i = 0; i < 3; ++i) {
        auto hostile = Client({"garbage"});
        EXPECT_EQ(hostile->waitFor("dropped"), "dropped");
        EXPECT_EQ(hostile->wait(), 0);
    }
    auto sender = Client({"post", "W32SysSurvivor", "0x8002", "1", "2"});
    EXPECT_EQ(sender->wait(), 0);
    EXPECT_EQ(target->waitFor("message "), "message 32770 1 2");

    target->kill(SIGKILL);
    target->wait();
    machine->kill(SIGTERM);
    EXPECT_EQ(machine->wait(), 0);
    bool refused = false;
    std::string line;
    while (machine->readLine(&line))
        refused = refused || line.find("refused") != std::string::npos;
    for (const auto& seen : machine->lines())
        refused = refused || seen.find("refused") != std::string::npos;
    EXPECT_TRUE(refused);
}

// Parses "counts C U L M".
std::vector<unsigned> Counts(ChildProcess& client)
{
    std::string line = client.waitFor("counts ");
    std::istringstream words(line);
    std::string word;
    words >> word;
    std::vector<unsigned> counts(4);
    for (auto& c : counts)
        words >> c;
    client.wait();
    return counts;
}

TEST_F(ProcessTest, KilledClientLeavesNothingOpenInTheMachine)
{
    auto machine = StartTestMachine();
    auto holder = Client({"hold"});
    ASSERT_EQ(holder->waitFor("holding"), "holding");
    {
        auto probe = Client({"counts"});
        auto counts = Counts(*probe);
        EXPECT_EQ(counts[0], 3u);  // two held, one the probe's own
        EXPECT_EQ(counts[3], 1u);  // the held mapping
    }
    holder->kill(SIGKILL);
    EXPECT_EQ(holder->wait(), 128 + SIGKILL);

    std::vector<unsigned> counts;
    for (int i = 0; i < 200; ++i) { // the machine notices the death asynchronously
        auto probe = Client({"counts"});
        counts = Counts(*probe);
        if (counts.size() == 4 && counts[2] + 1 == counts[0])
            break;
        usleep(20000);
    }
    ASSERT_EQ(counts.size(), 4u);
    EXPECT_EQ(counts[1] + 1, counts[0]); // every handle but the probe's cleaned up
    EXPECT_EQ(counts[2] + 1, counts[0]); // and closed
    EXPECT_EQ(counts[3], 0u);            // no mapping left

    auto roundTrip = Client({"roundtrip"});
    EXPECT_EQ(roundTrip->waitFor("roundtrip ok"), "roundtrip ok");
    machine->closeInput();
    EXPECT_EQ(machine->wait(), 0);
}

TEST_F(ProcessTest, DeviceArrivalAndRemovalReachAListenerInAnotherProcess)
{
    auto machine = StartTestMachine();
    auto listener = Client({"window", "W32SysListener", "--notify"});
    ASSERT_NE(listener->waitFor("window "), "");

    machine->writeLine("unplug");
    EXPECT_EQ(machine->waitFor("ok"), "ok");
    std::string removed = listener->waitFor("device ");
    EXPECT_EQ(removed.rfind("device 32772 \\\\?\\", 0), 0u) << removed;

    machine->writeLine("plug");
    EXPECT_EQ(machine->waitFor("ok"), "ok");
    std::string arrived = listener->waitFor("device ");
    EXPECT_EQ(arrived.rfind("device 32768 \\\\?\\", 0), 0u) << arrived;
    EXPECT_EQ(arrived.substr(13), removed.substr(13)); // the same interface path

    machine->writeLine("power 7"); // PBT_APMRESUMESUSPEND
    EXPECT_EQ(machine->waitFor("ok"), "ok");
    EXPECT_EQ(listener->waitFor("message "), "message 536 7 0"); // WM_POWERBROADCAST

    listener->kill(SIGKILL);
    listener->wait();
    machine->closeInput();
    EXPECT_EQ(machine->wait(), 0);
}

} // namespace
} // namespace pelgar::system_test
