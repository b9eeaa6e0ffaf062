/*
 * Builds the FlexROUTE editor from the embedded pictures and keeps the route table in step with
 * what is drawn. Ports live in five owned lists and connections in another; every mouse handler
 * shares the drag state (start, control and end points, origin port, grabbed connection), which
 * resetDragState sets back to zero and null. A zero start coordinate counts as no drag in
 * mouseDrag and mouseEnter. updateRouting rebuilds the record from scratch from the connections
 * each time, and setFromSettings only adds, so loading a record means clearRouting first.
 */
#include "Panel/FlexRouteDialog.h"

#include <BinaryData.h>

#include <algorithm>
#include <cstring>

namespace Routing = PanelDesign::Routing;

namespace {
// Half the height of the vertical probe that finds a curve under a press, and
// under a double click.
constexpr float GrabReach = 5.0f;
constexpr float DeleteReach = 10.0f;

// The part of picture inside r, in the picture's pixel coordinates.
juce::Image tile(const juce::Image& picture, const PanelDesign::Rect& r)
{
    return picture.getClippedImage({r.x, r.y, r.width, r.height});
}

// Sizes a toggle that lacks a normal picture from its hover or down picture instead.
const juce::Image& firstValid(const FlexRouteDialog::TogglePictures& p)
{
    return p.normal.isValid() ? p.normal : p.hover.isValid() ? p.hover : p.down;
}

ZELFRButton* portAt(const juce::OwnedArray<ZELFRButton>& list, int index)
{
    // Out of range, negative included, gives null so the caller draws no connection for that row.
    return index >= 0 && index < list.size() ? list[index] : nullptr;
}

// The control point of a curve drawn between two ports' places.
juce::Point<float> controlBetween(const ZELFRButton& source, const ZELFRButton& target)
{
    const auto s = source.getPosition().toFloat();
    const auto e = target.getPosition().toFloat();
    // Built from the two ports' top-left positions, with their distance cut to a whole number.
    return connectionControlPoint(s, e, float(int(s.getDistanceFrom(e))));
}
} // namespace

FlexRouteDialog::Artwork FlexRouteDialog::Artwork::fromResources()
{
    const auto off = juce::ImageCache::getFromMemory(BinaryData::fr_routing_2plus4_off_png,
                                                     BinaryData::fr_routing_2plus4_off_pngSize);
    const auto on = juce::ImageCache::getFromMemory(BinaryData::fr_routing_2plus4_on_png,
                                                    BinaryData::fr_routing_2plus4_on_pngSize);
    // The background is the "off" picture; each toggle's normal tile comes from "off" and its down
    // tile from the same rectangle of "on".
    Artwork art;
    art.routingPicture = BinaryData::fr_routing_2plus4_off_png;
    art.routingPictureSize = size_t(BinaryData::fr_routing_2plus4_off_pngSize);
    // Both exclusive toggles show the WDM column's label (lit from the ASIO
    // column while hovered): the two labels are drawn alike.
    const TogglePictures mute{tile(off, Routing::MuteWdm), tile(on, Routing::MuteAsio), tile(on, Routing::MuteWdm), {}};
    art.muteWdm = mute;
    art.muteWdm.position = {Routing::MuteWdm.x, Routing::MuteWdm.y};
    art.muteAsio = mute;
    art.muteAsio.position = {Routing::MuteAsio.x, Routing::MuteAsio.y};
    // The fold toggles have no hover picture, and they sit on the shared button row rather than at
    // their tile's own y.
    art.mixVirtual12 = {tile(off, Routing::MixVirtual12Tile), {}, tile(on, Routing::MixVirtual12Tile),
                        {Routing::MixVirtual12Tile.x, Routing::MixButtonY}};
    art.mixVirtual34 = {tile(off, Routing::MixVirtual34Tile), {}, tile(on, Routing::MixVirtual34Tile),
                        {Routing::MixVirtual34Tile.x, Routing::MixButtonY}};
    // Every port takes this tile's size and shows it as its highlight.
    art.portHighlight = tile(on, Routing::PortDotTile);
    return art;
}

