// pelgar-machine: the machine process. Boots the kernel stand-in, loads the
// drivers the installation manifest names, and runs until SIGINT or SIGTERM
// (or for --run-for seconds), then unloads everything and reports leaks.
#include "MachineControl.h"
#include "MachineControlChannel.h"
#include "MachineHost.h"
#include "MachineServer.h"

#include <pelgar/win32/Protocol.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace {

// Prefixes every line written through it with the program name.
class PrefixedLines : public std::streambuf {
protected:
    // The stream buffer has no buffer of its own, so each character arrives here; only a full line
    // is printed, and any text after the last newline stays held.
    int overflow(int c) override
    {
        // Returning something other than eof keeps a flush from putting the stream into a failed
        // state.
        if (c == traits_type::eof())
            return 0;
        line_ += static_cast<char>(c);
        if (c == '\n') {
            std::cout << "pelgar-machine: " << line_ << std::flush;
            line_.clear();
        }
        return c;
    }

private:
    std::string line_;
};

void Usage()
{
    // PELGAR_DEFAULT_MANIFEST is pasted into the text as a string literal.
    std::cout << "usage: pelgar-machine [--manifest FILE] [--drivers DIR]... [--state DIR] [--run-for SECONDS]\n"
                 "                      [--socket PATH] [--debug-log]\n"
                 "  --manifest FILE    installation manifest (default " PELGAR_DEFAULT_MANIFEST ")\n"
                 "  --drivers DIR      folder searched for driver modules (repeatable; default: the build's\n"
                 "                     driver folders)\n"
                 "  --state DIR        state folder holding the registry (default $XDG_STATE_HOME/pelgar, else\n"
                 "                     ~/.local/state/pelgar, else /tmp/pelgar-<uid>)\n"
                 "  --run-for SECONDS  stop by itself after that long (default: run until SIGINT or SIGTERM)\n"
                 "  --socket PATH      socket client processes connect to (default $PELGAR_MACHINE, else\n"
                 "                     $XDG_RUNTIME_DIR/pelgar/machine.sock, else /tmp/pelgar-<uid>/machine.sock)\n"
                 "  --debug-log        print what drivers write to the debugger\n";
}

} // namespace

int main(int argc, char** argv)
{
    pelgar::host::MachineHostOptions options;
    options.manifest = PELGAR_DEFAULT_MANIFEST;
    options.stateFolder = pelgar::host::DefaultStateFolder();
    double runFor = -1;
    std::string socketPath = pelgar::win32::protocol::DefaultMachineSocketPath();
    std::vector<std::filesystem::path> folders;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as this option's value; an option given last with no value exits
        // with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "pelgar-machine: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        // A repeated option overrides the earlier one, except --drivers, whose folders add up in
        // order.
        if (arg == "--manifest")
            options.manifest = value();
        else if (arg == "--drivers")
            folders.push_back(value());
        else if (arg == "--state")
            options.stateFolder = value();
        else if (arg == "--run-for")
            runFor = std::atof(value().c_str());
        else if (arg == "--socket")
            socketPath = value();
        else if (arg == "--debug-log")
            options.echoDebugLog = true;
        else if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else {
            std::cerr << "pelgar-machine: unknown option " << arg << "\n";
            Usage();
            return 2;
        }
    }
    if (folders.empty()) {
        // Without --drivers the build's colon-separated folder list is used.
        std::stringstream defaults(PELGAR_DRIVER_FOLDERS);
        for (std::string folder; std::getline(defaults, folder, ':');)
            folders.push_back(folder);
    }
    options.driverFolders = folders;

    // SIGINT and SIGTERM are taken synchronously by the main thread; every
    // thread the machine starts inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the host boots, so every thread started later inherits the mask and only the
    // main thread takes these signals.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away mid-write must cost the machine an EPIPE on that
    // descriptor, never the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    PrefixedLines lines;
    std::ostream out(&lines);
    pelgar::host::MachineHost host(options, out);
    if (!host.boot())
        return 1;
    // One lock for the server's log, the control channel's log and main's own lines, so lines from
    // different threads do not interleave.
    std::mutex logLock;
    pelgar::host::MachineServer server(*host.machine(), [&](const std::string& line) {
        std::lock_guard<std::mutex> held(logLock);
        out << line << "\n";
    });
    server.publishRegistry(host.clientRegistry());
    std::string error;
    if (!server.listen(socketPath, &error)) {
        out << error << "\n";
        server.stop(); // it leaves the kernel before the kernel goes
        host.shutdown();
        return 1;
    }
    // Each control request runs against both the host and the server.
    pelgar::host::MachineControlChannel control(
        [&](const std::vector<std::string>& words) { return pelgar::host::RunControlRequest(host, server, words); },
        [&](const std::string& line) {
            std::lock_guard<std::mutex> held(logLock);
            out << line << "\n";
        });
    std::string controlPath = pelgar::host::ControlSocketPath(socketPath);
    if (!control.listen(controlPath, &error)) {
        out << error << "\n";
        server.stop();
        host.shutdown();
        return 1;
    }
    {
        std::lock_guard<std::mutex> held(logLock); // the server's threads write too
        out << "serving processes on " << socketPath << "\n";
        out << "control channel on " << controlPath << "\n";
        if (runFor >= 0)
            out << "running for " << runFor << " s (SIGINT or SIGTERM stops it sooner)\n";
        else
            out << "running; Ctrl-C (SIGINT) or SIGTERM stops it\n";
    }

    int signal = 0;
    if (runFor >= 0) {
        // Splits the seconds into whole and fractional parts: 2.5 becomes 2 s and 500000000 ns.
        timespec timeout{static_cast<time_t>(runFor), static_cast<long>((runFor - static_cast<time_t>(runFor)) * 1e9)};
        // Returns the signal number, or -1 when the time runs out.
        signal = sigtimedwait(&stopSignals, nullptr, &timeout);
    } else {
        // Retries until sigwait returns 0, which means a stop signal was taken.
        while (sigwait(&stopSignals, &signal) != 0) {
        }
    }
    // The control channel stops first so that no request reaches the server or the host while they
    // shut down.
    control.stop();
    server.stop(); // clients' handles are closed before the drivers go
    out << (signal > 0 ? std::string("stopping on ") + strsignal(signal) : std::string("stopping: time is up")) << "\n";
    // Exit status 0 for a clean stop and 3 when pool leaked; 1 and 2 are used above for boot or
    // listen failures and for bad options.
    return host.shutdown() ? 0 : 3;
}
