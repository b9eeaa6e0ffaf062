// The machine socket: how a client process and pelgar-machine speak. Every
// frame is a 16-byte header (payload length, type, id) followed by the
// payload. Requests come from the client and are answered by one Reply with
// the same id; while the machine serves a request it may send up-calls (ids
// with the top bit set) that the client answers with UpReply before the
// Reply arrives. Pushes (window messages, device changes) need no answer.
// A descriptor (the memory object of a pool block being mapped, an event)
// travels with its frame as SCM_RIGHTS. Payloads are little-endian fields written with PayloadWriter
// and read with PayloadReader, which refuses to read past the end.
#pragma once

#include <pelgar/SafeCopy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pelgar::win32::protocol {

constexpr uint32_t Version = 1;
constexpr uint32_t MaxPayload = 4u << 20;      // a larger frame is refused
constexpr uint32_t MaxIoBuffer = 1u << 20;     // device-control buffers
constexpr uint32_t MaxName = 512;              // characters of a link, class or title
constexpr uint64_t UpcallBit = 1ull << 63;
constexpr uint32_t MaxRegistryEntries = 4096;  // subkeys or values of one key
constexpr uint32_t MaxRegistryKeyName = 255;   // characters of one key name
constexpr uint32_t MaxRegistryData = 1u << 16; // bytes of one value

enum class FrameType : uint16_t {
    // client -> machine requests
    Hello = 1,            // u32 version, string program name
    EnumerateInterfaces,  // guid -> u32 count, strings
    OpenDevice,           // string link -> u64 file
    CloseDevice,          // u64 file
    DeviceControl,        // u64 file, u32 code, u64 inAddr, u32 inLen, u64 outAddr, u32 outLen, u8 inPresent, bytes
                          // -> u64 information, u32 count, then output writes (u64 address, u32 length, bytes)
    CreateWindow,         // u32 thread, string class, string title -> u64 hwnd
    DestroyWindow,        // u64 hwnd
    FindWindow,           // u8 hasClass, string, u8 hasTitle, string -> u64 hwnd
    WindowOwner,          // u64 hwnd -> u32 process, u32 thread
    PostMessage,          // u64 hwnd, u32 message, u64 wParam, i64 lParam
    GetForeground,        // -> u64 hwnd
    SetForeground,        // u64 hwnd
    RegisterNotification, // u64 hwnd, guid -> u64 token
    UnregisterNotification, // u64 token
    OpenRegistryKey,      // string path below HKEY_LOCAL_MACHINE -> u32 count, subkey names; u32 count,
                          // values (string name, u32 type, u32 length, bytes)
    // machine -> client
    Reply = 100,          // i32 status, then what the request answers
    Message,              // push: u64 hwnd, u32 thread, u32 message, u64 wParam, i64 lParam
    DeviceChange,         // push: u64 hwnd, u32 thread, u32 event, guid, string link
    UpRead,               // u64 address, u32 length -> bytes
    UpWrite,              // u64 address, bytes
    UpProbe,              // u64 address, u64 length, u8 write
    UpMap,                // u64 offset, u64 length, u8 writable (the block's memory object attached) -> u64 address
    UpUnmap,              // u64 address, u64 length
    UpEvent,              // u64 handle -> event descriptor attached
    // client -> machine
    UpReply = 200,        // i32 status, then what the up-call answers
};

struct FrameHeader {
    uint32_t length;
    uint16_t type;
    uint16_t reserved;
    uint64_t id;
};
static_assert(sizeof(FrameHeader) == 16);

// Status values carried in replies (the kernel's NTSTATUS numbers).
namespace status {
constexpr int32_t Success = 0;
constexpr int32_t Unsuccessful = static_cast<int32_t>(0xC0000001);
constexpr int32_t NotImplemented = static_cast<int32_t>(0xC0000002);
constexpr int32_t AccessViolation = static_cast<int32_t>(0xC0000005);
constexpr int32_t InvalidHandle = static_cast<int32_t>(0xC0000008);
constexpr int32_t InvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr int32_t NoMemory = static_cast<int32_t>(0xC0000017);
constexpr int32_t ObjectTypeMismatch = static_cast<int32_t>(0xC0000024);
constexpr int32_t ObjectNameNotFound = static_cast<int32_t>(0xC0000034);
constexpr int32_t InsufficientResources = static_cast<int32_t>(0xC000009A);
constexpr int32_t NotFound = static_cast<int32_t>(0xC0000225);
} // namespace status

