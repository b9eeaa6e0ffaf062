/*
 * Paints the whole unlit picture and, over it, the lit picture's bottom strip, whose height is
 * displayLevel out of 128. tick turns the shared byte into a logarithmic level and moves
 * displayLevel, and paint turns that level into litTop. resized rescales from the unscaled copies,
 * so repeated resizes always start from the originals.
 */
#include "Panel/LevelMeter2.h"

#include <algorithm>
#include <cmath>

namespace {
// Peaks 123 to 127 all map to the top level.
constexpr int8_t HighestPeak = 123;
// ln(124) * 26.33745 lies just below 127: a full-scale peak shows 126.
constexpr float LevelPerNeper = 26.33745f;
} // namespace

LevelMeter2::LevelMeter2()
{
    setSize(110, 110);
    startTimer(TickMilliseconds);
}

void LevelMeter2::setImages(const juce::Image& lit, const juce::Image& unlit)
{
    unscaledLit = lit.createCopy();
    unscaledUnlit = unlit.createCopy();
    currentLit = unscaledLit;
    currentUnlit = unscaledUnlit;
    setSize(lit.getWidth(), lit.getHeight());
}

void LevelMeter2::setLevelSource(const volatile uint8_t* peak)
{
    levelSource = peak;
    displayLevel = 0;
}

void LevelMeter2::clearLevelSource()
{
    levelSource = nullptr;
    displayLevel = 0;
}

void LevelMeter2::tick()
{
    if (levelSource == nullptr)
        return;
    const int8_t peak = static_cast<int8_t>(*levelSource);
    // A negative byte has no level: the meter only falls.
    const int target = peak < 0 ? -1 : int(std::log(float(std::min(peak, HighestPeak)) + 1.0f) * LevelPerNeper);
    // Examples: peak 0 gives 0, peak 9 gives int(ln 10 * 26.337) = 60 and peak 123 gives 126. A
    // fall from 5 goes 3, 1, 0.
    if (target >= displayLevel)
        displayLevel = target;
    else if (displayLevel > 0)
        displayLevel -= displayLevel > 2 ? 2 : 1;
    repaint();
}

void LevelMeter2::paint(juce::Graphics& g)
{
    const int h = currentLit.getHeight();
    // Integer math: with h 110 and level 126, litTop is 110 - 13860 / 128 = 2; level 0 gives h, an
    // empty strip.
    litTop = h - (h * displayLevel) / FullScale;
    if (currentUnlit.isValid())
        g.drawImageAt(currentUnlit, 0, 0);
    if (!currentLit.isValid())
        return;
    const auto lit = juce::Rectangle<int>(0, litTop, currentLit.getWidth(), h - litTop)
                         .getIntersection(currentLit.getBounds());
    if (!lit.isEmpty())
        g.drawImage(currentLit, lit.getX(), lit.getY(), lit.getWidth(), lit.getHeight(), lit.getX(), lit.getY(),
                    lit.getWidth(), lit.getHeight());
}

void LevelMeter2::resized()
{
    if (getWidth() <= 0 || getHeight() <= 0)
        return;
    const auto quality = juce::Graphics::highResamplingQuality;
    if (unscaledLit.isValid())
        currentLit = unscaledLit.rescaled(getWidth(), getHeight(), quality);
    if (unscaledUnlit.isValid())
        currentUnlit = unscaledUnlit.rescaled(getWidth(), getHeight(), quality);
}
