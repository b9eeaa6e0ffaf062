// The panel's design coordinates: where every control sits in the unscaled
// pictures. The widgets lay themselves out from these numbers and the artwork
// program draws the pictures from the same numbers, so a dot, a knob or a
// meter in a picture is always where the control over it is placed.
// Plain C++ (no JUCE), so that both sides include it.
#pragma once

namespace PanelDesign {

struct Rect {
    int x, y, width, height;
};

// ---------------------------------------------------------------------------
// The routing dialog's picture (524 x 442).
namespace Routing {
constexpr int Width = 524;
constexpr int Height = 442;

// Ports: 18 x 18 squares over the connection dots, one row per channel.
constexpr int PortSize = 18;
constexpr int HardwareInputRows = 2;
constexpr int ChannelRows = 6;
constexpr int FirstRowY = 113;
constexpr int RowStep = 46;
constexpr int HardwareInputX = 99;
constexpr int WdmPlaybackX = 196;
constexpr int WdmRecordX = 274;
constexpr int AsioOutputX = 370;
constexpr int AsioInputX = 448;

constexpr int rowY(int row) { return FirstRowY + RowStep * row; }

// The lit port dot every port shows while hovered, cut from the lit picture.
constexpr Rect PortDotTile{HardwareInputX, rowY(1), PortSize, PortSize};

// The two exclusive toggles sit on the "OUT" labels of the WDM and ASIO
// columns; both take their three tiles from the WDM label (the hover tile
// from the lit ASIO label), so the two labels are drawn alike.
constexpr Rect MuteWdm{182, 73, 47, 30};
constexpr Rect MuteAsio{356, 73, 47, 30};
// The "IN" labels over the record columns (no control).
constexpr Rect WdmRecordLabel{260, 73, 47, 30};
constexpr Rect AsioInputLabel{434, 73, 47, 30};

// The two fold toggles: placed at y 389, their tiles cut one row lower.
constexpr Rect MixVirtual12Tile{22, 390, 155, 31};
constexpr Rect MixVirtual34Tile{189, 390, 155, 31};
constexpr int MixButtonY = 389;
} // namespace Routing

// ---------------------------------------------------------------------------
// The main window's pictures: 540 x 580 below the menu bar (270 x 290 for the
// small size). Controls are placed at fractions of the picture area, computed
// in single precision and truncated (see layoutRect).
namespace Window {
constexpr int Width = 540;
constexpr int Height = 580;
constexpr int SmallWidth = 270;
constexpr int SmallHeight = 290;

struct Fraction {
    float x, y, width, height;
};

constexpr Fraction MuteInButton{0.157407f, 0.886207f, 0.137037f, 0.0775862f};
constexpr Fraction MuteOutButton{0.711111f, 0.884483f, 0.137037f, 0.0775862f};
constexpr Fraction InLeftLabel{0.0722222f, 0.796552f, 0.134074f, 0.0586207f};
constexpr Fraction InRightLabel{0.241852f, 0.796552f, 0.134074f, 0.0586207f};
constexpr Fraction OutLeftLabel{0.627778f, 0.796552f, 0.134074f, 0.0586207f};
constexpr Fraction OutRightLabel{0.799259f, 0.796552f, 0.134074f, 0.0586207f};
constexpr Fraction MonitorLabel{0.442593f, 0.665069f, 0.122222f, 0.0706897f};
constexpr Fraction MonitorKnob{0.424074f, 0.427586f, 0.155556f, 0.144828f};
constexpr Fraction InLeftMeter{0.125926f, 0.246552f, 0.0425926f, 0.506897f};
constexpr Fraction InRightMeter{0.283333f, 0.246552f, 0.0425926f, 0.506897f};
constexpr Fraction OutLeftMeter{0.681481f, 0.246552f, 0.0425926f, 0.506897f};
constexpr Fraction OutRightMeter{0.840741f, 0.246552f, 0.0425926f, 0.506897f};

// A child's rectangle in a picture area of width w and height h (without the
// menu bar): every product single precision, truncated toward zero.
constexpr Rect layoutRect(const Fraction& f, float w, float h)
{
    return {static_cast<int>(w * f.x), static_cast<int>(h * f.y), static_cast<int>(w * f.width),
            static_cast<int>(h * f.height)};
}

// Stereo fader groups: the group's design rectangle in picture coordinates
// (the main component adds the menu bar's height as the y offset), and the
// two faders relative to the group.
constexpr int GroupWidth = 65;
constexpr int GroupHeight = 338;
constexpr int GroupY = 121;
constexpr int InGroupX = 94;
constexpr int OutGroupX = 394;
constexpr int FaderY = 5;
constexpr int FaderWidth = 25;
constexpr int FaderHeight = 321;
constexpr int LeftFaderX = 0;
constexpr int RightFaderX = 32;

// The fader thumb picture and the knob's geometry as the look-and-feels draw
// them (the knob's dot runs on an orbit of 0.96 of min(w, h) / 2.5).
constexpr int ThumbWidth = 22;
constexpr int ThumbHeight = 33;
constexpr double KnobStartAngle = 1.25 * 3.14159265358979323846;
constexpr double KnobEndAngle = 2.75 * 3.14159265358979323846;
} // namespace Window

// ---------------------------------------------------------------------------
// The About box (528 x 212).
namespace About {
constexpr int Width = 528;
constexpr int Height = 212;
constexpr Rect CloseButton{116, 171, 48, 17};
constexpr Rect Link{67, 143, 140, 16};
constexpr Rect LinkPicture{0, 0, 129, 13};
constexpr int TextX = 285;
constexpr int TextY = 181;
constexpr int TextWidth = 200;
constexpr int TextHeight = 20;
} // namespace About

constexpr int LogoSize = 256;

} // namespace PanelDesign