FlexRouteDialog::FlexRouteDialog(const Artwork& art)
    : routingPicture(art.routingPicture), routingPictureSize(art.routingPictureSize)
{
    unscaledBackground = juce::ImageCache::getFromMemory(routingPicture, int(routingPictureSize));
    // resized scales everything by the component size over these.
    designWidth = unscaledBackground.getWidth();
    designHeight = unscaledBackground.getHeight();

    // The route table has room for this many rows and no more.
    const auto& layout = art.ports;
    // Clamping keeps every port's group and row usable as route-table indices in updateRouting.
    const int inputRows = std::min(layout.hardwareInputRows, int(HardwareChannelCount));
    const int rows = std::min(layout.channelRows, int(ChannelSlotCount));
    for (int row = 0; row < inputRows; ++row)
        addPort(hardwareInputs, InputGroup, row, "PhysicIn", layout.hardwareInputX, false, layout, art.portHighlight)
            ->setClickingTogglesState(true);
    for (int row = 0; row < rows; ++row) {
        // Recording ports are destinations, and their group is what a route stores as its
        // BusGroup.
        addPort(wdmRecordPorts, WdmGroup, row, "WDMin", layout.wdmRecordX, true, layout, art.portHighlight);
        addPort(asioInputPorts, AsioGroup, row, "ASIOin", layout.asioInputX, true, layout, art.portHighlight);
    }
    for (int row = 0; row < rows; ++row) {
        // Playback ports are sources; a WDM playback port stands for its channel in WdmGroup.
        addPort(wdmPlaybackPorts, WdmGroup, row, "WDMout", layout.wdmPlaybackX, false, layout, art.portHighlight);
        addPort(asioOutputPorts, AsioGroup, row, "ASIOout", layout.asioOutputX, false, layout, art.portHighlight);
    }
    // findToggle finds these by name.
    muteWdm = makeToggle("muteWDM", art.muteWdm);
    muteAsio = makeToggle("muteASIO", art.muteAsio);
    mixVirtual12 = makeToggle("mixVirtual12", art.mixVirtual12);
    mixVirtual34 = makeToggle("mixVirtual34", art.mixVirtual34);

    // Keeps the rubber band and highlights redrawn while the mouse moves.
    setRepaintsOnMouseActivity(true);
    setSize(int(designWidth), int(designHeight));
    resized();
}

FlexRouteDialog::~FlexRouteDialog()
{
    // The drag pointers are cleared before the connections they may point into are deleted; the
    // ports are deleted later with their lists.
    resetDragState();
    connections.clear();
    for (auto* list : {&hardwareInputs, &wdmRecordPorts, &asioInputPorts, &wdmPlaybackPorts, &asioOutputPorts})
        for (auto* port : *list)
            port->removeMouseListener(this);
}

ZELFRButton* FlexRouteDialog::addPort(juce::OwnedArray<ZELFRButton>& list, int group, int row, const char* kind, int x,
                                      bool destination, const PortLayout& layout, const juce::Image& highlight)
{
    juce::String name(kind);
    name << (row + 1);
    // The port is owned by its list.
    auto* port = list.add(new ZELFRButton(group, row, name, juce::Image(), highlight));
    port->setDestination(destination);
    // Row r sits at firstRowY + r * rowStep; with rows three apart the row gap is 3 * rowStep.
    port->setDesignBounds(x, layout.firstRowY + layout.rowStep * row, highlight.getWidth(), highlight.getHeight());
    port->addListener(this);
    // As a mouse listener of each port, the dialog also gets the port's mouse events, with the
    // port as the event component.
    port->addMouseListener(this, false);
    addAndMakeVisible(port);
    return port;
}

std::unique_ptr<ZELImageButton> FlexRouteDialog::makeToggle(const char* name, const TogglePictures& pictures)
{
    auto button = std::make_unique<ZELImageButton>(name);
    const auto none = juce::Colours::transparentBlack;
    // Unlike the close button on the About box, a toggle is not resized to its image; its size is
    // set from the pictures below.
    button->setImages(false, true, true, pictures.normal, 1.0f, none, pictures.hover, 1.0f, none, pictures.down, 1.0f,
                      none);
    button->setClickingTogglesState(true);
    const auto& size = firstValid(pictures);
    button->setDesignBounds(pictures.position.x, pictures.position.y, size.getWidth(), size.getHeight());
    button->addListener(this);
    addAndMakeVisible(*button);
    return button;
}

