// The driver loader: fresh globals on reload, leaked pool reported at unload.
#include "KernelTestSupport.h"

namespace pelgar::kernel::test {
namespace {

// A plain subclass of the kernel fixture; the DeathTest alias uses the gtest naming that runs
// death tests before the others.
class DriverLoaderTest : public KernelTest {};
using DriverLoaderDeathTest = DriverLoaderTest;

TEST_F(DriverLoaderTest, ReloadingAModuleGivesItFreshGlobals)
{
    // Two rounds of load and unload, each reporting no leaks; the entry log lines below show
    // whether the second load saw state left by the first.
    for (int round = 0; round < 2; ++round) {
        DriverImage* image = nullptr;
        ASSERT_EQ(machine_->drivers().load("testfn", FunctionDriverModule(), &image), STATUS_SUCCESS);
        EXPECT_NE(image->object->DriverExtension->AddDevice, nullptr);
        std::string leaks;
        ASSERT_EQ(machine_->drivers().unload("testfn", &leaks), STATUS_SUCCESS);
        EXPECT_EQ(leaks, "");
    }
    auto entries = logLines("fn: entry");
    ASSERT_EQ(entries.size(), 2u);
    // substr(0, 11) is exactly the length of "fn: entry 1", so whatever follows on the line is
    // ignored.
    EXPECT_EQ(entries[0].substr(0, 11), "fn: entry 1");
    EXPECT_EQ(entries[1].substr(0, 11), "fn: entry 1");
    EXPECT_EQ(logLines("fn: unload").size(), 2u);
}

TEST_F(DriverLoaderTest, MissingModuleIsReported)
{
    DriverImage* image = nullptr;
    // A path that does not exist gives STATUS_OBJECT_NAME_NOT_FOUND and an error text naming the
    // file.
    EXPECT_EQ(machine_->drivers().load("nothing", state_ / "nothing.so", &image), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_NE(machine_->drivers().lastError().find("nothing.so does not exist"), std::string::npos);
}

TEST_F(DriverLoaderTest, ModuleExportingMoreThanDriverEntryIsRefused)
{
    DriverImage* image = nullptr;
    // A module exporting anything besides DriverEntry is refused and left unregistered, so find
    // returns null; a folder, the registry file's parent, is refused with the same status.
    EXPECT_EQ(machine_->drivers().load("open", OpenModule(), &image), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_NE(machine_->drivers().lastError().find("besides DriverEntry"), std::string::npos)
        << machine_->drivers().lastError();
    EXPECT_EQ(machine_->drivers().find("open"), nullptr);
    EXPECT_EQ(machine_->drivers().load("notelf", machine_->registry().file().parent_path(), &image),
              STATUS_INVALID_IMAGE_FORMAT);
}

TEST_F(DriverLoaderTest, PoolLeftBehindIsReportedWithTagSizeAndDriver)
{
    // With leaks not fatal, unload succeeds and the text names the driver, block count and byte
    // total, then each block's tag, size and pool kind.
    machine_->drivers().setLeaksAreFatal(false);
    DriverImage* image = nullptr;
    ASSERT_EQ(machine_->drivers().load("leaky", LeakyDriverModule(), &image), STATUS_SUCCESS);
    std::string leaks;
    ASSERT_EQ(machine_->drivers().unload("leaky", &leaks), STATUS_SUCCESS);
    EXPECT_NE(leaks.find("driver leaky left 1 pool block(s), 100 bytes, at unload"), std::string::npos) << leaks;
    EXPECT_NE(leaks.find("'Tst1' 100 bytes non-paged"), std::string::npos) << leaks;
}

TEST_F(DriverLoaderDeathTest, PoolLeftBehindStopsTheMachineByDefault)
{
    // The threadsafe style runs the death test in a fresh run of the test program, suited to a
    // process with threads; by default the leak ends it with the verifier message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            DriverImage* image = nullptr;
            machine_->drivers().load("leaky", LeakyDriverModule(), &image);
            machine_->drivers().unload("leaky", nullptr);
        },
        "pelgar verifier: driver unloaded with pool still allocated: driver leaky left 1 pool block");
}

} // namespace
} // namespace pelgar::kernel::test
