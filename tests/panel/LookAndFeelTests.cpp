// The look-and-feels, judged by what they draw.
#include "PanelTestSupport.h"

#include "Panel/PopupMenuLookandFeel.h"
#include "Panel/ZELdBLabelLookAndFeel.h"
#include "Panel/ZelRotarySliderLookAndFeel.h"
#include "Panel/ZelSliderLookAndFeel.h"
#include "Shared/StatusBlock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The centre of the pixels of one colour in a picture; (-1, -1) when none.
juce::Point<float> centroidOf(const juce::Image& image, juce::Colour colour)
{
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y) == colour) {
                // Pixel centres are summed, so a single pixel at (3, 4) gives (3.5, 4.5). Only
                // exact colour matches count, so blended edge pixels are left out.
                sx += x + 0.5;
                sy += y + 0.5;
                ++n;
            }
    return n == 0 ? juce::Point<float>(-1.0f, -1.0f) : juce::Point<float>(float(sx / n), float(sy / n));
}

// Rows holding any visible pixel.
juce::Range<int> visibleRows(const juce::Image& image)
{
    int first = -1, last = -1;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getAlpha() > 0) {
                if (first < 0)
                    first = y;
                last = y;
            }
    // The range is half-open. An image with no visible pixel gives {-1, 0}.
    return {first, last + 1};
}

bool hasRedLine(const juce::Image& thumb)
{
    // On the middle row, skipping two pixels at each edge, every pixel's red must exceed its green
    // by at least 60.
    const int row = thumb.getHeight() / 2;
    for (int x = 2; x < thumb.getWidth() - 2; ++x) {
        const auto c = thumb.getPixelAt(x, row);
        if (c.getRed() < c.getGreen() + 60)
            return false;
    }
    return true;
}

} // namespace

TEST(RotaryLookTest, TheDotRunsFromLowerLeftToLowerRightClockwise)
{
    ZelRotarySliderLookAndFeel look;
    juce::Slider knob("VolMon");
    knob.setLookAndFeel(&look);
    knob.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    knob.setTextBoxStyle(juce::Slider::NoTextBox, true, 100, 20);
    knob.setRange(0.0, 5632.0, 1.0);
    // Angles run clockwise from 12 o'clock, so this range spans 225 to 495 degrees, and the middle
    // value 2816 sits at 360.
    knob.setRotaryParameters(1.25f * juce::MathConstants<float>::pi, 2.75f * juce::MathConstants<float>::pi, true);
    knob.setColour(juce::Slider::thumbColourId, juce::Colours::white);
    knob.setSize(84, 84);

    struct Case {
        double value;
        double clockwiseDegrees; // from 12 o'clock
    };
    for (const Case c : {Case{0.0, 225.0}, Case{5632.0, 495.0}, Case{2816.0, 360.0}}) {
        SCOPED_TRACE(c.value);
        knob.setValue(c.value, juce::dontSendNotification);
        const auto dot = centroidOf(PanelTest::snapshot(knob), juce::Colours::white);
        ASSERT_GE(dot.x, 0.0f);
        // Since y grows downward, atan2(dx, -dy) measures clockwise from straight up. A dot
        // directly to the right of the centre gives 90.
        const double degrees = std::atan2(dot.x - 42.0, -(dot.y - 42.0)) * 180.0 / juce::MathConstants<double>::pi;
        // Adding 720 before fmod brings negative angles into the range 0 to 360, so that 495 and
        // 135 compare equal.
        EXPECT_NEAR(std::fmod(degrees + 720.0, 360.0), std::fmod(c.clockwiseDegrees, 360.0), 2.0);
        // The expected radius is 84 / 2.5 * 0.96, about 32.26 pixels from the centre at (42, 42).
        EXPECT_NEAR(dot.getDistanceFrom({42.0f, 42.0f}), 84.0f / 2.5f * 0.96f, 1.0f);
    }
    knob.setLookAndFeel(nullptr);
}

TEST(FaderLookTest, TheThumbIsCentredOnTheValuesPositionAndShowsTheLinkedPicture)
{
    ZelSliderLookAndFeel look;
    look.loadImages();
    // The thumb pictures are 22 by 33 pixels, which gives a centre row of 16.5 for the check
    // below.
    ASSERT_EQ(look.getNormalThumb().getBounds(), juce::Rectangle<int>(0, 0, 22, 33));
    EXPECT_TRUE(hasRedLine(look.getActiveThumb()));
    EXPECT_FALSE(hasRedLine(look.getNormalThumb()));

    juce::Slider fader("Left");
    fader.setLookAndFeel(&look);
    fader.setSliderStyle(juce::Slider::LinearVertical);
    fader.setTextBoxStyle(juce::Slider::NoTextBox, false, 1, 1);
    fader.setRange(0.0, 8704.0, 16.0);
    fader.setSize(25, 321);
    for (double value : {0.0, 4352.0, 8704.0}) {
        SCOPED_TRACE(value);
        fader.setValue(value, juce::dontSendNotification);
        // The thumb and nothing else (at the bottom end its last row hangs
        // below the fader).
        const auto rows = visibleRows(PanelTest::snapshot(fader));
        // At the bottom value one thumb row falls outside the 321-pixel fader, leaving 32 visible.
        EXPECT_EQ(rows.getLength(), value == 0.0 ? 32 : 33);
        EXPECT_NEAR(rows.getStart() + 16.5, fader.getPositionOfValue(value), 1.0);
    }

    // Linked: the idle thumb is the active one; rescaled thumbs keep their line.
    look.showLinkedThumb(true);
    // The pixel data is compared by pointer, so the current thumb must share the active picture's
    // data and not merely look like it.
    EXPECT_TRUE(look.getCurrentThumb().getPixelData() == look.getActiveThumb().getPixelData());
    look.scaleThumbs(0.5, 0.5);
    // Half of 22 by 33 becomes 11 by 16, because the half row is dropped.
    EXPECT_EQ(look.getActiveThumb().getBounds(), juce::Rectangle<int>(0, 0, 11, 16));
    EXPECT_TRUE(hasRedLine(look.getActiveThumb()));
    look.showLinkedThumb(false);
    EXPECT_TRUE(look.getCurrentThumb().getPixelData() == look.getNormalThumb().getPixelData());
    EXPECT_EQ(look.getSliderThumbRadius(fader), 8);
    fader.setLookAndFeel(nullptr);
}

