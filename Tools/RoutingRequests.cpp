/*
 * Runs the tool's fold, route and routing verbs against the driver's settings record. A request is
 * first parsed into a RoutingChange, with every word checked and an import file read before the
 * device is opened. RoutingRequest then opens the devices and reads the settings. It changes a
 * fold flag or one route entry, clears the routing, or exports or imports a preset. Every write
 * goes through WriteAndCheck, which reads the settings back and compares only the fold flags and
 * route table. DescribeRoute and DescribeRouting produce the text lines printed for show requests
 * and after changes.
 */
#include "RoutingRequests.h"

#include "CtlCommandLine.h"
#include "DeviceList.h"
#include "FlexRoutePreset.h"

#include <cstring>
#include <filesystem>
#include <iostream>

namespace pelgar::tools {

namespace {

// A group's number is its index here, so "asio" is group 2; ParseGroup and GroupName both rely on
// this order.
const char* const GroupNames[ClientGroupCount] = {"wdm", "wdm-alt", "asio", "input"};

// Tries the names first, then a number no greater than ClientGroupCount - 1, so "asio" and "2"
// both give 2. On failure *group is left unchanged.
bool ParseGroup(const std::string& text, uint32_t* group)
{
    for (uint32_t g = 0; g < ClientGroupCount; ++g)
        if (text == GroupNames[g]) {
            *group = g;
            return true;
        }
    uint64_t value;
    if (!ParseUnsigned(text, &value, ClientGroupCount - 1))
        return false;
    *group = static_cast<uint32_t>(value);
    return true;
}

// Channels as the panel counts them: 1..6 (the hardware inputs 1 and 2).
bool ParseChannel(const std::string& text, uint32_t* channel)
{
    // Turns the panel's 1-based number into a 0-based slot: "1" gives 0 and "6" gives 5. "0" is
    // rejected because it would wrap below zero.
    uint32_t value;
    if (!ParseDecimal(text, &value, ChannelSlotCount) || value == 0)
        return false;
    *channel = value - 1;
    return true;
}

// A number out of range prints as "?" rather than indexing past the table.
std::string GroupName(uint32_t group) { return group < ClientGroupCount ? GroupNames[group] : "?"; }

// Only the exact lowercase words are accepted; "ON" or "1" fail.
bool ParseOnOff(const std::string& text, bool* on)
{
    if (text != "on" && text != "off")
        return false;
    *on = text == "on";
    return true;
}

// What a request changes in the record; checked before anything is sent.
struct RoutingChange {
    // Show is the default, so a route request with only GROUP CHANNEL reads and prints the entry
    // without writing.
    enum Kind { Show, Fold, Feed, FeedOff, Record, EntryOff, Clear, Export, Import } kind = Show;
    bool set = false; // fold: show or set
    bool on = false;
    uint32_t foldPair = 0; // 34 or 56: channels 3 and 4, 5 and 6
    uint32_t group = 0, channel = 0, busGroup = 0, busChannel = 0;
    // Used only by Feed; it is stored as 1 or 0 in the entry.
    bool exclusive = false;
    std::string file;
};

// The routing part of two records (fold flags and route table) is the same.
bool SameRouting(const SettingsRecord& a, const SettingsRecord& b)
{
    // Fields of the record outside routing are not compared, so a write is judged only on the fold
    // flags and the route table.
    return a.FoldChannels3And4 == b.FoldChannels3And4 && a.FoldChannels5And6 == b.FoldChannels5And6 &&
           std::memcmp(a.Routes, b.Routes, sizeof a.Routes) == 0;
}

// Any pair other than 34 selects the 5/6 flag; ParseFold only ever stores 34 or 56.
uint32_t& FoldFlag(SettingsRecord& record, uint32_t pair)
{
    return pair == 34 ? record.FoldChannels3And4 : record.FoldChannels5And6;
}

// "fold 3/4" only shows the flag, and "fold 5/6 on" also sets it. Each pair has three accepted
// spellings.
int ParseFold(const std::vector<std::string>& words, RoutingChange* change)
{
    change->kind = RoutingChange::Fold;
    if (words.size() < 2 || words.size() > 3)
        return Usage("fold", "takes 3/4 or 5/6 and an optional on or off");
    const std::string& pair = words[1];
    if (pair == "3/4" || pair == "34" || pair == "3+4")
        change->foldPair = 34;
    else if (pair == "5/6" || pair == "56" || pair == "5+6")
        change->foldPair = 56;
    else
        return Usage("fold", "the pair is 3/4 (channels 3 and 4) or 5/6 (channels 5 and 6): " + pair);
    if (words.size() == 3) {
        if (!ParseOnOff(words[2], &change->on))
            return Usage("fold", "on or off, not " + words[2]);
        change->set = true;
    }
    return ExitOk;
}

int ParseRoute(const std::vector<std::string>& words, RoutingChange* change)
{
    const size_t n = words.size();
    if (n < 3)
        return Usage("route", "takes GROUP and CHANNEL");
    if (!ParseGroup(words[1], &change->group))
        return Usage("route", "GROUP is wdm, wdm-alt, asio, input (or 0..3): " + words[1]);
    if (!ParseChannel(words[2], &change->channel))
        return Usage("route", "CHANNEL is 1..6: " + words[2]);
    // The input group holds only slots 0 and 1, so "route input 3" is refused before any other
    // word is looked at.
    const bool inputs = change->group == InputGroup;
    if (inputs && change->channel > 1)
        return Usage("route", "group input has the two hardware inputs only (channels 1 and 2)");
    if (n == 3) {
        change->kind = RoutingChange::Show;
        return ExitOk;
    }
    const std::string& what = words[3];
    // "off" must stand alone; "route wdm 1 off x" falls through to the final usage error.
    if (what == "off" && n == 4) {
        change->kind = RoutingChange::EntryOff;
        return ExitOk;
    }
    // "route asio 2 record on" sets only RecordFromBus and leaves any feed on the entry as it is.
    if (what == "record") {
        if (n != 5 || !ParseOnOff(words[4], &change->on))
            return Usage("route", "record takes on or off");
        if (inputs)
            return Usage("route", "group input (the hardware inputs) has no capture channels to record");
        change->kind = RoutingChange::Record;
        return ExitOk;
    }
    if (what == "feed") {
        // "feed off" clears only the feed half of the entry, unlike "off", which resets the whole
        // entry.
        if (n == 5 && words[4] == "off") {
            change->kind = RoutingChange::FeedOff;
            return ExitOk;
        }
        if (n < 6 || n > 7)
            return Usage("route", "feed takes BUSGROUP BUSCHANNEL [exclusive], or off");
        if (!ParseGroup(words[4], &change->busGroup))
            return Usage("route", "BUSGROUP is wdm, wdm-alt, asio, input (or 0..3): " + words[4]);
        if (!ParseChannel(words[5], &change->busChannel))
            return Usage("route", "BUSCHANNEL is 1..6: " + words[5]);
        if (n == 7 && words[6] != "exclusive")
            return Usage("route", "after the bus only the word exclusive may follow, not " + words[6]);
        // For example, "route asio 2 feed wdm 1 exclusive" gives group 2, channel 1, bus group 0,
        // bus channel 0 and exclusive.
        change->exclusive = n == 7;
        change->kind = RoutingChange::Feed;
        return ExitOk;
    }
    return Usage("route", "after GROUP CHANNEL: feed, record or off, not " + what);
}

int ParseRouting(const std::vector<std::string>& words, RoutingChange* change)
{
    const size_t n = words.size();
    if (n == 1) {
        change->kind = RoutingChange::Show;
        return ExitOk;
    }
    const std::string& what = words[1];
    if (what == "clear" && n == 2) {
        change->kind = RoutingChange::Clear;
        return ExitOk;
    }
    // An empty FILE word falls through to the usage error below.
    if ((what == "export" || what == "import") && n == 3 && !words[2].empty()) {
        change->kind = what == "export" ? RoutingChange::Export : RoutingChange::Import;
        change->file = words[2];
        return ExitOk;
    }
    if (what == "export" || what == "import")
        return Usage("routing", what + " takes one FILE");
    return Usage("routing", "takes nothing, clear, export FILE or import FILE, not " + what);
}

// Writes the routing part of wanted through WriteRouting and checks that
// the driver now holds it.
int WriteAndCheck(const SettingsRecord& wanted, const char* what)
{
    WriteRouting(&wanted);
    SettingsRecord now{};
    if (!ReadSettings(&now)) {
        std::cerr << "pelgar-ctl: " << DevicePrefix() << "GetSettings failed after writing " << what << "\n";
        return ExitFailed;
    }
    if (!SameRouting(now, wanted)) {
        std::cerr << "pelgar-ctl: " << DevicePrefix() << "the driver did not keep " << what << "\n";
        for (const auto& line : DescribeRouting(now))
            std::cerr << "  now: " << line << "\n";
        return ExitFailed;
    }
    return ExitOk;
}

// Reads the whole record and saves it through SavePresetFile; the description printed is of the
// record that was read.
int Export(const RoutingChange& change)
{
    SettingsRecord record{};
    if (!ReadSettings(&record)) {
        std::cerr << "pelgar-ctl: " << DevicePrefix() << "GetSettings failed; nothing saved\n";
        return ExitFailed;
    }
    std::string error;
    if (!SavePresetFile(change.file, record, &error)) {
        std::cerr << "pelgar-ctl: routing export: " << error << "\n";
        return ExitFailed;
    }
    std::cout << DevicePrefix() << "saved the routing to " << change.file << " (" << PresetFileSize << " bytes)\n";
    for (const auto& line : DescribeRouting(record))
        std::cout << DevicePrefix() << line << "\n";
    return ExitOk;
}

// A preset that failed validation is still applied, with a warning. Success then needs the routing
// read back to match the preset as it was read from the file.
int Import(const SettingsRecord& preset, bool corrected, const std::string& file)
{
    if (corrected)
        std::cerr << "pelgar-ctl: Load Flex Route Settings: " << PresetInconsistentText << "\n";
    if (!ApplyPresetRouting(preset)) {
        std::cerr << "pelgar-ctl: " << DevicePrefix() << "GetSettings failed; nothing applied\n";
        return ExitFailed;
    }
    SettingsRecord now{};
    if (!ReadSettings(&now)) {
        std::cerr << "pelgar-ctl: " << DevicePrefix() << "GetSettings failed after loading " << file << "\n";
        return ExitFailed;
    }
    if (!SameRouting(now, preset)) {
        std::cerr << "pelgar-ctl: " << DevicePrefix() << "the driver did not keep the routing of " << file << "\n";
        return ExitFailed;
    }
    std::cout << DevicePrefix() << "loaded the routing of " << file << (corrected ? " (corrected)" : "") << "\n";
    for (const auto& line : DescribeRouting(now))
        std::cout << DevicePrefix() << line << "\n";
    return ExitOk;
}

} // namespace

// The verbs named here are the ones RoutingRequest dispatches to its three parsers.
bool IsRoutingRequest(const std::string& verb) { return verb == "fold" || verb == "route" || verb == "routing"; }

// For an entry with feed to wdm bus slot 0, Exclusive 1 and RecordFromBus 1 on asio slot 1, this
// gives "route asio 2: feed wdm 1 exclusive, record on". An entry with neither set gives "route
// asio 2: off".
std::string DescribeRoute(uint32_t group, uint32_t channel, const RouteEntry& entry)
{
    std::string line = "route " + GroupName(group) + " " + std::to_string(channel + 1) + ":";
    bool any = false;
    if (entry.Enabled) {
        // Bus fields the driver keeps are in range; a raw number shows otherwise.
        const bool named = entry.BusGroup >= 0 && entry.BusGroup < static_cast<int32_t>(ClientGroupCount);
        line += " feed " + (named ? GroupName(static_cast<uint32_t>(entry.BusGroup)) : std::to_string(entry.BusGroup)) +
                " " + std::to_string(entry.BusChannel + 1);
        // Only a stored value of exactly 1 counts as exclusive here.
        if (entry.Exclusive == 1)
            line += " exclusive";
        any = true;
    }
    if (entry.RecordFromBus) {
        line += std::string(any ? "," : "") + " record on";
        any = true;
    }
    return any ? line : line + " off";
}

// The two fold lines are always printed. After them comes one line per entry that feeds or
// records, in group order and then slot order, or "routes: none" when no entry does.
std::vector<std::string> DescribeRouting(const SettingsRecord& record)
{
    std::vector<std::string> lines;
    lines.push_back(std::string("fold 3/4: ") + (record.FoldChannels3And4 ? "on" : "off"));
    lines.push_back(std::string("fold 5/6: ") + (record.FoldChannels5And6 ? "on" : "off"));
    size_t before = lines.size();
    for (uint32_t g = 0; g < ClientGroupCount; ++g)
        for (uint32_t c = 0; c < ChannelSlotCount; ++c) {
            const RouteEntry& e = record.Routes[g][c];
            if (e.Enabled || e.RecordFromBus)
                lines.push_back(DescribeRoute(g, c, e));
        }
    if (lines.size() == before)
        lines.push_back("routes: none");
    return lines;
}

// Expects words[0] to be one of the verbs IsRoutingRequest accepts; any verb other than fold or
// route is parsed as routing. A parse error returns Usage's code before the device is opened.
int RoutingRequest(const std::vector<std::string>& words)
{
    const std::string& verb = words[0];
    RoutingChange change;
    int parsed = verb == "fold" ? ParseFold(words, &change)
                 : verb == "route" ? ParseRoute(words, &change)
                                   : ParseRouting(words, &change);
    if (parsed != ExitOk)
        return parsed;

    // A preset is read and checked before the device is touched: a file
    // with nothing in it applies nothing.
    SettingsRecord preset{};
    bool corrected = false;
    if (change.kind == RoutingChange::Import) {
        std::string error;
        // A result of 0 means nothing usable was read, so the request stops here with the devices
        // still closed.
        if (ReadPresetFile(change.file, &preset, &error) == 0) {
            std::cerr << "pelgar-ctl: routing import: " << error << "; nothing applied\n";
            return ExitFailed;
        }
        corrected = !ValidatePreset(preset);
        // A preset is exactly one record; anything else is most likely not a
        // preset file at all (it is still read as one, as the panel does).
        std::error_code ec;
        // The error_code form does not throw; if the size cannot be read, the warning is skipped.
        const auto size = std::filesystem::file_size(change.file, ec);
        if (!ec && size != PresetFileSize)
            std::cerr << "pelgar-ctl: routing import: warning: " << change.file << " is " << size
                      << " bytes, a preset file " << PresetFileSize << "; read as one anyway\n";
    }

    // When opening fails, the function returns before CloseDevices is reached.
    if (!OpenDevices())
        return ExitUnreachable;
    int result = ExitOk;
    SettingsRecord record{};
    if (change.kind == RoutingChange::Export) {
        result = Export(change);
    } else if (change.kind == RoutingChange::Import) {
        result = Import(preset, corrected, change.file);
    } else if (!ReadSettings(&record)) {
        std::cerr << "pelgar-ctl: " << DevicePrefix() << "GetSettings failed; nothing written\n";
        result = ExitFailed;
    } else if (verb == "fold") {
        // A bare "fold 3/4" skips the write. The printed value is the one held in record, which is
        // the wanted value when set.
        if (change.set) {
            FoldFlag(record, change.foldPair) = change.on ? 1 : 0;
            result = WriteAndCheck(record, "the fold flag");
        }
        std::cout << DevicePrefix() << "fold " << (change.foldPair == 34 ? "3/4" : "5/6") << ": "
                  << (FoldFlag(record, change.foldPair) ? "on" : "off") << "\n";
    } else if (verb == "route") {
        // The parsers have already bounded group and channel, so this indexes inside Routes.
        RouteEntry& entry = record.Routes[change.group][change.channel];
        switch (change.kind) {
        case RoutingChange::Feed:
            entry.Enabled = 1;
            entry.BusGroup = static_cast<int32_t>(change.busGroup);
            entry.BusChannel = static_cast<int32_t>(change.busChannel);
            entry.Exclusive = change.exclusive ? 1 : 0;
            break;
        case RoutingChange::FeedOff:
            entry.Enabled = 0;
            entry.BusGroup = 0;
            entry.BusChannel = 0;
            entry.Exclusive = 0;
            break;
        case RoutingChange::Record:
            entry.RecordFromBus = change.on ? 1 : 0;
            break;
        case RoutingChange::EntryOff:
            // Resetting to RouteEntry{} also turns recording off, which FeedOff does not.
            entry = RouteEntry{};
            break;
        default:
            break;
        }
        // A Show request writes nothing; the line printed below comes from record, not from a
        // fresh read.
        if (change.kind != RoutingChange::Show)
            result = WriteAndCheck(record, "the route");
        std::cout << DevicePrefix() << DescribeRoute(change.group, change.channel, entry) << "\n";
    } else if (change.kind == RoutingChange::Clear) {
        // The value-initialised record has both fold flags at zero and every entry disabled, and
        // the read-back must match exactly that.
        result = WriteAndCheck(SettingsRecord{}, "the cleared routing");
        if (result == ExitOk)
            std::cout << DevicePrefix() << "routing cleared\n";
    } else {
        for (const auto& line : DescribeRouting(record))
            std::cout << DevicePrefix() << line << "\n";
    }
    // Reached on every path after a successful OpenDevices, including failed writes.
    CloseDevices();
    return result;
}

} // namespace pelgar::tools
