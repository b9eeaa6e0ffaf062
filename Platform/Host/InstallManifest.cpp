/*
 * Parses the installation manifest from TOML with toml++ and checks it strictly into an
 * InstallManifest. ParseInstallManifest turns a syntax error into "source:line:column: message".
 * Otherwise Reader walks the root table, its [[driver]] and [[endpoint]] arrays and the [asio]
 * table. On failure, each check records one located message and returns false, which stops the
 * walk. Only a walk that records no message yields a manifest. The file also holds the lookups
 * over a parsed manifest, the module search in driver folders, and GUID parsing and formatting.
 */
#include "InstallManifest.h"

#include <cstdio>
#include <cwctype>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

namespace pelgar::host {
namespace {

// Messages are built by appending: GCC 12 at -O3 reports a false overlap
// (-Werror=restrict) for `"literal" + std::string` inside the standard library.
template <typename... Parts>
std::string Concat(const Parts&... parts)
{
    std::string out;
    (out.append(std::string_view(parts)), ...);
    return out;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    // Compares by towupper per character, after lengths match, so "pci\\ven_1" equals
    // "PCI\\VEN_1".
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    return true;
}

std::wstring Upper(std::wstring_view s)
{
    std::wstring out(s);
    for (wchar_t& c : out)
        c = wchar_t(std::towupper(c));
    return out;
}

// Hardware IDs are plain ASCII; anything else is refused rather than guessed at.
std::optional<std::wstring> AsciiToWide(std::string_view s)
{
    std::wstring out;
    // Only bytes 0x20 through 0x7E pass; a tab, any control byte or any UTF-8 multi-byte sequence
    // makes the whole ID refused.
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E)
            return std::nullopt;
        out.push_back(wchar_t(c));
    }
    return out;
}

std::string Where(const toml::node& node, std::string_view source)
{
    const toml::source_region& r = node.source();
    std::ostringstream s;
    // Gives the node's starting "source:line:column", the prefix of every message Reader records.
    s << source << ':' << r.begin.line << ':' << r.begin.column;
    return s.str();
}

