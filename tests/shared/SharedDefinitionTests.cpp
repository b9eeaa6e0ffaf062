// Layouts are pinned by static_asserts in the headers; these tests check the
// facts that need a running computation: GUID byte order as written in text,
// the route-table arithmetic, and command fields landing on their bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Shared/CommandBlock.h"
#include "Shared/DirectCallInterface.h"
#include "Shared/Interfaces.h"
#include "Shared/SettingsRecord.h"
#include "Shared/StatusBlock.h"

namespace {

// Formats a GUID in its braced text form. The 39 bytes hold 38 characters (2 braces, 32 hex
// digits, 4 hyphens) plus the terminator, and the first two Data4 bytes come before the last
// hyphen.
std::string Text(const GUID& g)
{
    char s[39];
    std::snprintf(s, sizeof(s), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return s;
}

// Comparing with text catches a GUID whose Data1..Data3 fields or Data4 bytes were written in the
// wrong order.
TEST(SharedDefinitions, GuidsReadAsPublished)
{
    EXPECT_EQ(Text(ControlInterfaceGuid), "{7014DA8C-86EE-4690-A606-045D7FE32981}");
    EXPECT_EQ(Text(WdmInterfaceGuid), "{1B79133B-2240-43E4-A54A-EA540E900657}");
    EXPECT_EQ(Text(AsioDriverClassId), "{380B3D6D-C4FF-442E-8629-2900B7394435}");
    EXPECT_FALSE(IsEqualGUID(ControlInterfaceGuid, WdmInterfaceGuid));
}

// Entry [g][c] sits at 104 + (6g+c)·28. For example, [3][5] starts at 104 + 23·28 = 748, and its
// 28 bytes end at 776.
TEST(SharedDefinitions, RouteEntryOfGroupAndChannelSitsWhereTheRecordSaysIt)
{
    SettingsRecord record{};
    const auto* base = reinterpret_cast<const uint8_t*>(&record);
    for (uint32_t g = 0; g < ClientGroupCount; ++g)
        for (uint32_t c = 0; c < ChannelSlotCount; ++c)
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(&record.Routes[g][c]) - base,
                      104 + (6 * g + c) * 28)
                << g << "," << c;
    // The last entry's last word is the record's last word.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&record.Routes[3][5].ReservedB) + 4 - base, 776);
}

// Each case writes one field into a block pre-filled with 0xEE, and only that field's bytes may
// change, lowest byte first. 44100 is 0xAC44, so byte 28 gets 0x44 and byte 29 gets 0xAC. Key
// fills 8 bytes even though its value fits in one.
TEST(SharedDefinitions, CommandFieldsWriteTheirOwnBytesLittleEndian)
{
    struct Case {
        size_t offset;
        void (*write)(CommandBlock&);
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {28, [](CommandBlock& b) { AsioField::SampleRate::Write(b, 44100); }, {0x44, 0xAC, 0, 0}},
        {72, [](CommandBlock& b) { AsioField::SharedPointerAddress::Write(b, 0x0102030405060708); },
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {52, [](CommandBlock& b) { MixerField::StreamDirection::Write(b, -1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {104, [](CommandBlock& b) { AsioField::Key::Write(b, 0xA1); }, {0xA1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        CommandBlock block;
        std::memset(&block, 0xEE, sizeof(block));
        c.write(block);
        const auto* raw = reinterpret_cast<const uint8_t*>(&block);
        for (size_t i = 0; i < sizeof(block); ++i) {
            const bool inside = i >= c.offset && i < c.offset + c.bytes.size();
            EXPECT_EQ(raw[i], inside ? c.bytes[i - c.offset] : 0xEE) << "offset " << c.offset << " byte " << i;
        }
    }
    // MakeCommandBlock stores the family and command as plain numbers: Mixer is 3 and QueryStreams
    // is 10.
    CommandBlock block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::QueryStreams);
    EXPECT_EQ(block.Family, 3u);
    EXPECT_EQ(block.Command, 10u);
}

TEST(SharedDefinitions, ControlCodesDecodeIntoTheirParts)
{
    // A control code packs the device type into bits 16 and up, the access into bits 14–15, the
    // function into bits 2–13 and the transfer method into bits 0–1.
    for (uint32_t code : {IOCTL_CONTROL_COMMAND, IOCTL_WDM_COMMAND}) {
        EXPECT_EQ(code >> 16, 0x2Au);          // bus extender
        EXPECT_EQ((code >> 14) & 3, 0u);       // any access
        EXPECT_EQ(code & 3, 0u);               // buffered
    }
    // With the other fields equal, the two codes differ only in their function numbers.
    EXPECT_EQ((IOCTL_CONTROL_COMMAND >> 2) & 0xFFF, 0xEEEu);
    EXPECT_EQ((IOCTL_WDM_COMMAND >> 2) & 0xFFF, 0xEEAu);
}

} // namespace
