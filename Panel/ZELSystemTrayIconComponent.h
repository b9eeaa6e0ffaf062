// The panel's icon in the notification area. A release of any mouse button
// on it sends "try_icon_clicked" to its action listeners; presses and double
// clicks do nothing (a double click therefore sends the message twice, once
// per release).
#pragma once

#include <juce_events/juce_events.h>
#include <juce_gui_extra/juce_gui_extra.h>

class ZELSystemTrayIconComponent : public juce::SystemTrayIconComponent, public juce::ActionBroadcaster {
public:
    static constexpr const char* ClickedMessage = "try_icon_clicked";

    ZELSystemTrayIconComponent() = default;

    void mouseDown(const juce::MouseEvent&) override {}
    void mouseUp(const juce::MouseEvent&) override;
    void mouseDoubleClick(const juce::MouseEvent&) override {}
};
