// The routing dialog's window: titled "FlexROUTE" with the native title bar,
// closed by Escape, resizable by its edges (no corner resizer) between half
// and twice the routing picture's size, always in the picture's proportions.
// It opens at 70 % of the picture. The dialog stays its owner's.
#pragma once

#include "Panel/FlexRouteDialog.h"

#include <juce_gui_basics/juce_gui_basics.h>

class FlexRouteWindow : public juce::DialogWindow {
public:
    explicit FlexRouteWindow(FlexRouteDialog& dialog);
    ~FlexRouteWindow() override;

    void closeButtonPressed() override { setVisible(false); }
};
