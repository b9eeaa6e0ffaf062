// One connection of the routing dialog: a quadratic curve from the centre of
// the port where it was started to the centre of the other port, coloured by
// the kind of its source. Never shown as a component of its own: the dialog
// draws it. Its timer ends a highlight.
#pragma once

#include "Panel/ZELFRButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

// Colours of a connection by its source's kind, and of a grabbed one.
namespace ConnectionColours {
constexpr uint32_t Wdm = 0xFFFF0000;
constexpr uint32_t Asio = 0xFFFFFF00;
constexpr uint32_t HardwareInput = 0xFF008000;
constexpr uint32_t Grabbed = 0xFF8A2BE2;
} // namespace ConnectionColours

// The control point of a connection's curve from start s to end e: half their
// distance to the side of e, 20 pixels down.
juce::Point<float> connectionControlPoint(juce::Point<float> s, juce::Point<float> e, float distance);
juce::Point<float> connectionControlPoint(juce::Point<float> s, juce::Point<float> e);

class ZELFRConnectionPath : public juce::Component, private juce::Timer {
public:
    // Both ends, as the routing record sees them.
    struct Ends {
        int sourceGroup, sourceChannel;
        int targetGroup, targetChannel;
        bool targetIsDestination;
    };

    ZELFRConnectionPath() = default;

    // Connects origin (where the drag started) to other with the curve's
    // control point; the non-destination end becomes the source and is marked
    // linked. Returns true.
    bool connect(ZELFRButton* origin, ZELFRButton* other, juce::Point<float> control);
    // Frees both ends and empties the curve: the connection no longer draws,
    // counts or hits.
    void disconnect();
    bool hasEnds() const { return sourcePort != nullptr && targetPort != nullptr; }
    // False without ends.
    bool getConnection(Ends& ends) const;
    // Redraws the curve between the ports' current places (after a resize).
    void relayout();

    bool crossesProbe(juce::Line<float> probe) const;
    juce::Rectangle<float> getSourceBounds() const;
    juce::Rectangle<float> getTargetBounds() const;
    ZELFRButton* getSourcePort() const { return sourcePort; }
    ZELFRButton* getTargetPort() const { return targetPort; }
    const juce::Path& getCurve() const { return curve; }

    uint32_t getColour() const { return colour; }
    // Shows the connection in another colour for 200 ms or until endHighlight.
    void startHighlight(uint32_t highlight);
    void endHighlight();

private:
    void timerCallback() override;

    juce::Path curve;
    uint32_t colour = 0;
    uint32_t savedColour = 0;
    ZELFRButton* sourcePort = nullptr;
    ZELFRButton* targetPort = nullptr;
};
