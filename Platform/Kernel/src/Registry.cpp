/*
 * Keeps registry values in memory as a map from lowercased key path to a map from lowercased value
 * name to Value, and mirrors them to a text store on disk. The constructor loads the store once
 * and keeps the result; setValue, queryValue and deleteValue return that status when it failed, so
 * a damaged store is neither read nor overwritten. Each set or delete rewrites the whole store
 * through a temporary file and a rename, and undoes the change in memory if writing fails. Handles
 * from openKey are counters mapped to key paths; the exported Io and Zw functions turn a driver's
 * handle back into a path and call the running machine's Registry.
 */
#include <pelgar/kernel/Registry.h>

#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Verifier.h>

#include <cstdio>
#include <cwctype>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace pelgar::kernel {

// The store is text: a header line, one line per value, and a closing line
// with the number of value lines and a checksum of everything before it.
//
//   pelgar-registry 1
//   value <key, hex of UTF-32LE> <name, hex> <type> <data, hex>
//   end <count> <checksum>
//
// A store that does not end with a matching closing line is damaged.

namespace {

// Load compares the whole first line with this text, so changing it makes every existing store
// read as damaged ("unknown header").
constexpr const char* Header = "pelgar-registry 1";

// Folds each character with towlower so keys and value names match without regard to case; the
// folding follows the C library's current locale.
std::wstring Lower(const std::wstring& s)
{
    std::wstring out = s;
    for (auto& c : out)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

// Two lowercase digits per byte, high nibble first, e.g. bytes {0x1f, 0xa0} become "1fa0". Empty
// input becomes "-" so every field of a value line is a non-empty token that load's >> parsing can
// read.
std::string Hex(const void* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out.empty() ? "-" : out;
}

// Inverse of Hex: "-" decodes to no bytes, an odd length fails, and only lowercase digits are
// accepted, so "1F" fails. out is cleared first, so after a failure it may hold a partial result.
bool Unhex(const std::string& text, std::vector<uint8_t>* out)
{
    out->clear();
    if (text == "-")
        return true;
    if (text.size() % 2)
        return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Writes each character as four little-endian bytes, e.g. L"A" becomes "41000000"; an empty string
// becomes "-".
std::string HexString(const std::wstring& s)
{
    std::vector<uint8_t> bytes;
    for (wchar_t c : s) {
        auto v = static_cast<uint32_t>(c);
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return Hex(bytes.data(), bytes.size());
}

// Fails unless the bytes split into whole groups of four, then rebuilds each character
// little-endian as HexString wrote it.
bool UnhexString(const std::string& text, std::wstring* out)
{
    std::vector<uint8_t> bytes;
    if (!Unhex(text, &bytes) || bytes.size() % 4)
        return false;
    out->clear();
    for (size_t i = 0; i < bytes.size(); i += 4)
        out->push_back(static_cast<wchar_t>(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                                            static_cast<uint32_t>(bytes[i + 3]) << 24));
    return true;
}

// The 32-bit result is written by persistLocked as eight hex digits and read back by load with
// %lx.
uint32_t Checksum(const std::string& text)
{
    // FNV-1a, enough to tell a torn or edited file from a whole one.
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

} // namespace

// An empty path keeps the registry in memory only. load runs once here and every later value call
// checks loadStatus_.
Registry::Registry(std::filesystem::path file) : file_(std::move(file)) { loadStatus_ = load(); }

NTSTATUS Registry::load()
{
    // With no file, nothing is read and persistLocked writes nothing either.
    if (file_.empty())
        return STATUS_SUCCESS; // kept in memory only
    std::error_code ec;
    // A missing store is a fresh, empty registry; an error while checking also counts as missing,
    // because exists reports false then.
    if (!std::filesystem::exists(file_, ec))
        return STATUS_SUCCESS;
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        loadError_ = "cannot read the registry store " + file_.string();
        return STATUS_REGISTRY_CORRUPT;
    }
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // Clears keys_ so values parsed before the bad line do not survive; the file itself is not
    // touched and loadError_ carries the message.
    auto damaged = [&](const std::string& why) {
        loadError_ = "the registry store " + file_.string() + " is damaged (" + why +
                     "); it was left as it is. Move it away to start with an empty registry.";
        keys_.clear();
        return STATUS_REGISTRY_CORRUPT;
    };
    // The closing line must follow a newline and the file must end with one; rfind takes the last
    // "\nend " so a value line cannot be mistaken for it.
    size_t endLine = text.rfind("\nend ");
    if (endLine == std::string::npos || text.empty() || text.back() != '\n')
        return damaged("no closing line");
    // The body keeps the newline before "end", so it is exactly the bytes persistLocked
    // checksummed.
    std::string body = text.substr(0, endLine + 1);
    unsigned long count = 0, sum = 0;
    if (std::sscanf(text.c_str() + endLine + 1, "end %lu %lx", &count, &sum) != 2)
        return damaged("unreadable closing line");
    if (Checksum(body) != sum)
        return damaged("checksum mismatch");
    std::istringstream lines(body);
    std::string line;
    if (!std::getline(lines, line) || line != Header)
        return damaged("unknown header");
    unsigned long values = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word, keyHex, nameHex, dataHex;
        uint32_t type;
        if (!(fields >> word >> keyHex >> nameHex >> type >> dataHex) || word != "value")
            return damaged("unreadable line " + std::to_string(values + 2));
        std::wstring key, name;
        std::vector<uint8_t> data;
        if (!UnhexString(keyHex, &key) || !UnhexString(nameHex, &name) || !Unhex(dataHex, &data))
            return damaged("unreadable line " + std::to_string(values + 2));
        // The map keys are lowercased while Value keeps the name as written; two lines whose names
        // differ only in case leave the later one.
        keys_[Lower(key)][Lower(name)] = Value{name, type, std::move(data)};
        ++values;
    }
    // The count on the closing line must equal the number of value lines read, e.g. "end 3" over
    // two value lines is damaged.
    if (values != count)
        return damaged("value count mismatch");
    return STATUS_SUCCESS;
}

// The caller must hold lock_. The whole map is written again on every call, in the maps' iteration
// order; a key with no values writes no line.
NTSTATUS Registry::persistLocked()
{
    if (file_.empty())
        return STATUS_SUCCESS;
    std::string body = std::string(Header) + "\n";
    size_t count = 0;
    for (const auto& [key, values] : keys_)
        for (const auto& [lowerName, value] : values) {
            body += "value " + HexString(key) + " " + HexString(value.name) + " " + std::to_string(value.type) +
                    " " + Hex(value.data.data(), value.data.size()) + "\n";
            ++count;
        }
    char closing[64];
    // %08x pads the checksum to eight digits; count is decimal, matching the sscanf in load.
    std::snprintf(closing, sizeof closing, "end %zu %08x\n", count, Checksum(body));
    std::string text = body + closing;

    std::error_code ec;
    // Errors here are ignored; if the directory is still missing, the open below fails instead.
    std::filesystem::create_directories(file_.parent_path(), ec);
    // Writing to file_ plus ".new" (e.g. "store" to "store.new") first means a failed or torn
    // write leaves the old store whole.
    std::filesystem::path temporary = file_;
    temporary += ".new";
    // O_TRUNC discards a temporary file left by an earlier failure; the store is created readable
    // and writable by its owner only.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return STATUS_UNSUCCESSFUL;
    size_t written = 0;
    // write may take fewer bytes than asked, so the loop continues from written; a result of 0 or
    // less gives up and removes the temporary file.
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return STATUS_UNSUCCESSFUL;
        }
        written += static_cast<size_t>(n);
    }
    // Flushing before the rename puts the data on disk before the store's name points at it.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temporary.c_str());
        return STATUS_UNSUCCESSFUL;
    }
    // rename replaces the old store in one step, so a reader sees either the old or the new
    // contents.
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return STATUS_UNSUCCESSFUL;
    }
    // Syncing the directory makes the rename itself durable; an empty parent path means the
    // current directory. Failure here does not change the result.
    int dir = ::open(file_.parent_path().empty() ? "." : file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return STATUS_SUCCESS;
}

