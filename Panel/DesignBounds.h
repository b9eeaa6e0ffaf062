// Where a control sits in its parent's unscaled background picture, and the
// one rule that places it at a scale.
#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>

struct DesignBounds {
    int32_t height = 0;
    int32_t width = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t yOffset = 0; // added after scaling

    // The rectangle at scale (sx, sy): the left and top edges rounded, the
    // size rounded from the scaled edges' difference (products in double
    // precision), then the y offset added.
    juce::Rectangle<int> scaled(double sx, double sy) const
    {
        return {juce::roundToInt(x * sx), juce::roundToInt(y * sy) + yOffset,
                juce::roundToInt((x + width) * sx - x * sx), juce::roundToInt((y + height) * sy - y * sy)};
    }
};