ZELFRButton* FlexRouteDialog::findPort(const juce::String& name) const
{
    for (auto* list : {&hardwareInputs, &wdmRecordPorts, &asioInputPorts, &wdmPlaybackPorts, &asioOutputPorts})
        for (auto* port : *list)
            if (port->getName() == name)
                return port;
    return nullptr;
}

ZELImageButton* FlexRouteDialog::findToggle(const juce::String& name) const
{
    for (auto* toggle : {muteWdm.get(), muteAsio.get(), mixVirtual12.get(), mixVirtual34.get()})
        if (toggle->getName() == name)
            return toggle;
    return nullptr;
}

// ---------------------------------------------------------------------------
// The routing record.

void FlexRouteDialog::updateRouting()
{
    // Everything, fold flags and route table included, starts at zero on every call.
    settings = {};
    for (auto* connection : connections) {
        ZELFRConnectionPath::Ends ends;
        if (!connection->getConnection(ends))
            continue;
        // Indexed by the source port's group and row, which the constructor clamped to the table.
        RouteEntry& source = entry(ends.sourceGroup, ends.sourceChannel);
        source.Enabled = 1;
        source.BusGroup = ends.targetGroup;
        source.BusChannel = ends.targetChannel;
        if (ends.sourceGroup == int(AsioGroup) && muteAsio->getToggleState())
            source.Exclusive = 1;
        // A WDM playback port stands for both WDM groups of its channel.
        if (ends.sourceGroup == int(WdmGroup) && muteWdm->getToggleState()) {
            entry(WdmGroup, ends.sourceChannel).Exclusive = 1;
            entry(WdmAltGroup, ends.sourceChannel).Exclusive = 1;
        }
        // Counts routes that end at the target, so two sources recorded into one port leave 2
        // there.
        ++entry(ends.targetGroup, ends.targetChannel).RecordFromBus;
    }
    settings.FoldChannels3And4 = mixVirtual12->getToggleState() ? 1 : 0;
    settings.FoldChannels5And6 = mixVirtual34->getToggleState() ? 1 : 0;
    // Sent after every rebuild, whether or not the record changed.
    sendActionMessage(UpdateMessage);
}

void FlexRouteDialog::setFromSettings(const SettingsRecord& record)
{
    // No ports were built, so there is nothing to draw routes onto.
    if (asioInputPorts.isEmpty())
        return;
    for (int group = 0; group < int(ClientGroupCount); ++group) {
        for (int channel = 0; channel < int(ChannelSlotCount); ++channel) {
            const RouteEntry& route = record.Routes[group][channel];
            if (route.Enabled == 0)
                continue;
            // Both WDM groups are drawn from the WDM playback port.
            ZELFRButton* source = portAt(group == int(InputGroup)  ? hardwareInputs
                                         : group == int(AsioGroup) ? asioOutputPorts
                                                                   : wdmPlaybackPorts,
                                         channel);
            // The exclusive toggle is shared by all routes of its kind, so one exclusive entry
            // turns it on for all of them.
            if (route.Exclusive != 0)
                (group == int(AsioGroup) ? muteAsio : muteWdm)->setToggleState(true, juce::dontSendNotification);

            // A record straight from the driver is drawn as it comes, so its
            // bus is checked against the table before the table is read.
            ZELFRButton* target = nullptr;
            const bool busInTable = route.BusGroup >= 0 && route.BusGroup < int(ClientGroupCount) &&
                                    route.BusChannel >= 0 && route.BusChannel < int(ChannelSlotCount);
            // A route is drawn only when its bus entry records from the bus. Example: BusGroup
            // AsioGroup, BusChannel 2 ends at "ASIOin3"; any other group ends at a WDM recording
            // port.
            if (busInTable && record.Routes[route.BusGroup][route.BusChannel].RecordFromBus != 0)
                target = portAt(route.BusGroup == int(AsioGroup) ? asioInputPorts : wdmRecordPorts, route.BusChannel);

            if (source != nullptr && target != nullptr)
                addConnection(source, target, controlBetween(*source, *target));
            // No drag survives loading, whether or not an entry was drawn.
            resetDragState();
        }
    }
    // Without notification no updateRouting runs, so the dialog's own record keeps its old content
    // until the next one.
    mixVirtual12->setToggleState(record.FoldChannels3And4 != 0, juce::dontSendNotification);
    mixVirtual34->setToggleState(record.FoldChannels5And6 != 0, juce::dontSendNotification);
    repaint();
}

