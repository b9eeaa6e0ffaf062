// The level meter's ballistics and drawing, and the stereo fader group's
// link strip, linked steps and reset.
#include "PanelTestSupport.h"

#include "Panel/LevelMeter2.h"
#include "Panel/PanelDesign.h"
#include "Panel/SliderStereoGroup.h"

#include <gtest/gtest.h>

namespace {

juce::Image solid(int w, int h, juce::Colour colour)
{
    juce::Image image(juce::Image::ARGB, w, h, true);
    // The image fills with one colour, so any pixel of a snapshot shows which picture was drawn
    // there.
    juce::Graphics(image).fillAll(colour);
    return image;
}

} // namespace

TEST(LevelMeterTest, APeakShowsAtOnceAndFallsTwoUnitsATickThenOne)
{
    LevelMeter2 meter;
    // The meter reads its level through this pointer on each tick, so changing the variable feeds
    // the next tick. volatile keeps each write visible through the pointer.
    volatile uint8_t peak = 123;
    meter.setLevelSource(&peak);
    meter.tick();
    // A peak of 123 shows at once as level 126.
    ASSERT_EQ(meter.getDisplayLevel(), 126);

    peak = 0;
    int ticks = 0;
    std::vector<int> tail;
    // The 1000-tick cap stops the loop if the level never reaches 0.
    while (meter.getDisplayLevel() > 0 && ticks < 1000) {
        meter.tick();
        ++ticks;
        if (meter.getDisplayLevel() <= 4)
            tail.push_back(meter.getDisplayLevel());
    }
    // Falling 2 a tick takes 61 ticks from 126 to 4, then 4 to 2, 2 to 1 and 1 to 0 take three
    // more, for 64 in all.
    EXPECT_EQ(ticks, 64) << "126 to 0 in about 3.8 s";
    EXPECT_EQ(tail, (std::vector<int>{4, 2, 1, 0}));
    meter.tick();
    EXPECT_EQ(meter.getDisplayLevel(), 0);
}

TEST(LevelMeterTest, TheLevelFollowsTheLogarithmOfThePeakAndNegativePeaksOnlyFall)
{
    struct Case {
        uint8_t peak;
        int level;
    };
    for (const Case c : {Case{0, 0}, Case{10, 63}, Case{50, 103}, Case{100, 121}, Case{123, 126}, Case{127, 126}}) {
        SCOPED_TRACE(int(c.peak));
        LevelMeter2 meter;
        volatile uint8_t peak = c.peak;
        meter.setLevelSource(&peak);
        meter.tick();
        EXPECT_EQ(meter.getDisplayLevel(), c.level);
    }

    LevelMeter2 meter;
    // A negative peak never raises the level. After a peak of 50 gives 103, it simply falls 2, to
    // 101.
    volatile uint8_t peak = 200; // -56 as a signed byte
    meter.setLevelSource(&peak);
    meter.tick();
    EXPECT_EQ(meter.getDisplayLevel(), 0);
    peak = 50;
    meter.tick();
    peak = 200;
    meter.tick();
    EXPECT_EQ(meter.getDisplayLevel(), 101);

    // Clearing drops the level to 0 at once, and later ticks read no source.
    meter.clearLevelSource();
    EXPECT_EQ(meter.getDisplayLevel(), 0);
    meter.tick();
    EXPECT_EQ(meter.getDisplayLevel(), 0);
}

TEST(LevelMeterTest, TheLitPartRunsFromLitTopToTheBottom)
{
    LevelMeter2 meter;
    // setImages also sizes the meter to the pictures, 23 by 321.
    meter.setImages(solid(23, 321, juce::Colours::lime), solid(23, 321, juce::Colours::black));
    ASSERT_EQ(meter.getBounds(), juce::Rectangle<int>(0, 0, 23, 321));
    volatile uint8_t peak = 123;
    meter.setLevelSource(&peak);
    meter.tick();
    peak = 0;
    // 31 ticks falling 2 each take 126 down to 64.
    for (int i = 0; i < 31; ++i)
        meter.tick();
    ASSERT_EQ(meter.getDisplayLevel(), 64);

    // 64 of 128 on 321 rows lights rows 161 to 320.
    auto picture = PanelTest::snapshot(meter);
    EXPECT_EQ(meter.getLitTop(), 161);
    EXPECT_EQ(picture.getPixelAt(5, 160), juce::Colours::black);
    EXPECT_EQ(picture.getPixelAt(5, 161), juce::Colours::lime);
    EXPECT_EQ(picture.getPixelAt(5, 320), juce::Colours::lime);

    // Resized: both pictures follow, the lit share stays.
    meter.setSize(12, 160);
    picture = PanelTest::snapshot(meter);
    EXPECT_EQ(meter.getLitTop(), 80);
    EXPECT_EQ(picture.getPixelAt(6, 79), juce::Colours::black);
    EXPECT_EQ(picture.getPixelAt(6, 80), juce::Colours::lime);
    EXPECT_EQ(picture.getPixelAt(6, 150), juce::Colours::lime);
}

