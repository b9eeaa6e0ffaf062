/*
 * Shows a dialog owned elsewhere without taking ownership; the destructor detaches it, so only the
 * window is torn down.
 */
#include "Panel/FlexRouteWindow.h"

#include "Panel/PanelDesign.h"

namespace Routing = PanelDesign::Routing;

FlexRouteWindow::FlexRouteWindow(FlexRouteDialog& dialog)
    : juce::DialogWindow("FlexROUTE", juce::Colours::black, true, true)
{
    setUsingNativeTitleBar(true);
    // Opens at 366 x 309 (integer math); the window then fits itself around the dialog.
    dialog.setSize(Routing::Width * 7 / 10, Routing::Height * 7 / 10);
    setContentNonOwned(&dialog, true);
    setResizable(true, false);
    setResizeLimits(juce::roundToInt(Routing::Width / 2.0), juce::roundToInt(Routing::Height / 2.0),
                    Routing::Width * 2, Routing::Height * 2);
    getConstrainer()->setFixedAspectRatio(double(Routing::Width) / Routing::Height);
}

FlexRouteWindow::~FlexRouteWindow()
{
    clearContentComponent();
}
