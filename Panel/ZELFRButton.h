// A port of the routing dialog: an image button over one connection dot of
// the routing picture, for one channel of one client group. A source port
// (playback side or hardware input) carries at most one connection and is
// marked linked while it does; a destination (record side) takes any number.
#pragma once

#include "Panel/DesignBounds.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <utility>

class ZELFRButton : public juce::ImageButton {
public:
    // The pictures are set once: normal, hover, and the normal one again for
    // down (so a pressed port without a normal picture shows the hover one).
    ZELFRButton(int portGroup, int portChannel, const juce::String& name, const juce::Image& normal,
                const juce::Image& hover);

    void setDesignBounds(int x, int y, int width, int height);
    const DesignBounds& getDesignBounds() const { return designBounds; }
    juce::Rectangle<int> getScaledBounds(double sx, double sy) const { return designBounds.scaled(sx, sy); }

    // (group, channel)
    std::pair<int, int> getPort() const { return {portGroup, portChannel}; }

    void setDestination(bool destination) { isDestinationPort = destination; }
    bool isDestination() const { return isDestinationPort; }
    bool isLinkedSource() const { return isLinkedSourcePort; }
    // A destination is never a linked source.
    void setLinkedSource(bool linked);

private:
    DesignBounds designBounds;
    bool isDestinationPort = false;
    bool isLinkedSourcePort = false;
    int32_t portGroup;
    int32_t portChannel;
};
