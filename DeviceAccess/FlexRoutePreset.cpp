/*
 * Keeps routing presets as SettingsRecord images that hold only the fold flags and the route
 * table. They are written to and read from the start of a binary file and applied through
 * WriteRouting. A file shorter than a record yields a partial image whose remaining bytes are
 * zero.
 */
#include "FlexRoutePreset.h"

#include "DeviceList.h"

#include <cstring>
#include <fstream>

bool ValidatePreset(SettingsRecord& record)
{
    bool valid = true;
    for (auto& row : record.Routes)
        for (RouteEntry& entry : row)
            valid = CorrectRouteEntry(entry) && valid;
    return valid;
}

SettingsRecord MakePresetImage(const SettingsRecord& source)
{
    // Value-initialised, so every field other than the fold flags and the routes is zero in the
    // saved image.
    SettingsRecord image{};
    image.FoldChannels3And4 = source.FoldChannels3And4;
    image.FoldChannels5And6 = source.FoldChannels5And6;
    std::memcpy(image.Routes, source.Routes, sizeof image.Routes);
    return image;
}

bool SavePresetFile(const std::string& path, const SettingsRecord& routing, std::string* error)
{
    const SettingsRecord image = MakePresetImage(routing);
    // Opened for update so that an existing file keeps whatever lies past
    // the image; created only when it does not exist yet.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file.is_open()) {
        std::ofstream created(path, std::ios::out | std::ios::binary);
        if (!created.is_open()) {
            if (error)
                *error = "cannot open " + path + " for writing";
            return false;
        }
        created.close();
        // The file is reopened for update after creation, because an fstream opened with in|out
        // does not create a missing file.
        file.open(path, std::ios::in | std::ios::out | std::ios::binary);
    }
    if (file.is_open()) {
        file.seekp(0);
        file.write(reinterpret_cast<const char*>(&image), sizeof image);
        file.flush();
    }
    if (!file.is_open() || !file.good()) {
        if (error)
            *error = "cannot write " + path;
        return false;
    }
    return true;
}

size_t ReadPresetFile(const std::string& path, SettingsRecord* image, std::string* error)
{
    *image = SettingsRecord{};
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        if (error)
            *error = "cannot open " + path;
        return 0;
    }
    file.seekg(0);
    file.read(reinterpret_cast<char*>(image), sizeof *image);
    auto count = static_cast<size_t>(file.gcount());
    // Hitting end-of-file also sets fail; that case is a short read, and the bytes read are kept.
    if (file.bad() || (file.fail() && !file.eof())) {
        // A read error (a folder, a device that fails) applies nothing.
        *image = SettingsRecord{};
        if (error)
            *error = "cannot read " + path;
        return 0;
    }
    if (count == 0 && error)
        *error = "nothing could be read from " + path + " (empty, or not a readable file)";
    return count;
}

bool ApplyPresetRouting(const SettingsRecord& preset)
{
    if (!GetDeviceList(false) || !ReadSettings(ShadowSettings))
        return false;
    const SettingsRecord cleared{};
    // The driver first receives zeroed fold flags and routes, then the preset's. Each WriteRouting
    // reads the record again, so other settings are kept.
    WriteRouting(&cleared);
    WriteRouting(&preset);
    return true;
}
