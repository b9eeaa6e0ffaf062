// The streaming driver's client processes (pelgar-driver-client) against a
// real pelgar-machine: starting clients and asking them, the status block
// they read, and the machine's pool report (what clients hold and leave
// behind).
#pragma once

#include "ControlChannelFixture.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace pelgar::system_test {

using Clock = std::chrono::steady_clock;

// Shared memory for two ASIO channel rings (header and 16384 samples each),
// and the whole pages the driver gives for it.
constexpr uint32_t TwoRingsBytes = 2 * 65576;
constexpr uint32_t TwoRingsPages = (TwoRingsBytes + 4095) / 4096 * 4096;

// What a client's "block" answer shows.
struct BlockView {
    unsigned frames = 0, rate = 0, capture[2] = {}, playback[2] = {};
    bool operator==(const BlockView&) const = default;
};

inline std::string Describe(const BlockView& v)
{
    return "frames " + std::to_string(v.frames) + " rate " + std::to_string(v.rate) + " capture " +
           std::to_string(v.capture[0]) + " " + std::to_string(v.capture[1]);
}

// The kernel objects line of the pool report.
struct KernelObjects {
    unsigned events = 0, mdls = 0, userMappings = 0, requests = 0, files = 0;
};

class DriverClientTest : public ControlChannelTest {
protected:
    std::unique_ptr<ChildProcess> StartClient()
    {
        auto client = std::make_unique<ChildProcess>(PELGAR_DRIVER_CLIENT_PROGRAM, std::vector<std::string>{},
                                                     std::vector<std::string>{"PELGAR_MACHINE=" + socket_});
        EXPECT_EQ(Ask(*client, "open"), "opened");
        return client;
    }

    static std::string Ask(ChildProcess& client, const std::string& request)
    {
        client.writeLine(request);
        std::string answer;
        return client.readLine(&answer) ? answer : "(no answer to " + request + ")";
    }

    static BlockView Block(ChildProcess& client)
    {
        std::string answer = Ask(client, "block");
        BlockView v;
        if (std::sscanf(answer.c_str(), "block frames %u rate %u capture %u %u playback %u %u", &v.frames, &v.rate,
                        &v.capture[0], &v.capture[1], &v.playback[0], &v.playback[1]) != 6)
            ADD_FAILURE() << answer;
        return v;
    }

    void Sources(const std::string& left, const std::string& right)
    {
        for (auto [input, source] : {std::pair{"0", left}, std::pair{"1", right}}) {
            std::vector<std::string> args{"source", "0", input};
            std::istringstream words(source);
            for (std::string w; words >> w;)
                args.push_back(w);
            ASSERT_EQ(Ctl(args).exit, 0) << source;
        }
    }

    // Reads the block in a, b and a again until a's two reads agree, match
    // `expected` and b read the same between them: a moment both clients
    // agree on. The machine runs in real time on a loaded host, so this asks
    // again for up to half a minute instead of expecting the first read to
    // show the new sources.
    template <typename Expected>
    bool BothSee(ChildProcess& a, ChildProcess& b, Expected expected, BlockView* seen)
    {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            BlockView first = Block(a);
            BlockView other = Block(b);
            BlockView again = Block(a);
            if (first == again && other == first && expected(first)) {
                *seen = first;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::vector<std::string> Pool()
    {
        CtlResult result = Ctl({"pool"});
        EXPECT_EQ(result.exit, 0);
        return result.lines;
    }

    static KernelObjects Objects(const std::vector<std::string>& pool)
    {
        KernelObjects k;
        for (const auto& line : pool)
            if (std::sscanf(line.c_str(),
                            "kernel objects: %u events, %u MDLs, %u user mappings, %u requests, %u open files",
                            &k.events, &k.mdls, &k.userMappings, &k.requests, &k.files) == 5)
                return k;
        ADD_FAILURE() << "no kernel objects line";
        return k;
    }

    // The pool lines alone (total, modules, tags).
    static std::vector<std::string> PoolLines(const std::vector<std::string>& pool)
    {
        std::vector<std::string> lines;
        for (const auto& line : pool)
            if (line.rfind("kernel objects:", 0) != 0 && line != "ok")
                lines.push_back(line);
        return lines;
    }

    static size_t ModuleNonPagedBytes(const std::vector<std::string>& pool, const std::string& module)
    {
        std::string prefix = "module " + module + ": non-paged ";
        for (const auto& line : pool)
            if (line.rfind(prefix, 0) == 0) {
                size_t blocks = 0, bytes = 0;
                std::sscanf(line.c_str() + prefix.size(), "%zu blocks %zu bytes", &blocks, &bytes);
                return bytes;
            }
        ADD_FAILURE() << "no line for module " << module;
        return 0;
    }

    // The report once two reads in a row agree (the driver may be between
    // a dropout and its restart when asked).
    std::vector<std::string> SteadyPool()
    {
        std::vector<std::string> previous = Pool();
        for (int i = 0; i < 100; ++i) {
            std::vector<std::string> current = Pool();
            if (current == previous)
                return current;
            previous = current;
        }
        ADD_FAILURE() << "the pool report never settled";
        return previous;
    }

    // Asks until the report equals `expected` (the machine releases a dead
    // client's resources on its own time); answers the last report.
    std::vector<std::string> PoolBecomes(const std::vector<std::string>& expectedLines, unsigned expectedEvents,
                                         const KernelObjects& expectedObjects)
    {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        std::vector<std::string> pool;
        do {
            pool = Pool();
            KernelObjects k = Objects(pool);
            if (PoolLines(pool) == expectedLines && k.events == expectedEvents && k.mdls == expectedObjects.mdls &&
                k.userMappings == expectedObjects.userMappings && k.requests == expectedObjects.requests &&
                k.files == expectedObjects.files)
                return pool;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (Clock::now() < deadline);
        return pool;
    }
};

inline std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

} // namespace pelgar::system_test
