// The machine socket's framing and payload fields on any byte stream. Frames
// are received with ReceiveFrame from a real socket; each payload is read as
// a run of fields picked by the input (as the two ends read requests, up-
// calls and replies), and every field run the reader accepts must come back
// unchanged when written with PayloadWriter and read again. A frame sent with
// SendFrame must be received as it was.
#include "FuzzCheck.h"

#include <pelgar/win32/Protocol.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>
#include <vector>

using namespace pelgar::win32::protocol;

namespace {

struct Guid {
    uint8_t bytes[16];
    bool operator==(const Guid& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
};
struct Span {
    std::vector<char> bytes;
    bool operator==(const Span&) const = default;
};
using Field = std::variant<uint8_t, uint32_t, int32_t, uint64_t, int64_t, Guid, std::wstring, std::string, Span>;

Field ReadField(PayloadReader& r, uint8_t kind)
{
    switch (kind % 9) {
    case 0: return r.u8();
    case 1: return r.u32();
    case 2: return r.i32();
    case 3: return r.u64();
    case 4: return r.i64();
    case 5: {
        Guid g;
        r.guid(g.bytes);
        return g;
    }
    case 6: return r.wstring();
    case 7: return r.string();
    default: {
        // A length field, then that many bytes in place (as output writes are read).
        const uint32_t length = r.u32();
        const char* at = r.span(length);
        Span s;
        if (at != nullptr)
            s.bytes.assign(at, at + length);
        return s;
    }
    }
}

void WriteField(PayloadWriter& w, const Field& field)
{
    std::visit(
        [&w](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, uint8_t>) w.u8(v);
            else if constexpr (std::is_same_v<T, uint32_t>) w.u32(v);
            else if constexpr (std::is_same_v<T, int32_t>) w.i32(v);
            else if constexpr (std::is_same_v<T, uint64_t>) w.u64(v);
            else if constexpr (std::is_same_v<T, int64_t>) w.i64(v);
            else if constexpr (std::is_same_v<T, Guid>) w.guid(v.bytes);
            else if constexpr (std::is_same_v<T, std::wstring>) w.string(v);
            else if constexpr (std::is_same_v<T, std::string>) w.string(v);
            else {
                w.u32(static_cast<uint32_t>(v.bytes.size()));
                w.bytes(v.bytes.data(), v.bytes.size());
            }
        },
        field);
}

// The payload's first byte says how many fields follow and of which kinds
// (the kinds cycle through the frame id's bytes).
void CheckPayload(const Frame& frame)
{
    if (frame.payload.empty())
        return;
    const auto count = static_cast<uint8_t>(frame.payload[0]) % 16;
    PayloadReader r(frame.payload.data() + 1, frame.payload.size() - 1);
    std::vector<Field> fields;
    std::vector<uint8_t> kinds;
    for (uint8_t i = 0; i < count; ++i) {
        const auto kind = static_cast<uint8_t>(frame.id >> (8 * (i % 8))) + i / 8;
        kinds.push_back(kind);
        fields.push_back(ReadField(r, kind));
    }
    const size_t left = r.remaining();
    FUZZ_CHECK(left <= frame.payload.size() - 1);
    if (!r.ok())
        return;
    FUZZ_CHECK(r.done() == (left == 0));

    PayloadWriter w;
    for (const Field& field : fields)
        WriteField(w, field);
    FUZZ_CHECK(w.data().size() == frame.payload.size() - 1 - left);
    FUZZ_CHECK(w.data().empty() || std::memcmp(w.data().data(), frame.payload.data() + 1, w.data().size()) == 0);
    PayloadReader again(w.data());
    for (size_t i = 0; i < fields.size(); ++i)
        FUZZ_CHECK(ReadField(again, kinds[i]) == fields[i]);
    FUZZ_CHECK(again.done());
}

void CheckResend(const Frame& frame)
{
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    const int buffer = 8 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    FUZZ_CHECK(SendFrame(pair[0], frame.type, frame.id, frame.payload));
    close(pair[0]);
    Frame received;
    bool malformed = true;
    FUZZ_CHECK(ReceiveFrame(pair[1], &received, &malformed));
    FUZZ_CHECK(!malformed);
    FUZZ_CHECK(received.type == frame.type && received.id == frame.id && received.payload == frame.payload);
    FUZZ_CHECK(received.fd < 0);
    FUZZ_CHECK(!ReceiveFrame(pair[1], &received, &malformed) && !malformed);
    close(pair[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64u << 10) // more would not fit the socket's buffer unread
        return 0;
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    const int buffer = 4 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
        FUZZ_CHECK(n > 0);
        sent += size_t(n);
    }
    close(pair[0]);

    Frame frame;
    bool malformed = false;
    size_t consumed = 0;
    while (ReceiveFrame(pair[1], &frame, &malformed)) {
        FUZZ_CHECK(frame.payload.size() <= MaxPayload);
        consumed += sizeof(FrameHeader) + frame.payload.size();
        FUZZ_CHECK(consumed <= size);
        FUZZ_CHECK(frame.fd < 0);
        CheckPayload(frame);
        CheckResend(frame);
    }
    if (malformed)
        FUZZ_CHECK(size - consumed >= sizeof(FrameHeader));
    close(pair[1]);
    return 0;
}
