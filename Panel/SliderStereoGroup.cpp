/*
 * Runs a pair of vertical faders that can be linked. The constructor makes this object the
 * listener of both faders and starts the tick timer. scaleLayout stores the scaled geometry, and
 * resized applies it, then derives the link strip and the pixel step from it. The link state is
 * set by mouse move and press, and by tick while no button is held; sliderValueChanged uses it to
 * carry one fader's change over to the other. That change is measured from lastLeftValue and
 * lastRightValue, so every change made without notification must be followed by rememberValues.
 */
#include "Panel/SliderStereoGroup.h"

#include "Panel/PanelDesign.h"

namespace Window = PanelDesign::Window;

SliderStereoGroup::SliderStereoGroup(const juce::String& name) : juce::Component(name)
{
    // The design layout is filled before it is copied, so a resized that comes before any
    // scaleLayout still places the faders at their unscaled design sizes.
    resetLayout();
    scaled = design;
    for (auto* fader : {&left, &right}) {
        fader->addListener(this);
        addAndMakeVisible(fader);
        fader->setScrollWheelEnabled(true);
        // A press on the track does not move the thumb there; drags are relative.
        fader->setSliderSnapsToMousePosition(false);
    }
    // Drives tick every 200 ms for the life of the group.
    startTimer(TickMilliseconds);
}

SliderStereoGroup::~SliderStereoGroup()
{
    for (auto* fader : {&left, &right}) {
        fader->removeListener(this);
        // Clears each fader's pointer to the shared look before the faders go away with the group.
        fader->setLookAndFeel(nullptr);
    }
}

void SliderStereoGroup::setupFaders(const FaderSetup& setup)
{
    for (auto* fader : {&left, &right}) {
        fader->setColour(juce::Slider::backgroundColourId, setup.background);
        fader->setColour(juce::Slider::trackColourId, setup.track);
        fader->setSliderStyle(juce::Slider::LinearVertical);
        fader->setRange(setup.minimum, setup.maximum, setup.interval);
        fader->setTextBoxStyle(juce::Slider::NoTextBox, false, 1, 1);
        // The value is set without notification, so setup broadcasts nothing; the last values are
        // reset to 0 below to match it.
        fader->setValue(0.0, juce::dontSendNotification);
        fader->setLookAndFeel(setup.lookAndFeel);
    }
    // Kept so scaleLayout can rescale the thumbs and tick can switch them.
    faderLookAndFeel = setup.lookAndFeel;
    defaultValue = setup.defaultValue;
    lastLeftValue = 0.0;
    lastRightValue = 0.0;
}

void SliderStereoGroup::setValues(double leftValue, double rightValue)
{
    left.setValue(leftValue, juce::dontSendNotification);
    right.setValue(rightValue, juce::dontSendNotification);
    rememberValues();
}

void SliderStereoGroup::resetLayout()
{
    design = {Window::FaderHeight, Window::FaderWidth, double(Window::LeftFaderX), double(Window::RightFaderX),
              Window::FaderY};
}

void SliderStereoGroup::setDesignBounds(int x, int y, int yOffset)
{
    designX = x;
    designY = y;
    designYOffset = yOffset;
}

juce::Rectangle<int> SliderStereoGroup::scaleLayout(double sx, double sy)
{
    // This is the scaled bottom minus the scaled top, e.g. height 300, y 20, sy 0.5 gives 160 - 10
    // = 150; a result of 0 leaves the fader layout and thumbs as they were.
    const int height = juce::roundToInt((design.height + design.y) * sy - design.y * sy);
    if (height != 0) {
        scaled.height = height;
        scaled.leftX = juce::roundToInt(design.leftX * sx);
        scaled.rightX = juce::roundToInt(design.rightX * sx);
        scaled.y = juce::roundToInt(design.y * sy);
        scaled.width = juce::roundToInt((design.width + design.leftX) * sx - design.leftX * sx);
        if (faderLookAndFeel != nullptr)
            faderLookAndFeel->scaleThumbs(sx, sy);
    }
    // Only the y offset is added after scaling, unscaled: designY 10, sy 2 and offset 20 give a
    // top of 40.
    return {juce::roundToInt(designX * sx), juce::roundToInt(designY * sy) + designYOffset,
            juce::roundToInt((Window::GroupWidth + designX) * sx - designX * sx),
            juce::roundToInt((Window::GroupHeight + designY) * sy - designY * sy)};
}

