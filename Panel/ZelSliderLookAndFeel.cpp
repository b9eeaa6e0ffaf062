/*
 * Keeps one scaled set of fader thumb pictures for every fader that uses this look. loadImages
 * loads the off and on pictures and scales them to 1. scaleThumbs rescales all three thumbs and
 * draws the red line onto the active one. showLinkedThumb picks the idle thumb, and
 * drawLinearSliderThumb chooses between that and the active thumb for each fader.
 */
#include "Panel/ZelSliderLookAndFeel.h"

#include "Panel/PanelDesign.h"

#include <BinaryData.h>

void ZelSliderLookAndFeel::loadImages()
{
    // The off picture serves as both the normal and the current source; the on picture is the
    // active source.
    const auto off = juce::ImageCache::getFromMemory(BinaryData::_200_knob_off_png, BinaryData::_200_knob_off_pngSize);
    const auto on = juce::ImageCache::getFromMemory(BinaryData::_200_knob_on_png, BinaryData::_200_knob_on_pngSize);
    activeSource = on;
    currentSource = off;
    normalSource = off;
    designThumbWidth = PanelDesign::Window::ThumbWidth;
    designThumbHeight = PanelDesign::Window::ThumbHeight;
    // Builds the thumbs at design size, so they exist before the window reports any scale.
    scaleThumbs(1.0, 1.0);
}

void ZelSliderLookAndFeel::scaleThumbs(double sx, double sy)
{
    const int w = juce::roundToInt(designThumbWidth * sx);
    const int h = juce::roundToInt(designThumbHeight * sy);
    // A size that rounds to 0, or a picture that failed to load, leaves the previous thumbs in
    // place.
    if (w <= 0 || h <= 0 || !normalSource.isValid() || !activeSource.isValid())
        return;
    const auto quality = juce::Graphics::highResamplingQuality;
    currentThumb = currentSource.rescaled(w, h, quality);
    normalThumb = normalSource.rescaled(w, h, quality);
    activeThumb = activeSource.rescaled(w, h, quality);
    // The line is drawn after rescaling, so it is 0.5 pixels thick at every scale; for a 40 by 20
    // thumb it runs from (1,10) to (39,10).
    juce::Graphics g(activeThumb);
    g.setColour(juce::Colour(0xFFFF0000));
    g.drawLine(1.0f, float(h) / 2.0f, float(w - 1), float(h) / 2.0f, 0.5f);
}

void ZelSliderLookAndFeel::showLinkedThumb(bool linked)
{
    // Shared by every fader using this look, so the callers must repaint the faders to show it.
    currentThumb = linked ? activeThumb : normalThumb;
}

void ZelSliderLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                            float minSliderPos, float maxSliderPos,
                                            juce::Slider::SliderStyle style, juce::Slider& slider)
{
    // No track or background is drawn, only the thumb.
    drawLinearSliderThumb(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
}

void ZelSliderLookAndFeel::drawLinearSliderThumb(juce::Graphics& g, int x, int y, int width, int height,
                                                 float sliderPos, float minSliderPos, float maxSliderPos,
                                                 juce::Slider::SliderStyle style, juce::Slider& slider)
{
    // Horizontal faders draw nothing; styles other than vertical fall back to the base look.
    if (style == juce::Slider::LinearHorizontal)
        return;
    if (style != juce::Slider::LinearVertical) {
        juce::LookAndFeel_V4::drawLinearSliderThumb(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos,
                                                     style, slider);
        return;
    }
    // Hover or drag outranks the idle thumb, linked or not.
    const bool active = slider.isEnabled() && slider.isMouseOverOrDragging();
    const juce::Image& picture = active ? activeThumb : currentThumb;
    if (!picture.isValid())
        return;
    // The current thumb's height serves for every picture, since scaleThumbs gives all three the
    // same size; e.g. sliderPos 100.7 with half height 10 puts the top at 90.
    const int halfHeight = currentThumb.getHeight() / 2;
    g.drawImageTransformed(picture,
                           juce::AffineTransform::translation(float(x), float(int(sliderPos - float(halfHeight)))));
}

int ZelSliderLookAndFeel::getSliderThumbRadius(juce::Slider&)
{
    // Half the thumb's height, or 0 before any thumb exists; the framework insets the fader's
    // travel by this.
    return currentThumb.isValid() ? currentThumb.getHeight() / 2 : 0;
}
