// The installation manifest: which driver module serves which hardware ID,
// the endpoint display names by pin-name GUID, and the ASIO registration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <guiddef.h>

namespace pelgar::host {

struct DriverBinding {
    std::string service;                  // the driver's service name
    std::string module;                   // file name of the loadable module
    std::vector<std::wstring> hardwareIds; // compared without regard to case
};

struct EndpointName {
    GUID pinName;
    std::string displayName;
};

struct AsioRegistration {
    GUID classId;
    std::string name;
    std::string module;
};

class InstallManifest {
public:
    std::vector<DriverBinding> drivers;
    std::vector<EndpointName> endpoints;
    std::optional<AsioRegistration> asio;

    // The driver bound to a hardware ID, or null.
    const DriverBinding* DriverFor(std::wstring_view hardwareId) const;
    // The display name registered for a pin-name GUID, or null.
    const std::string* EndpointDisplayName(const GUID& pinName) const;
};

// Either a manifest or a message that says what is wrong and where.
struct ManifestResult {
    std::optional<InstallManifest> manifest;
    std::string error;
};

// Reads and checks a manifest. Nothing is half-accepted: unknown keys, missing
// fields, malformed GUIDs, duplicate hardware IDs or pin names all refuse the
// whole file with a message naming the place.
ManifestResult ParseInstallManifest(std::string_view text, std::string_view sourceName = "manifest");
ManifestResult LoadInstallManifest(const std::filesystem::path& file);

// The first existing file named `module` in the folders, or nothing.
std::optional<std::filesystem::path> FindModule(const std::string& module,
                                                const std::vector<std::filesystem::path>& folders);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces required, either case).
std::optional<GUID> ParseGuid(std::string_view text);
std::string FormatGuid(const GUID& guid);

} // namespace pelgar::host
