/*
 * Keeps registry keys in one map keyed by lower-cased full path, so lookups ignore case while each
 * key and value keeps the spelling it was first written with. setValue checks the whole path
 * before taking the lock, then creates any missing key above the target, records each child in its
 * parent's subkey map, and replaces or appends the value. find copies a key out under the same
 * lock. PublishAsioDriver writes the ASIO and COM keys through setString.
 */
#include "ClientRegistry.h"

#include <pelgar/Utf8.h>
#include <pelgar/win32/Protocol.h>

#include <cstring>
#include <cwctype>

namespace pelgar::host {

namespace {

// Lower-cases each character with towlower, giving the form under which paths and value names are
// compared.
std::wstring Folded(std::wstring s)
{
    for (auto& c : s)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
}

std::wstring Wide(const std::string& s) { return WideFromUtf8(s); }

} // namespace

bool ClientRegistry::setValue(const std::wstring& path, const std::wstring& name, uint32_t type,
                              std::vector<uint8_t> data)
{
    using namespace win32::protocol;
    if (path.empty() || path.size() > MaxName || name.size() > MaxName || data.size() > MaxRegistryData)
        return false;
    std::vector<std::wstring> parts;
    // Splits the path at each backslash, so "A\\B" gives A and B. A doubled, leading or trailing
    // backslash yields an empty part, which refuses the whole path before anything is written.
    for (size_t start = 0;;) {
        size_t end = path.find(L'\\', start);
        std::wstring part = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (part.empty() || part.size() > MaxRegistryKeyName)
            return false;
        parts.push_back(std::move(part));
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    std::lock_guard<std::mutex> held(lock_);
    std::wstring at;
    for (const auto& part : parts) {
        // The first part's parent is the key at the empty path, the root, so find("") lists the
        // top-level keys.
        Key& parent = keys_[Folded(at)];
        // emplace leaves an existing entry alone, so a subkey keeps the case of its first
        // spelling.
        parent.subkeys.emplace(Folded(part), part);
        at += at.empty() ? part : L"\\" + part;
        Key& key = keys_[Folded(at)];
        if (key.name.empty())
            key.name = part;
    }
    Key& key = keys_[Folded(path)];
    for (auto& value : key.values) {
        // Value names match without regard to case; a matched value keeps its first spelling and
        // takes the new type and data.
        if (Folded(value.name) == Folded(name)) {
            value.type = type;
            value.data = std::move(data);
            return true;
        }
    }
    key.values.push_back({name, type, std::move(data)});
    return true;
}

bool ClientRegistry::setString(const std::wstring& path, const std::wstring& name, const std::wstring& text)
{
    // As a program reads it: the characters and their terminator.
    std::vector<uint8_t> data((text.size() + 1) * sizeof(wchar_t));
    // Copies text.size()+1 wide characters, so the nul from c_str is included; "ab" gives three
    // characters' worth of bytes.
    std::memcpy(data.data(), text.c_str(), data.size());
    return setValue(path, name, TypeString, std::move(data));
}

bool ClientRegistry::find(const std::wstring& path, Key* key) const
{
    std::lock_guard<std::mutex> held(lock_);
    auto it = keys_.find(Folded(path));
    if (it == keys_.end())
        return false;
    *key = it->second;
    return true;
}

void PublishAsioDriver(ClientRegistry& registry, const AsioRegistration& asio, const std::filesystem::path& module)
{
    std::wstring name = Wide(asio.name);
    std::wstring classId = Wide(FormatGuid(asio.classId));
    std::wstring driverKey = L"SOFTWARE\\ASIO\\" + name;
    registry.setString(driverKey, L"CLSID", classId);
    registry.setString(driverKey, L"Description", name);
    std::wstring classKey = L"SOFTWARE\\Classes\\CLSID\\" + classId;
    // An empty value name sets the class key's default value.
    registry.setString(classKey, L"", name);
    registry.setString(classKey + L"\\InprocServer32", L"", Wide(module.string()));
    registry.setString(classKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
}

} // namespace pelgar::host