// A module must be a plain file name: the machine looks it up in its driver
// folders, never follows a path the manifest supplies.
bool IsPlainFileName(const std::string& name)
{
    // Refuses empty, "." and "..", either separator and an embedded nul, so joining the name to a
    // folder stays inside that folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

class Reader {
public:
    explicit Reader(std::string_view source) : source_(source) {}

    std::string error;

    bool Fail(const toml::node& at, const std::string& message)
    {
        // Keeps only the first message, so later checks along the same failing path cannot
        // overwrite where the problem was first found.
        if (error.empty())
            error = Where(at, source_) + ": " + message;
        return false;
    }

    bool OnlyKeys(const toml::table& table, std::initializer_list<std::string_view> allowed)
    {
        // Any key outside the allowed list fails at that key's value, so a misspelt field is
        // reported rather than ignored.
        for (const auto& [key, value] : table) {
            bool known = false;
            for (std::string_view a : allowed)
                known = known || key.str() == a;
            if (!known)
                return Fail(value, Concat("unknown key '", key.str(), "'"));
        }
        return true;
    }

    bool String(const toml::table& table, std::string_view key, std::string& out)
    {
        const toml::node* node = table.get(key);
        if (node == nullptr)
            return Fail(table, Concat("missing '", key, "'"));
        const auto* value = node->as_string();
        // A key of another type, or an empty string, fails at the value itself; the enclosing
        // table is the place only when the key is missing.
        if (value == nullptr || value->get().empty())
            return Fail(*node, Concat("'", key, "' must be a non-empty string"));
        out = value->get();
        return true;
    }

    bool Module(const toml::table& table, std::string& out)
    {
        if (!String(table, "module", out))
            return false;
        // String has just succeeded, so table.get("module") is non-null here.
        if (!IsPlainFileName(out))
            return Fail(*table.get("module"), "'module' must be a file name without folders");
        return true;
    }

    bool Guid(const toml::table& table, std::string_view key, GUID& out)
    {
        std::string text;
        if (!String(table, key, text))
            return false;
        const std::optional<GUID> guid = ParseGuid(text);
        if (!guid)
            return Fail(*table.get(key), Concat("'", text, "' is not a GUID in braces"));
        out = *guid;
        return true;
    }

    const toml::array* TableArray(const toml::table& root, std::string_view key)
    {
        const toml::node* node = root.get(key);
        // An absent key gives null with no error. A key present but not an array of tables records
        // a message and also returns null, which Root detects only through error at its end.
        if (node == nullptr)
            return nullptr;
        const toml::array* array = node->as_array();
        if (array == nullptr || !array->is_array_of_tables()) {
            Fail(*node, Concat("'", key, "' must be written as [[", key, "]] tables"));
            return nullptr;
        }
        return array;
    }

    bool Driver(const toml::table& table, InstallManifest& manifest, std::set<std::wstring>& seenIds)
    {
        DriverBinding binding;
        if (!OnlyKeys(table, {"service", "module", "hardware_ids"}) || !String(table, "service", binding.service) ||
            !Module(table, binding.module))
            return false;
        const toml::node* idsNode = table.get("hardware_ids");
        if (idsNode == nullptr)
            return Fail(table, "missing 'hardware_ids'");
        const toml::array* ids = idsNode->as_array();
        if (ids == nullptr || ids->empty())
            return Fail(*idsNode, "'hardware_ids' must be a non-empty array of strings");
        for (const toml::node& idNode : *ids) {
            const auto* id = idNode.as_string();
            std::optional<std::wstring> wide = id ? AsciiToWide(id->get()) : std::nullopt;
            if (!wide || wide->empty())
                return Fail(idNode, "a hardware ID must be a non-empty printable ASCII string");
            // seenIds is shared by all drivers and holds upper-cased IDs, so "PCI\\VEN_1" in one
            // driver and "pci\\ven_1" in another is refused at the second.
            if (!seenIds.insert(Upper(*wide)).second)
                return Fail(idNode, Concat("hardware ID '", id->get(), "' is bound twice"));
            binding.hardwareIds.push_back(std::move(*wide));
        }
        manifest.drivers.push_back(std::move(binding));
        return true;
    }

    bool Endpoint(const toml::table& table, InstallManifest& manifest)
    {
        EndpointName endpoint{};
        if (!OnlyKeys(table, {"pin_name", "display_name"}) || !Guid(table, "pin_name", endpoint.pinName) ||
            !String(table, "display_name", endpoint.displayName))
            return false;
        // Looks only among endpoints accepted so far, so the second entry with the same pin name
        // is the one refused.
        if (manifest.EndpointDisplayName(endpoint.pinName) != nullptr)
            return Fail(table, "pin name " + FormatGuid(endpoint.pinName) + " is named twice");
        manifest.endpoints.push_back(std::move(endpoint));
        return true;
    }

    bool Asio(const toml::table& table, InstallManifest& manifest)
    {
        AsioRegistration asio{};
        if (!OnlyKeys(table, {"class_id", "name", "module"}) || !Guid(table, "class_id", asio.classId) ||
            !String(table, "name", asio.name) || !Module(table, asio.module))
            return false;
        // "asio" is a single TOML table, so there is at most one registration.
        manifest.asio = std::move(asio);
        return true;
    }

    bool Root(const toml::table& root, InstallManifest& manifest)
    {
        if (!OnlyKeys(root, {"driver", "endpoint", "asio"}))
            return false;
        std::set<std::wstring> seenIds;
        if (const toml::array* drivers = TableArray(root, "driver"))
            for (const toml::node& d : *drivers)
                if (!Driver(*d.as_table(), manifest, seenIds))
                    return false;
        if (const toml::array* endpoints = TableArray(root, "endpoint"))
            for (const toml::node& e : *endpoints)
                if (!Endpoint(*e.as_table(), manifest))
                    return false;
        if (const toml::node* asio = root.get("asio")) {
            if (!asio->is_table())
                return Fail(*asio, "'asio' must be a table");
            if (!Asio(*asio->as_table(), manifest))
                return false;
        }
        // TableArray can record an error while returning null, which skips its loop without
        // returning false; this turns that case into failure.
        return error.empty();
    }

private:
    std::string source_;
};

} // namespace

