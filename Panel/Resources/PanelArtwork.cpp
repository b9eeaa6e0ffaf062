// pelgar-panel-artwork OUTDIR: draws every picture of the control panel and
// writes them as PNG files into OUTDIR. Runs at build time; the pictures are
// then embedded into the panel. Every position comes from PanelDesign.h, the
// header the widgets lay themselves out from, so the dots, the knob, the
// meters and the buttons of a picture are where the controls go.
#include "Panel/PanelDesign.h"

#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

using juce::Colour;
using juce::Graphics;
using juce::Rectangle;
namespace Routing = PanelDesign::Routing;
namespace Window = PanelDesign::Window;
namespace About = PanelDesign::About;

namespace Palette {
// Lit and unlit variants of each picture share every position and differ only in colour, apart
// from the stroke across a lit "OUT" label.
const Colour background{0xFF1D2126};
const Colour panel{0xFF2B2F35};
const Colour panelLight{0xFF343A41};
const Colour edge{0xFF4A515A};
const Colour recess{0xFF121418};
const Colour text{0xFFC8CDD2};
const Colour dimText{0xFF7D858E};
const Colour amber{0xFFFFB020};
const Colour red{0xFFE02424};
const Colour link{0xFF5AA0FF};
} // namespace Palette

Rectangle<float> toFloat(const PanelDesign::Rect& r)
{
    return {float(r.x), float(r.y), float(r.width), float(r.height)};
}

// Heights are in design units; the transform set in render scales the glyphs along with everything
// else.
juce::Font sans(float height, bool bold = false)
{
    return juce::Font(juce::Font::getDefaultSansSerifFontName(), height,
                      bold ? juce::Font::bold : juce::Font::plain);
}

void text(Graphics& g, const juce::String& s, Rectangle<float> area, float height, Colour colour,
          juce::Justification justification = juce::Justification::centred, bool bold = false)
{
    g.setColour(colour);
    g.setFont(sans(height, bold));
    g.drawText(s, area, justification, false);
}

// ---------------------------------------------------------------------------
// The routing diagram.

void drawPortDot(Graphics& g, int x, int y, bool lit)
{
    // The dot is the 18 x 18 port square shrunk by 1 px a side (16 x 16 at x + 1, y + 1), so the
    // hover tile cut at PortDotTile holds the whole dot.
    const Rectangle<float> dot(float(x) + 1.0f, float(y) + 1.0f, float(Routing::PortSize) - 2.0f,
                               float(Routing::PortSize) - 2.0f);
    g.setColour(lit ? Palette::red : Palette::recess);
    g.fillEllipse(dot);
    g.setColour(lit ? Colour(0xFFFF8A8A) : Colour(0xFF6B7480));
    g.drawEllipse(dot.reduced(0.75f), 1.5f);
    g.setColour(lit ? Colour(0xFFFFD0D0) : Palette::edge);
    g.fillEllipse(dot.withSizeKeepingCentre(6.0f, 6.0f));
}

// A label box: "OUT" over a playback column (struck through when lit: the
// column's routed channels leave the hardware mix), "IN" over a record column,
// and the two fold labels at the bottom.
void drawLabelBox(Graphics& g, const PanelDesign::Rect& where, const juce::String& caption, bool lit,
                  bool strikeWhenLit)
{
    // Reducing by 1.5 keeps the 1.5 px outline inside the rectangle: a 47 x 30 label becomes a 44
    // x 27 box at offset 1.5.
    const auto box = toFloat(where).reduced(1.5f);
    g.setColour(lit ? Colour(0xFF4A3410) : Palette::panelLight);
    g.fillRoundedRectangle(box, 4.0f);
    g.setColour(lit ? Palette::amber : Palette::edge);
    g.drawRoundedRectangle(box, 4.0f, 1.5f);
    text(g, caption, box, 14.0f, lit ? Palette::amber : Palette::dimText, juce::Justification::centred, true);
    if (lit && strikeWhenLit) {
        g.setColour(Palette::red);
        // The strike rises 10 px from left to right through the box's centre, 6 px in from each
        // side.
        g.drawLine(box.getX() + 6.0f, box.getCentreY() + 5.0f, box.getRight() - 6.0f, box.getCentreY() - 5.0f, 2.5f);
    }
}

