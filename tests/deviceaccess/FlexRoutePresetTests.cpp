// Preset files without a device: validation of loaded route tables, the
// image a save writes, and what reading and writing do to files of other
// lengths.
#include "FlexRoutePreset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A record whose route entries all differ and are valid, with fold flags
// and bytes outside the routing part set, so that any stray change shows.
SettingsRecord SampleRecord()
{
    // Value-initialising zeroes every field and padding byte, so the memcmp checks below compare
    // only what is set here.
    SettingsRecord r{};
    r.SampleRate = 44100;
    r.FramesPerPeriod = 128;
    r.Feature[1].VolumeLeft = -1234;
    r.AlwaysOne = 1;
    // A reserved byte is set nonzero so that the image test sees it cleared and the validation
    // test sees it left alone.
    r.Reserved92[1] = 0x55;
    // Fold flags take any value: validation never touches them, and the memcmp against an
    // identically built record would fail if it did.
    r.FoldChannels3And4 = 1;
    r.FoldChannels5And6 = 7;
    // Every entry gets BusGroup in 0..3 and BusChannel in 0..5, so the whole record is valid.
    // Example for g=1, c=2: {1, 0, 2, 1, 4, 0, -102}. A negative ReservedB is allowed.
    for (int g = 0; g < 4; ++g)
        for (int c = 0; c < 6; ++c)
            r.Routes[g][c] = {(g + c) % 2, c % 3 == 0, (g + 1) % 4, g, (c + 2) % 6, c % 2, -g * 100 - c};
    return r;
}

// The cases show the rule. A BusGroup outside 0..3 or a BusChannel outside 0..5 zeroes Enabled,
// BusGroup and BusChannel together. A negative RecordFromBus, ReservedA or Exclusive zeroes only
// itself and leaves Enabled as it is. Enabled and ReservedB are never checked. Any correction
// makes the result false.
TEST(FlexRoutePreset, ValidationCorrectsOnlyTheFieldsOutOfRange)
{
    struct Case {
        const char* what;
        RouteEntry stored;
        RouteEntry loaded;
        bool valid;
    };
    // {Enabled, RecordFromBus, BusGroup, ReservedA, BusChannel, Exclusive, ReservedB}
    const Case cases[] = {
        {"all in range", {1, 1, 3, 0, 5, 1, 9}, {1, 1, 3, 0, 5, 1, 9}, true},
        {"large positive flags stay", {5, 8, 0, 12, 0, 2, 0}, {5, 8, 0, 12, 0, 2, 0}, true},
        {"negative Enabled and ReservedB stay", {-1, 0, 0, 0, 0, 0, -9}, {-1, 0, 0, 0, 0, 0, -9}, true},
        {"BusGroup 7", {1, 1, 7, 0, 2, 1, 0}, {0, 1, 0, 0, 2, 1, 0}, false},
        {"BusGroup 4", {1, 0, 4, 0, 2, 0, 0}, {0, 0, 0, 0, 2, 0, 0}, false},
        {"BusGroup -1 is outside as unsigned", {1, 0, -1, 0, 2, 0, 0}, {0, 0, 0, 0, 2, 0, 0}, false},
        {"BusChannel 6", {1, 0, 2, 0, 6, 0, 0}, {0, 0, 2, 0, 0, 0, 0}, false},
        {"BusChannel INT32_MIN", {1, 0, 2, 0, INT32_MIN, 0, 0}, {0, 0, 2, 0, 0, 0, 0}, false},
        {"negative Exclusive", {1, 0, 1, 0, 1, -1, 0}, {1, 0, 1, 0, 1, 0, 0}, false},
        {"negative RecordFromBus", {0, -5, 1, 0, 1, 0, 0}, {0, 0, 1, 0, 1, 0, 0}, false},
        {"negative ReservedA", {1, 0, 1, -3, 1, 0, 0}, {1, 0, 1, 0, 1, 0, 0}, false},
        {"everything wrong at once", {1, -1, 9, -1, -2, -1, 4}, {0, 0, 0, 0, 0, 0, 4}, false},
        {"disabled entry with a bad bus is still corrected", {0, 0, 5, 0, 9, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, false},
    };
    // Each case sits at Routes[1][2] in an otherwise valid record. Comparing the whole record
    // proves that no other entry, flag or reserved byte changed.
    for (const Case& c : cases) {
        SettingsRecord record = SampleRecord();
        record.Routes[1][2] = c.stored;
        SettingsRecord expected = SampleRecord();
        expected.Routes[1][2] = c.loaded;
        EXPECT_EQ(ValidatePreset(record), c.valid) << c.what;
        EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0) << c.what;
    }
}

// All 24 entries (4 groups of 6) are checked. The second call shows that a corrected record passes
// again unchanged.
TEST(FlexRoutePreset, EveryEntryIsChecked)
{
    for (int g = 0; g < 4; ++g)
        for (int c = 0; c < 6; ++c) {
            SettingsRecord record = SampleRecord();
            record.Routes[g][c].BusChannel = 6;
            EXPECT_FALSE(ValidatePreset(record)) << g << "," << c;
            EXPECT_EQ(record.Routes[g][c].Enabled, 0);
            EXPECT_TRUE(ValidatePreset(record)) << "a corrected record is valid";
        }
}