const DriverBinding* InstallManifest::DriverFor(std::wstring_view hardwareId) const
{
    // Returns the first driver in manifest order that lists the ID, ignoring case; parsing refuses
    // duplicates, so there is at most one.
    for (const DriverBinding& d : drivers)
        for (const std::wstring& id : d.hardwareIds)
            if (EqualNoCase(id, hardwareId))
                return &d;
    return nullptr;
}

const std::string* InstallManifest::EndpointDisplayName(const GUID& pinName) const
{
    for (const EndpointName& e : endpoints)
        if (e.pinName == pinName)
            return &e.displayName;
    return nullptr;
}

ManifestResult ParseInstallManifest(std::string_view text, std::string_view sourceName)
{
    ManifestResult result;
    toml::table parsed;
    try {
        // toml::parse throws parse_error on bad syntax; its region gives the line and column for
        // the message.
        parsed = toml::parse(text, sourceName);
    } catch (const toml::parse_error& e) {
        std::ostringstream s;
        s << sourceName << ':' << e.source().begin.line << ':' << e.source().begin.column << ": "
          << e.description();
        result.error = s.str();
        return result;
    }
    Reader reader(sourceName);
    InstallManifest manifest;
    if (!reader.Root(parsed, manifest)) {
        result.error = reader.error;
        return result;
    }
    // The manifest is set only here, and error stays empty, so callers can test either field.
    result.manifest = std::move(manifest);
    return result;
}

ManifestResult LoadInstallManifest(const std::filesystem::path& file)
{
    // Reads in binary so the bytes reach the parser unchanged.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        ManifestResult result;
        result.error = file.string() + ": cannot be read";
        return result;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseInstallManifest(text.str(), file.string());
}

std::optional<std::filesystem::path> FindModule(const std::string& module,
                                                const std::vector<std::filesystem::path>& folders)
{
    // A name with folders is refused here too, so no lookup reaches outside the given folders.
    if (!IsPlainFileName(module))
        return std::nullopt;
    for (const std::filesystem::path& folder : folders) {
        // The error_code overload keeps an unreadable folder from throwing: it counts as not
        // found, and the next folder is tried in order.
        std::error_code ec;
        const std::filesystem::path candidate = folder / module;
        if (std::filesystem::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

std::optional<GUID> ParseGuid(std::string_view text)
{
    // {8-4-4-4-12}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return std::nullopt;
    // body is the 36 characters inside the braces.
    const std::string_view body = text.substr(1, 36);
    uint8_t bytes[16];
    size_t n = 0;
    for (size_t i = 0; i < body.size();) {
        // Body positions 8, 13, 18 and 23 must be hyphens; every other position starts a hex pair.
        // That gives 32 digits filling the 16 bytes in order, so n ends at exactly 16.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (body[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = nibble(body[i]), lo = nibble(body[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes[n++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    GUID g{};
    // Fields read big-endian from the text. "{00112233-4455-6677-8899-AABBCCDDEEFF}" gives Data1
    // 0x00112233, Data2 0x4455, Data3 0x6677, and Data4 bytes 88 99 AA BB CC DD EE FF.
    g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    g.Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    g.Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = bytes[8 + i];
    return g;
}

std::string FormatGuid(const GUID& g)
{
    // 38 characters plus the terminator, in upper-case hex, in the braced form ParseGuid reads
    // back.
    char s[39];
    std::snprintf(s, sizeof(s), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return s;
}

} // namespace pelgar::host