void drawRouting(Graphics& g, bool lit)
{
    g.fillAll(Palette::background);
    g.setColour(Palette::panel);
    g.fillRect(0, 0, Routing::Width, 38);
    text(g, "FlexROUTE", {22.0f, 6.0f, 200.0f, 28.0f}, 22.0f, Palette::text, juce::Justification::centredLeft, true);
    text(g, "2 + 4", {400.0f, 6.0f, 102.0f, 28.0f}, 16.0f, Palette::dimText, juce::Justification::centredRight, true);

    const int framesTop = 44;
    // Frames end 12 px below the last row's ports: rowY(5) = 113 + 5 * 46 = 343, plus 18 and 12
    // gives 373, above the fold toggles at y 389.
    const int framesBottom = Routing::rowY(Routing::ChannelRows - 1) + Routing::PortSize + 12;
    auto frame = [&](int left, int right, const juce::String& caption) {
        const Rectangle<float> r(float(left), float(framesTop), float(right - left), float(framesBottom - framesTop));
        g.setColour(Palette::panel);
        g.fillRoundedRectangle(r, 6.0f);
        g.setColour(Palette::edge);
        g.drawRoundedRectangle(r, 6.0f, 1.0f);
        text(g, caption, {r.getX(), r.getY() + 2.0f, r.getWidth(), 24.0f}, 15.0f, Palette::text,
             juce::Justification::centred, true);
    };
    // Frame spans, worked: INPUT 37 to 139, WDM 172 to 317 (the OUT label's left to the IN label's
    // right, plus 10 each way), ASIO 346 to 491.
    frame(Routing::HardwareInputX - 62, Routing::HardwareInputX + Routing::PortSize + 22, "INPUT");
    frame(Routing::MuteWdm.x - 10, Routing::WdmRecordLabel.x + Routing::WdmRecordLabel.width + 10, "WDM");
    frame(Routing::MuteAsio.x - 10, Routing::AsioInputLabel.x + Routing::AsioInputLabel.width + 10, "ASIO");

    // The two "OUT" labels are one picture drawn twice: the exclusive toggles
    // of both columns show the WDM column's tiles.
    juce::Image out(juce::Image::ARGB, Routing::MuteWdm.width, Routing::MuteWdm.height, true,
                    juce::SoftwareImageType());
    {
        // Filled with the frame colour first, so the box's rounded corners blend into the column
        // frame; closing the braces releases the context before the image is drawn.
        Graphics tile(out);
        tile.fillAll(Palette::panel);
        drawLabelBox(tile, {0, 0, Routing::MuteWdm.width, Routing::MuteWdm.height}, "OUT", lit, true);
    }
    g.drawImageAt(out, Routing::MuteWdm.x, Routing::MuteWdm.y);
    g.drawImageAt(out, Routing::MuteAsio.x, Routing::MuteAsio.y);
    drawLabelBox(g, Routing::WdmRecordLabel, "IN", false, false);
    drawLabelBox(g, Routing::AsioInputLabel, "IN", false, false);

    for (int row = 0; row < Routing::ChannelRows; ++row) {
        const int y = Routing::rowY(row);
        const Rectangle<float> band(0.0f, float(y), 0.0f, float(Routing::PortSize));
        const auto number = juce::String(row + 1);
        // Midpoint between the playback dot's right edge and the record dot's left edge: (196 + 18
        // + 274) / 2 = 244, and (370 + 18 + 448) / 2 = 418 for ASIO.
        const float wdmMiddle = float(Routing::WdmPlaybackX + Routing::PortSize + Routing::WdmRecordX) / 2.0f;
        const float asioMiddle = float(Routing::AsioOutputX + Routing::PortSize + Routing::AsioInputX) / 2.0f;
        text(g, number, band.withX(wdmMiddle - 15.0f).withWidth(30.0f), 14.0f, Palette::dimText);
        text(g, number, band.withX(asioMiddle - 15.0f).withWidth(30.0f), 14.0f, Palette::dimText);
        // Rows 0 and 1 are marked as hardware and rows 2 to 5 as virtual, at x 494, just right of
        // the ASIO frame's edge at 491.
        text(g, row < 2 ? "HW" : "VIRT", band.withX(494.0f).withWidth(30.0f), 10.0f, Palette::dimText);
        drawPortDot(g, Routing::WdmPlaybackX, y, lit);
        drawPortDot(g, Routing::WdmRecordX, y, lit);
        drawPortDot(g, Routing::AsioOutputX, y, lit);
        drawPortDot(g, Routing::AsioInputX, y, lit);
    }
    // Only the first two rows have a hardware input port; their caption ends at x 93, 6 px left of
    // the dot.
    for (int row = 0; row < Routing::HardwareInputRows; ++row) {
        const int y = Routing::rowY(row);
        text(g, "IN " + juce::String(row + 1), {float(Routing::HardwareInputX - 56), float(y), 50.0f, 18.0f}, 13.0f,
             Palette::text, juce::Justification::centredRight, true);
        drawPortDot(g, Routing::HardwareInputX, y, lit);
    }

    drawLabelBox(g, Routing::MixVirtual12Tile, "MIX 3/4 TO 1/2", lit, false);
    drawLabelBox(g, Routing::MixVirtual34Tile, "MIX 5/6 TO 1/2", lit, false);
}

