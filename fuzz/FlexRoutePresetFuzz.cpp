// FlexROUTE preset files of any content and length, read the way the panel
// and pelgar-ctl read them. A corrected preset is valid when checked again,
// the correction agrees with the driver's own route rules, and the preset
// image of it survives a save and a read unchanged.
#include "FuzzCheck.h"

#include "CntrlDriver/SettingsRules.h"
#include "FlexRoutePreset.h"

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A file in memory, reached by path as the preset functions want one.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("preset", MFD_CLOEXEC)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
    ~MemoryFile() { close(fd_); }
    bool Fill(const uint8_t* data, size_t size)
    {
        if (ftruncate(fd_, 0) != 0)
            return false;
        return size == 0 || pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size);
    }
    const std::string& Path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

bool SameRoutes(const SettingsRecord& a, const SettingsRecord& b)
{
    return std::memcmp(a.Routes, b.Routes, sizeof a.Routes) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MemoryFile file;
    FUZZ_CHECK(file.Fill(data, size));

    SettingsRecord loaded;
    std::string error;
    const size_t count = ReadPresetFile(file.Path(), &loaded, &error);
    FUZZ_CHECK(count == std::min(size, PresetFileSize));
    FUZZ_CHECK(std::memcmp(&loaded, data, count) == 0);
    SettingsRecord expectedTail{};
    FUZZ_CHECK(std::memcmp(reinterpret_cast<const uint8_t*>(&loaded) + count,
                           reinterpret_cast<const uint8_t*>(&expectedTail) + count, PresetFileSize - count) == 0);
    if (count == 0)
        return 0;

    SettingsRecord corrected = loaded;
    const bool wasValid = ValidatePreset(corrected);
    FUZZ_CHECK(wasValid == (std::memcmp(&corrected, &loaded, sizeof loaded) == 0));
    SettingsRecord again = corrected;
    FUZZ_CHECK(ValidatePreset(again));
    FUZZ_CHECK(std::memcmp(&again, &corrected, sizeof again) == 0);

    // The driver corrects a route table it is given the same way.
    SettingsRecord byDriver = loaded;
    SettingsRules::ValidateRoutes(byDriver);
    FUZZ_CHECK(SameRoutes(byDriver, corrected));
    for (const auto& row : corrected.Routes)
        for (const RouteEntry& entry : row) {
            const int32_t bus = SettingsRules::FedBus(entry);
            FUZZ_CHECK(bus >= -1 && bus < int32_t(ClientGroupCount * ChannelSlotCount));
        }

    // Save and read back: the image keeps the routing and nothing else.
    FUZZ_CHECK(file.Fill(nullptr, 0));
    FUZZ_CHECK(SavePresetFile(file.Path(), corrected, &error));
    SettingsRecord reread;
    FUZZ_CHECK(ReadPresetFile(file.Path(), &reread, &error) == PresetFileSize);
    const SettingsRecord image = MakePresetImage(corrected);
    FUZZ_CHECK(std::memcmp(&reread, &image, sizeof image) == 0);
    FUZZ_CHECK(SameRoutes(reread, corrected));
    FUZZ_CHECK(reread.FoldChannels3And4 == corrected.FoldChannels3And4);
    FUZZ_CHECK(reread.FoldChannels5And6 == corrected.FoldChannels5And6);
    FUZZ_CHECK(ValidatePreset(reread));
    return 0;
}
