/*
 * Broadcasts ClickedMessage once for each mouse release on the tray icon.
 */
#include "Panel/ZELSystemTrayIconComponent.h"

void ZELSystemTrayIconComponent::mouseUp(const juce::MouseEvent&)
{
    sendActionMessage(ClickedMessage);
}
