// The small widgets: ports, connections, the window's size rule, the tray
// icon and the About box.
#include "PanelTestSupport.h"

#include "Panel/AboutWindow.h"
#include "Panel/BorderBoundsConstrainer.h"
#include "Panel/ZELFRButton.h"
#include "Panel/ZELFRConnectionPath.h"
#include "Panel/ZELSystemTrayIconComponent.h"

#include <gtest/gtest.h>

namespace {

// An opaque red 18 by 18 picture for each port to carry; the tests below read only port state and
// connection colours, never these pixels.
juce::Image dot()
{
    juce::Image image(juce::Image::ARGB, 18, 18, true);
    juce::Graphics(image).fillAll(juce::Colours::red);
    return image;
}

} // namespace

// A port marked as a destination ignores setLinkedSource(true); once the mark is cleared the same
// call takes effect, and getPort returns the constructor's first two numbers as a pair.
TEST(PortTest, ADestinationNeverBecomesALinkedSource)
{
    ZELFRButton port(0, 2, "WDMin3", {}, dot());
    port.setDestination(true);
    port.setLinkedSource(true);
    EXPECT_FALSE(port.isLinkedSource());
    port.setDestination(false);
    port.setLinkedSource(true);
    EXPECT_TRUE(port.isLinkedSource());
    EXPECT_EQ(port.getPort(), std::make_pair(0, 2));
}

TEST(ConnectionTest, TheSourceIsThePlaybackEndWhereverTheDragStarted)
{
    ZELFRButton asioOut(2, 2, "ASIOout3", {}, dot());
    ZELFRButton wdmIn(0, 0, "WDMin1", {}, dot());
    wdmIn.setDestination(true);
    // The two ports are placed apart, at x 370 and x 274, so the connection has two distinct ends
    // for the probe check below.
    asioOut.setBounds(370, 205, 18, 18);
    wdmIn.setBounds(274, 113, 18, 18);

    ZELFRConnectionPath connection;
    // The destination is passed first, as when a drag starts at the WDM input end; getConnection
    // still reports the ASIO output (group 2, channel 2) as source and the WDM input (group 0,
    // channel 0) as target.
    connection.connect(&wdmIn, &asioOut, {0.0f, 0.0f});
    ZELFRConnectionPath::Ends ends{};
    ASSERT_TRUE(connection.getConnection(ends));
    EXPECT_EQ(ends.sourceGroup, 2);
    EXPECT_EQ(ends.sourceChannel, 2);
    EXPECT_EQ(ends.targetGroup, 0);
    EXPECT_EQ(ends.targetChannel, 0);
    EXPECT_TRUE(ends.targetIsDestination);
    EXPECT_EQ(connection.getColour(), 0xFFFFFF00u) << "yellow from an ASIO source into a WDM port";
    // Only the source end is marked linked; the destination stays unlinked, in line with the rule
    // of the first test.
    EXPECT_TRUE(asioOut.isLinkedSource());
    EXPECT_FALSE(wdmIn.isLinkedSource());

    // After disconnect there are no ends, the source loses its linked mark, the source bounds are
    // empty, and a vertical probe at x 300 no longer crosses anything, though it lies between the
    // two ports.
    connection.disconnect();
    EXPECT_FALSE(connection.getConnection(ends));
    EXPECT_FALSE(asioOut.isLinkedSource());
    EXPECT_TRUE(connection.getSourceBounds().isEmpty());
    EXPECT_FALSE(connection.crossesProbe({300.0f, 0.0f, 300.0f, 400.0f}));
}

TEST(ConnectionTest, AHighlightEndsAfterItsTimeOrWhenEnded)
{
    ZELFRButton wdmOut(0, 0, "WDMout1", {}, dot());
    ZELFRButton wdmIn(0, 0, "WDMin1", {}, dot());
    wdmIn.setDestination(true);
    ZELFRConnectionPath connection;
    connection.connect(&wdmOut, &wdmIn, {});

    // startHighlight swaps in the given colour for a limited time: still Grabbed after 100 ms of
    // message loop, back to the WDM colour after 350 ms in all.
    connection.startHighlight(ConnectionColours::Grabbed);
    EXPECT_EQ(connection.getColour(), ConnectionColours::Grabbed);
    PanelTest::pump(100);
    EXPECT_EQ(connection.getColour(), ConnectionColours::Grabbed);
    PanelTest::pump(250);
    EXPECT_EQ(connection.getColour(), ConnectionColours::Wdm);

    connection.startHighlight(ConnectionColours::Grabbed);
    // endHighlight restores the connection's own colour at once, without waiting for the timer.
    connection.endHighlight();
    EXPECT_EQ(connection.getColour(), ConnectionColours::Wdm);
}

// The old window is 400 wide at x 100, centre 300; a right-edge stretch to 480 would move the
// centre to 340, so x goes back by 40 to 60 and the centre stays at 300.
TEST(BorderBoundsConstrainerTest, StretchingAnEdgeKeepsTheWindowsCentre)
{
    BorderBoundsConstrainer constrainer;
    juce::Rectangle<int> bounds(100, 50, 480, 300);
    constrainer.checkBounds(bounds, {100, 50, 400, 300}, {0, 0, 4000, 4000}, false, false, false, true);
    EXPECT_EQ(bounds, juce::Rectangle<int>(60, 50, 480, 300));

    // Moved, not stretched: stays where it was put.
    bounds = {130, 70, 400, 300};
    // With every stretch flag false the new bounds count as a move and pass through unchanged.
    constrainer.checkBounds(bounds, {100, 50, 400, 300}, {0, 0, 4000, 4000}, false, false, false, false);
    EXPECT_EQ(bounds, juce::Rectangle<int>(130, 70, 400, 300));
}

