/*
 * Shows the About box: a fixed-size picture, an optional line of text drawn over it, an image
 * close button and an invisible link over the picture. useResources calls setBackground,
 * setCloseButtonImages and addLink with the embedded pictures; only the close button reports
 * clicks here.
 */
#include "Panel/AboutWindow.h"

#include "Panel/PanelDesign.h"

#include <BinaryData.h>

namespace About = PanelDesign::About;

namespace {
const juce::Colour OutlineAndText{0xFF808080};
}

AboutWindow::AboutWindow(const juce::String& aboutText, int x, int y) : text(aboutText), textX(x), textY(y)
{
    closeButton.addListener(this);
}

AboutWindow::~AboutWindow()
{
    closeButton.removeListener(this);
}

void AboutWindow::setBackground(const juce::Image& picture)
{
    background = picture;
    // The component's size comes from the picture, so the text and button positions are in the
    // picture's pixels.
    setSize(picture.getWidth(), picture.getHeight());
}

void AboutWindow::setCloseButtonImages(const juce::Image& normal, const juce::Image& hoverAndDown)
{
    const auto none = juce::Colours::transparentBlack;
    // The button is sized to its normal image; the hover-and-down image serves both the over and
    // the down states.
    closeButton.setImages(true, true, true, normal, 1.0f, none, hoverAndDown, 1.0f, none, hoverAndDown, 1.0f, none);
    closeButton.setTopLeftPosition(About::CloseButton.x, About::CloseButton.y);
    addAndMakeVisible(closeButton);
}

void AboutWindow::addLink(const juce::String& address)
{
    // The link has no text of its own, so only its bounds over the picture make it clickable; the
    // tooltip shows the address.
    link.setButtonText({});
    link.setURL(juce::URL(address));
    link.setTooltip(address);
    link.setBounds(About::Link.x, About::Link.y, About::Link.width, About::Link.height);
    addAndMakeVisible(link);
}

void AboutWindow::useResources()
{
    setBackground(juce::ImageCache::getFromMemory(BinaryData::about_png, BinaryData::about_pngSize));
    setCloseButtonImages(
        juce::ImageCache::getFromMemory(BinaryData::about_close_png, BinaryData::about_close_pngSize),
        juce::ImageCache::getFromMemory(BinaryData::about_close_on_png, BinaryData::about_close_on_pngSize));
    addLink();
}

void AboutWindow::paint(juce::Graphics& g)
{
    g.setColour(OutlineAndText);
    g.drawRect(getLocalBounds(), 1);
    if (background.isValid())
        g.drawImageAt(background, 0, 0);
    if (text.isEmpty())
        return;
    g.setColour(OutlineAndText);
    // At most one line, left-justified in the design's text box, starting at the position given to
    // the constructor.
    g.drawFittedText(text, textX, textY, About::TextWidth, About::TextHeight, juce::Justification::left, 1);
}

void AboutWindow::buttonClicked(juce::Button* button)
{
    if (button != &closeButton)
        return;
    // Ends the enclosing dialog's modal loop with result 0; outside a DialogWindow the click does
    // nothing.
    if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
        window->exitModalState(0);
}
