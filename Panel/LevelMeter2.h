// One channel's peak meter: a picture lit from the bottom up to a height that
// follows a peak byte the driver updates in shared memory. The meter rises at
// once and falls 2 units a tick (1 near the bottom); it reads the byte every
// 60 ms on the message thread with one plain byte read.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

class LevelMeter2 : public juce::Component, private juce::Timer {
public:
    static constexpr int TickMilliseconds = 60;
    static constexpr int FullScale = 128;

    LevelMeter2();

    // Private copies of both pictures; the meter takes the lit one's size.
    void setImages(const juce::Image& lit, const juce::Image& unlit);
    // The byte to show; the meter never owns it. Both reset the display.
    void setLevelSource(const volatile uint8_t* peak);
    void clearLevelSource();

    int getDisplayLevel() const { return displayLevel; }
    int getLitTop() const { return litTop; }

    // One tick of the meter's ballistics (the timer calls it).
    void tick();

    void paint(juce::Graphics&) override;
    void resized() override;

private:
    void timerCallback() override { tick(); }

    juce::Image currentLit;
    juce::Image currentUnlit;
    juce::Image unscaledLit;
    juce::Image unscaledUnlit;
    const volatile uint8_t* levelSource = nullptr;
    int displayLevel = 0;
    int litTop = 0;
};
