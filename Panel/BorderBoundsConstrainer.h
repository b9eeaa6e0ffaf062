// The main window's size rule: the base class's limits and aspect ratio apply
// to the picture area only (the client area without the native frame and the
// menu bar), and a window resized by any edge or corner grows or shrinks
// about its previous centre.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class BorderBoundsConstrainer : public juce::ComponentBoundsConstrainer {
public:
    struct Border {
        int top = 0, left = 0, bottom = 0, right = 0;
    };

    BorderBoundsConstrainer();

    void setBorder(Border frame) { border = frame; }
    void setMenuBarHeight(int height) { menuBarHeight = height; }

    void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                     const juce::Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                     bool isStretchingBottom, bool isStretchingRight) override;

private:
    Border border;
    int menuBarHeight = 0;
};