void FlexRouteDialog::clearRouting()
{
    // Without notification, so no toggle triggers updateRouting here.
    for (auto* toggle : {muteWdm.get(), muteAsio.get(), mixVirtual12.get(), mixVirtual34.get()})
        toggle->setToggleState(false, juce::dontSendNotification);
    // A drag in progress must not keep a connection that is about to go.
    resetDragState();
    // Each connection is detached from its ports before clear deletes it.
    for (auto* connection : connections)
        connection->disconnect();
    connections.clear();
    // Only source ports carry the routed flag, so destination lists are skipped.
    for (auto* list : {&hardwareInputs, &wdmPlaybackPorts, &asioOutputPorts})
        for (auto* port : *list)
            port->setLinkedSource(false);
    repaint();
    resized();
}

void FlexRouteDialog::copyRoutingTo(SettingsRecord& target) const
{
    // From the record as last rebuilt by updateRouting, not from the drawing itself.
    target.FoldChannels3And4 = settings.FoldChannels3And4;
    target.FoldChannels5And6 = settings.FoldChannels5And6;
    std::memcpy(target.Routes, settings.Routes, sizeof(RouteTable));
}

ZELFRConnectionPath* FlexRouteDialog::addConnection(ZELFRButton* origin, ZELFRButton* other, juce::Point<float> control)
{
    // The list owns the new connection.
    auto* connection = connections.add(new ZELFRConnectionPath());
    connection->connect(origin, other, control);
    return connection;
}

// A source port can carry two connections (the two WDM groups of one channel
// loaded from a record); removing one of them must leave the port routed.
void FlexRouteDialog::markRoutedSources()
{
    // Only sets flags, reasserting them for each source that still has a connection.
    for (auto* connection : connections)
        if (auto* source = connection->getSourcePort())
            source->setLinkedSource(true);
}

// ---------------------------------------------------------------------------
// Editing with the mouse.

void FlexRouteDialog::resetDragState()
{
    // Zero points make the rubber band a zero-length path at the origin.
    dragStart = dragControl = dragEnd = {};
    dragOrigin = nullptr;
    grabbedConnection = nullptr;
}

ZELFRConnectionPath* FlexRouteDialog::connectionCrossing(juce::Point<float> at, float reach) const
{
    // A vertical segment 2 * reach long centred on the point; the first connection it crosses, in
    // the order they were added, wins.
    const juce::Line<float> probe(at.x, at.y - reach, at.x, at.y + reach);
    for (auto* connection : connections)
        if (connection->crossesProbe(probe))
            return connection;
    return nullptr;
}

namespace {
// The port an event comes from, or none when it comes from the dialog.
ZELFRButton* portOf(const juce::MouseEvent& e)
{
    // Null also for any component other than a port.
    return dynamic_cast<ZELFRButton*>(e.eventComponent);
}
} // namespace

void FlexRouteDialog::mouseDown(const juce::MouseEvent& e)
{
    // Converted to the dialog's coordinates because events also arrive from the ports.
    const auto at = e.getEventRelativeTo(this).position;
    resetDragState();
    if (auto* port = portOf(e)) {
        // A source already routed starts nothing.
        if (!port->isLinkedSource()) {
            dragStart = dragControl = dragEnd = at;
            dragOrigin = port;
        }
    } else if (auto* connection = connectionCrossing(at, GrabReach)) {
        connection->startHighlight(ConnectionColours::Grabbed);
        // The drag restarts at the source port's top-left, so the rubber band redraws from there.
        dragStart = dragControl = dragEnd = connection->getSourcePort()->getPosition().toFloat();
        dragOrigin = connection->getSourcePort();
        grabbedConnection = connection;
    }
    repaint();
}

void FlexRouteDialog::mouseDrag(const juce::MouseEvent& e)
{
    if (dragOrigin == nullptr)
        return;
    // From the dialog, a start with a zero coordinate counts as no drag.
    if (portOf(e) == nullptr && (dragStart.x == 0.0f || dragStart.y == 0.0f))
        return;
    if (grabbedConnection != nullptr) {
        grabbedConnection->disconnect();
        // Any other connection from the same source keeps its port marked as routed.
        markRoutedSources();
    }
    dragEnd = e.getEventRelativeTo(this).position;
    // The rubber band's control point follows the moving end.
    dragControl = connectionControlPoint(dragStart, dragEnd);
    repaint();
}

