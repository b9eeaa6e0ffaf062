/*
 * Models one routing connection as two port pointers plus a curve. connect assigns the source and
 * target roles, marks them linked, builds the curve between the port centres and takes the colour.
 * relayout repeats connect from the ports' current corners, and disconnect unmarks the ports and
 * empties the curve. A highlight swaps the colour, and the timer or endHighlight restores it.
 */
#include "Panel/ZELFRConnectionPath.h"

namespace {
constexpr int HighlightMilliseconds = 200;
constexpr float FlatteningTolerance = 1.0f;
constexpr float ControlPointDrop = 20.0f;

// The colour a connection takes from its source's name; 0 when the name says
// nothing (the connection keeps its colour).
uint32_t colourFor(const juce::String& sourceName)
{
    // Checked in order, so a name containing both "WDM" and "ASIO" takes the WDM colour.
    if (sourceName.contains("WDM"))
        return ConnectionColours::Wdm;
    if (sourceName.contains("ASIO"))
        return ConnectionColours::Asio;
    if (sourceName.contains("Physic"))
        return ConnectionColours::HardwareInput;
    return 0;
}
} // namespace

juce::Point<float> connectionControlPoint(juce::Point<float> s, juce::Point<float> e, float distance)
{
    const float half = distance / 2.0f;
    // Example: s (100,50), e (0,50) and distance 100 give (50,70).
    return {s.x > e.x ? s.x - half : s.x + half, s.y + ControlPointDrop};
}

juce::Point<float> connectionControlPoint(juce::Point<float> s, juce::Point<float> e)
{
    return connectionControlPoint(s, e, s.getDistanceFrom(e));
}

bool ZELFRConnectionPath::connect(ZELFRButton* origin, ZELFRButton* other, juce::Point<float> control)
{
    origin->setLinkedSource(!origin->isDestination());
    other->setLinkedSource(!other->isDestination());
    // With two non-destination ends the origin becomes the source; with two destinations the other
    // one does.
    sourcePort = origin->isDestination() ? other : origin;
    targetPort = origin->isDestination() ? origin : other;

    curve.clear();
    // The curve starts at the origin, which need not be the source.
    curve.startNewSubPath(origin->getBounds().toFloat().getCentre());
    curve.quadraticTo(control, other->getBounds().toFloat().getCentre());

    // A name that matches no kind keeps the current colour; savedColour follows it so a later
    // endHighlight returns to it.
    if (const uint32_t c = colourFor(sourcePort->getName()))
        colour = c;
    savedColour = colour;
    return true;
}

void ZELFRConnectionPath::disconnect()
{
    if (sourcePort != nullptr)
        sourcePort->setLinkedSource(false);
    if (targetPort != nullptr)
        targetPort->setLinkedSource(false);
    sourcePort = nullptr;
    targetPort = nullptr;
    curve.clear();
}

bool ZELFRConnectionPath::getConnection(Ends& ends) const
{
    if (!hasEnds())
        return false;
    const auto [sg, sc] = sourcePort->getPort();
    const auto [tg, tc] = targetPort->getPort();
    // The flag is read from the target port, so it is false when both ends are sources.
    ends = {sg, sc, tg, tc, targetPort->isDestination()};
    return true;
}

void ZELFRConnectionPath::relayout()
{
    if (!hasEnds())
        return;
    // The control point is computed from the ports' top-left corners, while connect draws between
    // their centres.
    const auto s = sourcePort->getPosition().toFloat();
    const auto e = targetPort->getPosition().toFloat();
    // The distance between the corners in whole pixels.
    const float distance = float(int(s.getDistanceFrom(e)));
    // The source is passed as the origin, so after a relayout the curve runs from the source; both
    // ends are marked linked again and the colour is taken again.
    connect(sourcePort, targetPort, connectionControlPoint(s, e, distance));
}

bool ZELFRConnectionPath::crossesProbe(juce::Line<float> probe) const
{
    // The curve is cut into straight pieces within 1 pixel; an empty curve yields none, so the
    // answer is false.
    juce::PathFlatteningIterator segments(curve, juce::AffineTransform(), FlatteningTolerance);
    while (segments.next())
        if (juce::Line<float>(segments.x1, segments.y1, segments.x2, segments.y2).intersects(probe))
            return true;
    return false;
}

juce::Rectangle<float> ZELFRConnectionPath::getSourceBounds() const
{
    return sourcePort != nullptr ? sourcePort->getBounds().toFloat() : juce::Rectangle<float>();
}

juce::Rectangle<float> ZELFRConnectionPath::getTargetBounds() const
{
    return targetPort != nullptr ? targetPort->getBounds().toFloat() : juce::Rectangle<float>();
}

void ZELFRConnectionPath::startHighlight(uint32_t highlight)
{
    startTimer(HighlightMilliseconds);
    // The colour is saved from whatever is current, so a second start before the end saves the
    // highlight colour itself.
    savedColour = colour;
    colour = highlight;
}

void ZELFRConnectionPath::endHighlight()
{
    // Stopping the timer first keeps a manual end from being followed by a stray callback.
    stopTimer();
    colour = savedColour;
}

void ZELFRConnectionPath::timerCallback()
{
    endHighlight();
}