// Only bytes 84..91 (two 32-bit fold flags) and 104 up to PresetFileSize survive. That tail is 672
// bytes, 24 entries of seven 32-bit fields. Rate, frames, volume and the reserved byte set by
// SampleRecord must come out zero.
TEST(FlexRoutePreset, TheImageHoldsOnlyFoldFlagsAndRouteTable)
{
    const SettingsRecord source = SampleRecord();
    const SettingsRecord image = MakePresetImage(source);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&image);
    const auto* sourceBytes = reinterpret_cast<const uint8_t*>(&source);
    for (size_t i = 0; i < PresetFileSize; ++i) {
        bool routing = (i >= 84 && i < 92) || i >= 104;
        ASSERT_EQ(bytes[i], routing ? sourceBytes[i] : 0) << "byte " << i;
    }
}

// Each test gets its own folder named by process id and a counter, so parallel test processes and
// successive tests never share files. TearDown removes it even after a failed assertion.
class PresetFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        folder_ = fs::temp_directory_path() /
                  ("pelgar-preset-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string Path(const char* name) const { return (folder_ / name).string(); }

    static void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<uint8_t> ReadBytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file, so the size check below sees bytes past the record. A missing file
        // yields an empty vector.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path folder_;
};

// A round trip returns the image and not the saved record, so fields outside the routing part come
// back zero.
TEST_F(PresetFileTest, SaveThenReadGivesTheRouting)
{
    const std::string path = Path("a.PelGarOToneFlexRoute");
    std::string error;
    ASSERT_TRUE(SavePresetFile(path, SampleRecord(), &error)) << error;
    EXPECT_EQ(fs::file_size(path), PresetFileSize);
    SettingsRecord loaded;
    // The return value is the number of bytes taken from the file.
    ASSERT_EQ(ReadPresetFile(path, &loaded, &error), PresetFileSize);
    const SettingsRecord expected = MakePresetImage(SampleRecord());
    EXPECT_EQ(std::memcmp(&loaded, &expected, sizeof loaded), 0);
    EXPECT_TRUE(ValidatePreset(loaded));
}

TEST_F(PresetFileTest, SavingOverALongerFileKeepsItsTail)
{
    const std::string path = Path("long");
    std::vector<uint8_t> old(1000);
    for (size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<uint8_t>(i * 7 + 3);
    WriteBytes(path, old);
    // Saving overwrites the first PresetFileSize bytes without truncating. The remaining 224 bytes
    // of the old file must be unchanged.
    ASSERT_TRUE(SavePresetFile(path, SampleRecord(), nullptr));

    std::vector<uint8_t> now = ReadBytes(path);
    ASSERT_EQ(now.size(), 1000u);
    const SettingsRecord image = MakePresetImage(SampleRecord());
    EXPECT_EQ(std::memcmp(now.data(), &image, PresetFileSize), 0);
    EXPECT_TRUE(std::equal(now.begin() + PresetFileSize, now.end(), old.begin() + PresetFileSize));

    // Reading it again takes only the first 776 bytes.
    SettingsRecord loaded;
    EXPECT_EQ(ReadPresetFile(path, &loaded, nullptr), PresetFileSize);
    EXPECT_EQ(std::memcmp(&loaded, &image, sizeof loaded), 0);
}

TEST_F(PresetFileTest, AShortFileIsPaddedWithZeros)
{
    const std::string path = Path("short");
    WriteBytes(path, std::vector<uint8_t>(100, 0xAB));
    // The record starts non-zero so that the check proves the bytes past the 100 read are zeroed
    // and not kept.
    SettingsRecord loaded = SampleRecord();
    ASSERT_EQ(ReadPresetFile(path, &loaded, nullptr), 100u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&loaded);
    for (size_t i = 0; i < PresetFileSize; ++i)
        ASSERT_EQ(bytes[i], i < 100 ? 0xAB : 0) << "byte " << i;
    // The fold flags come from the file, the route table is all zero.
    EXPECT_EQ(loaded.FoldChannels3And4, 0xABABABABu);
    // An all-zero route table is valid, since a BusGroup and BusChannel of 0 are in range.
    EXPECT_TRUE(ValidatePreset(loaded));
}

// An empty file, a missing file and a directory all return 0 with an error text and leave the
// record fully zeroed.
TEST_F(PresetFileTest, NothingToApplyFromAnEmptyMissingOrUnreadableFile)
{
    WriteBytes(Path("empty"), {});
    fs::create_directories(folder_ / "folder");
    for (const char* name : {"empty", "missing", "folder"}) {
        SettingsRecord loaded = SampleRecord();
        std::string error;
        EXPECT_EQ(ReadPresetFile(Path(name), &loaded, &error), 0u) << name;
        EXPECT_FALSE(error.empty()) << name;
        const SettingsRecord zero{};
        EXPECT_EQ(std::memcmp(&loaded, &zero, sizeof loaded), 0) << name;
    }
    std::string error;
    // Saving does not create missing folders.
    EXPECT_FALSE(SavePresetFile((folder_ / "no-such-folder" / "x").string(), SampleRecord(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(SavePresetFile(Path("folder"), SampleRecord(), &error));
}

} // namespace
