// The machine's server as a client process meets it: an in-process machine
// with one device bound to the Win32 test driver, and a client whose frames,
// device requests and answers to the server's up-calls come from the input.
// The client sends one request at a time and waits for its reply, answering
// up-calls on the way (properly, with a failure, with garbage, or not at
// all); a request with a malformed frame may end the connection. Whatever
// happens, every request gets its reply or the connection ends, and once the
// client hangs up the server lets go of it and the driver holds no pool for
// it any more.
#include "FuzzCheck.h"

#include "TestMachine.h"
#include "Win32TestDriverShared.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <pelgar/win32/Protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace pelgar::win32;
using namespace pelgar::win32::protocol;

namespace {

// Generous: a loaded machine (or a run under nice) can starve the server
// for seconds; a server that truly never answers is still caught.
constexpr int ReplyTimeoutMs = 60000;

// poll for input on fd within timeoutMs, retried when a signal interrupts it
// (libFuzzer's timeout alarm fires every few seconds); the poll result.
int PollIn(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

class Harness {
public:
    Harness()
    {
        int fd = machine.connect();
        FUZZ_CHECK(fd >= 0);
        Greet(fd);
        PayloadWriter w;
        w.guid(&Win32TestInterfaceGuid);
        FUZZ_CHECK(SendFrame(fd, FrameType::EnumerateInterfaces, 2, w.data()));
        Frame reply;
        bool malformed;
        FUZZ_CHECK(ReceiveFrame(fd, &reply, &malformed) && reply.type == FrameType::Reply && reply.id == 2);
        PayloadReader r(reply.payload);
        FUZZ_CHECK(r.i32() == status::Success && r.u32() == 1);
        link = r.wstring();
        FUZZ_CHECK(r.done());
        close(fd);
        WaitForNoClients();
        FUZZ_CHECK(machine.driverPoolBlocks() == 0);
    }

    static void Greet(int fd)
    {
        PayloadWriter w;
        w.u32(Version);
        w.string(std::string("fuzz"));
        FUZZ_CHECK(SendFrame(fd, FrameType::Hello, 1, w.data()));
        Frame reply;
        bool malformed;
        FUZZ_CHECK(ReceiveFrame(fd, &reply, &malformed) && reply.type == FrameType::Reply && reply.id == 1);
    }

    // The end of the server's log (it covers the whole run).
    void PrintServerLog() const
    {
        const std::vector<std::string> log = machine.serverLog();
        for (size_t i = log.size() > 60 ? log.size() - 60 : 0; i < log.size(); ++i)
            std::fprintf(stderr, "server: %s\n", log[i].c_str());
    }

    void WaitForNoClients()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (machine.clientCount() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                PrintServerLog();
                FUZZ_CHECK(!"the server never let go of a client that hung up");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    test::TestMachine machine;
    std::wstring link;
};

Harness* g_harness = nullptr;

class Client {
public:
    Client(int fd, FuzzedDataProvider& input, const std::wstring& link) : fd_(fd), in_(input), link_(link) {}

    // Runs the input's requests until it is used up or the server hangs up.
    void Run()
    {
        while (alive_ && in_.remaining_bytes() > 0) {
            switch (in_.ConsumeIntegralInRange(0, 6)) {
            case 0: RawFrame(); break;
            case 1: Open(); break;
            case 2:
            case 3: DeviceControl(); break;
            case 4: Close(); break;
            case 5: Request(FrameType(in_.ConsumeIntegralInRange(1, 14)), in_.ConsumeBytes<char>(in_.ConsumeIntegralInRange(0, 64))); break;
            default: Garbage(); break;
            }
        }
    }

private:
    uint64_t NextId() { return nextId_++; }

    // Any frame at all; one of the request types awaits its reply.
    void RawFrame()
    {
        const auto type = in_.ConsumeIntegral<uint16_t>();
        const uint64_t id = in_.ConsumeBool() ? NextId() : in_.ConsumeIntegral<uint64_t>();
        std::vector<char> payload = in_.ConsumeBytes<char>(in_.ConsumeIntegralInRange(0, 256));
        if (!Send(FrameType(type), id, payload))
            return;
        if (type >= 1 && type <= 14 && !(id & UpcallBit))
            Await(id);
    }

    // Bytes that are no frame (a header claiming more than is ever sent, or
    // a reserved field set): the server must refuse and hang up.
    void Garbage()
    {
        std::vector<char> bytes = in_.ConsumeBytes<char>(in_.ConsumeIntegralInRange(1, 64));
        if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
            alive_ = false;
        shutdown(fd_, SHUT_WR);
        DrainToEnd();
    }

    void Request(FrameType type, const std::vector<char>& payload)
    {
        const uint64_t id = NextId();
        if (Send(type, id, payload))
            Await(id);
    }

    void Open()
    {
        PayloadWriter w;
        w.string(in_.ConsumeBool() ? link_ : link_.substr(0, in_.ConsumeIntegralInRange<size_t>(0, link_.size())));
        const uint64_t id = NextId();
        if (!Send(FrameType::OpenDevice, id, w.data()))
            return;
        std::optional<std::vector<char>> reply = Await(id);
        if (!reply)
            return;
        PayloadReader r(*reply);
        if (r.i32() == status::Success) {
            const uint64_t file = r.u64();
            FUZZ_CHECK(r.done());
            files_.push_back(file);
        }
    }

    uint64_t SomeFile()
    {
        if (!files_.empty() && in_.ConsumeIntegralInRange(0, 7) != 0)
            return files_[in_.ConsumeIntegralInRange<size_t>(0, files_.size() - 1)];
        return in_.ConsumeIntegral<uint64_t>();
    }

    void Close()
    {
        PayloadWriter w;
        w.u64(SomeFile());
        Request(FrameType::CloseDevice, w.data());
    }

    // Addresses the up-calls will name: ordinary user addresses mostly,
    // sometimes anything.
    uint64_t SomeAddress()
    {
        if (in_.ConsumeBool())
            return 0x10000000ull + in_.ConsumeIntegralInRange<uint64_t>(0, 1u << 20);
        return in_.ConsumeIntegral<uint64_t>();
    }

    void DeviceControl()
    {
        static constexpr uint32_t Codes[] = {IoctlW32Reverse, IoctlW32ReadUser, IoctlW32WriteUser, IoctlW32Map,
                                             IoctlW32Poke,    IoctlW32Signal,   IoctlW32Counts};
        const uint32_t code = in_.ConsumeIntegralInRange(0, 9) < 9
                                  ? Codes[in_.ConsumeIntegralInRange<size_t>(0, std::size(Codes) - 1)]
                                  : in_.ConsumeIntegral<uint32_t>();
        const uint64_t file = SomeFile();
        const uint64_t inAddress = SomeAddress();
        const uint64_t outAddress = SomeAddress();
        const uint32_t outLength = in_.ConsumeIntegralInRange<uint32_t>(0, 128);
        const bool inPresent = in_.ConsumeBool();
        std::vector<char> input;
        if (code == IoctlW32ReadUser || code == IoctlW32WriteUser) {
            // A user range the driver then reads or writes through up-calls.
            Win32TestUserRange range{SomeAddress(), in_.ConsumeIntegralInRange<uint32_t>(0, 5000),
                                     in_.ConsumeIntegral<uint32_t>()};
            input.resize(sizeof range);
            std::memcpy(input.data(), &range, sizeof range);
        } else {
            input = in_.ConsumeBytes<char>(in_.ConsumeIntegralInRange(0, 64));
        }
        const auto inLength = static_cast<uint32_t>(input.size());
        PayloadWriter w;
        w.u64(file);
        w.u32(code);
        w.u64(inAddress);
        w.u32(inLength);
        w.u64(outAddress);
        w.u32(outLength);
        w.u8(inPresent ? 1 : 0);
        if (inPresent)
            w.bytes(input.data(), input.size());
        const uint64_t id = NextId();
        if (!Send(FrameType::DeviceControl, id, w.data()))
            return;
        std::optional<std::vector<char>> reply = Await(id);
        if (!reply)
            return;
        // i32 status, u64 information, u32 writes, then each write.
        PayloadReader r(*reply);
        r.i32();
        r.u64();
        if (r.remaining() == 0)
            return; // a refusal carries the status alone
        const uint32_t writes = r.u32();
        for (uint32_t i = 0; i < writes; ++i) {
            const uint64_t address = r.u64();
            const uint32_t length = r.u32();
            FUZZ_CHECK(r.span(length) != nullptr);
            FUZZ_CHECK(address >= outAddress && length <= outLength && address - outAddress <= outLength - length);
        }
        FUZZ_CHECK(r.done());
    }

    bool Send(FrameType type, uint64_t id, const std::vector<char>& payload, int fd = -1)
    {
        if (!alive_)
            return false;
        if (!SendFrame(fd_, type, id, payload, fd))
            alive_ = false;
        return alive_;
    }

    // Frames until the reply to id; up-calls are answered on the way. No
    // reply when the server hangs up first.
    std::optional<std::vector<char>> Await(uint64_t id)
    {
        while (alive_) {
            const int ready = PollIn(fd_, ReplyTimeoutMs);
            if (ready <= 0) {
                std::fprintf(stderr, "no reply to request %llu\n", static_cast<unsigned long long>(id));
                g_harness->PrintServerLog();
            }
            FUZZ_CHECK(ready > 0); // a request neither answered nor refused
            Frame frame;
            bool malformed = false;
            if (!ReceiveFrame(fd_, &frame, &malformed)) {
                FUZZ_CHECK(!malformed); // the server always sends well-formed frames
                alive_ = false;
                break;
            }
            if (frame.fd >= 0) {
                close(frame.fd);
                frame.fd = -1;
            }
            if (frame.type == FrameType::Reply && frame.id == id)
                return std::move(frame.payload);
            if (frame.id & UpcallBit)
                AnswerUpcall(frame);
        }
        return std::nullopt;
    }

    void AnswerUpcall(const Frame& upcall)
    {
        PayloadReader r(upcall.payload);
        PayloadWriter w;
        int attach = -1;
        switch (in_.ConsumeIntegralInRange(0, 7)) {
        default: { // the answer a well-behaved client gives
            w.i32(status::Success);
            if (upcall.type == FrameType::UpRead) {
                r.u64();
                const uint32_t length = r.u32();
                FUZZ_CHECK(r.done() && length <= MaxPayload);
                std::vector<char> bytes = in_.ConsumeBytes<char>(length);
                bytes.resize(length);
                w.bytes(bytes.data(), bytes.size());
            } else if (upcall.type == FrameType::UpMap) {
                w.u64(SomeAddress() & ~uint64_t{0xFFF});
            } else if (upcall.type == FrameType::UpEvent) {
                attach = eventfd(0, EFD_CLOEXEC);
            }
            break;
        }
        case 5: // a failure
            w.i32(in_.ConsumeBool() ? status::AccessViolation : in_.ConsumeIntegral<int32_t>());
            break;
        case 6: { // anything
            std::vector<char> bytes = in_.ConsumeBytes<char>(in_.ConsumeIntegralInRange(0, 32));
            w.bytes(bytes.data(), bytes.size());
            break;
        }
        case 7: // no answer: the client goes away
            alive_ = false;
            shutdown(fd_, SHUT_RDWR);
            return;
        }
        Send(FrameType::UpReply, upcall.id, w.data(), attach);
        if (attach >= 0)
            close(attach);
    }

    void DrainToEnd()
    {
        for (;;) {
            FUZZ_CHECK(PollIn(fd_, ReplyTimeoutMs) > 0); // the server must hang up
            Frame frame;
            bool malformed = false;
            if (!ReceiveFrame(fd_, &frame, &malformed))
                break;
            if (frame.fd >= 0)
                close(frame.fd);
            frame.fd = -1;
        }
        alive_ = false;
    }

    int fd_;
    FuzzedDataProvider& in_;
    const std::wstring& link_;
    bool alive_ = true;
    uint64_t nextId_ = 10;
    std::vector<uint64_t> files_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One machine for the whole run; it is never torn down (its threads
    // would outlive the fuzzer's exit otherwise).
    static Harness* harness = g_harness = new Harness;
    FuzzedDataProvider input(data, size);
    const int fd = harness->machine.connect();
    FUZZ_CHECK(fd >= 0);
    Harness::Greet(fd);
    Client(fd, input, harness->link).Run();
    close(fd);
    harness->WaitForNoClients();
    FUZZ_CHECK(harness->machine.driverPoolBlocks() == 0);
    return 0;
}
