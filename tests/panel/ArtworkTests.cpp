// The embedded pictures: every one there at its size, and drawn where the
// layout puts the controls that are cut from them.
#include "PanelTestSupport.h"

#include "Panel/PanelDesign.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

namespace {

juce::Image picture(const char* name)
{
    int size = 0;
    const char* data = BinaryData::getNamedResource(name, size);
    return data == nullptr ? juce::Image() : juce::ImageCache::getFromMemory(data, size);
}

juce::Image cut(const juce::Image& image, const PanelDesign::Rect& r)
{
    return image.getClippedImage({r.x, r.y, r.width, r.height});
}

bool samePixels(const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

} // namespace

TEST(ArtworkTest, EveryPictureIsEmbeddedAtItsSize)
{
    struct Case {
        const char* name;
        int width, height;
    };
    const Case cases[] = {
        {"fr_routing_2plus4_off_png", 524, 442}, {"fr_routing_2plus4_on_png", 524, 442},
        {"_100_windows_off_png", 270, 290},      {"_100_windows_on_png", 270, 290},
        {"_150_windows_off_png", 540, 580},      {"_150_windows_on_png", 540, 580},
        {"_200_windows_off_png", 540, 580},      {"_200_windows_on_png", 540, 580},
        {"_200_knob_off_png", 22, 33},           {"_200_knob_on_png", 22, 33},
        {"_150_knob_off_png", 17, 25},           {"_150_knob_on_png", 17, 25},
        {"_100_knob_off_png", 11, 17},           {"_100_knob_on_png", 11, 17},
        {"zel_png", 256, 256},                   {"about_png", 528, 212},
        {"about_close_png", 48, 17},             {"about_close_on_png", 48, 17},
        {"about_link_png", 129, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = picture(c.name);
        ASSERT_TRUE(image.isValid());
        EXPECT_EQ(image.getWidth(), c.width);
        EXPECT_EQ(image.getHeight(), c.height);
    }
    EXPECT_TRUE(samePixels(picture("_150_windows_on_png"), picture("_200_windows_on_png")));
}

// The panel gives all four meters the pictures cut at the output-left meter,
// and the two exclusive toggles of the routing dialog the tiles of the WDM
// label: the pictures must show the same thing in every such place.
TEST(ArtworkTest, PlacesThatShareATileLookAlike)
{
    namespace W = PanelDesign::Window;
    for (const char* name : {"_200_windows_on_png", "_200_windows_off_png"}) {
        SCOPED_TRACE(name);
        const auto window = picture(name);
        const auto meter = cut(window, W::layoutRect(W::OutLeftMeter, W::Width, W::Height));
        for (const auto* f : {&W::InLeftMeter, &W::InRightMeter, &W::OutRightMeter})
            EXPECT_TRUE(samePixels(meter, cut(window, W::layoutRect(*f, W::Width, W::Height))));
    }
    namespace R = PanelDesign::Routing;
    for (const char* name : {"fr_routing_2plus4_on_png", "fr_routing_2plus4_off_png"}) {
        SCOPED_TRACE(name);
        const auto routing = picture(name);
        EXPECT_TRUE(samePixels(cut(routing, R::MuteWdm), cut(routing, R::MuteAsio)));
    }
}

// Lit and unlit pictures differ where a control lights up, and only there
// the meters, the mute buttons, the knob's scale.
TEST(ArtworkTest, TheLitWindowDiffersFromTheUnlitOneAtTheMetersAndButtons)
{
    namespace W = PanelDesign::Window;
    const auto on = picture("_200_windows_on_png");
    const auto off = picture("_200_windows_off_png");
    for (const auto* f : {&W::OutLeftMeter, &W::MuteInButton, &W::MuteOutButton}) {
        const auto r = W::layoutRect(*f, W::Width, W::Height);
        EXPECT_FALSE(samePixels(cut(on, r), cut(off, r)));
    }
    const auto label = W::layoutRect(W::InLeftLabel, W::Width, W::Height);
    EXPECT_TRUE(samePixels(cut(on, label), cut(off, label)));
}