// ---------------------------------------------------------------------------
// The main window (drawn in the 540 x 580 design space, scaled for the small
// size).

Rectangle<float> windowRect(const Window::Fraction& f)
{
    // Always laid out at the full 540 x 580 design size, so truncation happens in design units and
    // smaller pictures get their scale from render. Example: the monitor knob is 540 * 0.155556 by
    // 580 * 0.144828, both truncated to 84.
    return toFloat(Window::layoutRect(f, float(Window::Width), float(Window::Height)));
}

// One meter: segments from the bottom, green, then yellow, then red. All four
// meters are drawn alike, because the panel cuts every meter's pictures from
// one of them.
void drawMeter(Graphics& g, Rectangle<float> r, bool lit)
{
    g.setColour(Palette::recess);
    g.fillRect(r);
    const float segment = 5.0f;
    const float gap = 2.0f;
    // Segments are 5 px with 2 px gaps; a 294 px tall meter (580 * 0.506897, truncated) holds
    // int(292 / 7) = 41 of them.
    const int count = int((r.getHeight() - gap) / (segment + gap));
    for (int i = 0; i < count; ++i) {
        // This simplifies to r.getBottom() - 7 * (i + 1): segment 0 ends 2 px above the bottom,
        // and each next one sits 7 px higher.
        const float top = r.getBottom() - gap - float(i + 1) * (segment + gap) + gap;
        const float share = float(i) / float(count);
        // The colour follows position i / count: with 41 segments, 0 to 26 are green, 27 to 34
        // yellow (share above 0.65) and 35 to 40 red (share above 0.85).
        Colour c = share > 0.85f ? Colour(0xFFFF3030) : share > 0.65f ? Colour(0xFFFFD030) : Colour(0xFF30D050);
        // Unlit segments keep their hue at 22 % brightness.
        g.setColour(lit ? c : c.withMultipliedBrightness(0.22f));
        g.fillRect(r.getX() + 3.0f, top, r.getWidth() - 6.0f, segment);
    }
}

void drawFaderSlot(Graphics& g, int groupX, int faderX)
{
    const float left = float(groupX + faderX);
    const float top = float(Window::GroupY + Window::FaderY);
    const float centre = left + float(Window::FaderWidth) / 2.0f;
    // Half the thumb's height in integer division (33 / 2 = 16); the track and ticks are inset by
    // it at both ends.
    const float inset = float(Window::ThumbHeight / 2);
    g.setColour(Palette::recess);
    // The track runs from y 126 + 16 - 3 = 139 over 321 - 32 + 6 = 295 px, reaching 3 px past the
    // outer ticks at both ends.
    g.fillRoundedRectangle(centre - 2.5f, top + inset - 3.0f, 5.0f, float(Window::FaderHeight) - 2.0f * inset + 6.0f,
                           2.0f);
    g.setColour(Palette::edge);
    for (int tick = 0; tick <= 10; ++tick) {
        // Eleven ticks spread over 321 - 32 = 289 px from y 142, so the last lands at 431; each
        // runs from 9 to 5 px left of the slot's centre line.
        const float y = top + inset + (float(Window::FaderHeight) - 2.0f * inset) * float(tick) / 10.0f;
        g.drawLine(centre - 9.0f, y, centre - 5.0f, y, 1.0f);
    }
}

