// A stereo volume: two vertical faders, "Left" and "Right". Hovering the link
// strip between their centre lines links them: moving one moves the other by
// the same amount, and a drag or a wheel turn on the strip steps both by one
// interval of the faders. A double click on the group outside the faders
// resets both. Every change is told to the action listeners as
// "volume_update" (a linked step as "volume_update+" or "volume_update-").
// The group keeps its layout in the main window's design coordinates and is
// told the window's scale.
#pragma once

#include "Panel/ZelSliderLookAndFeel.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

class SliderStereoGroup : public juce::Component,
                          private juce::Slider::Listener,
                          private juce::Timer,
                          public juce::ActionBroadcaster {
public:
    static constexpr const char* UpdateMessage = "volume_update";
    static constexpr int TickMilliseconds = 200;

    // What the main component sets on both faders.
    struct FaderSetup {
        double minimum = 0.0, maximum = 1.0, interval = 0.0;
        juce::Colour background, track;
        ZelSliderLookAndFeel* lookAndFeel = nullptr;
        double defaultValue = 0.0;
    };

    explicit SliderStereoGroup(const juce::String& name);
    ~SliderStereoGroup() override;

    void setupFaders(const FaderSetup& setup);
    // Both faders without notification; both become the last values.
    void setValues(double left, double right);

    void resetLayout();
    // The group's design rectangle (x, y, 65, 338) and the y offset added
    // after scaling (the menu bar's height).
    void setDesignBounds(int x, int y, int yOffset);
    // Scales the fader layout (and the shared thumbs) and answers the
    // group's scaled bounds.
    juce::Rectangle<int> scaleLayout(double sx, double sy);

    juce::Slider& getLeftFader() { return left; }
    juce::Slider& getRightFader() { return right; }
    juce::Rectangle<int> getLinkArea() const { return linkArea; }
    float getLinkStep() const { return linkStep; }
    bool isLinked() const { return linkHover; }
    // The linked state the faders' thumbs show.
    bool showsLinked() const { return lastLinked; }

    // One timer tick: the link state follows the pointer while no mouse
    // button is held, and the thumbs follow the link state.
    void tick();

    void resized() override;
    void mouseMove(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseDoubleClick(const juce::MouseEvent&) override;
    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

protected:
    // Where the pointer is, relative to the group, and whether any mouse
    // button is held anywhere.
    virtual juce::Point<int> pointerPosition() const;
    virtual bool anyMouseButtonHeld() const;

private:
    struct FaderLayout {
        int height, width;
        double leftX, rightX;
        int y;
    };

    void sliderValueChanged(juce::Slider*) override;
    void sliderDragStarted(juce::Slider*) override;
    void timerCallback() override { tick(); }
    void linkedStep(bool up);
    void rememberValues();

    FaderLayout design;
    int designX = 0, designY = 0, designYOffset = 0;
    juce::Slider left{"Left"};
    juce::Slider right{"Right"};
    bool linkHover = false;
    bool lastLinked = false;
    double defaultValue = 0.0;
    const juce::String updateMessage{UpdateMessage};
    double lastLeftValue = 0.0, lastRightValue = 0.0;
    FaderLayout scaled;
    const int linkMargin = 2;
    float linkStep = 0.0f;
    ZelSliderLookAndFeel* faderLookAndFeel = nullptr;
    juce::Rectangle<int> linkArea;
};