void SliderStereoGroup::resized()
{
    // The rectangles come from the last scaleLayout, or from the unscaled design before any.
    left.setBounds(int(scaled.leftX), scaled.y, scaled.width, scaled.height);
    right.setBounds(int(scaled.rightX), scaled.y, scaled.width, scaled.height);

    // The strip from 2 pixels right of the left fader's centre line to the
    // right fader's centre line.
    const int leftCentre = left.getX() + left.getWidth() / 2;
    const int rightCentre = right.getX() + right.getWidth() / 2;
    // The strip starts 2 pixels above the right fader's top and is as tall as the left fader; e.g.
    // centres 20 and 50 give x 22 and width 28, ending on the right centre.
    linkArea = {leftCentre + linkMargin, right.getY() - linkMargin, rightCentre - leftCentre - linkMargin,
                left.getHeight()};

    const bool linear = right.getSliderStyle() == juce::Slider::LinearVertical ||
                        right.getSliderStyle() == juce::Slider::LinearHorizontal;
    // The pixel distance between the positions of values 0 and 0.5; linkedStep uses it only when
    // the faders have no interval.
    linkStep = linear ? right.getPositionOfValue(0.0) - right.getPositionOfValue(0.5) : 0.0f;
}

void SliderStereoGroup::mouseMove(const juce::MouseEvent& e)
{
    linkHover = linkArea.contains(e.getPosition());
}

void SliderStereoGroup::mouseDown(const juce::MouseEvent& e)
{
    // Checked again at the press, because tick freezes the link state while a button is held, so a
    // drag started on the strip stays linked wherever it goes.
    linkHover = linkArea.contains(e.getPosition());
}

void SliderStereoGroup::mouseDrag(const juce::MouseEvent& e)
{
    if (!linkHover)
        return;
    // Measured from the press point, not from the previous event, so every drag event whose
    // pointer is off the press row steps once more; upward (negative y) steps up.
    const int offset = juce::roundToInt(e.position.y - e.mouseDownPosition.y);
    if (offset != 0)
        linkedStep(offset < 0);
}

void SliderStereoGroup::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // A negative deltaY steps up.
    if (linkHover && wheel.deltaY != 0.0f)
        linkedStep(wheel.deltaY < 0.0f);
}

void SliderStereoGroup::mouseDoubleClick(const juce::MouseEvent&)
{
    // setValues also resets the last values, so the next linked move is measured from the default.
    setValues(defaultValue, defaultValue);
    sendActionMessage(updateMessage);
}

// One interval of the faders (the pixel step only for faders without one):
// the faders snap to their interval, so any smaller step would leave them
// where they are.
void SliderStereoGroup::linkedStep(bool up)
{
    const double interval = right.getInterval();
    const double step = (interval > 0.0 ? interval : double(linkStep)) * (up ? 1.0 : -1.0);
    // Both are set without notification, so sliderValueChanged does not fire and carry the step a
    // second time; each value is clamped to the range on its own.
    right.setValue(right.getValue() + step, juce::dontSendNotification);
    left.setValue(left.getValue() + step, juce::dontSendNotification);
    rememberValues();
    sendActionMessage(updateMessage + (up ? "+" : "-"));
}

void SliderStereoGroup::sliderValueChanged(juce::Slider* moved)
{
    // Example: left moves from its last 0.4 to 0.5, so right goes from 0.3 to 0.4; it is set
    // without notification, so the listener is not entered again.
    if (linkHover) {
        juce::Slider& other = moved == &left ? right : left;
        const double delta = moved->getValue() - (moved == &left ? lastLeftValue : lastRightValue);
        other.setValue(other.getValue() + delta, juce::dontSendNotification);
    }
    // The new values become the baseline of the next delta.
    rememberValues();
    sendActionMessage(updateMessage);
}

void SliderStereoGroup::sliderDragStarted(juce::Slider*)
{
    // The drag's first delta is then measured from where the drag began.
    rememberValues();
}

void SliderStereoGroup::rememberValues()
{
    lastLeftValue = left.getValue();
    lastRightValue = right.getValue();
}

void SliderStereoGroup::tick()
{
    // While a button is held the state stays as it was at the press.
    if (!anyMouseButtonHeld())
        linkHover = linkArea.contains(pointerPosition());
    const bool linked = linkHover;
    // Repaints happen only when the state flips, not on every tick.
    if (linked == lastLinked)
        return;
    lastLinked = linked;
    // Switches the shared look's idle thumb, so both faders are repainted to show it.
    if (faderLookAndFeel != nullptr)
        faderLookAndFeel->showLinkedThumb(linked);
    left.repaint();
    right.repaint();
}

juce::Point<int> SliderStereoGroup::pointerPosition() const
{
    return getMouseXYRelative();
}

bool SliderStereoGroup::anyMouseButtonHeld() const
{
    // True if the main mouse source is dragging or any button is down in the current modifiers.
    return juce::Desktop::getInstance().getMainMouseSource().isDragging() ||
           juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown();
}