void drawKnob(Graphics& g, Rectangle<float> r, bool lit)
{
    const auto centre = r.getCentre();
    // For the 84 x 84 knob: orbit 84 / 2.5 * 0.96 = 32.256 and body radius 38.256, so the disc is
    // about 76.5 px across.
    const float orbit = std::min(r.getWidth(), r.getHeight()) / 2.5f * 0.96f;
    const float body = orbit + 6.0f;
    // The scale: ticks from the start to the end angle, clockwise from 12 o'clock.
    g.setColour(lit ? Palette::amber : Palette::dimText);
    for (int tick = 0; tick <= 10; ++tick) {
        // Subtracting a quarter turn converts the clockwise-from-12 angle into the cos/sin
        // convention (0 points right, y grows down): 1.25 pi becomes lower left and 2.75 pi lower
        // right, a 270 degree sweep.
        const double a = Window::KnobStartAngle + (Window::KnobEndAngle - Window::KnobStartAngle) * tick / 10.0 -
                         3.14159265358979323846 / 2.0;
        const float c = float(std::cos(a)), s = float(std::sin(a));
        g.drawLine(centre.x + c * (body + 3.0f), centre.y + s * (body + 3.0f), centre.x + c * (body + 8.0f),
                   centre.y + s * (body + 8.0f), 1.5f);
    }
    // A radial gradient (last argument true) centred up and left of the middle.
    juce::ColourGradient shade(Colour(0xFF5A616A), centre.x - body / 2.0f, centre.y - body / 2.0f,
                               Colour(0xFF24282D), centre.x + body, centre.y + body, true);
    g.setGradientFill(shade);
    g.fillEllipse(Rectangle<float>(body * 2.0f, body * 2.0f).withCentre(centre));
    g.setColour(lit ? Palette::amber : Palette::recess);
    g.drawEllipse(Rectangle<float>(body * 2.0f, body * 2.0f).withCentre(centre), 2.0f);
}

void drawDisplay(Graphics& g, Rectangle<float> r)
{
    g.setColour(Palette::recess);
    g.fillRoundedRectangle(r.reduced(2.0f), 3.0f);
    g.setColour(Palette::edge);
    g.drawRoundedRectangle(r.reduced(2.0f), 3.0f, 1.0f);
}

void drawMuteButton(Graphics& g, Rectangle<float> r, bool lit)
{
    const auto face = r.reduced(3.0f);
    g.setColour(lit ? Colour(0xFFB01E1E) : Palette::panelLight);
    g.fillRoundedRectangle(face, 5.0f);
    g.setColour(lit ? Colour(0xFFFF6060) : Palette::edge);
    g.drawRoundedRectangle(face, 5.0f, 1.5f);
    text(g, "MUTE", face, 15.0f, lit ? Colour(0xFFFFE0E0) : Palette::dimText, juce::Justification::centred, true);
}

