// A hostile client (pelgar-hostile-client) against a real pelgar-machine
// while a well-behaved client (pelgar-driver-client) streams through ASIO
// channel 0 of device 0: whatever the hostile one does to the memory it
// shares with the driver, to the events and rings it hands over, to its
// socket or by dying at any moment, the other client keeps streaming, every
// request is answered, and once the hostile client is gone the machine holds
// what it held before and stops cleanly.
#include "DriverClientFixture.h"

#include <map>
#include <random>

namespace pelgar::system_test {
namespace {

using std::chrono::milliseconds;

// How long a request of the well-behaved client may take, whatever the
// hostile one does (a request here is a few milliseconds; the bound leaves
// room for the sanitizer builds on a loaded host).
constexpr int AnswerBoundMs = 3000;
// Samples the streaming client must move in each direction to count as
// streaming: a fifth of a second at 48 kHz.
constexpr uint64_t StreamingSamples = 9600;

struct Progress {
    uint64_t captured = 0, played = 0;
};

class HostileClientTest : public DriverClientTest {
protected:
    // The machine with the streaming driver, a sine on both inputs, and the
    // well-behaved client streaming; the pool report it holds is the
    // baseline every scenario must come back to.
    void SetUpStreaming()
    {
        StartMachine(true);
        Sources("sine 440 -12", "sine 997 -12");
        good_ = StartClient();
        ASSERT_EQ(Ask(*good_, "map").rfind("mapped ", 0), 0u);
        ASSERT_EQ(Ask(*good_, "shared 1 " + std::to_string(TwoRingsBytes)).rfind("shared ", 0), 0u);
        ASSERT_EQ(Ask(*good_, "stream 1"), "streaming");
        ExpectStreaming("before the hostile client");
        baseline_ = SteadyPool();
    }

    std::unique_ptr<ChildProcess> StartHostile()
    {
        return std::make_unique<ChildProcess>(PELGAR_HOSTILE_CLIENT_PROGRAM, std::vector<std::string>{},
                                              std::vector<std::string>{"PELGAR_MACHINE=" + socket_});
    }

    // The answer within `boundMs`, or a line saying there was none. An
    // answer that comes later is skipped by the next request to the client.
    std::string AskWithin(ChildProcess& client, const std::string& request, int boundMs)
    {
        client.writeLine(request);
        std::string answer;
        auto deadline = Clock::now() + milliseconds(boundMs);
        for (;;) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !client.readLine(&answer, static_cast<int>(left))) {
                ++late_[&client];
                return "(no answer to " + request + " within " + std::to_string(boundMs) + " ms)";
            }
            if (late_[&client] == 0)
                return answer;
            --late_[&client];
        }
    }

