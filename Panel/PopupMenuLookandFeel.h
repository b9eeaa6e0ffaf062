// The main window's menu bar: a plain light-grey bar with black titles; the
// "FlexROUTE" title gets a grey rounded background while the driver reports
// routing active.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

struct StatusBlock;

// Implemented by the component that holds the menu bar: the driver's status
// block while it is mapped, else none.
class StatusBlockHolder {
public:
    virtual ~StatusBlockHolder() = default;
    virtual const StatusBlock* getMappedStatusBlock() const = 0;
};

class PopupMenuLookandFeel : public juce::LookAndFeel_V4 {
public:
    void drawMenuBarBackground(juce::Graphics&, int width, int height, bool isMouseOverBar,
                               juce::MenuBarComponent&) override;
    int getMenuBarItemWidth(juce::MenuBarComponent&, int itemIndex, const juce::String& itemText) override;
    void drawMenuBarItem(juce::Graphics&, int width, int height, int itemIndex, const juce::String& itemText,
                         bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar, juce::MenuBarComponent&) override;
};
