/*
 * Draws the rotary knob as a single dot whose place and size follow from the knob's radius.
 */
#include "Panel/ZelRotarySliderLookAndFeel.h"

#include <algorithm>
#include <cmath>

namespace {
float knobRadius(int width, int height)
{
    // The smaller side over 2.5, e.g. 100 by 80 gives 32.
    return float(std::min(width, height)) / 2.5f;
}
} // namespace

juce::Point<float> ZelRotarySliderLookAndFeel::dotCentre(int x, int y, int width, int height, float position,
                                                         float startAngle, float endAngle)
{
    // The framework's angles run clockwise from 12 o'clock; cosine and sine
    // want them from 3 o'clock.
    const float angle = startAngle + position * (endAngle - startAngle) - juce::MathConstants<float>::halfPi;
    const float r = knobRadius(width, height);
    // The orbit is 0.96 of the radius: 32 gives 30.72.
    const float orbit = r - r * 0.2f * 0.2f;
    return {float(x) + float(width) / 2.0f + orbit * std::cos(angle),
            float(y) + float(height) / 2.0f + orbit * std::sin(angle)};
}

float ZelRotarySliderLookAndFeel::dotDiameter(int width, int height)
{
    // 0.3 of the radius: 32 gives 9.6.
    return knobRadius(width, height) * 0.2f * 1.5f;
}

void ZelRotarySliderLookAndFeel::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height,
                                                  float position, float startAngle, float endAngle,
                                                  juce::Slider& slider)
{
    const float d = dotDiameter(width, height);
    g.setColour(slider.findColour(juce::Slider::thumbColourId));
    // Only the dot is drawn, centred on its orbit point.
    g.fillEllipse(juce::Rectangle<float>(d, d).withCentre(dotCentre(x, y, width, height, position, startAngle, endAngle)));
}