// Adds or replaces one value, copying size bytes from data; size 0 stores empty data. If the store
// cannot be written, memory is put back as it was and the write's status is returned.
NTSTATUS Registry::setValue(const std::wstring& key, const std::wstring& name, uint32_t type, const void* data,
                            size_t size)
{
    // The lock is held across persistLocked so two writers cannot interleave their file writes or
    // roll back each other's changes.
    std::lock_guard<std::mutex> held(lock_);
    if (!NT_SUCCESS(loadStatus_))
        return loadStatus_;
    auto& values = keys_[Lower(key)];
    std::wstring lowerName = Lower(name);
    auto old = values.find(lowerName);
    // A copy of the old value, taken before it is overwritten, is what the rollback restores.
    std::optional<Value> previous;
    if (old != values.end())
        previous = old->second;
    auto* bytes = static_cast<const uint8_t*>(data);
    values[lowerName] = Value{name, type, std::vector<uint8_t>(bytes, bytes + size)};
    NTSTATUS status = persistLocked();
    if (!NT_SUCCESS(status)) {
        // The store keeps what it had; so does memory.
        if (previous)
            values[lowerName] = *previous;
        else
            values.erase(lowerName);
    }
    return status;
}

// A missing key and a missing name both give STATUS_OBJECT_NAME_NOT_FOUND; on success type and
// data receive copies.
NTSTATUS Registry::queryValue(const std::wstring& key, const std::wstring& name, uint32_t* type,
                              std::vector<uint8_t>* data) const
{
    std::lock_guard<std::mutex> held(lock_);
    if (!NT_SUCCESS(loadStatus_))
        return loadStatus_;
    auto k = keys_.find(Lower(key));
    if (k == keys_.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto v = k->second.find(Lower(name));
    if (v == k->second.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *type = v->second.type;
    *data = v->second.data;
    return STATUS_SUCCESS;
}

// Removes the value, then writes the store; if that fails, the saved copy goes back under the
// lowercased name.
NTSTATUS Registry::deleteValue(const std::wstring& key, const std::wstring& name)
{
    std::lock_guard<std::mutex> held(lock_);
    if (!NT_SUCCESS(loadStatus_))
        return loadStatus_;
    auto k = keys_.find(Lower(key));
    if (k == keys_.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto v = k->second.find(Lower(name));
    if (v == k->second.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    Value previous = v->second;
    k->second.erase(v);
    NTSTATUS status = persistLocked();
    if (!NT_SUCCESS(status))
        k->second[Lower(name)] = previous;
    return status;
}

// Does not check that the key exists or that the store loaded. Each call returns a new handle,
// even for a key already open, and consecutive handles differ by 4.
HANDLE Registry::openKey(const std::wstring& key)
{
    std::lock_guard<std::mutex> held(lock_);
    uintptr_t value = nextHandle_;
    nextHandle_ += 4;
    handles_[value] = key;
    return reinterpret_cast<HANDLE>(value);
}

// Returns false, leaving key unchanged, for a handle that was never opened or is already closed.
bool Registry::keyOfHandle(HANDLE handle, std::wstring* key) const
{
    std::lock_guard<std::mutex> held(lock_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles_.end())
        return false;
    *key = it->second;
    return true;
}

bool Registry::closeKey(HANDLE handle)
{
    std::lock_guard<std::mutex> held(lock_);
    // Erase reports how many entries went, so closing the same handle twice gives true, then
    // false.
    return handles_.erase(reinterpret_cast<uintptr_t>(handle)) == 1;
}

// Number of handles opened and not yet closed.
size_t Registry::openKeyCount() const
{
    std::lock_guard<std::mutex> held(lock_);
    return handles_.size();
}

} // namespace pelgar::kernel

using namespace pelgar::kernel;

namespace {
std::wstring FromUnicode(PUNICODE_STRING s)
{
    // UNICODE_STRING lengths are in bytes, so Length 10 with a two-byte WCHAR gives 5 characters;
    // no terminator is needed. A null string or buffer gives an empty name.
    return (s && s->Buffer) ? std::wstring(s->Buffer, s->Length / sizeof(WCHAR)) : std::wstring();
}
} // namespace

// Builds a key path from the device's PnP instance path and returns a handle to it; the access
// mask is ignored and the key is not created. The verifier aborts the process if called above
// PASSIVE_LEVEL.
extern "C" NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK,
                                            PHANDLE DeviceRegKey)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Verifier::fail("registry opened above PASSIVE_LEVEL", "", __builtin_return_address(0));
    Machine& machine = RunningMachine();
    std::wstring instance = machine.pnp().instancePathOf(DeviceObject);
    if (instance.empty())
        return STATUS_INVALID_DEVICE_REQUEST; // not a physical device object the PnP manager knows
    std::wstring key;
    // Only the device and driver key types are mapped; any other type is STATUS_NOT_IMPLEMENTED.
    if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE)
        key = L"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance + L"\\Device Parameters";
    else if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER)
        key = L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" + instance;
    else
        return STATUS_NOT_IMPLEMENTED;
    *DeviceRegKey = machine.registry().openKey(key);
    return STATUS_SUCCESS;
}