    // pelgar-ctl with a bound: its exit status, or -1 when it had to be
    // killed.
    int CtlWithin(std::vector<std::string> args, int boundMs)
    {
        args.insert(args.begin(), {"--socket", socket_});
        ChildProcess ctl(PELGAR_CTL_PROGRAM, args);
        auto deadline = Clock::now() + milliseconds(boundMs);
        for (std::string line; Clock::now() < deadline && ctl.readLine(&line, boundMs);) {
        }
        if (!ctl.endsWithin(static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count())))) {
            ctl.kill();
            ctl.wait();
            return -1;
        }
        return ctl.wait();
    }

    // The samples the well-behaved client moved so far; false when it did
    // not answer in time.
    bool ProgressOf(Progress* p)
    {
        std::string answer = AskWithin(*good_, "progress", AnswerBoundMs);
        if (std::sscanf(answer.c_str(), "progress captured %lu played %lu", &p->captured, &p->played) == 2)
            return true;
        ADD_FAILURE() << answer;
        return false;
    }

    // The well-behaved client's rings keep moving in both directions and its
    // probe and settings requests are answered within the bound.
    bool ExpectStreaming(const std::string& when)
    {
        SCOPED_TRACE(when);
        Progress start, now;
        if (!ProgressOf(&start))
            return false;
        now = start;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        auto moved = [&] {
            return now.captured >= start.captured + StreamingSamples && now.played >= start.played + StreamingSamples;
        };
        while (!moved() && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(50));
            if (!ProgressOf(&now))
                return false;
        }
        EXPECT_TRUE(moved()) << "the other client's rings stalled " << when << ": captured " << start.captured
                             << " -> " << now.captured << ", played " << start.played << " -> " << now.played;
        std::string probe = AskWithin(*good_, "probe", AnswerBoundMs);
        std::string settings = AskWithin(*good_, "settings", AnswerBoundMs);
        EXPECT_EQ(probe, "probe ok") << when;
        EXPECT_EQ(settings.rfind("settings rate ", 0), 0u) << settings << " " << when;
        return moved() && probe == "probe ok" && settings.rfind("settings rate ", 0) == 0;
    }

    // The hostile client killed: the machine still streams for the other
    // client and holds again what it held before the hostile one came.
    void KillAndExpectNothingLeft(std::unique_ptr<ChildProcess>& hostile)
    {
        hostile->kill(SIGKILL);
        EXPECT_EQ(hostile->wait(), 128 + SIGKILL) << "the hostile client died on its own";
        late_.erase(hostile.get());
        hostile.reset();
        if (!ExpectStreaming("after the hostile client was killed"))
            return; // a machine that does not answer has no pool report to compare
        // An event the hostile client put into a slot replaced the other
        // client's, and went with it: the other client registers its own again.
        EXPECT_EQ(AskWithin(*good_, "events", AnswerBoundMs), "events set");
        std::vector<std::string> after = PoolBecomes(PoolLines(baseline_), Objects(baseline_).events, Objects(baseline_));
        EXPECT_EQ(Join(after), Join(baseline_)) << "the hostile client left something behind";
    }

    // The well-behaved client lets go and the machine stops with nothing left.
    void FinishCleanly()
    {
        EXPECT_EQ(AskWithin(*good_, "close", AnswerBoundMs), "closed");
        good_->closeInput();
        if (!good_->endsWithin(10000))
            good_->kill();
        late_.erase(good_.get());
        good_.reset();
        StopMachine(SIGTERM);
    }

    std::unique_ptr<ChildProcess> good_;
    std::vector<std::string> baseline_;
    std::map<const ChildProcess*, int> late_; // answers still to come
};

TEST_F(HostileClientTest, ScribblingOverTheStatusBlockWhileStreamingSpoilsNothingElse)
{
    ASSERT_NO_FATAL_FAILURE(SetUpStreaming());
    auto hostile = StartHostile();
    ASSERT_EQ(Ask(*hostile, "open 0"), "opened 0");
    ASSERT_EQ(Ask(*hostile, "map"), "mapped");
    ASSERT_EQ(Ask(*hostile, "tamper 7").rfind("tampering with ", 0), 0u);
    std::this_thread::sleep_for(milliseconds(1500));
    ExpectStreaming("while the status block is scribbled over");

    // The block left full of nonsense (no frames per period, a rate of all
    // ones), then the engine restarted (any client may restart it, which
    // stops every channel): it keeps and starts with its own values, and the
    // other client streams again once it restarts its channels.
    EXPECT_EQ(AskWithin(*hostile, "calm", AnswerBoundMs).rfind("calm ", 0), 0u);
    EXPECT_EQ(AskWithin(*hostile, "spoil", AnswerBoundMs), "spoiled");
    ExpectStreaming("with the status block full of nonsense");
    EXPECT_EQ(AskWithin(*hostile, "kick", 10000), "kicked");
    EXPECT_EQ(AskWithin(*good_, "stream 1", 15000), "streaming");
    ExpectStreaming("after an engine restart with the block full of nonsense");
    KillAndExpectNothingLeft(hostile);
    FinishCleanly();
}

