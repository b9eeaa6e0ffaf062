// The installation manifest reader on arbitrary text. A manifest it accepts
// must answer its own look-ups, and every GUID it holds must format to text
// the GUID parser reads back to the same value.
#include "FuzzCheck.h"

#include "InstallManifest.h"

#include <cstring>
#include <string_view>

using namespace pelgar::host;

namespace {

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckGuidRoundTrip(const GUID& guid)
{
    std::optional<GUID> again = ParseGuid(FormatGuid(guid));
    FUZZ_CHECK(again && SameGuid(*again, guid));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The GUID parser on its own: whatever it accepts formats back to itself.
    if (std::optional<GUID> guid = ParseGuid(text))
        CheckGuidRoundTrip(*guid);

    ManifestResult result = ParseInstallManifest(text, "fuzz");
    FUZZ_CHECK(result.manifest.has_value() == result.error.empty());
    if (!result.manifest)
        return 0;
    const InstallManifest& manifest = *result.manifest;
    for (const DriverBinding& driver : manifest.drivers) {
        FUZZ_CHECK(!driver.module.empty());
        FUZZ_CHECK(driver.module.find('/') == std::string::npos);
        for (const std::wstring& id : driver.hardwareIds)
            FUZZ_CHECK(manifest.DriverFor(id) == &driver); // hardware IDs are unique
    }
    for (const EndpointName& endpoint : manifest.endpoints) {
        CheckGuidRoundTrip(endpoint.pinName);
        FUZZ_CHECK(manifest.EndpointDisplayName(endpoint.pinName) == &endpoint.displayName);
    }
    if (manifest.asio)
        CheckGuidRoundTrip(manifest.asio->classId);
    return 0;
}