void drawWindow(Graphics& g, bool lit)
{
    g.fillAll(Palette::background);
    g.setColour(Palette::panel);
    g.fillRoundedRectangle(6.0f, 6.0f, float(Window::Width) - 12.0f, float(Window::Height) - 12.0f, 10.0f);
    g.setColour(Palette::edge);
    g.drawRoundedRectangle(6.0f, 6.0f, float(Window::Width) - 12.0f, float(Window::Height) - 12.0f, 10.0f, 1.5f);
    text(g, "pelGar oTone", {0.0f, 20.0f, float(Window::Width), 40.0f}, 30.0f, Palette::text,
         juce::Justification::centred, true);

    const auto inSpan = windowRect(Window::InLeftMeter).getUnion(windowRect(Window::InRightMeter));
    const auto outSpan = windowRect(Window::OutLeftMeter).getUnion(windowRect(Window::OutRightMeter));
    const auto knob = windowRect(Window::MonitorKnob);
    text(g, "INPUT", inSpan.withY(100.0f).withHeight(24.0f), 16.0f, Palette::text, juce::Justification::centred, true);
    text(g, "OUTPUT", outSpan.withY(100.0f).withHeight(24.0f), 16.0f, Palette::text, juce::Justification::centred,
         true);
    // The MONITOR heading sits 60 px above the knob's top and is widened by 30 px on each side.
    text(g, "MONITOR", knob.withY(knob.getY() - 60.0f).withHeight(24.0f).expanded(30.0f, 0.0f), 16.0f, Palette::text,
         juce::Justification::centred, true);

    // The meters, the knob's ticks and ring, and both mute buttons all follow lit, so the on
    // picture shows every one of them lit at once.
    for (auto* f : {&Window::InLeftMeter, &Window::InRightMeter, &Window::OutLeftMeter, &Window::OutRightMeter})
        drawMeter(g, windowRect(*f), lit);
    for (int groupX : {Window::InGroupX, Window::OutGroupX})
        for (int faderX : {Window::LeftFaderX, Window::RightFaderX})
            drawFaderSlot(g, groupX, faderX);
    drawKnob(g, knob, lit);
    for (auto* f : {&Window::InLeftLabel, &Window::InRightLabel, &Window::OutLeftLabel, &Window::OutRightLabel,
                    &Window::MonitorLabel})
        drawDisplay(g, windowRect(*f));
    drawMuteButton(g, windowRect(Window::MuteInButton), lit);
    drawMuteButton(g, windowRect(Window::MuteOutButton), lit);
}

// ---------------------------------------------------------------------------
// Small pictures.

// The fader thumb, drawn in its 22 x 33 design size.
void drawThumb(Graphics& g, bool lit)
{
    // Edges at half pixels put the 1 px outline on pixel centres; the cap fills 21 x 32 inside the
    // 22 x 33 picture.
    const Rectangle<float> cap(0.5f, 0.5f, float(Window::ThumbWidth) - 1.0f, float(Window::ThumbHeight) - 1.0f);
    juce::ColourGradient shade(lit ? Colour(0xFFFFD27A) : Colour(0xFFC4C9CE), 0.0f, 0.0f,
                               lit ? Colour(0xFFB06A10) : Colour(0xFF62686F), 0.0f, cap.getBottom(), false);
    g.setGradientFill(shade);
    g.fillRoundedRectangle(cap, 3.0f);
    g.setColour(Colour(0xFF202326));
    g.drawRoundedRectangle(cap, 3.0f, 1.0f);
    // Four grip lines, two above and two below the white line at y 16.5 that marks the thumb's
    // middle.
    for (float y : {7.0f, 10.0f, 23.0f, 26.0f})
        g.drawLine(4.0f, y, cap.getRight() - 3.5f, y, 1.0f);
    g.setColour(juce::Colours::white);
    g.drawLine(2.0f, float(Window::ThumbHeight) / 2.0f, cap.getRight() - 1.5f, float(Window::ThumbHeight) / 2.0f, 1.0f);
}

void drawLogo(Graphics& g)
{
    const float size = float(PanelDesign::LogoSize);
    // A 240 px disc inset 8 px; the ring is drawn 6 px inside it with a 12 px stroke.
    const Rectangle<float> disc(8.0f, 8.0f, size - 16.0f, size - 16.0f);
    g.setColour(Palette::panel);
    g.fillEllipse(disc);
    g.setColour(Palette::amber);
    g.drawEllipse(disc.reduced(6.0f), 12.0f);
    // The text bands are the disc trimmed: y 38 to 208 for the large letters and 158 to 208 for
    // the smaller word, each centred in its own band.
    text(g, "pG", disc.withTrimmedBottom(40.0f).withTrimmedTop(30.0f), 110.0f, Palette::text,
         juce::Justification::centred, true);
    text(g, "oTone", disc.withTrimmedTop(150.0f).withTrimmedBottom(40.0f), 34.0f, Palette::amber,
         juce::Justification::centred, true);
}

// Drawn both into the About picture and into the separate link picture, so both show the same text
// in the same font.
constexpr const char* LinkText = "www.pelgar.example";

