/*
 * Tests the install manifest: loading the shipped file, refusing malformed text, GUID parsing and
 * formatting, and finding module files. A loaded manifest maps hardware IDs to driver bindings and
 * names endpoint pins and the ASIO registration. Any error refuses the whole manifest and gives an
 * error text that begins with the file name. FindModule accepts only a bare file name and searches
 * the given folders in order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "InstallManifest.h"
#include "Shared/Interfaces.h"

namespace pelgar::host {
namespace {

TEST(InstallManifest, TheShippedManifestBindsBothDriversAndRegistersAsio)
{
    const ManifestResult result = LoadInstallManifest(PELGAR_DEFAULT_MANIFEST);
    ASSERT_TRUE(result.manifest) << result.error;
    const InstallManifest& m = *result.manifest;

    const DriverBinding* usb = m.DriverFor(L"usb\\vid_5a45&pid_0160"); // IDs compare without case
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->service, "pelGaroToneDrv");
    const DriverBinding* child = m.DriverFor(ChildHardwareId);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->module, "pelGaroToneWdm.so");
    // An ID that differs only in the product number gets no binding.
    EXPECT_EQ(m.DriverFor(L"USB\\VID_5A45&PID_0161"), nullptr);

    ASSERT_TRUE(m.asio);
    EXPECT_EQ(m.asio->classId, AsioDriverClassId);
    EXPECT_EQ(m.asio->name, AsioDriverName);

    // Every pin-name GUID the wave and topology filters carry has a name.
    for (const char* pin : {"{FFDAB74A-BFF0-4145-ADA0-6A207C2C1719}", "{D4EBB75C-5D82-4EFE-AD0A-018624F5E6A5}",
                            "{A68C1C16-63CF-437E-B772-D4331B4A74F5}"})
        EXPECT_NE(m.EndpointDisplayName(*ParseGuid(pin)), nullptr) << pin;
}

TEST(InstallManifest, BadManifestsAreRefusedWholeWithThePlace)
{
    struct Case {
        const char* text;
        const char* message; // part of the error
    };
    const Case cases[] = {
        {"[[driver]]\nservice = \"a\"\nmodule = \"a.so\"\nhardware_ids = ['X']\nextra = 1\n", ":5:"},
        {"[[driver]]\nservice = \"a\"\nmodule = \"a.so\"\n", "missing 'hardware_ids'"},
        {"[[driver]]\nservice = \"a\"\nmodule = \"../evil.so\"\nhardware_ids = ['X']\n", "without folders"},
        {"[[driver]]\nservice = \"a\"\nmodule = \"a.so\"\nhardware_ids = ['X']\n"
         "[[driver]]\nservice = \"b\"\nmodule = \"b.so\"\nhardware_ids = ['x']\n",
         "bound twice"},
        {"[[endpoint]]\npin_name = \"{FFDAB74A-BFF0-4145-ADA0-6A207C2C171}\"\ndisplay_name = \"a\"\n", "not a GUID"},
        {"[asio]\nclass_id = \"{380B3D6D-C4FF-442E-8629-2900B7394435}\"\nname = \"n\"\n", "missing 'module'"},
        {"[[driver]\n", ":1:"},
        {"driver = 3\n", "[[driver]]"},
        {"[[driver]]\nservice = \"a\"\nmodule = \"a.so\"\nhardware_ids = ['caf\xc3\xa9']\n", "ASCII"},
    };
    for (const Case& c : cases) {
        const ManifestResult r = ParseInstallManifest(c.text, "m.toml");
        EXPECT_FALSE(r.manifest) << c.text;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
        // rfind at position 0 checks that the error begins with the name passed to the parser.
        EXPECT_EQ(r.error.rfind("m.toml", 0), 0u) << r.error;
    }
    EXPECT_FALSE(LoadInstallManifest("/nonexistent/manifest.toml").manifest);
}

TEST(InstallManifest, GuidsRoundTripAndMalformedOnesAreRejected)
{
    // Lowercase hex is accepted, and formatting gives it back in uppercase with braces.
    const auto g = ParseGuid("{7014da8c-86ee-4690-a606-045d7fe32981}");
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, ControlInterfaceGuid);
    EXPECT_EQ(FormatGuid(*g), "{7014DA8C-86EE-4690-A606-045D7FE32981}");
    // Rejected: missing braces, a non-hex digit, a space in place of a hyphen, empty braces and an
    // empty string.
    for (const char* bad : {"7014DA8C-86EE-4690-A606-045D7FE32981", "{7014DA8C-86EE-4690-A606-045D7FE3298G}",
                            "{7014DA8C 86EE-4690-A606-045D7FE32981}", "{}", ""})
        EXPECT_FALSE(ParseGuid(bad)) << bad;
}

TEST(InstallManifest, ModulesAreFoundOnlyAsFilesInTheGivenFolders)
{
    const auto dir = std::filesystem::temp_directory_path() / ("pelgar-manifest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "b");
    std::ofstream(dir / "b" / "x.so") << "x";
    // Folder a does not exist and is skipped, so the match comes from b.
    EXPECT_EQ(FindModule("x.so", {dir / "a", dir / "b"}), dir / "b" / "x.so");
    // A name with a folder part is refused even though that file exists.
    EXPECT_FALSE(FindModule("b/x.so", {dir}));
    EXPECT_FALSE(FindModule("y.so", {dir / "b"}));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace pelgar::host