namespace {

// A group whose pointer and buttons the test holds.
class TestGroup : public SliderStereoGroup {
public:
    using SliderStereoGroup::SliderStereoGroup;
    // The pointer starts far outside the group, so a tick before any move sees it off the strip.
    juce::Point<int> pointer{-100, -100};
    bool held = false;

protected:
    // These overrides replace the real mouse queries, so tick() reads what the test sets.
    juce::Point<int> pointerPosition() const override { return pointer; }
    bool anyMouseButtonHeld() const override { return held; }
};

class FaderGroupTest : public ::testing::Test {
protected:
    FaderGroupTest()
    {
        look.loadImages();
        SliderStereoGroup::FaderSetup setup;
        setup.minimum = 0.0;
        setup.maximum = 8704.0;
        setup.interval = 16.0;
        setup.background = juce::Colour(0x00969798);
        setup.track = juce::Colour(0x0016181A);
        setup.lookAndFeel = &look;
        group.setupFaders(setup);
        // Design coordinates come from the panel constants, and scaleLayout turns them into bounds
        // at a given scale.
        group.setDesignBounds(PanelDesign::Window::InGroupX, PanelDesign::Window::GroupY, 24);
        group.setBounds(group.scaleLayout(1.0, 1.0));
        group.addActionListener(&recorder);
    }
    ~FaderGroupTest() override { group.removeActionListener(&recorder); }

    std::vector<std::string> sent()
    {
        PanelTest::pump();
        auto messages = recorder.messages;
        recorder.messages.clear();
        return messages;
    }
    juce::Point<float> inStrip() const { return group.getLinkArea().getCentre().toFloat(); }

    ZelSliderLookAndFeel look;
    TestGroup group{"sliderGroupIn"};
    PanelTest::MessageRecorder recorder;
};

} // namespace

TEST_F(FaderGroupTest, TheLayoutAndTheLinkStripFollowTheDesign)
{
    EXPECT_EQ(group.getBounds(), juce::Rectangle<int>(94, 145, 65, 338));
    EXPECT_EQ(group.getLeftFader().getBounds(), juce::Rectangle<int>(0, 5, 25, 321));
    EXPECT_EQ(group.getRightFader().getBounds(), juce::Rectangle<int>(32, 5, 25, 321));
    // From 2 pixels right of the left centre line (12) to the right one (44).
    EXPECT_EQ(group.getLinkArea(), juce::Rectangle<int>(14, 3, 30, 321));

    // Half size: faders, strip and thumbs scale together.
    group.setBounds(group.scaleLayout(0.5, 0.5));
    // At half scale the group, the faders and the shared thumb pictures all shrink. The
    // look-and-feel thumbs are scaled along with them.
    EXPECT_EQ(group.getBounds(), juce::Rectangle<int>(47, 84, 32, 169));
    EXPECT_EQ(group.getRightFader().getBounds(), juce::Rectangle<int>(16, 2, 12, 160));
    EXPECT_EQ(look.getNormalThumb().getBounds(), juce::Rectangle<int>(0, 0, 11, 16));
}

TEST_F(FaderGroupTest, LinkedFadersMoveTogetherAndUnlinkedOnesAlone)
{
    auto& left = group.getLeftFader();
    auto& right = group.getRightFader();

    // An unlinked fader moves alone and sends one plain update.
    right.setValue(160.0, juce::sendNotificationSync);
    EXPECT_EQ(left.getValue(), 0.0);
    EXPECT_EQ(sent(), std::vector<std::string>{"volume_update"});

    // Moving the pointer into the strip links the two faders.
    group.mouseMove(PanelTest::mouseEvent(group, inStrip(), PanelTest::NoButton));
    ASSERT_TRUE(group.isLinked());
    right.setValue(320.0, juce::sendNotificationSync);
    // A linked move adds the same change to the other fader. Right going from 160 to 320 moves
    // left from 0 to 160, and left going back to 0 moves right to 160.
    EXPECT_EQ(left.getValue(), 160.0);
    left.setValue(0.0, juce::sendNotificationSync);
    EXPECT_EQ(right.getValue(), 160.0);
    EXPECT_EQ(sent(), std::vector<std::string>(2, "volume_update"));
}