TEST_F(HostileClientTest, ScribblingOverItsOwnRingHeadersWhileStreamingStaysInsideItsBuffers)
{
    ASSERT_NO_FATAL_FAILURE(SetUpStreaming());
    auto hostile = StartHostile();
    ASSERT_EQ(Ask(*hostile, "open 0"), "opened 0");
    ASSERT_EQ(Ask(*hostile, "rings 20"), "rings running");
    ASSERT_EQ(Ask(*hostile, "tamper 11").rfind("tampering with ", 0), 0u);
    std::this_thread::sleep_for(milliseconds(1500));
    ExpectStreaming("while the hostile rings' headers are scribbled over");
    EXPECT_EQ(AskWithin(*hostile, "calm", AnswerBoundMs).rfind("calm ", 0), 0u);
    // Nothing the driver wrote landed in the buffer after the rings'.
    EXPECT_EQ(AskWithin(*hostile, "canary", AnswerBoundMs), "canary 0");
    KillAndExpectNothingLeft(hostile);
    FinishCleanly();
}

TEST_F(HostileClientTest, RingsOfOneDevicesMemoryRegisteredOnAnotherNeverOutliveIt)
{
    ASSERT_NO_FATAL_FAILURE(SetUpStreaming());
    ASSERT_EQ(Ctl({"plug"}).exit, 0);
    ASSERT_EQ(Ctl({"source", "1", "1", "sine", "997", "-6"}).exit, 0);
    auto hostile = StartHostile();
    ASSERT_EQ(Ask(*hostile, "open 0"), "opened 0");
    ASSERT_EQ(Ask(*hostile, "open 1"), "opened 1");
    // Memory of device 0 carrying a capture ring of device 1, freed through
    // device 0 and allocated again: device 1 never writes into it.
    EXPECT_EQ(AskWithin(*hostile, "cross 0 1 30 3", 20000), "cross wrote 0");
    EXPECT_EQ(AskWithin(*hostile, "cross 1 0 31 2", 20000), "cross wrote 0");
    ExpectStreaming("after rings crossed devices");

    // The ring left registered across devices while device 1 is pulled out,
    // then the memory freed: the removal finishes once the handle closes.
    EXPECT_EQ(AskWithin(*hostile, "cross-hold 0 1 32", AnswerBoundMs).rfind("cross holding", 0), 0u);
    EXPECT_EQ(CtlWithin({"unplug", "1"}, 10000), 0);
    EXPECT_EQ(AskWithin(*hostile, "free 0", AnswerBoundMs), "freed");
    EXPECT_EQ(AskWithin(*hostile, "close 1", AnswerBoundMs), "closed");
    ExpectStreaming("after the device carrying the crossed ring was pulled out");
    KillAndExpectNothingLeft(hostile);
    FinishCleanly();
}

// A descriptor handed over as an event: the eventfd as made (the control), or
// one that can block or signal where a non-blocking eventfd belongs.
struct EventCase {
    const char* slot;
    const char* kind;
};

class HostileEventTest : public HostileClientTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(HostileEventTest, ADescriptorThatCanBlockOrSignalHandedAsAnEventStallsNothing)
{
    const EventCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetUpStreaming());
    auto hostile = StartHostile();
    ASSERT_EQ(Ask(*hostile, "open 0"), "opened 0");
    std::string answer = AskWithin(*hostile, std::string("event ") + c.slot + " " + c.kind, AnswerBoundMs);
    EXPECT_TRUE(answer == "event accepted" || answer.rfind("event refused", 0) == 0) << answer;
    // The ASIO period event is signalled every captured period, the change
    // event when the rate is sent to the device (the engine restarts, which
    // stops every channel; the other client starts its own again).
    ExpectStreaming(std::string("with ") + c.kind + " as the " + c.slot + " event");
    EXPECT_EQ(CtlWithin({"rate", "44100"}, 15000), 0) << "the rate change did not finish";
    EXPECT_EQ(CtlWithin({"rate", "48000"}, 15000), 0) << "the rate change did not finish";
    EXPECT_EQ(AskWithin(*good_, "stream 1", 15000), "streaming");
    ExpectStreaming(std::string("after rate changes with ") + c.kind + " as the " + c.slot + " event");
    KillAndExpectNothingLeft(hostile);
    FinishCleanly();
}

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.slot << " event: " << c.kind; }

