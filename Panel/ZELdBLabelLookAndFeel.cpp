/*
 * Picks the dB labels' font height by shrinking a shared measuring font until the sample text
 * fits.
 */
#include "Panel/ZELdBLabelLookAndFeel.h"

ZELdBLabelLookAndFeel::ZELdBLabelLookAndFeel() : measuringFont(8.0f) {}

juce::Font ZELdBLabelLookAndFeel::getLabelFont(juce::Label& label)
{
    // The measuring font is shared by every label using this look.
    const juce::MessageManagerLock lock(juce::Thread::getCurrentThread());
    // Without the lock, the measuring font is returned at whatever height it was last left.
    if (!lock.lockWasGained())
        return measuringFont;

    float height = LargestHeight;
    measuringFont.setHeight(height);
    // Drops one unit at a time from 20 and stops at 6; e.g. a text that fits at 14 but not at 15
    // stops at 14.
    while (height > SmallestHeight && measuringFont.getStringWidthFloat(sampleText) > float(label.getWidth())) {
        height -= 1.0f;
        measuringFont.setHeight(height);
    }
    return juce::Font(height);
}