void drawLink(Graphics& g, Rectangle<float> r)
{
    g.setColour(Palette::link);
    g.setFont(sans(12.0f));
    g.drawText(LinkText, r, juce::Justification::centredLeft, false);
    // The underline stops at the text's width or the area's width, whichever is less, 1 px above
    // the area's bottom.
    const float width = std::min(r.getWidth(), sans(12.0f).getStringWidthFloat(LinkText));
    g.drawLine(r.getX(), r.getBottom() - 1.0f, r.getX() + width, r.getBottom() - 1.0f, 1.0f);
}

void drawAbout(Graphics& g)
{
    g.fillAll(Palette::background);
    text(g, "pelGar oTone", {24.0f, 20.0f, 260.0f, 34.0f}, 28.0f, Palette::text, juce::Justification::centredLeft, true);
    text(g, "Control Panel", {24.0f, 54.0f, 260.0f, 20.0f}, 15.0f, Palette::dimText, juce::Justification::centredLeft);
    text(g, "Copyright (c) 2026 pelGar. All rights reserved.", {24.0f, 96.0f, 260.0f, 16.0f}, 11.0f, Palette::dimText,
         juce::Justification::centredLeft);
    text(g, "pelGar oTone is a trademark of pelGar.", {24.0f, 112.0f, 260.0f, 16.0f}, 11.0f, Palette::dimText,
         juce::Justification::centredLeft);
    // Drawn over About::Link but only LinkPicture's 13 px tall and 1 px lower, spanning y 144 to
    // 157.
    drawLink(g, toFloat(About::Link).withHeight(float(About::LinkPicture.height)).translated(0.0f, 1.0f));

    // The device itself, seen from the front.
    const Rectangle<float> device(300.0f, 36.0f, 200.0f, 120.0f);
    g.setColour(Palette::panel);
    g.fillRoundedRectangle(device, 8.0f);
    g.setColour(Palette::edge);
    g.drawRoundedRectangle(device, 8.0f, 1.5f);
    text(g, "pelGar oTone", device.withHeight(26.0f).translated(0.0f, 6.0f), 13.0f, Palette::text,
         juce::Justification::centred, true);
    // Four level bars on the device face, each an 8 x 70 recess lit green from y 110 to 135.
    for (float x : {318.0f, 330.0f, 460.0f, 472.0f}) {
        g.setColour(Palette::recess);
        g.fillRect(x, 66.0f, 8.0f, 70.0f);
        g.setColour(Colour(0xFF30D050));
        g.fillRect(x + 1.0f, 110.0f, 6.0f, 25.0f);
    }
    g.setColour(Colour(0xFF4A5058));
    g.fillEllipse(378.0f, 72.0f, 44.0f, 44.0f);
    g.setColour(Palette::amber);
    g.fillEllipse(382.0f, 104.0f, 6.0f, 6.0f);
    g.setColour(Palette::edge);
    g.drawRect(0, 0, About::Width, About::Height, 1);
}

void drawCloseButton(Graphics& g, bool lit)
{
    const Rectangle<float> r(0.5f, 0.5f, float(About::CloseButton.width) - 1.0f, float(About::CloseButton.height) - 1.0f);
    g.setColour(lit ? Colour(0xFF808080) : Palette::background);
    g.fillRoundedRectangle(r, 3.0f);
    g.setColour(Colour(0xFF808080));
    g.drawRoundedRectangle(r, 3.0f, 1.0f);
    text(g, "CLOSE", r, 11.0f, lit ? juce::Colours::white : Colour(0xFF808080), juce::Justification::centred, true);
}

// ---------------------------------------------------------------------------

using Painter = std::function<void(Graphics&)>;

// Draws at design size designW x designH into a width x height picture.
juce::Image render(int width, int height, int designW, int designH, const Painter& paint)
{
    // A cleared ARGB software image, so areas left unpainted stay transparent in the PNG.
    juce::Image image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    Graphics g(image);
    // Scales design coordinates into the output: the small window is 0.5 both ways, while the 17 x
    // 25 thumb is 17 / 22 = 0.773 across and 25 / 33 = 0.758 down.
    g.addTransform(juce::AffineTransform::scale(float(width) / float(designW), float(height) / float(designH)));
    paint(g);
    return image;
}

