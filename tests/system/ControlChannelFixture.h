// A real pelgar-machine in a folder of its own, and pelgar-ctl runs against
// it: what they print and how they exit; raw bytes on the control socket.
#pragma once

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelgar::system_test {

namespace fs = std::filesystem;

struct CtlResult {
    int exit;
    std::vector<std::string> lines;
};

class ControlChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        folder_ = fs::temp_directory_path() /
                  ("pelgar-control-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::owner_all); // the machine and its clients trust only such a folder
        socket_ = (folder_ / "machine.sock").string();
    }
    void TearDown() override
    {
        machine_.reset();
        fs::remove_all(folder_);
    }

    // The machine with the streaming driver, or (withDriver false) with an
    // empty driver folder, so that its devices stay unbound.
    void StartMachine(bool withDriver)
    {
        std::vector<std::string> args{"--socket", socket_, "--state", (folder_ / "state").string()};
        if (!withDriver) {
            fs::create_directories(folder_ / "no-drivers");
            args.insert(args.end(), {"--drivers", (folder_ / "no-drivers").string()});
        }
        machine_ = std::make_unique<ChildProcess>(PELGAR_MACHINE_PROGRAM, args);
        ASSERT_NE(machine_->waitFor("pelgar-machine: running"), "");
    }

    // Stops the machine with signal; it must stop with nothing left behind.
    void StopMachine(int signal)
    {
        machine_->kill(signal);
        for (std::string line; machine_->readLine(&line);) {
        }
        if (!machine_->endsWithin(30000)) {
            ADD_FAILURE() << "the machine did not stop within 30 s of the signal; killed";
            machine_->kill(SIGKILL);
        }
        EXPECT_EQ(machine_->wait(), 0);
        const std::vector<std::string>& log = machine_->lines();
        if (std::find(log.begin(), log.end(), "pelgar-machine: stopped cleanly: no pool left behind") == log.end()) {
            std::string text;
            for (const auto& line : log)
                text += line + "\n";
            ADD_FAILURE() << "the machine did not stop cleanly:\n" << text;
        }
        machine_.reset();
    }

    CtlResult Ctl(std::vector<std::string> args, const std::string& socket = "")
    {
        args.insert(args.begin(), {"--socket", socket.empty() ? socket_ : socket});
        ChildProcess ctl(PELGAR_CTL_PROGRAM, args);
        std::string line;
        while (ctl.readLine(&line)) {
        }
        if (!ctl.endsWithin(10000))
            ctl.kill(); // the machine it waits for does not answer
        return {ctl.wait(), ctl.lines()};
    }

    // Sends raw bytes on the control socket; answers what came back.
    std::string RawControl(const std::string& bytes)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = socket_ + ".ctl";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (!bytes.empty())
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        std::string answer;
        char buffer[256];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
        close(fd);
        return answer;
    }

    static size_t CountStarting(const std::vector<std::string>& lines, const std::string& prefix)
    {
        size_t n = 0;
        for (const auto& l : lines)
            n += l.rfind(prefix, 0) == 0;
        return n;
    }

    fs::path folder_;
    std::string socket_;
    std::unique_ptr<ChildProcess> machine_;
};

} // namespace pelgar::system_test
