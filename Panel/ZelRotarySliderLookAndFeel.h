// The monitoring knob's look: only the dot on the knob's rim (the knob's body
// is part of the window picture), in the slider's thumb colour.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class ZelRotarySliderLookAndFeel : public juce::LookAndFeel_V4 {
public:
    // Where the dot's centre lies for a proportional position; angles are the
    // framework's, clockwise from 12 o'clock.
    static juce::Point<float> dotCentre(int x, int y, int width, int height, float position, float startAngle,
                                        float endAngle);
    static float dotDiameter(int width, int height);

    void drawRotarySlider(juce::Graphics&, int x, int y, int width, int height, float sliderPosProportional,
                          float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;
};
