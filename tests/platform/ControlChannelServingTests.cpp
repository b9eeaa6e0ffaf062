// The machine's control channel as a server: several connections at once,
// and a socket created without touching the process-wide umask (which every
// other thread of the machine creates its files with).
#include "MachineControlChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The process umask as the kernel reports it, without changing it.
int CurrentUmask()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8));
    return -1;
}

int g_umaskAtBind = -1;

} // namespace

// Every bind in this program notes the umask at that moment.
extern "C" int bind(int fd, const sockaddr* address, socklen_t length)
{
    using Bind = int (*)(int, const sockaddr*, socklen_t);
    static Bind real = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
    g_umaskAtBind = CurrentUmask();
    return real(fd, address, length);
}

namespace pelgar::host {
namespace {

namespace fs = std::filesystem;

class ControlChannelServingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("pelgar-control-serving-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::owner_all);
        path_ = (folder_ / "machine.sock.ctl").string();
    }
    void TearDown() override { fs::remove_all(folder_); }

    int Connect() const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    // Everything the channel answers until it closes, waiting at most
    // limitMs in all.
    static std::string Answer(int fd, int limitMs)
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return text + "(no end in time)";
            char buffer[256];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<size_t>(n));
        }
    }

    static MachineControlChannel::Answer Echo(const std::vector<std::string>& words)
    {
        MachineControlChannel::Answer answer;
        answer.ok = true;
        answer.lines.push_back("heard " + words[0]);
        return answer;
    }

    fs::path folder_;
    std::string path_;
};

TEST_F(ControlChannelServingTest, ARequestIsAnsweredWhileAnotherConnectionIsStillSendingItsOwn)
{
    MachineControlChannel channel(Echo, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(channel.listen(path_, &error)) << error;

    int slow = Connect();
    ASSERT_EQ(send(slow, "sta", 3, 0), 3); // and nothing more for now
    int quick = Connect();
    ASSERT_EQ(send(quick, "ping\n", 5, 0), 5);
    // The slow one has 2 s to finish its line; the quick one is not kept
    // waiting for that.
    EXPECT_EQ(Answer(quick, 1000), "heard ping\nok\n");
    ASSERT_EQ(send(slow, "tus\n", 4, 0), 4);
    EXPECT_EQ(Answer(slow, 1000), "heard status\nok\n");
    close(quick);
    close(slow);
    channel.stop();
}

TEST_F(ControlChannelServingTest, TheSocketIsTheUsersAloneAndTheUmaskIsLeftAlone)
{
    for (mode_t mask : {mode_t(022), mode_t(0)}) {
        SCOPED_TRACE(mask);
        mode_t previous = umask(mask);
        g_umaskAtBind = -1;
        {
            MachineControlChannel channel(Echo, [](const std::string&) {});
            std::string error;
            ASSERT_TRUE(channel.listen(path_, &error)) << error;
            EXPECT_EQ(g_umaskAtBind, static_cast<int>(mask)); // what other threads create files with meanwhile
            EXPECT_EQ(CurrentUmask(), static_cast<int>(mask));
            struct stat info;
            ASSERT_EQ(stat(path_.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
        umask(previous);
    }
}

} // namespace
} // namespace pelgar::host
