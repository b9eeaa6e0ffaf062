// The panel's widgets in real windows on an X server (run-under-xvfb.sh
// starts one), driven by the real pointer (xdotool) and photographed from the
// screen (ImageMagick's import). The routing dialog's photograph is kept as
// routing-dialog.png in the folder the test runs in.
#include "PanelTestSupport.h"

#include "Panel/FlexRouteDialog.h"
#include "Panel/FlexRouteWindow.h"
#include "Panel/SliderStereoGroup.h"

#include <gtest/gtest.h>

namespace {

// Runs a command to its end, pumping nothing meanwhile (X events queue up).
bool run(const juce::StringArray& command)
{
    juce::ChildProcess process;
    return process.start(command, 0) && process.waitForProcessToFinish(10000) && process.getExitCode() == 0;
}

// The real pointer, in screen coordinates; the message loop runs between
// steps so that JUCE sees each event as it would from a hand.
class Pointer {
public:
    void moveTo(juce::Point<int> p)
    {
        ASSERT_TRUE(run({"xdotool", "mousemove", juce::String(p.x), juce::String(p.y)}));
        PanelTest::pump(60);
    }
    void press()
    {
        ASSERT_TRUE(run({"xdotool", "mousedown", "1"}));
        PanelTest::pump(60);
    }
    void release()
    {
        ASSERT_TRUE(run({"xdotool", "mouseup", "1"}));
        PanelTest::pump(100);
    }
    void drag(juce::Point<int> from, juce::Point<int> to)
    {
        moveTo(from);
        press();
        moveTo(from + (to - from) / 3);
        moveTo(to);
        release();
    }
    void doubleClick(juce::Point<int> at)
    {
        moveTo(at);
        ASSERT_TRUE(run({"xdotool", "click", "--repeat", "2", "--delay", "80", "1"}));
        PanelTest::pump(150);
    }
};

juce::Image photographScreen(const juce::File& file)
{
    file.deleteFile();
    if (!run({"import", "-window", "root", file.getFullPathName()}))
        return {};
    return juce::ImageFileFormat::loadFrom(file);
}

class Window : public juce::DocumentWindow {
public:
    Window(const juce::String& title, juce::Component& content)
        : juce::DocumentWindow(title, juce::Colours::darkgrey, juce::DocumentWindow::closeButton)
    {
        // No window manager here: JUCE draws the title bar itself.
        setUsingNativeTitleBar(false);
        setContentNonOwned(&content, true);
        setTopLeftPosition(60, 60);
        setVisible(true);
    }
    void closeButtonPressed() override { setVisible(false); }
};

juce::Point<int> onScreen(const juce::Component& c, juce::Point<float> local)
{
    return c.localPointToGlobal(local).roundToInt();
}

juce::Point<int> centreOnScreen(const juce::Component& port)
{
    return onScreen(port, port.getLocalBounds().toFloat().getCentre());
}

} // namespace