TEST(DbLabelLookTest, TheFontIsTheLargestWholeHeightAtWhichTheReadoutFits)
{
    ZELdBLabelLookAndFeel look;
    juce::Label label;
    // The width check uses "-63.5 dB" at the given height with the default font.
    auto fits = [](float height, int width) { return juce::Font(height).getStringWidthFloat("-63.5 dB") <= width; };

    label.setSize(400, 30);
    // A wide label caps the height at 20.
    EXPECT_EQ(look.getLabelFont(label).getHeight(), 20.0f);

    // 60% of the width the readout needs at height 20 forces a smaller font.
    const int narrow = int(juce::Font(20.0f).getStringWidthFloat("-63.5 dB") * 0.6f);
    label.setSize(narrow, 30);
    const float height = look.getLabelFont(label).getHeight();
    EXPECT_LT(height, 20.0f);
    EXPECT_TRUE(fits(height, narrow));
    // The height chosen fits, and one point more does not, so it is the largest whole height that
    // fits.
    EXPECT_FALSE(fits(height + 1.0f, narrow));

    // Too narrow at any height: the search stops at its floor.
    label.setSize(1, 30);
    EXPECT_EQ(look.getLabelFont(label).getHeight(), ZELdBLabelLookAndFeel::SmallestHeight);
}

namespace {

class MenuModel : public juce::MenuBarModel {
public:
    // The routing title is index 1, after "File".
    juce::StringArray getMenuBarNames() override { return {"File", "FlexROUTE"}; }
    juce::PopupMenu getMenuForIndex(int, const juce::String&) override { return {}; }
    void menuItemSelected(int, int) override {}
};

class Holder : public juce::Component, public StatusBlockHolder {
public:
    // When not mapped the holder reports no block, which must leave the title unmarked even if
    // RoutingActive is set.
    const StatusBlock* getMappedStatusBlock() const override { return mapped ? &block : nullptr; }
    StatusBlock block{};
    bool mapped = false;
};

} // namespace

TEST(MenuBarLookTest, TheRoutingTitleIsMarkedOnlyWhileTheDriverReportsRouting)
{
    PopupMenuLookandFeel look;
    MenuModel model;
    Holder holder;
    juce::MenuBarComponent bar(&model);
    bar.setLookAndFeel(&look);
    // The bar sits inside the holder, the only StatusBlockHolder the test provides.
    holder.addAndMakeVisible(bar);
    holder.setSize(300, 24);
    bar.setBounds(0, 0, 300, 24);

    // Titles: text width rounded up plus 20. "FlexROUTE" is the second one.
    const int fileWidth = look.getMenuBarItemWidth(bar, 0, "File");
    const int routeWidth = look.getMenuBarItemWidth(bar, 1, "FlexROUTE");
    EXPECT_EQ(routeWidth, int(std::ceil(look.getMenuBarFont(bar, 1, "FlexROUTE").getStringWidthFloat("FlexROUTE"))) + 20);
    // The second title starts at fileWidth, so this point lies 2 pixels inside its left edge.
    const juce::Point<int> behindRouteTitle(fileWidth + 2, 2);

    struct Case {
        bool mapped;
        uint32_t routingActive;
        uint32_t colour;
    };
    // Only a mapped block with RoutingActive set changes the background behind the routing title.
    for (const Case c : {Case{false, 1, 0xFFD3D3D3}, Case{true, 0, 0xFFD3D3D3}, Case{true, 1, 0xFF808080}}) {
        SCOPED_TRACE(testing::Message() << c.mapped << " " << c.routingActive);
        holder.mapped = c.mapped;
        holder.block.RoutingActive = c.routingActive;
        const auto picture = PanelTest::snapshot(bar);
        EXPECT_EQ(picture.getPixelAt(behindRouteTitle.x, behindRouteTitle.y).getARGB(), c.colour);
        EXPECT_EQ(picture.getPixelAt(2, 2).getARGB(), 0xFFD3D3D3u) << "the other title is never marked";
    }
    bar.setLookAndFeel(nullptr);
}
