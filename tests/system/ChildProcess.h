// A program started for a multi-process test, with its standard input and
// output on pipes: the test writes commands and reads the lines it prints.
// Reads wait up to a generous bound so a lost line fails instead of hanging.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace pelgar::system_test {

class ChildProcess {
public:
    // Starts program with args; extra environment entries NAME=VALUE.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = {});
    ~ChildProcess(); // kills it if it still runs

    // The next line it printed (without the newline); false at its end or
    // when nothing came for a long time (or within timeoutMs).
    bool readLine(std::string* line, int timeoutMs = 20000);
    // Reads lines until one starts with prefix; answers that line or "".
    std::string waitFor(const std::string& prefix);
    void writeLine(const std::string& line);
    void closeInput();
    void kill(int signal = SIGKILL);
    int wait(); // exit status, or 128 + signal
    // Whether it ended within timeoutMs (then wait() answers at once).
    bool endsWithin(int timeoutMs);
    int pid() const { return pid_; }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    bool waited_ = false;
    int status_ = -1;
};

} // namespace pelgar::system_test
