// The registry's read side. Opening a key asks the machine for it once and
// keeps what comes back (its subkey names and values) as the key's
// snapshot; enumeration and queries answer from that. What the machine sends
// is input: every count, name and length is checked, and an answer that
// does not hold together is ERROR_BADDB.
#include "ClientProcess.h"

#include <pelgar/Utf8.h>

#include <winreg.h>

#include <algorithm>
#include <cstring>
#include <cwctype>

namespace pelgar::win32 {

// One key's snapshot as ParseKey builds it. Handles share it through shared_ptr, and the query
// paths only ever see it as const.
struct RegistryKey {
    struct Value {
        std::wstring name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    std::wstring path;                 // below HKEY_LOCAL_MACHINE; empty for it
    std::vector<std::wstring> subkeys; // alphabetical, without regard to case
    std::vector<Value> values;
};

} // namespace pelgar::win32

using namespace pelgar::win32;
using pelgar::Utf8FromWide;
using pelgar::WideFromUtf8;
using namespace pelgar::win32::protocol;

namespace {

// Case folding for comparisons, one wchar_t at a time through towlower. Names are compared folded
// but stored and returned as the machine sent them.
std::wstring Folded(std::wstring s)
{
    for (auto& c : s)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
}

// Neither predefined key is an entry in the handle table; PathOf maps them to paths directly.
bool IsPredefined(HKEY key) { return key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT; }

bool IsStringType(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Reads the machine's answer for a key; false when it does not parse or
// breaks a limit.
bool ParseKey(const std::vector<char>& answer, RegistryKey* key)
{
    // The layout is a u32 subkey count and that many names, then a u32 value count and, for each
    // value, a name, a u32 type, a u32 length and that many bytes. r.done() rejects leftover
    // bytes.
    PayloadReader r(answer);
    uint32_t subkeys = r.u32();
    if (!r.ok() || subkeys > MaxRegistryEntries)
        return false;
    for (uint32_t i = 0; i < subkeys; ++i) {
        std::wstring name = r.wstring();
        if (!r.ok() || name.empty() || name.size() > MaxRegistryKeyName ||
            name.find_first_of(std::wstring(L"\\\0", 2)) != std::wstring::npos)
            return false;
        key->subkeys.push_back(std::move(name));
    }
    uint32_t values = r.u32();
    if (!r.ok() || values > MaxRegistryEntries)
        return false;
    for (uint32_t i = 0; i < values; ++i) {
        RegistryKey::Value value;
        // An empty value name is allowed here: it names the key's default value.
        value.name = r.wstring();
        value.type = r.u32();
        uint32_t length = r.u32();
        if (!r.ok() || length > MaxRegistryData)
            return false;
        const char* bytes = r.span(length);
        if (!bytes)
            return false;
        value.data.assign(bytes, bytes + length);
        key->values.push_back(std::move(value));
    }
    if (!r.done())
        return false;
    auto byFolded = [](const std::wstring& a, const std::wstring& b) { return Folded(a) < Folded(b); };
    // Sorting by folded name sets the order EnumKey indexes into. It also puts case-only
    // duplicates side by side, so one pass finds them: Run next to RUN fails the parse.
    std::sort(key->subkeys.begin(), key->subkeys.end(), byFolded);
    for (size_t i = 1; i < key->subkeys.size(); ++i)
        if (Folded(key->subkeys[i - 1]) == Folded(key->subkeys[i]))
            return false;
    // Values stay in the order received, so duplicates are found by comparing every pair.
    for (size_t i = 0; i < key->values.size(); ++i)
        for (size_t k = i + 1; k < key->values.size(); ++k)
            if (Folded(key->values[i].name) == Folded(key->values[k].name))
                return false;
    return true;
}

// The key at a path below HKEY_LOCAL_MACHINE, asked of the machine.
LSTATUS FetchKey(const std::wstring& path, std::shared_ptr<RegistryKey>* out)
{
    if (path.size() > MaxName)
        return ERROR_FILE_NOT_FOUND; // the machine keeps no key that long
    PayloadWriter w;
    w.string(path);
    int32_t s;
    std::vector<char> answer;
    if (!CurrentProcessShared()->request(FrameType::OpenRegistryKey, w.data(), &s, &answer))
        return ERROR_FILE_NOT_FOUND; // no machine: no keys
    // Both not-found statuses become ERROR_FILE_NOT_FOUND. Any other failure status, like an
    // answer that does not parse, becomes ERROR_BADDB.
    if (s == status::ObjectNameNotFound || s == status::NotFound)
        return ERROR_FILE_NOT_FOUND;
    if (s != status::Success)
        return ERROR_BADDB;
    auto key = std::make_shared<RegistryKey>();
    if (!ParseKey(answer, key.get()))
        return ERROR_BADDB;
    // The path is stored as it was asked for, and PathOf builds child paths from it.
    key->path = path;
    *out = std::move(key);
    return ERROR_SUCCESS;
}

// The path below HKEY_LOCAL_MACHINE of a key handle, or false.
bool PathOf(HKEY key, std::wstring* path)
{
    if (key == HKEY_LOCAL_MACHINE) {
        path->clear();
        return true;
    }
    if (key == HKEY_CLASSES_ROOT) {
        *path = L"SOFTWARE\\Classes";
        return true;
    }
    // Any other value is looked up in the handle table; a handle of another kind, such as a device
    // information set, is refused.
    auto object = CurrentProcessShared()->handle(key);
    if (!object || object->kind != HandleObject::Kind::Key)
        return false;
    *path = object->key->path;
    return true;
}

// The snapshot behind a handle (a predefined key is asked for each time).
LSTATUS SnapshotOf(HKEY key, std::shared_ptr<const RegistryKey>* out)
{
    // PathOf always succeeds for a predefined key, so its result goes unchecked. On failure *out
    // is left empty alongside the error status.
    if (IsPredefined(key)) {
        std::wstring path;
        PathOf(key, &path);
        std::shared_ptr<RegistryKey> fetched;
        LSTATUS result = FetchKey(path, &fetched);
        *out = std::move(fetched);
        return result;
    }
    auto object = CurrentProcessShared()->handle(key);
    if (!object || object->kind != HandleObject::Kind::Key)
        return ERROR_INVALID_HANDLE;
    *out = object->key;
    return ERROR_SUCCESS;
}

LSTATUS OpenKey(HKEY parent, const std::wstring& subKey, DWORD options, REGSAM desired, PHKEY result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    (void)options;
    // Any write right in desired fails the whole open; read rights and other bits pass unchecked.
    constexpr REGSAM Writes = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x00010000 /* DELETE */ |
                              0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */;
    if (desired & Writes)
        return ERROR_ACCESS_DENIED; // the machine's registry is read-only to programs
    std::wstring path;
    if (!PathOf(parent, &path))
        return ERROR_INVALID_HANDLE;
    std::wstring rest = subKey;
    if (!rest.empty() && rest.back() == L'\\')
        rest.pop_back();
    if (!rest.empty()) {
        // Each part between backslashes must be 1 to MaxRegistryKeyName characters long, so a
        // leading or doubled backslash gives ERROR_BAD_PATHNAME.
        for (size_t start = 0;;) {
            size_t end = rest.find(L'\\', start);
            size_t length = (end == std::wstring::npos ? rest.size() : end) - start;
            if (length == 0 || length > MaxRegistryKeyName)
                return ERROR_BAD_PATHNAME;
            if (end == std::wstring::npos)
                break;
            start = end + 1;
        }
        // No separator is added after HKEY_LOCAL_MACHINE's empty path. Under HKEY_CLASSES_ROOT,
        // Foo becomes SOFTWARE\Classes\Foo. An empty subKey opens the parent again with a fresh
        // snapshot.
        path += path.empty() ? rest : L"\\" + rest;
    }
    std::shared_ptr<RegistryKey> key;
    if (LSTATUS status = FetchKey(path, &key); status != ERROR_SUCCESS)
        return status;
    // Each open gets its own handle and its own fetched snapshot, so two opens of one path must be
    // closed separately.
    auto object = std::make_shared<HandleObject>(HandleObject::Kind::Key);
    object->key = std::move(key);
    *result = static_cast<HKEY>(CurrentProcessShared()->addHandle(std::move(object)));
    return ERROR_SUCCESS;
}

// nameChars is counted in Char units and must include the terminator. For the narrow form it
// counts UTF-8 bytes, so a non-ASCII name can need more than its wide length. Enumerating Foo
// needs 4 on input and leaves 3 on success.
template <typename Char>
LSTATUS EnumKey(HKEY key, DWORD index, Char* name, LPDWORD nameChars, LPDWORD reserved, Char* className,
                LPDWORD classChars, PFILETIME lastWrite)
{
    if (!name || !nameChars || reserved || (className && !classChars))
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const RegistryKey> snapshot;
    if (LSTATUS status = SnapshotOf(key, &snapshot); status != ERROR_SUCCESS)
        return status;
    // Indexes run over the sorted subkeys of the handle's snapshot, so enumeration does not shift
    // while the machine changes. On a predefined key each call fetches anew.
    if (index >= snapshot->subkeys.size())
        return ERROR_NO_MORE_ITEMS;
    std::basic_string<Char> text;
    if constexpr (sizeof(Char) == 1)
        text = Utf8FromWide(snapshot->subkeys[index]);
    else
        text = snapshot->subkeys[index];
    if (text.size() + 1 > *nameChars)
        return ERROR_MORE_DATA;
    std::copy(text.begin(), text.end(), name);
    name[text.size()] = 0;
    *nameChars = static_cast<DWORD>(text.size());
    if (className) {
        // Keys here have no class.
        if (*classChars < 1)
            return ERROR_MORE_DATA;
        className[0] = 0;
        *classChars = 0;
    }
    if (lastWrite)
        *lastWrite = FILETIME{};
    return ERROR_SUCCESS;
}

// With dataBytes alone, the call reports the size. With a buffer that is too small, it reports the
// size and returns ERROR_MORE_DATA. Once the value is found, *type is set in every case. For
// narrow, string data is converted to UTF-8 first, so the reported size is the converted size.
LSTATUS QueryValue(HKEY key, const std::wstring& name, LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD dataBytes,
                   bool narrow)
{
    if (reserved || (data && !dataBytes))
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const RegistryKey> snapshot;
    if (LSTATUS status = SnapshotOf(key, &snapshot); status != ERROR_SUCCESS)
        return status;
    std::wstring folded = Folded(name);
    // Lookup is by folded name, and an empty name finds the default value.
    auto it = std::find_if(snapshot->values.begin(), snapshot->values.end(),
                           [&](const RegistryKey::Value& v) { return Folded(v.name) == folded; });
    if (it == snapshot->values.end())
        return ERROR_FILE_NOT_FOUND;
    std::vector<uint8_t> bytes = it->data;
    if (narrow && IsStringType(it->type)) {
        // Whole characters only; a terminator stored is a terminator given.
        std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
        std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
        std::string text = Utf8FromWide(wide);
        bytes.assign(text.begin(), text.end());
    }
    if (type)
        *type = it->type;
    if (!dataBytes)
        return ERROR_SUCCESS;
    // room must be read before *dataBytes is overwritten with the needed size.
    DWORD room = *dataBytes;
    *dataBytes = static_cast<DWORD>(bytes.size());
    if (!data)
        return ERROR_SUCCESS;
    if (bytes.size() > room)
        return ERROR_MORE_DATA;
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

// A null narrow name becomes empty, which reopens the parent or queries the default value.
std::wstring Wide(LPCSTR s) { return s ? WideFromUtf8(s) : std::wstring(); }

} // namespace

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    return OpenKey(hKey, lpSubKey ? lpSubKey : L"", ulOptions, samDesired, phkResult);
}

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    return OpenKey(hKey, Wide(lpSubKey), ulOptions, samDesired, phkResult);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    return EnumKey(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    return EnumKey(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    return QueryValue(hKey, lpValueName ? lpValueName : L"", lpReserved, lpType, lpData, lpcbData, false);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    return QueryValue(hKey, Wide(lpValueName), lpReserved, lpType, lpData, lpcbData, true);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    // Closing a predefined key succeeds without touching the handle table.
    if (IsPredefined(hKey))
        return ERROR_SUCCESS;
    auto process = CurrentProcessShared();
    auto object = process->handle(hKey);
    // The kind check keeps this call from removing a device information set handle.
    if (!object || object->kind != HandleObject::Kind::Key || !process->takeHandle(hKey))
        return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

} // extern "C"