void FlexRouteDialog::mouseUp(const juce::MouseEvent& e)
{
    for (auto* connection : connections)
        connection->endHighlight();
    // Released over a port, the drag waits for that port's mouse enter; over
    // anything else that is not a port it stays pending.
    const auto* under = getComponentAt(e.getEventRelativeTo(this).getPosition());
    // Released on the background or back on the origin port, the drag ends and the record is
    // rebuilt from the connections as they now stand, which drops a grabbed connection pulled off
    // its port.
    if (under != nullptr && (under == this || under == dragOrigin)) {
        resetDragState();
        updateRouting();
    }
    repaint();
}

void FlexRouteDialog::mouseEnter(const juce::MouseEvent& e)
{
    auto* port = portOf(e);
    // Completes a released drag: no button down, a port of the other direction that is not a
    // routed source, and a real start. The origin may be a destination, so connections can be
    // drawn backwards.
    if (dragOrigin != nullptr && !e.mods.isAnyMouseButtonDown() && port != nullptr &&
        port->isDestination() != dragOrigin->isDestination() && !port->isLinkedSource() && dragStart.x != 0.0f &&
        dragStart.y != 0.0f) {
        dragEnd = e.getEventRelativeTo(this).position;
        addConnection(dragOrigin, port, dragControl);
        resetDragState();
        updateRouting();
        return;
    }
    // Entering anything else, the dialog included, cancels a pending drag.
    resetDragState();
}

void FlexRouteDialog::mouseDoubleClick(const juce::MouseEvent& e)
{
    resetDragState();
    auto* connection = connectionCrossing(e.getEventRelativeTo(this).position, DeleteReach);
    if (connection == nullptr)
        return;
    connection->disconnect();
    // Removing deletes the connection; the remaining ones then reassert their sources.
    connections.removeObject(connection);
    markRoutedSources();
    updateRouting();
}

void FlexRouteDialog::buttonClicked(juce::Button*)
{
    // Any toggle or port click rebuilds the record and broadcasts it.
    updateRouting();
}

// ---------------------------------------------------------------------------
// Layout and drawing.

void FlexRouteDialog::resized()
{
    if (getWidth() <= 0 || getHeight() <= 0)
        return;
    if (unscaledBackground.isValid())
        background = unscaledBackground.rescaled(getWidth(), getHeight(), juce::Graphics::highResamplingQuality);
    // Example: a design of 800x600 shown at 1200x900 scales by 1.5 both ways.
    const double sx = getWidth() / designWidth;
    const double sy = getHeight() / designHeight;
    for (auto* toggle : {muteWdm.get(), muteAsio.get(), mixVirtual12.get(), mixVirtual34.get()})
        toggle->setBounds(toggle->getScaledBounds(sx, sy));
    for (auto* list : {&hardwareInputs, &wdmRecordPorts, &asioInputPorts, &wdmPlaybackPorts, &asioOutputPorts})
        for (auto* port : *list)
            port->setBounds(port->getScaledBounds(sx, sy));
    // Curves follow the ports to their new places.
    for (auto* connection : connections)
        connection->relayout();
}

void FlexRouteDialog::paint(juce::Graphics& g)
{
    if (background.isValid())
        g.drawImageAt(background, 0, 0);
}

void FlexRouteDialog::paintOverChildren(juce::Graphics& g)
{
    const juce::PathStrokeType stroke(StrokeWidth, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
    for (auto* connection : connections) {
        // Each connection draws a dot at both ends and its curve in its current colour.
        g.setColour(juce::Colour(connection->getColour()));
        g.fillEllipse(connection->getSourceBounds());
        g.fillEllipse(connection->getTargetBounds());
        g.strokePath(connection->getCurve(), stroke);
    }
    juce::Path band;
    // Drawn every time; with no drag the three points are zero and the band has no length.
    band.startNewSubPath(dragStart);
    band.quadraticTo(dragControl, dragEnd);
    g.setColour(juce::Colour(RubberBandColour));
    g.strokePath(band, stroke);
}