TEST(BorderBoundsConstrainerTest, TheAspectRatioAppliesBelowTheMenuBarInsideTheFrame)
{
    BorderBoundsConstrainer constrainer;
    // The frame takes 8 + 8 = 16 pixels across and 30 + 8 = 38 down, the menu bar 24 more, so
    // ratio and limits apply to the width minus 16 and the height minus 62.
    constrainer.setBorder({30, 8, 8, 8});
    constrainer.setMenuBarHeight(24);
    constrainer.setFixedAspectRatio(540.0 / 580.0);
    constrainer.setSizeLimits(270, 290, 1080, 1160);

    // A 600 by 580 picture asked for after a right-edge stretch from 540; the result keeps 540:580
    // within 0.01 and the centre of the previous bounds.
    juce::Rectangle<int> bounds(200, 100, 16 + 600, 38 + 24 + 580);
    const auto previous = bounds.withWidth(16 + 540);
    constrainer.checkBounds(bounds, previous, {0, 0, 4000, 4000}, false, false, false, true);
    const int pictureWidth = bounds.getWidth() - 16;
    const int pictureHeight = bounds.getHeight() - 38 - 24;
    EXPECT_NEAR(double(pictureWidth) / pictureHeight, 540.0 / 580.0, 0.01);
    EXPECT_EQ(bounds.getCentreX(), previous.getCentreX());

    // The limits apply to the picture area too.
    bounds = {200, 100, 16 + 100, 38 + 24 + 100};
    // A 100 by 100 picture, stretching bottom and right: the minimums of 270 by 290 are reached by
    // the picture area, not the whole window.
    constrainer.checkBounds(bounds, previous, {0, 0, 4000, 4000}, false, false, true, true);
    EXPECT_GE(bounds.getWidth() - 16, 270);
    EXPECT_GE(bounds.getHeight() - 38 - 24, 290);
}

// Presses send nothing; each mouseUp, whatever the button, sends one action message, which reaches
// the recorder only when the message loop is pumped.
TEST(TrayIconTest, EveryReleaseOfAnyButtonSendsOneClickMessage)
{
    ZELSystemTrayIconComponent icon;
    PanelTest::MessageRecorder recorder;
    icon.addActionListener(&recorder);

    const juce::ModifierKeys right(juce::ModifierKeys::rightButtonModifier);
    icon.mouseDown(PanelTest::mouseEvent(icon, {}, right));
    PanelTest::pump();
    EXPECT_TRUE(recorder.messages.empty());
    icon.mouseUp(PanelTest::mouseEvent(icon, {}, right));
    PanelTest::pump();
    EXPECT_EQ(recorder.messages, std::vector<std::string>{"try_icon_clicked"});

    // A double click: two releases, two messages; the double click itself
    // sends nothing.
    recorder.messages.clear();
    // The default modifiers are LeftButton; the second release carries a click count of 2, as
    // after a double click, and still yields a single message.
    icon.mouseUp(PanelTest::mouseEvent(icon, {}));
    icon.mouseDoubleClick(PanelTest::mouseEvent(icon, {}, PanelTest::LeftButton, 2));
    icon.mouseUp(PanelTest::mouseEvent(icon, {}, PanelTest::LeftButton, 2));
    PanelTest::pump();
    EXPECT_EQ(recorder.messages, std::vector<std::string>(2, "try_icon_clicked"));
    icon.removeActionListener(&recorder);
}

TEST(AboutWindowTest, ThePictureSetsTheSizeAndTheControlsSitOnIt)
{
    // The two numbers are where the text is drawn; useResources sizes the window to its picture
    // and places the close button and the link at fixed spots, the link having a URL but no text.
    AboutWindow about("pelGar oTone v0.1", 285, 181);
    about.useResources();
    EXPECT_EQ(about.getBounds(), juce::Rectangle<int>(0, 0, 528, 212));
    EXPECT_EQ(about.getCloseButton().getBounds(), juce::Rectangle<int>(116, 171, 48, 17));
    EXPECT_EQ(about.getLink().getBounds(), juce::Rectangle<int>(67, 143, 140, 16));
    EXPECT_EQ(about.getLink().getURL().toString(false), "https://pelgar.example/");
    EXPECT_TRUE(about.getLink().getButtonText().isEmpty());

    // The text is drawn where it was asked for, and only there.
    const auto withText = PanelTest::snapshot(about);
    AboutWindow blank("", 285, 181);
    blank.useResources();
    const auto without = PanelTest::snapshot(blank);
    // Grows to the bounding box of every pixel that differs between the titled and the untitled
    // picture, which must be non-empty and fit inside 200 by 20 at 285, 181.
    juce::Rectangle<int> changed;
    for (int y = 0; y < 212; ++y)
        for (int x = 0; x < 528; ++x)
            if (withText.getPixelAt(x, y) != without.getPixelAt(x, y))
                changed = changed.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1)
                                            : changed.getUnion({x, y, 1, 1});
    EXPECT_FALSE(changed.isEmpty());
    EXPECT_TRUE(juce::Rectangle<int>(285, 181, 200, 20).contains(changed)) << changed.toString();
}