TEST_F(FaderGroupTest, ALinkedDragOrWheelOnTheStripStepsBothFadersByOneInterval)
{
    // setValues sends nothing, as the empty message list below shows.
    group.setValues(1600.0, 800.0);
    const auto p = inStrip();
    group.mouseDown(PanelTest::mouseEvent(group, p));
    // Drag offsets are measured from the press point, and an offset of -0.4 rounds to 0.
    group.mouseDrag(PanelTest::mouseEvent(group, p + juce::Point<float>(0.0f, -0.4f), PanelTest::LeftButton, 1, p));
    EXPECT_TRUE(sent().empty()) << "an offset that rounds to 0 does nothing";
    group.mouseDrag(PanelTest::mouseEvent(group, p + juce::Point<float>(0.0f, -6.0f), PanelTest::LeftButton, 1, p));
    // Each drag event steps both faders up by one interval of 16, whatever its distance: two
    // events take left from 1600 to 1632 and right from 800 to 832.
    group.mouseDrag(PanelTest::mouseEvent(group, p + juce::Point<float>(0.0f, -40.0f), PanelTest::LeftButton, 1, p));
    EXPECT_EQ(group.getLeftFader().getValue(), 1632.0) << "one interval per event, whatever the distance";
    EXPECT_EQ(group.getRightFader().getValue(), 832.0);
    EXPECT_EQ(sent(), std::vector<std::string>(2, "volume_update+"));

    juce::MouseWheelDetails wheel{};
    wheel.deltaY = 0.5f;
    // A positive deltaY steps both faders down one interval and sends "volume_update-".
    group.mouseWheelMove(PanelTest::mouseEvent(group, p, PanelTest::NoButton), wheel);
    EXPECT_EQ(group.getLeftFader().getValue(), 1616.0);
    EXPECT_EQ(sent(), std::vector<std::string>{"volume_update-"});

    // The moved values are the group's last ones: a linked fader move adds
    // only its own change.
    group.getRightFader().setValue(832.0, juce::sendNotificationSync);
    EXPECT_EQ(group.getLeftFader().getValue(), 1632.0);

    // Outside the strip nothing steps.
    group.mouseDown(PanelTest::mouseEvent(group, {60.0f, 300.0f}));
    group.mouseDrag(PanelTest::mouseEvent(group, {60.0f, 200.0f}, PanelTest::LeftButton, 1, {60.0f, 300.0f}));
    EXPECT_EQ(group.getLeftFader().getValue(), 1632.0);
}

TEST_F(FaderGroupTest, ADoubleClickResetsBothFaders)
{
    group.setValues(1600.0, 800.0);
    sent();
    // A double click at any point resets both faders and sends one plain update.
    group.mouseDoubleClick(PanelTest::mouseEvent(group, {28.0f, 200.0f}, PanelTest::LeftButton, 2));
    EXPECT_EQ(group.getLeftFader().getValue(), 0.0);
    EXPECT_EQ(group.getRightFader().getValue(), 0.0);
    EXPECT_EQ(sent(), std::vector<std::string>{"volume_update"});
}

TEST_F(FaderGroupTest, TheThumbsShowTheLinkedPictureWhileThePointerRestsOnTheStrip)
{
    group.pointer = inStrip().toInt();
    // tick() tests the pointer against the strip and switches the thumb pictures.
    group.tick();
    EXPECT_TRUE(group.showsLinked());
    EXPECT_TRUE(look.getCurrentThumb().getPixelData() == look.getActiveThumb().getPixelData());

    // Not re-evaluated while a button is held.
    group.held = true;
    // While a button is held, moving the pointer off the strip leaves the link as it was.
    group.pointer = {60, 300};
    group.tick();
    EXPECT_TRUE(group.isLinked());
    group.held = false;
    // Once the button is released, the next tick re-evaluates and drops the linked picture.
    group.tick();
    EXPECT_FALSE(group.showsLinked());
    EXPECT_TRUE(look.getCurrentThumb().getPixelData() == look.getNormalThumb().getPixelData());
}
