// Client processes of the streaming driver against a real pelgar-machine:
// two processes mapping the status block see the same live meters; a client
// killed while it holds shared memory, mappings, event references and
// running ASIO rings leaves nothing behind in the machine's accounting and
// ASIO idle, also when its device was unplugged before it died.
#include "ControlChannelFixture.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace pelgar::system_test {
namespace {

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

std::string Describe(const BlockView& v)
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

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

TEST_F(DriverClientTest, TwoProcessesMappingTheStatusBlockSeeTheSameMeters)
{
    StartMachine(true);
    Sources("silence", "silence");
    auto a = StartClient();
    auto b = StartClient();
    ASSERT_EQ(Ask(*a, "map").rfind("mapped ", 0), 0u);
    ASSERT_EQ(Ask(*b, "map").rfind("mapped ", 0), 0u);

    // Steady sources, one change at a time: each state shows in both
    // mappings at once, so both follow the same live block.
    BlockView seen;
    ASSERT_TRUE(BothSee(*a, *b, [](const BlockView& v) { return v.capture[0] == 0 && v.capture[1] == 0; }, &seen));
    EXPECT_EQ(seen.rate, 48000u);
    EXPECT_GT(seen.frames, 0u);

    Sources("sine 997 -3", "silence");
    ASSERT_TRUE(BothSee(*a, *b, [](const BlockView& v) { return v.capture[0] > 0 && v.capture[1] == 0; }, &seen))
        << Describe(Block(*a)) << " / " << Describe(Block(*b));
    const unsigned loud = seen.capture[0];

    Sources("sine 997 -3", "sine 997 -12");
    ASSERT_TRUE(BothSee(
        *a, *b, [&](const BlockView& v) { return v.capture[0] == loud && v.capture[1] > 0 && v.capture[1] < loud; },
        &seen))
        << Describe(Block(*a)) << " / " << Describe(Block(*b));
    const unsigned quiet = seen.capture[1];

    // a unmaps: its pages are gone, b's mapping goes on following the block.
    EXPECT_EQ(Ask(*a, "unmap"), "unmapped, pages gone");
    EXPECT_EQ(Ask(*a, "block"), "error nothing mapped");
    Sources("sine 997 -12", "sine 997 -3");
    auto deadline = Clock::now() + std::chrono::seconds(30);
    BlockView swapped;
    do
        swapped = Block(*b);
    while (!(swapped.capture[0] == quiet && swapped.capture[1] == loud) && Clock::now() < deadline);
    EXPECT_EQ(swapped.capture[0], quiet) << Describe(swapped);
    EXPECT_EQ(swapped.capture[1], loud) << Describe(swapped);

    // Mapped again, a sees what b sees.
    ASSERT_EQ(Ask(*a, "map").rfind("mapped ", 0), 0u);
    Sources("silence", "sine 997 -3");
    ASSERT_TRUE(BothSee(*a, *b, [&](const BlockView& v) { return v.capture[0] == 0 && v.capture[1] == loud; }, &seen))
        << Describe(Block(*a)) << " / " << Describe(Block(*b));
}

TEST_F(DriverClientTest, AKilledClientLeavesNothingBehindAndTheNextGetsEverythingAgain)
{
    StartMachine(true);
    const std::vector<std::string> before = SteadyPool();
    const KernelObjects objectsBefore = Objects(before);
    ASSERT_NE(ModuleNonPagedBytes(before, "pelGaroToneDrv"), 0u) << Join(before);

    // The client takes all it can: both status block mappings, the three
    // event slots, the two shared-memory records a process may hold (the
    // first holding two running ASIO rings; a third is refused), then is
    // killed with all of it.
    auto client = StartClient();
    ASSERT_EQ(Ask(*client, "map").rfind("mapped ", 0), 0u);
    ASSERT_EQ(Ask(*client, "map-asio").rfind("mapped ", 0), 0u);
    ASSERT_EQ(Ask(*client, "events"), "events set");
    ASSERT_EQ(Ask(*client, "shared 1 " + std::to_string(TwoRingsBytes)).rfind("shared ", 0), 0u);
    ASSERT_EQ(Ask(*client, "shared 2 100").rfind("shared ", 0), 0u);
    EXPECT_EQ(Ask(*client, "shared 3 65536").rfind("error ", 0), 0u);
    const size_t sharedBytes = TwoRingsPages + 4096;
    ASSERT_EQ(Ask(*client, "rings 1"), "rings running");

    // What the client reaches of the machine's memory: the pages mapped for
    // it (two status block pages, its two buffers), no descriptor kept.
    EXPECT_EQ(Ask(*client, "memory"), "memory descriptors 0 mapped " + std::to_string(2 * 4096 + sharedBytes));

    const std::vector<std::string> holding = Pool();
    EXPECT_GE(ModuleNonPagedBytes(holding, "pelGaroToneDrv"), ModuleNonPagedBytes(before, "pelGaroToneDrv") + sharedBytes)
        << Join(holding);
    size_t sharedBlocks = 0, sharedTagged = 0;
    for (const auto& line : holding)
        if (std::sscanf(line.c_str(), "tag 'Zel2': non-paged %zu blocks %zu bytes", &sharedBlocks, &sharedTagged) == 2)
            break;
    EXPECT_EQ(sharedBlocks, 2u) << Join(holding);
    EXPECT_EQ(sharedTagged, sharedBytes);
    KernelObjects held = Objects(holding);
    EXPECT_EQ(held.events, objectsBefore.events + 3);
    EXPECT_EQ(held.userMappings, objectsBefore.userMappings + 2 + 2);
    EXPECT_EQ(held.files, objectsBefore.files + 1);

    client->kill(SIGKILL);
    EXPECT_EQ(client->wait(), 128 + SIGKILL);

    // Pool, events, MDLs, mappings, requests and files as before the
    // client: the event slots it filled were emptied with its handle.
    std::vector<std::string> after = PoolBecomes(PoolLines(before), objectsBefore.events, objectsBefore);
    EXPECT_EQ(Join(PoolLines(after)), Join(PoolLines(before)));
    KernelObjects left = Objects(after);
    EXPECT_EQ(left.events, objectsBefore.events);
    EXPECT_EQ(left.mdls, objectsBefore.mdls);
    EXPECT_EQ(left.userMappings, objectsBefore.userMappings);
    EXPECT_EQ(left.requests, objectsBefore.requests);
    EXPECT_EQ(left.files, objectsBefore.files);

    // The next client finds ASIO idle (the dead client's channels stopped)
    // and gets the same again: two records under new keys, both mappings
    // and the event slots.
    auto next = StartClient();
    EXPECT_EQ(Ask(*next, "streams 2 -1"), "streams 0");
    EXPECT_EQ(Ask(*next, "streams 4 -1"), "streams 0");
    for (int key = 11; key <= 12; ++key)
        EXPECT_EQ(Ask(*next, "shared " + std::to_string(key) + " 65536").rfind("shared ", 0), 0u) << key;
    EXPECT_EQ(Ask(*next, "map").rfind("mapped ", 0), 0u);
    EXPECT_EQ(Ask(*next, "map-asio").rfind("mapped ", 0), 0u);
    EXPECT_EQ(Ask(*next, "events"), "events set");
    EXPECT_EQ(Objects(Pool()).events, objectsBefore.events + 3);
    // It closes the device with its events still registered, then ends:
    // with the slots' references gone its events go with its handles.
    EXPECT_EQ(Ask(*next, "close"), "closed");
    next->closeInput();
    EXPECT_EQ(next->wait(), 0);
    after = PoolBecomes(PoolLines(before), objectsBefore.events, objectsBefore);
    EXPECT_EQ(Join(PoolLines(after)), Join(PoolLines(before)));
    EXPECT_EQ(Objects(after).events, objectsBefore.events);

    // The engine still streams after all this.
    ASSERT_EQ(Ctl({"source", "0", "0", "sine", "997", "-6"}).exit, 0);
    bool moving = false;
    for (int attempt = 0; attempt < 200 && !moving; ++attempt)
        for (const auto& line : Ctl({"status-block"}).lines)
            if (line.rfind("capture meters       ", 0) == 0)
                moving = std::atoi(line.c_str() + 21) > 0;
    EXPECT_TRUE(moving);
}

TEST_F(DriverClientTest, AClientKilledWhileItsDeviceIsGoneLetsTheRemovalFinishAndTheDriverUnloadCleanly)
{
    StartMachine(true);
    auto client = StartClient();
    ASSERT_EQ(Ask(*client, "map").rfind("mapped ", 0), 0u);
    ASSERT_EQ(Ask(*client, "map-asio").rfind("mapped ", 0), 0u);
    ASSERT_EQ(Ask(*client, "events"), "events set");
    ASSERT_EQ(Ask(*client, "shared 1 " + std::to_string(TwoRingsBytes)).rfind("shared ", 0), 0u);
    ASSERT_EQ(Ask(*client, "shared 2 65536").rfind("shared ", 0), 0u);
    ASSERT_EQ(Ask(*client, "rings 1"), "rings running");

    // The cable is pulled: the device waits for the client's handle before
    // it is removed, and the client dies without closing it.
    ASSERT_EQ(Ctl({"unplug", "0"}).exit, 0);
    EXPECT_EQ(Ask(*client, "block").rfind("block ", 0), 0u) << "the mapping outlives the cable";
    client->kill(SIGKILL);
    EXPECT_EQ(client->wait(), 128 + SIGKILL);

    // The last handle closed: removed, its context, slots and mappings gone,
    // and the driver, with no device left, unloaded.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    std::vector<std::string> pool;
    bool clean = false;
    while (!clean && Clock::now() < deadline) {
        pool = Pool();
        clean = Objects(pool).events == 0 && Objects(pool).mdls == 0 && Objects(pool).userMappings == 0 &&
                Objects(pool).requests == 0 && Objects(pool).files == 0;
        for (const auto& line : pool)
            clean = clean && line.rfind("module pelGaroToneDrv:", 0) != 0;
        clean = clean && !pool.empty() && pool[0] == "total: non-paged 0 blocks 0 bytes, paged 0 blocks 0 bytes";
        if (!clean)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(clean) << Join(pool);

    // A new device loads the driver afresh and serves a new client.
    ASSERT_EQ(Ctl({"plug"}).exit, 0);
    auto next = StartClient();
    EXPECT_EQ(Ask(*next, "shared 1 65536").rfind("shared ", 0), 0u);
    EXPECT_EQ(Ask(*next, "map").rfind("mapped ", 0), 0u);
    EXPECT_EQ(Ask(*next, "close"), "closed");

    StopMachine(SIGTERM);
}

} // namespace
} // namespace pelgar::system_test
