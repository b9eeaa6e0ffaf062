/*
 * Runs a program with its standard input and output on pipes, hands back its output one line at a
 * time under a poll timeout, and reaps it. The constructor forks and execs. readLine keeps any
 * partial line in buffer_ and records each whole line in lines_. wait and endsWithin share waited_
 * and status_, so the process is reaped once and later calls return the stored status. If the
 * process has not been reaped, the destructor kills it and waits for it before closing the pipes.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelgar::system_test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment)
{
    int toChild[2];
    int fromChild[2];
    // Both pipes are close-on-exec; the dup2 copies onto 0 and 1 do not carry the flag, so the
    // child keeps only its standard input and output. If a pipe fails, pid_ stays -1 and no
    // process starts.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        for (const auto& entry : environment)
            putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Runs only if execv failed. _exit skips the copied parent's exit handlers, and wait()
        // then reports 127.
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !waited_) {
        kill(SIGKILL);
        wait();
    }
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
}

bool ChildProcess::readLine(std::string* line, int timeoutMs)
{
    // A line already in buffer_ is returned before the pipe is polled. For example, buffer "a\nb"
    // returns "a" and keeps "b" for a later call.
    for (;;) {
        size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            *line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            lines_.push_back(*line);
            return true;
        }
        pollfd p{out_, POLLIN, 0};
        // The timeout covers each wait for data, not the whole line. A timeout, or a read of 0 at
        // end of output, returns false and leaves any partial line in buffer_.
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        char chunk[512];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::string ChildProcess::waitFor(const std::string& prefix)
{
    std::string line;
    // Each line read gets readLine's default 20-second timeout. End of output or a timeout ends
    // the search with "".
    while (readLine(&line))
        if (line.rfind(prefix, 0) == 0)
            return line;
    return "";
}

void ChildProcess::writeLine(const std::string& line)
{
    std::string text = line + "\n";
    ssize_t n = write(in_, text.data(), text.size());
    (void)n;
}

void ChildProcess::closeInput()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

void ChildProcess::kill(int signal)
{
    if (pid_ > 0 && !waited_)
        ::kill(pid_, signal);
}

int ChildProcess::wait()
{
    if (waited_ || pid_ <= 0)
        return status_;
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    // Exit code 3 gives 3. Death by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

bool ChildProcess::endsWithin(int timeoutMs)
{
    if (waited_ || pid_ <= 0)
        return true;
    // Checks every 10 ms without blocking, always at least once. With timeoutMs 0 it checks once
    // and returns false if the child is still running.
    for (int waitedMs = 0;; waitedMs += 10) {
        int status = 0;
        pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            waited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (waitedMs >= timeoutMs)
            return false;
        usleep(10000);
    }
}

} // namespace pelgar::system_test
