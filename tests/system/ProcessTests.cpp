// Separate processes against a running machine: the real pelgar-machine for
// the session's windows and for hostile traffic, and pelgar-test-machine
// (the same server with the Win32 test driver's device) for device paths.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// The manifest's ASIO registration reaches a host process through the
// registry, once its module is in the driver folders.
TEST_F(ProcessTest, HostsFindTheManifestsAsioDriverInTheRegistry)
{
    fs::create_directories(folder_ / "drivers");
    std::ofstream(folder_ / "drivers" / "asio-module.so") << "a module file\n";
    std::ofstream(folder_ / "manifest.toml") << "[asio]\n"
                                                "class_id = \"{380B3D6D-C4FF-442E-8629-2900B7394435}\"\n"
                                                "name = \"ZEL pelGar oTone ASIO DRIVER\"\n"
                                                "module = \"asio-module.so\"\n";
    ChildProcess machine(PELGAR_MACHINE_PROGRAM,
                         {"--socket", socket_, "--state", (folder_ / "state").string(), "--manifest",
                          (folder_ / "manifest.toml").string(), "--drivers", (folder_ / "drivers").string()});
    ASSERT_NE(machine.waitFor("pelgar-machine: running"), "");
    auto host = Client({"asio-drivers"});
    std::string expected = "driver ZEL pelGar oTone ASIO DRIVER {380B3D6D-C4FF-442E-8629-2900B7394435} ";
    expected += fs::absolute(folder_ / "drivers" / "asio-module.so").string();
    EXPECT_EQ(host->waitFor("driver "), expected);
    EXPECT_EQ(host->wait(), 0);
    machine.kill(SIGTERM);
    EXPECT_EQ(machine.wait(), 0);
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

TEST_F(ProcessTest, AClientThatStopsReadingStallsNeitherOthersNorTheMachine)
{
    auto machine = StartTestMachine();
    // Registered first, so each change is sent to it before the listener.
    auto stalled = Client({"stall"});
    ASSERT_EQ(stalled->waitFor("stalled"), "stalled");
    auto listener = Client({"window", "W32SysHearing", "--notify"});
    ASSERT_NE(listener->waitFor("window "), "");

    // Each change is 64 messages for the stalled client: its socket is full
    // after a few, and from then on its messages wait in its own queue.
    double slowest = 0;
    for (int cycle = 0; cycle < 6; ++cycle) {
        SCOPED_TRACE(cycle);
        auto start = std::chrono::steady_clock::now();
        machine->writeLine("unplug");
        EXPECT_EQ(machine->waitFor("ok"), "ok");
        EXPECT_EQ(listener->waitFor("device ").rfind("device 32772 ", 0), 0u);
        machine->writeLine("plug");
        EXPECT_EQ(machine->waitFor("ok"), "ok");
        EXPECT_EQ(listener->waitFor("device ").rfind("device 32768 ", 0), 0u);
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // A send the stalled client never takes would hold a change up for the
    // whole send timeout (2 s).
    EXPECT_LT(slowest, 1.5);

    auto roundTrip = Client({"roundtrip"});
    EXPECT_EQ(roundTrip->waitFor("roundtrip ok"), "roundtrip ok");
    stalled->kill(SIGKILL);
    stalled->wait();
    listener->kill(SIGKILL);
    listener->wait();
    machine->closeInput();
    EXPECT_EQ(machine->wait(), 0);
}

// A socket that pretends to be the machine: listening at path, in the
// calling process or (asUser) in a child process that listens as that user
// (the peer credentials a client sees are those of the listening process).
// received() tells whether any connection got a single byte from a client.
class FakeMachine {
public:
    FakeMachine(const std::string& path, int asUser)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        if (asUser < 0) {
            EXPECT_EQ(listen(fd_, 8), 0);
            fcntl(fd_, F_SETFL, O_NONBLOCK); // received() takes what waits, then stops
            return;
        }
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        child_ = fork();
        if (child_ == 0) {
            // Only system calls from here on: the test process has threads.
            char byte = 0;
            if (setresgid(asUser, asUser, asUser) != 0 || setresuid(asUser, asUser, asUser) != 0 ||
                listen(fd_, 8) != 0 || write(ready[1], &byte, 1) != 1)
                _exit(2);
            int client = accept(fd_, nullptr, nullptr);
            ssize_t n = client >= 0 ? read(client, &byte, 1) : -1;
            _exit(n == 0 ? 0 : 1);
        }
        char byte;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        close(ready[1]);
    }
    ~FakeMachine()
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        close(fd_);
    }

    // Whether a client sent anything: the child's verdict, or every
    // connection waiting here read to its end.
    bool received()
    {
        if (child_ > 0) {
            int status = 0;
            for (int i = 0; i < 500 && waitpid(child_, &status, WNOHANG) == 0; ++i)
                usleep(10000);
            bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            child_ = -1;
            return !clean;
        }
        bool any = false;
        for (int client; (client = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; close(client)) {
            char byte;
            any = any || recv(client, &byte, 1, 0) != 0;
        }
        return any;
    }

private:
    int fd_ = -1;
    pid_t child_ = -1;
};

TEST_F(ProcessTest, ASpoofedMachineIsRefused)
{
    constexpr int Nobody = 65534;
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        fs::perms mode;
        int folderOwner; // -1: this user
        int serverUser;  // -1: this user
        const char* reason;
    };
    const Case cases[] = {
        {"folder open to the group and others", fs::perms(0755), -1, -1, "is open to other users (mode 0755)"},
        {"folder anyone may write", fs::perms(0777), -1, -1, "is open to other users (mode 0777)"},
        {"folder of another user", fs::perms(0700), Nobody, -1, "belongs to user 65534"},
        {"machine of another user", fs::perms(0700), -1, Nobody, "runs as user 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.folderOwner >= 0 || c.serverUser >= 0) && !root) {
            std::printf("[  SKIPPED ] %s: needs root to act as another user\n", c.what);
            continue;
        }
        fs::path folder = folder_ / "spoofed";
        fs::create_directories(folder);
        fs::permissions(folder, c.mode);
        if (c.folderOwner >= 0) {
            ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        }
        std::string path = (folder / "machine.sock").string();
        {
            FakeMachine fake(path, c.serverUser);
            ChildProcess client("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", PELGAR_TEST_CLIENT_PROGRAM, "counts"},
                                {"PELGAR_MACHINE=" + path});
            std::string said = client.waitFor("pelgar: ");
            EXPECT_NE(said.find("not using the machine socket " + path), std::string::npos) << said;
            EXPECT_NE(said.find(c.reason), std::string::npos) << said;
            EXPECT_NE(client.waitFor("no device"), ""); // as without a machine
            EXPECT_EQ(client.wait(), 1);
            EXPECT_FALSE(fake.received()) << "the client spoke to a machine it should not trust";
        }
        // Nor does the machine listen there.
        if (c.serverUser < 0) {
            ChildProcess machine(PELGAR_MACHINE_PROGRAM, {"--socket", path, "--state", (folder_ / "state").string(),
                                                          "--drivers", (folder_ / "no-drivers").string()});
            std::string said = machine.waitFor("pelgar-machine: cannot listen");
            EXPECT_NE(said.find(c.reason), std::string::npos) << said;
            EXPECT_EQ(machine.wait(), 1);
        }
        fs::remove_all(folder);
    }
}

} // namespace
} // namespace pelgar::system_test
