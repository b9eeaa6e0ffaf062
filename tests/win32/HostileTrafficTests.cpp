// Malformed and hostile traffic on the machine socket: the sender is refused
// and disconnected, the refusal is logged, and everybody else is served.
#include "Win32TestFixture.h"

#include <pelgar/win32/Protocol.h>

#include <sys/socket.h>
#include <unistd.h>

namespace pelgar::win32::test {
namespace {

using namespace protocol;

// A frame header claiming `length` payload bytes, followed by `payload` (which
// may disagree with the claim).
std::vector<char> Header(uint32_t length, uint16_t type, uint64_t id, uint16_t reserved = 0,
                         const std::vector<char>& payload = {})
{
    // The fields are filled in the order length, type, reserved, id, and the struct's bytes are
    // copied raw, so the wire layout is FrameHeader's in-memory layout.
    FrameHeader header{length, type, reserved, id};
    std::vector<char> bytes(sizeof header + payload.size());
    std::memcpy(bytes.data(), &header, sizeof header);
    std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof header);
    return bytes;
}

std::vector<char> Hello()
{
    PayloadWriter w;
    w.u32(Version);
    w.string(std::string("hostile"));
    // A valid greeting with frame id 1. Cases append a second frame after it to get past the
    // greeting check.
    return Header(static_cast<uint32_t>(w.data().size()), static_cast<uint16_t>(FrameType::Hello), 1, 0, w.data());
}

// Reads until the machine closes the connection; false if it never does.
bool MachineHangsUp(int fd)
{
    // A 10-second receive timeout: if the machine neither closes nor resets by then, recv fails
    // with another errno and the result is false.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[256];
    for (;;) {
        // Any reply data is read and discarded; only the end of the connection matters.
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}

class HostileTrafficTest : public Win32Test {};

TEST_F(HostileTrafficTest, GarbageIsRefusedAndOthersAreStillServed)
{
    HANDLE file = Open(); // a well-behaved client with an open handle
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    auto append = [](std::vector<char> a, const std::vector<char>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    PayloadWriter truncatedOpen;
    // The OpenDevice payload starts with a length of 100 characters, but no characters follow.
    truncatedOpen.u32(100); // claims 100 characters, has none
    PayloadWriter hugeIoctl;
    hugeIoctl.u64(1);
    hugeIoctl.u32(0);
    hugeIoctl.u64(0x10000);
    hugeIoctl.u32(MaxIoBuffer + 1);
    hugeIoctl.u64(0);
    hugeIoctl.u32(0);
    hugeIoctl.u8(0);
    auto frame = [](FrameType type, uint64_t id, const std::vector<char>& payload) {
        return Header(static_cast<uint32_t>(payload.size()), static_cast<uint16_t>(type), id, 0, payload);
    };
    struct Case {
        const char* what;
        std::vector<char> bytes;
    };
    // Each case goes over a fresh connection, and every case must end with the machine hanging up.
    // Cases after the first start with a valid Hello, so the refusal comes from the second frame.
    const Case cases[] = {
        {"random bytes", std::vector<char>(64, '\x5a')},
        {"a request before the greeting", frame(FrameType::EnumerateInterfaces, 1, std::vector<char>(16))},
        {"a greeting of another version", frame(FrameType::Hello, 1, std::vector<char>{9, 0, 0, 0, 0, 0, 0, 0})},
        {"a frame longer than allowed", append(Hello(), Header(MaxPayload + 1, 2, 2))},
        {"a reserved header field set", append(Hello(), Header(0, 11, 2, 7))},
        {"an unknown frame type", append(Hello(), frame(static_cast<FrameType>(4242), 2, {}))},
        {"a truncated payload", append(Hello(), frame(FrameType::OpenDevice, 2, truncatedOpen.data()))},
        {"trailing bytes", append(Hello(), frame(FrameType::GetForeground, 2, std::vector<char>(3)))},
        {"a buffer over the limit", append(Hello(), frame(FrameType::DeviceControl, 2, hugeIoctl.data()))},
        {"an answer to no up-call", append(Hello(), frame(FrameType::UpReply, UpcallBit | 5, std::vector<char>(4)))},
        {"a request id in the up-call range",
         append(Hello(), frame(FrameType::GetForeground, UpcallBit | 1, {}))},
    };
    // Only log lines added during this test should be counted.
    size_t logged = machine_.serverLog().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = machine_.connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(MachineHangsUp(fd));
        close(fd);
    }
    size_t refusals = 0;
    for (const auto& line : machine_.serverLog())
        refusals += line.find("refused") != std::string::npos;
    // At least all but one case must log a refusal, and the log must have grown.
    EXPECT_GE(refusals, std::size(cases) - 1); // random bytes may read as an oversized header or a bad greeting
    EXPECT_GT(machine_.serverLog().size(), logged);

    char in[3] = {1, 2, 3};
    char out[3];
    DWORD returned = 0;
    // The client opened before the attacks still works: the reversed first byte is 3.
    ASSERT_TRUE(DeviceIoControl(file, IoctlW32Reverse, in, 3, out, 3, &returned, nullptr));
    EXPECT_EQ(out[0], 3);
    EXPECT_FALSE(InterfacePath().empty());
    CloseHandle(file);
}

TEST_F(HostileTrafficTest, ClientThatHangsUpMidRequestLeavesNothingOpen)
{
    HANDLE observer = Open();
    ASSERT_NE(observer, INVALID_HANDLE_VALUE);
    Win32TestCounts before = Counts(observer);
    // Greets, opens the device, asks the driver to read memory, then leaves
    // without answering the read.
    int fd = machine_.connect();
    // The OpenDevice payload is the interface path. Hello and the request go out in one send.
    PayloadWriter open;
    open.string(InterfacePath());
    std::vector<char> bytes = Hello();
    std::vector<char> request = Header(static_cast<uint32_t>(open.data().size()),
                                       static_cast<uint16_t>(FrameType::OpenDevice), 2);
    request.insert(request.end(), open.data().begin(), open.data().end());
    bytes.insert(bytes.end(), request.begin(), request.end());
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // Wait for both replies, then pick the file id from the second.
    Frame reply;
    bool malformed = false;
    // The first reply answers the greeting; the second carries a status of 0 and then the file id.
    ASSERT_TRUE(ReceiveFrame(fd, &reply, &malformed));
    ASSERT_TRUE(ReceiveFrame(fd, &reply, &malformed));
    PayloadReader r(reply.payload);
    ASSERT_EQ(r.i32(), 0);
    uint64_t fileId = r.u64();
    PayloadWriter ioctl;
    // The driver is asked to read 16 bytes at this client address. The request also names client
    // buffers at 0x20000 for input and 0x30000 for output.
    Win32TestUserRange range{0x7f0000000000ull, 16, 0};
    ioctl.u64(fileId);
    ioctl.u32(IoctlW32ReadUser);
    ioctl.u64(0x20000);
    ioctl.u32(sizeof range);
    ioctl.u64(0x30000);
    ioctl.u32(16);
    ioctl.u8(1);
    ioctl.bytes(&range, sizeof range);
    ASSERT_TRUE(SendFrame(fd, FrameType::DeviceControl, 3, ioctl.data()));
    Frame upcall;
    // To serve the read, the machine calls up to the client to probe or read its memory. The
    // client closes instead of answering.
    ASSERT_TRUE(ReceiveFrame(fd, &upcall, &malformed));
    EXPECT_TRUE(upcall.type == FrameType::UpProbe || upcall.type == FrameType::UpRead);
    close(fd);

    Win32TestCounts after{};
    // The machine notices the hang-up asynchronously, so the observer polls until one more close
    // shows.
    for (int i = 0; i < 400; ++i) {
        after = Counts(observer);
        if (after.closes == before.closes + 1)
            break;
        Sleep(10);
    }
    // The abandoned file handle still got its cleanup and close.
    EXPECT_EQ(after.cleanups, before.cleanups + 1);
    EXPECT_EQ(after.closes, before.closes + 1);
    CloseHandle(observer);
}

} // namespace
} // namespace pelgar::win32::test