// Only KeyValuePartialInformation is served. ResultLength always receives the full size needed,
// e.g. 6 data bytes need the header plus 6.
extern "C" NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                    ULONG Length, PULONG ResultLength)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Verifier::fail("registry read above PASSIVE_LEVEL", "", __builtin_return_address(0));
    Registry& registry = RunningMachine().registry();
    std::wstring key;
    if (!registry.keyOfHandle(KeyHandle, &key))
        return STATUS_INVALID_HANDLE;
    // Checked after the handle, so a bad handle reports STATUS_INVALID_HANDLE whatever the class.
    if (KeyValueInformationClass != KeyValuePartialInformation)
        return STATUS_NOT_IMPLEMENTED;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    NTSTATUS status = registry.queryValue(key, FromUnicode(ValueName), &type, &data);
    if (!NT_SUCCESS(status))
        return status;
    constexpr ULONG headerSize = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    ULONG required = headerSize + static_cast<ULONG>(data.size());
    if (ResultLength)
        *ResultLength = required;
    // Below the header size nothing is written to the buffer; the caller learns the size from
    // ResultLength.
    if (Length < headerSize)
        return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
    info->TitleIndex = 0;
    info->Type = type;
    info->DataLength = static_cast<ULONG>(data.size());
    // Cannot underflow because Length is at least headerSize here. With 6 data bytes and room 4, 4
    // bytes are copied, DataLength still says 6 and the result is STATUS_BUFFER_OVERFLOW.
    ULONG room = Length - headerSize;
    std::memcpy(info->Data, data.data(), std::min<size_t>(room, data.size()));
    return room < data.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The title index is ignored; a null Data pointer is accepted only with DataSize 0.
extern "C" NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data,
                                  ULONG DataSize)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Verifier::fail("registry written above PASSIVE_LEVEL", "", __builtin_return_address(0));
    Registry& registry = RunningMachine().registry();
    std::wstring key;
    if (!registry.keyOfHandle(KeyHandle, &key))
        return STATUS_INVALID_HANDLE;
    if (DataSize && !Data)
        return STATUS_INVALID_PARAMETER;
    return registry.setValue(key, FromUnicode(ValueName), Type, Data, DataSize);
}

extern "C" NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    Registry& registry = RunningMachine().registry();
    std::wstring key;
    if (!registry.keyOfHandle(KeyHandle, &key))
        return STATUS_INVALID_HANDLE;
    return registry.deleteValue(key, FromUnicode(ValueName));
}

// Only registry handles are known here, so any other handle gives STATUS_INVALID_HANDLE.
extern "C" NTSTATUS ZwClose(HANDLE Handle)
{
    return RunningMachine().registry().closeKey(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