INSTANTIATE_TEST_SUITE_P(Events, HostileEventTest,
                         ::testing::Values(EventCase{"asio", "eventfd"}, EventCase{"change", "eventfd"}, EventCase{"asio", "full-pipe"}, EventCase{"asio", "closed-pipe"},
                                           EventCase{"asio", "blocking-eventfd"}, EventCase{"change", "full-pipe"},
                                           EventCase{"change", "closed-pipe"},
                                           EventCase{"change", "blocking-eventfd"}),
                         [](const auto& info) {
                             std::string name = std::string(info.param.slot) + "_" + info.param.kind;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(HostileClientTest, ClientsThatStopReadingTheirSocketsHoldUpNoDeviceChange)
{
    ASSERT_NO_FATAL_FAILURE(SetUpStreaming());
    std::vector<std::unique_ptr<ChildProcess>> hostiles;
    for (int i = 0; i < 4; ++i) {
        hostiles.push_back(StartHostile());
        ASSERT_EQ(Ask(*hostiles.back(), "notify 64"), "notifying 64");
    }

    // How long plugging and pulling out a second device takes while every
    // client reads its socket.
    auto cycle = [&] {
        auto start = Clock::now();
        EXPECT_EQ(CtlWithin({"plug"}, 30000), 0);
        EXPECT_EQ(CtlWithin({"unplug", "1"}, 30000), 0);
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    };
    const int64_t usual = std::max(cycle(), cycle());

    // The hostile clients stop (nothing reads their sockets) while every
    // cycle sends each of them 128 device-change messages: a machine that
    // waited for each to read would take seconds longer for one cycle.
    for (const auto& hostile : hostiles)
        ::kill(hostile->pid(), SIGSTOP);
    for (int i = 0; i < 6; ++i) {
        const int64_t took = cycle();
        EXPECT_LT(took, usual + 3000) << "cycle " << i << " took " << took << " ms, usually " << usual << " ms";
        EXPECT_EQ(AskWithin(*good_, "probe", AnswerBoundMs), "probe ok") << "cycle " << i;
    }
    ExpectStreaming("while clients do not read their sockets");
    for (auto& hostile : hostiles) {
        ::kill(hostile->pid(), SIGCONT);
        KillAndExpectNothingLeft(hostile);
    }
    FinishCleanly();
}

TEST_F(HostileClientTest, AHostileClientKilledAtRandomMomentsLeavesTheMachineWhole)
{
    ASSERT_NO_FATAL_FAILURE(SetUpStreaming());
    ASSERT_EQ(Ctl({"plug"}).exit, 0);
    ASSERT_EQ(Ctl({"source", "1", "1", "sine", "997", "-6"}).exit, 0);
    baseline_ = SteadyPool(); // with the second device
    const uint32_t seed = 20261213;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::vector<std::vector<std::string>> acts = {
        {"open 0", "map", "tamper 3"},
        {"open 0", "rings 40", "tamper 4"},
        {"open 0", "open 1", "cross-hold 0 1 41"},
        {"open 0", "open 1", "cross 1 0 42 2"},
        {"open 0", "event asio full-pipe"},
        {"open 0", "event change blocking-eventfd"},
        {"notify 16"},
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto hostile = StartHostile();
        // A few of the acts in a random order, sent without waiting, and the
        // client killed at a random moment among them.
        std::vector<size_t> order(acts.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        std::string sent;
        for (size_t i = 0; i < 3; ++i)
            for (const auto& request : acts[order[i]]) {
                hostile->writeLine(request);
                sent += request + "; ";
            }
        const unsigned killAfterMs = random() % 1500;
        SCOPED_TRACE(sent + "killed after " + std::to_string(killAfterMs) + " ms");
        std::this_thread::sleep_for(milliseconds(killAfterMs));
        KillAndExpectNothingLeft(hostile);
        if (HasFailure())
            break;
    }
    EXPECT_EQ(CtlWithin({"unplug", "1"}, 10000), 0);
    FinishCleanly();
}

} // namespace
} // namespace pelgar::system_test
