// The FlexROUTE editor: the routing picture with an invisible port over each
// connection dot, connections drawn by dragging from a free source to a
// destination (or back), two toggles that make routed WDM or ASIO playback
// channels exclusive to their routes and two that fold virtual pairs into
// the hardware pair. The dialog keeps the routing part of its own settings
// record (the fold flags and the route table) equal to what it draws, and
// after every user change it rewrites that part and sends
// "flexRoute_update" to its action listeners.
//
// Editing: a press on a port starts a drag (not on a source already routed);
// releasing over a port of the other direction connects the two. A press on
// a curve grabs it (highlighted for 200 ms); dragging it off frees its source
// and drops the route, dropping it on another free destination re-routes the
// source. A double click within 10 pixels above or below a curve deletes it.
#pragma once

#include "Panel/PanelDesign.h"
#include "Panel/ZELFRButton.h"
#include "Panel/ZELFRConnectionPath.h"
#include "Panel/ZELImageButton.h"
#include "Shared/SettingsRecord.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstddef>

class FlexRouteDialog : public juce::Component, private juce::Button::Listener, public juce::ActionBroadcaster {
public:
    static constexpr const char* UpdateMessage = "flexRoute_update";
    static constexpr uint32_t RubberBandColour = 0xFFFFA500;
    static constexpr float StrokeWidth = 5.0f;

    // A toggle's pictures and its place in the routing picture.
    struct TogglePictures {
        juce::Image normal, hover, down;
        juce::Point<int> position;
    };
    // The rows and columns of the ports in the routing picture.
    struct PortLayout {
        int hardwareInputRows = PanelDesign::Routing::HardwareInputRows;
        int channelRows = PanelDesign::Routing::ChannelRows;
        int firstRowY = PanelDesign::Routing::FirstRowY;
        int rowStep = PanelDesign::Routing::RowStep;
        int hardwareInputX = PanelDesign::Routing::HardwareInputX;
        int wdmPlaybackX = PanelDesign::Routing::WdmPlaybackX;
        int wdmRecordX = PanelDesign::Routing::WdmRecordX;
        int asioOutputX = PanelDesign::Routing::AsioOutputX;
        int asioInputX = PanelDesign::Routing::AsioInputX;
    };
    struct Artwork {
        const void* routingPicture = nullptr; // PNG bytes, not owned
        size_t routingPictureSize = 0;
        TogglePictures muteWdm, muteAsio, mixVirtual12, mixVirtual34;
        juce::Image portHighlight;
        PortLayout ports;

        // Everything cut from the embedded routing pictures.
        static Artwork fromResources();
    };

    explicit FlexRouteDialog(const Artwork& artwork = Artwork::fromResources());
    ~FlexRouteDialog() override;

    // Adds the routing of record to the drawing (nothing is removed; call
    // clearRouting first to replace it). Sends nothing.
    void setFromSettings(const SettingsRecord& record);
    // All toggles off, all connections gone. Sends nothing.
    void clearRouting();
    // Copies the fold flags and the route table into target; nothing else
    // of target changes.
    void copyRoutingTo(SettingsRecord& target) const;
    // Rewrites the routing part of the dialog's record from the drawing and
    // sends "flexRoute_update".
    void updateRouting();

    const SettingsRecord& getSettings() const { return settings; }
    const juce::OwnedArray<ZELFRConnectionPath>& getConnections() const { return connections; }
    ZELFRButton* findPort(const juce::String& name) const;
    ZELImageButton* findToggle(const juce::String& name) const;
    const juce::OwnedArray<ZELFRButton>& getHardwareInputs() const { return hardwareInputs; }
    const juce::OwnedArray<ZELFRButton>& getWdmRecordPorts() const { return wdmRecordPorts; }
    const juce::OwnedArray<ZELFRButton>& getAsioInputPorts() const { return asioInputPorts; }
    const juce::OwnedArray<ZELFRButton>& getWdmPlaybackPorts() const { return wdmPlaybackPorts; }
    const juce::OwnedArray<ZELFRButton>& getAsioOutputPorts() const { return asioOutputPorts; }
    const juce::Image& getBackground() const { return background; }

    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseDoubleClick(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    void paintOverChildren(juce::Graphics&) override;
    void resized() override;

private:
    void buttonClicked(juce::Button*) override;
    ZELFRButton* addPort(juce::OwnedArray<ZELFRButton>& list, int group, int row, const char* kind, int x,
                         bool destination, const PortLayout& layout, const juce::Image& highlight);
    std::unique_ptr<ZELImageButton> makeToggle(const char* name, const TogglePictures& pictures);
    void resetDragState();
    ZELFRConnectionPath* connectionCrossing(juce::Point<float> at, float reach) const;
    ZELFRConnectionPath* addConnection(ZELFRButton* origin, ZELFRButton* other, juce::Point<float> control);
    void markRoutedSources();
    RouteEntry& entry(int group, int channel) { return settings.Routes[group][channel]; }

    juce::OwnedArray<ZELFRButton> hardwareInputs;
    juce::OwnedArray<ZELFRButton> wdmRecordPorts;
    juce::OwnedArray<ZELFRButton> asioInputPorts;
    juce::OwnedArray<ZELFRButton> wdmPlaybackPorts;
    juce::OwnedArray<ZELFRButton> asioOutputPorts;
    juce::OwnedArray<ZELFRConnectionPath> connections;
    juce::Point<float> dragStart, dragControl, dragEnd;
    double designWidth = 0.0, designHeight = 0.0;
    juce::Image background;
    juce::Image unscaledBackground;
    ZELFRButton* dragOrigin = nullptr;
    ZELFRConnectionPath* grabbedConnection = nullptr;
    std::unique_ptr<ZELImageButton> muteWdm, muteAsio, mixVirtual12, mixVirtual34;
    const void* routingPicture;
    size_t routingPictureSize;
    SettingsRecord settings{};
};
