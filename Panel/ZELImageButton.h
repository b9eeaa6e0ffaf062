// A picture button that remembers where it sits in its parent's design
// picture.
#pragma once

#include "Panel/DesignBounds.h"

#include <juce_gui_basics/juce_gui_basics.h>

class ZELImageButton : public juce::ImageButton {
public:
    explicit ZELImageButton(const juce::String& name);

    // x, y, width and height in the parent's unscaled picture; no y offset.
    void setDesignBounds(int x, int y, int width, int height);
    const DesignBounds& getDesignBounds() const { return designBounds; }
    juce::Rectangle<int> getScaledBounds(double sx, double sy) const { return designBounds.scaled(sx, sy); }

private:
    DesignBounds designBounds;
};