class PayloadWriter {
public:
    void u8(uint8_t v) { raw(&v, 1); }
    void u32(uint32_t v) { raw(&v, 4); }
    void i32(int32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void i64(int64_t v) { raw(&v, 8); }
    void bytes(const void* data, size_t length) { raw(data, length); }
    void guid(const void* sixteenBytes) { raw(sixteenBytes, 16); }
    // u32 character count, then the characters as 32-bit units.
    void string(const std::wstring& s)
    {
        u32(static_cast<uint32_t>(s.size()));
        for (wchar_t c : s)
            u32(static_cast<uint32_t>(c));
    }
    void string(const std::string& s)
    {
        u32(static_cast<uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    const std::vector<char>& data() const { return data_; }
    std::vector<char>& data() { return data_; }

private:
    void raw(const void* p, size_t n)
    {
        if (n == 0)
            return;
        size_t at = data_.size();
        data_.resize(at + n);
        std::memcpy(data_.data() + at, p, n);
    }
    std::vector<char> data_;
};

// Reads fields; any read past the end (or a string over MaxName) marks the
// reader bad and answers zeros, so callers check ok() once at the end.
class PayloadReader {
public:
    PayloadReader(const char* data, size_t length) : p_(data), end_(data + length) {}
    explicit PayloadReader(const std::vector<char>& v) : PayloadReader(v.data(), v.size()) {}

    uint8_t u8() { return get<uint8_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    int32_t i32() { return get<int32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    int64_t i64() { return get<int64_t>(); }
    void guid(void* sixteenBytes) { take(sixteenBytes, 16); }
    std::wstring wstring()
    {
        uint32_t n = u32();
        if (n > MaxName || static_cast<size_t>(end_ - p_) < size_t{n} * 4) {
            ok_ = false;
            return {};
        }
        std::wstring s(n, L'\0');
        for (uint32_t i = 0; i < n; ++i)
            s[i] = static_cast<wchar_t>(u32());
        return s;
    }
    std::string string()
    {
        uint32_t n = u32();
        if (n > MaxName || static_cast<size_t>(end_ - p_) < n) {
            ok_ = false;
            return {};
        }
        std::string s(p_, n);
        p_ += n;
        return s;
    }
    // The next length bytes in place, or nullptr when fewer remain.
    const char* span(size_t length)
    {
        if (!ok_ || static_cast<size_t>(end_ - p_) < length) {
            ok_ = false;
            return nullptr;
        }
        const char* at = p_;
        p_ += length;
        return at;
    }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    bool ok() const { return ok_; }
    // Everything read and nothing left over.
    bool done() const { return ok_ && p_ == end_; }

private:
    template <typename T>
    T get()
    {
        T v{};
        take(&v, sizeof v);
        return v;
    }
    void take(void* out, size_t n)
    {
        if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
            ok_ = false;
            std::memset(out, 0, n);
            return;
        }
        std::memcpy(out, p_, n);
        p_ += n;
    }
    const char* p_;
    const char* end_;
    bool ok_ = true;
};

struct Frame {
    FrameType type{};
    uint64_t id = 0;
    std::vector<char> payload;
    int fd = -1; // a descriptor that came with the frame (the receiver owns it)
};

// Blocking frame I/O on a connected stream socket. sendFrame attaches fd
// (when >= 0) as SCM_RIGHTS; safe to call from several threads when the
// caller serialises. receiveFrame answers false on end of stream, an I/O
// error, or a frame whose header is malformed (length over MaxPayload);
// *malformed tells the last case apart.
bool SendFrame(int socket, FrameType type, uint64_t id, const std::vector<char>& payload, int fd = -1);
bool ReceiveFrame(int socket, Frame* frame, bool* malformed);

// Where a client finds the machine: PELGAR_MACHINE, else
// $XDG_RUNTIME_DIR/pelgar/machine.sock, else /tmp/pelgar-<uid>/machine.sock.
std::string DefaultMachineSocketPath();

// The folder of a machine socket is trusted only when it is a directory of
// this user's own (effective user) that no one else may enter or change:
// owner the user, no access for group or others. Anyone who could write
// there could put a machine of their own in its place. False with the
// reason in *error.
bool TrustedSocketFolder(const std::string& socketPath, std::string* error);

// The peer of a connected Unix socket runs as this user (SO_PEERCRED).
// False with the reason in *error.
bool PeerIsThisUser(int socket, std::string* error);

// Copies between addresses of the calling process without faulting: a bad
// source or destination answers false.
using pelgar::SafeCopy;

} // namespace pelgar::win32::protocol
