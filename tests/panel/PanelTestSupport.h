// What the panel tests share: JUCE set up once for the whole program, a
// message loop to pump, a listener that records action messages, and mouse
// events made the way JUCE makes them for a component.
#pragma once

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

namespace PanelTest {

// Runs the message loop for a while: timers fire, action messages arrive.
void pump(int milliseconds = 20);

class MessageRecorder : public juce::ActionListener {
public:
    void actionListenerCallback(const juce::String& message) override { messages.push_back(message.toStdString()); }
    std::vector<std::string> messages;
};

inline const juce::ModifierKeys NoButton{};
inline const juce::ModifierKeys LeftButton{juce::ModifierKeys::leftButtonModifier};

// An event on component at position (in component's coordinates), as JUCE
// delivers it to that component and to its mouse listeners.
juce::MouseEvent mouseEvent(juce::Component& component, juce::Point<float> position,
                            juce::ModifierKeys mods = LeftButton, int clicks = 1,
                            juce::Point<float> downPosition = {-1.0f, -1.0f});

// A picture of a component as its paint draws it (children included).
juce::Image snapshot(juce::Component& component);

} // namespace PanelTest
