/*
 * Paints the main window's menu bar through three look-and-feel overrides. The routing highlight
 * is read at paint time from the bar's direct parent through StatusBlockHolder. It therefore
 * changes only when the bar repaints, and a bar held by any other parent draws it plain.
 */
#include "Panel/PopupMenuLookandFeel.h"

#include "Shared/StatusBlock.h"

#include <cmath>

namespace {
const juce::Colour BarColour{0xFFD3D3D3};
const juce::Colour RoutingActiveColour{0xFF808080};
const juce::Colour TitleColour{0xFF000000};
constexpr int TitlePadding = 20;

bool routingActive(const juce::MenuBarComponent& bar)
{
    const auto* holder = dynamic_cast<const StatusBlockHolder*>(bar.getParentComponent());
    if (holder == nullptr)
        return false;
    const StatusBlock* block = holder->getMappedStatusBlock();
    return block != nullptr && block->RoutingActive != 0;
}
} // namespace

void PopupMenuLookandFeel::drawMenuBarBackground(juce::Graphics& g, int width, int height, bool,
                                                 juce::MenuBarComponent&)
{
    g.setColour(BarColour);
    g.fillRect(0, 0, width, height);
}

// The text width is rounded up and 20 px is added; drawMenuBarItem centres the title, leaving
// about 10 px on each side.
int PopupMenuLookandFeel::getMenuBarItemWidth(juce::MenuBarComponent& bar, int itemIndex, const juce::String& itemText)
{
    return int(std::ceil(getMenuBarFont(bar, itemIndex, itemText).getStringWidthFloat(itemText))) + TitlePadding;
}

void PopupMenuLookandFeel::drawMenuBarItem(juce::Graphics& g, int width, int height, int, const juce::String& itemText,
                                           bool, bool, bool, juce::MenuBarComponent& bar)
{
    // Matched on the exact title text, not on the item index.
    if (itemText == "FlexROUTE" && routingActive(bar)) {
        g.setColour(RoutingActiveColour);
        g.fillRoundedRectangle(0.0f, 0.0f, float(width), float(height), 2.0f);
    }
    g.setColour(TitleColour);
    g.drawText(itemText, 0, 0, width, height, juce::Justification::centred, false);
}
