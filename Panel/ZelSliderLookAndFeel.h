// The volume faders' look: no track, no background (the window picture shows
// them), only a thumb picture. The thumb is the active picture (with a red
// centre line) while the pointer is over a fader or drags it, otherwise the
// current one: the normal picture, or the active one while the fader group's
// link strip is hovered. One object serves every fader of the main window.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class ZelSliderLookAndFeel : public juce::LookAndFeel_V4 {
public:
    ZelSliderLookAndFeel() = default;

    // Loads both thumb pictures from the embedded resources; the scaled
    // thumbs start at scale 1.
    void loadImages();
    // Rescales the three thumbs for the window's scale factors.
    void scaleThumbs(double sx, double sy);
    // The picture an idle fader shows: the active thumb when linked.
    void showLinkedThumb(bool linked);

    const juce::Image& getActiveThumb() const { return activeThumb; }
    const juce::Image& getCurrentThumb() const { return currentThumb; }
    const juce::Image& getNormalThumb() const { return normalThumb; }

    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                          float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;
    void drawLinearSliderThumb(juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                               float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                               juce::Slider&) override;
    int getSliderThumbRadius(juce::Slider&) override;

private:
    juce::Image activeThumb;
    juce::Image currentThumb;
    juce::Image normalThumb;
    juce::Image activeSource;
    juce::Image currentSource;
    juce::Image normalSource;
    int designThumbWidth = 0;
    int designThumbHeight = 0;
};
