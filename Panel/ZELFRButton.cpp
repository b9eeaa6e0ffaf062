/*
 * A routing port button holding its group, channel, design rectangle and destination and linked
 * flags.
 */
#include "Panel/ZELFRButton.h"

ZELFRButton::ZELFRButton(int group, int channel, const juce::String& name, const juce::Image& normal,
                         const juce::Image& hover)
    : juce::ImageButton(name), portGroup(group), portChannel(channel)
{
    // The final 0 makes the whole button rectangle take the mouse, whatever the image's
    // transparency.
    setImages(true, true, true, normal, 1.0f, juce::Colours::transparentBlack, hover, 1.0f,
              juce::Colours::transparentBlack, normal, 1.0f, juce::Colours::transparentBlack, 0.0f);
}

void ZELFRButton::setDesignBounds(int x, int y, int width, int height)
{
    designBounds = {height, width, x, y, 0};
}

void ZELFRButton::setLinkedSource(bool linked)
{
    // Cleared first, so a destination always ends unlinked.
    isLinkedSourcePort = false;
    if (!isDestinationPort)
        isLinkedSourcePort = linked;
}
