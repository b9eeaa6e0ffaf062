/*
 * Keeps a window's base-class limits on its picture area only: checkBounds strips the border and
 * menu bar from the proposed bounds, lets the base class constrain what is left, then adds them
 * back.
 */
#include "Panel/BorderBoundsConstrainer.h"

#include <algorithm>

BorderBoundsConstrainer::BorderBoundsConstrainer()
{
    // Open limits, no onscreen minimum and no fixed ratio, so the base class constrains nothing
    // until the owner sets its own rules.
    setSizeLimits(0, 0, 0x3FFFFFFF, 0x3FFFFFFF);
    setMinimumOnscreenAmounts(0, 0, 0, 0);
    setFixedAspectRatio(0.0);
}

void BorderBoundsConstrainer::checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                                          const juce::Rectangle<int>& limits, bool isStretchingTop,
                                          bool isStretchingLeft, bool isStretchingBottom, bool isStretchingRight)
{
    const auto proposed = bounds.getPosition();

    // The client area, then the picture area below the menu bar.
    bounds = {bounds.getX() + border.left, bounds.getY() + border.top,
              bounds.getWidth() - border.left - border.right, bounds.getHeight() - border.top - border.bottom};
    // Clamped so a window shorter than the menu bar never gets a negative picture height.
    const int strip = std::min(menuBarHeight, bounds.getHeight());
    bounds = {bounds.getX(), bounds.getY() + strip, bounds.getWidth(), bounds.getHeight() - strip};

    juce::ComponentBoundsConstrainer::checkBounds(bounds, previousBounds, limits, isStretchingTop, isStretchingLeft,
                                                  isStretchingBottom, isStretchingRight);

    const int width = bounds.getWidth() + border.left + border.right;
    // The full menuBarHeight is added back even when less was stripped. Example: border top 30,
    // other sides 8, bar 20, proposed 500x400 with nothing changed by the base class gives 484x342
    // inside and 500x400 again.
    const int height = bounds.getHeight() + menuBarHeight + border.top + border.bottom;
    // Continuing the example with a previous window at 100,100 and 400x300, a stretch centres the
    // new size there: x = 100+200-250 = 50, y = 100+150-200 = 50. A plain move keeps the proposed
    // position.
    if (isStretchingTop || isStretchingLeft || isStretchingBottom || isStretchingRight)
        bounds = {previousBounds.getX() + previousBounds.getWidth() / 2 - width / 2,
                  previousBounds.getY() + previousBounds.getHeight() / 2 - height / 2, width, height};
    else
        bounds = {proposed.x, proposed.y, width, height};
}
