// The About box: its picture, one line of text (product and version) drawn
// over it, a close button and a link to the maker's page (the link's text is
// part of the picture).
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class AboutWindow : public juce::Component, private juce::Button::Listener {
public:
    static constexpr const char* MakerAddress = "https://pelgar.example/";

    AboutWindow(const juce::String& text, int x, int y);
    ~AboutWindow() override;

    // The component takes the picture's size.
    void setBackground(const juce::Image& picture);
    void setCloseButtonImages(const juce::Image& normal, const juce::Image& hoverAndDown);
    void addLink(const juce::String& address = MakerAddress);
    // The three above from the embedded pictures.
    void useResources();

    juce::ImageButton& getCloseButton() { return closeButton; }
    juce::HyperlinkButton& getLink() { return link; }

    void paint(juce::Graphics&) override;

private:
    void buttonClicked(juce::Button*) override;

    juce::String text;
    int textX, textY;
    juce::Image background;
    juce::ImageButton closeButton;
    juce::HyperlinkButton link;
};
