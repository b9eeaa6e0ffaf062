/*
 * Stores an image button's unscaled design rectangle and answers its scaled bounds on demand.
 */
#include "Panel/ZELImageButton.h"

ZELImageButton::ZELImageButton(const juce::String& name) : juce::ImageButton(name) {}

void ZELImageButton::setDesignBounds(int x, int y, int width, int height)
{
    designBounds = {height, width, x, y, 0};
}