TEST(OnScreenTest, TheRoutingDialogIsEditedWithTheRealPointerAndShowsItsConnections)
{
    FlexRouteDialog dialog;
    PanelTest::MessageRecorder recorder;
    dialog.addActionListener(&recorder);
    FlexRouteWindow window(dialog);
    window.setTopLeftPosition(60, 60);
    window.setVisible(true);
    PanelTest::pump(500);
    EXPECT_EQ(dialog.getBounds(), juce::Rectangle<int>(0, 0, 366, 309)) << "70 % of the picture";

    Pointer pointer;
    auto port = [&](const char* name) { return centreOnScreen(*dialog.findPort(name)); };
    pointer.drag(port("WDMout3"), port("ASIOin5"));
    EXPECT_EQ(recorder.messages.size(), 1u);
    pointer.drag(port("WDMin1"), port("PhysicIn1")); // from the destination end
    pointer.drag(port("ASIOout2"), port("WDMin4"));
    pointer.drag(port("ASIOout6"), port("ASIOin6"));
    EXPECT_EQ(recorder.messages, std::vector<std::string>(4, "flexRoute_update"));
    ASSERT_EQ(dialog.getConnections().size(), 4);

    // A real double click on the last curve deletes it.
    const auto& last = dialog.getConnections()[3]->getCurve();
    pointer.doubleClick(onScreen(dialog, last.getPointAlongPath(last.getLength() / 2.0f)));
    int connected = 0;
    for (auto* connection : dialog.getConnections())
        connected += connection->hasEnds();
    EXPECT_EQ(connected, 3);

    const RouteEntry& wdm = dialog.getSettings().Routes[0][2];
    EXPECT_EQ(wdm.Enabled, 1);
    EXPECT_EQ(wdm.BusGroup, 2);
    EXPECT_EQ(wdm.BusChannel, 4);
    EXPECT_EQ(dialog.getSettings().Routes[3][0].BusChannel, 0);
    EXPECT_EQ(dialog.getSettings().Routes[0][0].RecordFromBus, 1);
    EXPECT_EQ(dialog.getSettings().Routes[2][1].BusChannel, 3);
    EXPECT_EQ(dialog.getSettings().Routes[2][5].Enabled, 0);

    // Move the pointer off the dialog so that no port shows its hover dot,
    // then look at the screen: each connection's colour over both its ports
    // and along its curve.
    pointer.moveTo({1200, 1000});
    dialog.repaint();
    PanelTest::pump(300);
    const auto photo = photographScreen(juce::File::getCurrentWorkingDirectory().getChildFile("routing-dialog.png"));
    ASSERT_TRUE(photo.isValid());
    for (auto* connection : dialog.getConnections()) {
        if (!connection->hasEnds())
            continue;
        const auto colour = juce::Colour(connection->getColour());
        SCOPED_TRACE(connection->getSourcePort()->getName());
        EXPECT_EQ(photo.getPixelAt(centreOnScreen(*connection->getSourcePort()).x,
                                   centreOnScreen(*connection->getSourcePort()).y),
                  colour);
        EXPECT_EQ(photo.getPixelAt(centreOnScreen(*connection->getTargetPort()).x,
                                   centreOnScreen(*connection->getTargetPort()).y),
                  colour);
        const auto& curve = connection->getCurve();
        const auto middle = onScreen(dialog, curve.getPointAlongPath(curve.getLength() * 0.4f));
        EXPECT_EQ(photo.getPixelAt(middle.x, middle.y), colour);
    }

    // The window keeps the picture's proportions between half and twice its
    // size, and the curves follow the ports.
    for (const auto asked : {juce::Rectangle<int>(60, 60, 2000, 1000), juce::Rectangle<int>(60, 60, 100, 100),
                             juce::Rectangle<int>(60, 60, 800, 600)}) {
        SCOPED_TRACE(asked.toString());
        window.setBoundsConstrained(asked);
        PanelTest::pump(100);
        const auto size = dialog.getBounds();
        EXPECT_EQ(size.getWidth(), window.getWidth());
        EXPECT_NEAR(double(size.getWidth()) / size.getHeight(), 524.0 / 442.0, 0.01);
        EXPECT_TRUE(size.getWidth() >= 262 && size.getWidth() <= 1048);
        EXPECT_TRUE(size.getHeight() >= 221 && size.getHeight() <= 884);
        for (auto* connection : dialog.getConnections()) {
            if (connection->hasEnds()) {
                EXPECT_TRUE(connection->getCurve().getBounds().expanded(0.5f).contains(
                    connection->getSourceBounds().getCentre()));
            }
        }
    }
    dialog.removeActionListener(&recorder);
}

namespace {

class Faders : public juce::Component {
public:
    Faders()
    {
        look.loadImages();
        SliderStereoGroup::FaderSetup setup;
        setup.maximum = 8704.0;
        setup.interval = 16.0;
        setup.lookAndFeel = &look;
        group.setupFaders(setup);
        group.setDesignBounds(10, 0, 0);
        group.setBounds(group.scaleLayout(1.0, 1.0));
        addAndMakeVisible(group);
        setSize(100, 360);
    }
    ~Faders() override { removeChildComponent(&group); }
    ZelSliderLookAndFeel look;
    SliderStereoGroup group{"sliderGroupOut"};
};

} // namespace

TEST(OnScreenTest, AFaderDraggedWithTheLinkedThumbsShownMovesItsNeighbourAlike)
{
    Faders faders;
    Window window("faders", faders);
    PanelTest::pump(500);
    auto& left = faders.group.getLeftFader();
    auto& right = faders.group.getRightFader();
    const auto thumbCentre = [&](juce::Slider& s, double value) {
        return onScreen(s, {float(s.getWidth()) * 0.5f, s.getPositionOfValue(value)});
    };

    // Rest over the inner half of the right thumb, then drag it up.
    Pointer pointer;
    const auto start = thumbCentre(right, 0.0) - juce::Point<int>(8, 0);
    pointer.moveTo(start);
    PanelTest::pump(500);
    ASSERT_TRUE(faders.group.showsLinked());
    pointer.press();
    pointer.moveTo(start - juce::Point<int>(0, 10));
    pointer.moveTo(start - juce::Point<int>(0, 20));
    pointer.release();
    EXPECT_GT(right.getValue(), 0.0);
    EXPECT_EQ(left.getValue(), right.getValue());

    // Away from the strip the thumbs go back to normal and a drag moves one fader.
    pointer.moveTo(thumbCentre(left, left.getValue()) - juce::Point<int>(8, 0));
    PanelTest::pump(500);
    ASSERT_FALSE(faders.group.showsLinked());
    const double before = right.getValue();
    pointer.press();
    pointer.moveTo(thumbCentre(left, left.getValue()) - juce::Point<int>(8, 30));
    pointer.release();
    EXPECT_GT(left.getValue(), before);
    EXPECT_EQ(right.getValue(), before);
}