bool write(const juce::File& folder, const char* name, const juce::Image& image)
{
    const auto file = folder.getChildFile(name);
    // Deleted first because FileOutputStream writes at the end of an existing file; without this a
    // rerun would append to the old PNG.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    // A failed open or encode prints the path and returns false; main stops there, and files
    // already written stay.
    if (!out.openedOk() || !png.writeImageToStream(image, out)) {
        std::fprintf(stderr, "pelgar-panel-artwork: cannot write %s\n", file.getFullPathName().toRawUTF8());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Exit code 2 for wrong usage, 1 for a folder or write failure, and 0 when every picture is
    // written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: pelgar-panel-artwork OUTDIR\n");
        return 2;
    }
    // A relative OUTDIR resolves against the current directory, and an absolute one is used as
    // given. createDirectory also makes missing parents and succeeds when the folder already
    // exists.
    const juce::File folder(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
    if (!folder.createDirectory()) {
        std::fprintf(stderr, "pelgar-panel-artwork: cannot create %s\n", argv[1]);
        return 1;
    }

    // Each factory returns a painter that captures lit by value, so the table can hold on and off
    // variants of one drawing.
    auto routing = [](bool lit) { return [lit](Graphics& g) { drawRouting(g, lit); }; };
    auto window = [](bool lit) { return [lit](Graphics& g) { drawWindow(g, lit); }; };
    auto thumb = [](bool lit) { return [lit](Graphics& g) { drawThumb(g, lit); }; };
    const int rw = Routing::Width, rh = Routing::Height;
    const int ww = Window::Width, wh = Window::Height;
    const int tw = Window::ThumbWidth, th = Window::ThumbHeight;

    struct Picture {
        const char* name;
        int width, height, designWidth, designHeight;
        Painter paint;
    };
    // Each entry gives the file name, the output size and the design size. The 150 and 200 window
    // pictures are both rendered at full size and the 100 ones at half; the thumb comes in 22 x
    // 33, 17 x 25 and 11 x 17.
    const Picture pictures[] = {
        {"fr_routing_2plus4_off.png", rw, rh, rw, rh, routing(false)},
        {"fr_routing_2plus4_on.png", rw, rh, rw, rh, routing(true)},
        {"100_windows_off.png", Window::SmallWidth, Window::SmallHeight, ww, wh, window(false)},
        {"100_windows_on.png", Window::SmallWidth, Window::SmallHeight, ww, wh, window(true)},
        {"150_windows_off.png", ww, wh, ww, wh, window(false)},
        {"150_windows_on.png", ww, wh, ww, wh, window(true)},
        {"200_windows_off.png", ww, wh, ww, wh, window(false)},
        {"200_windows_on.png", ww, wh, ww, wh, window(true)},
        {"200_knob_off.png", tw, th, tw, th, thumb(false)},
        {"200_knob_on.png", tw, th, tw, th, thumb(true)},
        {"150_knob_off.png", 17, 25, tw, th, thumb(false)},
        {"150_knob_on.png", 17, 25, tw, th, thumb(true)},
        {"100_knob_off.png", 11, 17, tw, th, thumb(false)},
        {"100_knob_on.png", 11, 17, tw, th, thumb(true)},
        {"zel.png", PanelDesign::LogoSize, PanelDesign::LogoSize, PanelDesign::LogoSize, PanelDesign::LogoSize,
         drawLogo},
        {"about.png", About::Width, About::Height, About::Width, About::Height, drawAbout},
        {"about_close.png", About::CloseButton.width, About::CloseButton.height, About::CloseButton.width,
         About::CloseButton.height, [](Graphics& g) { drawCloseButton(g, false); }},
        {"about_close_on.png", About::CloseButton.width, About::CloseButton.height, About::CloseButton.width,
         About::CloseButton.height, [](Graphics& g) { drawCloseButton(g, true); }},
        {"about_link.png", About::LinkPicture.width, About::LinkPicture.height, About::LinkPicture.width,
         About::LinkPicture.height,
         [](Graphics& g) { drawLink(g, toFloat(About::LinkPicture)); }},
    };
    // Pictures are written in table order, and the first failure ends the run with exit code 1.
    for (const auto& p : pictures)
        if (!write(folder, p.name, render(p.width, p.height, p.designWidth, p.designHeight, p.paint)))
            return 1;
    return 0;
}
