// The dB read-outs' look: the largest whole font height, at most 20, at which
// the widest read-out ("-63.5 dB") fits the label's width.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class ZELdBLabelLookAndFeel : public juce::LookAndFeel_V4 {
public:
    static constexpr float LargestHeight = 20.0f;
    // Labels too narrow for the sample text at any readable height get this.
    static constexpr float SmallestHeight = 6.0f;

    ZELdBLabelLookAndFeel();

    juce::Font getLabelFont(juce::Label&) override;

private:
    juce::Font measuringFont;
    const juce::String sampleText{"-63.5 dB"};
};
