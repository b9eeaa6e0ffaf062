// The routing dialog edited with the mouse as JUCE delivers it: the record it
// writes, the messages it sends, what it refuses, and where its ports sit.
#include "PanelTestSupport.h"

#include "Panel/FlexRouteDialog.h"
#include "Panel/PanelDesign.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

#include <cstring>

using PanelTest::LeftButton;
using PanelTest::NoButton;

namespace {

// Presses, drags and releases go to the component pressed, and reach the
// dialog when that is the dialog or a port (the dialog listens to the ports'
// mice); after a release the component now under the pointer gets a mouse
// enter, which is how a drop on a port completes.
class DialogMouse {
public:
    // The fixture declares the dialog before this helper, so the dialog is fully built before the
    // reference is stored.
    explicit DialogMouse(FlexRouteDialog& d) : dialog(d) {}

    // The pressed component is kept for the rest of the gesture. Later drags and releases go to it
    // even when the pointer has left it, and its press point becomes each event's mouse-down
    // position.
    void press(juce::Point<float> at)
    {
        // componentAt falls back to the dialog when no child is under the point, so pressed always
        // names a component after a press.
        pressed = &componentAt(at);
        pressedAt = at;
        // Toggles and other children that are neither the dialog nor a port are skipped here,
        // because the dialog does not listen to their mice.
        if (reachesDialog(*pressed))
            dialog.mouseDown(event(*pressed, at, LeftButton));
    }
    void dragTo(juce::Point<float> at)
    {
        if (reachesDialog(*pressed))
            dialog.mouseDrag(event(*pressed, at, LeftButton));
    }
    void release(juce::Point<float> at)
    {
        if (reachesDialog(*pressed))
            dialog.mouseUp(event(*pressed, at, LeftButton));
        auto& under = componentAt(at);
        // Comparing with pressed keeps a click on a port from entering that same port. A release
        // over the background passes the dialog itself, which also reaches the dialog.
        if (&under != pressed && reachesDialog(under))
            dialog.mouseEnter(event(under, at, NoButton));
    }
    // The single midpoint step means the dialog sees two drag events. For example, a drag from (0,
    // 0) to (100, 40) sends drags at (50, 20) and (100, 40), then the release.
    void drag(juce::Point<float> from, juce::Point<float> to)
    {
        press(from);
        dragTo((from + to) / 2.0f);
        dragTo(to);
        release(to);
    }
    // Port bounds are relative to the dialog, because the ports are its direct children, so their
    // centres are already in the dialog coordinates that press and release expect.
    void drag(const juce::String& from, const juce::String& to) { drag(centreOf(from), centreOf(to)); }
    // A full click comes first, then the second press, the event with a click count of 2, and the
    // last release, so the dialog gets a double click in the usual order of press, release, press,
    // double click, release.
    void doubleClick(juce::Point<float> at)
    {
        press(at);
        release(at);
        press(at);
        if (reachesDialog(*pressed))
            dialog.mouseDoubleClick(event(*pressed, at, LeftButton, 2));
        release(at);
    }
    juce::Point<float> centreOf(const juce::String& port) const
    {
        return dialog.findPort(port)->getBounds().toFloat().getCentre();
    }

private:
    juce::Component& componentAt(juce::Point<float> at)
    {
        // getComponentAt works in dialog coordinates and finds only visible children, which is why
        // the fixture shows the dialog.
        auto* c = dialog.getComponentAt(at.toInt());
        return c != nullptr ? *c : dialog;
    }
    bool reachesDialog(juce::Component& c) const
    {
        // Ports are recognised by their type alone, so any other child is treated as something the
        // dialog does not hear.
        return &c == &dialog || dynamic_cast<ZELFRButton*>(&c) != nullptr;
    }
    juce::MouseEvent event(juce::Component& c, juce::Point<float> at, juce::ModifierKeys mods, int clicks = 1) const
    {
        // Both the current point and the press point are converted into the target's own
        // coordinates, so an event sent for a port carries positions relative to that port.
        return PanelTest::mouseEvent(c, c.getLocalPoint(&dialog, at), mods, clicks,
                                     c.getLocalPoint(&dialog, pressedAt));
    }

    FlexRouteDialog& dialog;
    juce::Component* pressed = nullptr;
    juce::Point<float> pressedAt;
};

struct Entry {
    // Entry mirrors RouteEntry field by field as plain int32_t values, so a failure prints all
    // seven numbers and memcmp has no padding to read.
    int32_t enabled, recordFromBus, busGroup, reservedA, busChannel, exclusive, reservedB;
};

Entry entryOf(const SettingsRecord& record, int group, int channel)
{
    // Channel indices are port numbers minus one. WDMout3 is Routes[0][2] and ASIOin5 is
    // Routes[2][4], while group 1 is the second WDM group and group 3 holds the hardware inputs.
    const RouteEntry& e = record.Routes[group][channel];
    return {e.Enabled, e.RecordFromBus, e.BusGroup, e.ReservedA, e.BusChannel, e.Exclusive, e.ReservedB};
}

bool operator==(const Entry& a, const Entry& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    // gtest uses this to print both sides of a failed EXPECT_EQ on Entry.
    return out << '{' << e.enabled << ", " << e.recordFromBus << ", " << e.busGroup << ", " << e.reservedA << ", "
               << e.busChannel << ", " << e.exclusive << ", " << e.reservedB << '}';
}

// Entries other than the listed ones are all zero.
int nonZeroEntries(const SettingsRecord& record)
{
    // Entries are compared byte by byte with a value-initialised entry. A single route usually
    // touches two entries, its source and its destination's RecordFromBus, so one drag counts 2.
    const RouteEntry zero{};
    int count = 0;
    for (const auto& group : record.Routes)
        for (const RouteEntry& e : group)
            count += std::memcmp(&e, &zero, sizeof e) != 0;
    return count;
}

juce::Point<float> startOf(const juce::Path& path)
{
    juce::Path::Iterator it(path);
    // The first element of a path is its startNewSubPath, whose point is held in x1 and y1.
    it.next();
    return {it.x1, it.y1};
}

juce::Point<float> endOf(const juce::Path& path)
{
    juce::Path::Iterator it(path);
    juce::Point<float> end;
    // The loop keeps the end point of each element in turn: a quadratic segment stores its end in
    // x2 and y2, while a line or subpath start stores it in x1 and y1.
    while (it.next())
        end = it.elementType == juce::Path::Iterator::quadraticTo ? juce::Point<float>(it.x2, it.y2)
                                                                    : juce::Point<float>(it.x1, it.y1);
    return end;
}

class FlexRouteDialogTest : public ::testing::Test {
protected:
    FlexRouteDialogTest()
    {
        // Shown, as in its window: the pointer finds only visible components.
        dialog.setVisible(true);
        // The dialog's action messages are collected by the recorder, so each test can read
        // exactly what was sent.
        dialog.addActionListener(&recorder);
    }
    // The recorder is declared after the dialog and is destroyed before it, so it must be
    // unregistered first or the dialog would keep a dangling listener.
    ~FlexRouteDialogTest() override { dialog.removeActionListener(&recorder); }

    // The messages sent since the last call.
    std::vector<std::string> sent()
    {
        // Action messages are delivered asynchronously, so the message loop has to run before the
        // recorder holds them.
        PanelTest::pump();
        auto messages = recorder.messages;
        recorder.messages.clear();
        return messages;
    }
    void toggle(const char* name)
    {
        auto* button = dialog.findToggle(name);
        // A synchronous notification makes the dialog's button handler run before toggle returns,
        // so the record can be checked straight after.
        button->setToggleState(!button->getToggleState(), juce::sendNotificationSync);
    }
    const SettingsRecord& record() const { return dialog.getSettings(); }

    FlexRouteDialog dialog;
    DialogMouse mouse{dialog};
    PanelTest::MessageRecorder recorder;
    const std::vector<std::string> oneUpdate{"flexRoute_update"};
};

} // namespace

TEST_F(FlexRouteDialogTest, DraggingWdmPlaybackThreeToAsioInputFiveWritesOneRouteAndSendsOneUpdate)
{
    mouse.drag("WDMout3", "ASIOin5");

    // Source WDMout3 (group 0, channel 2) is enabled and points at BusGroup 2, BusChannel 4, which
    // is ASIOin5. The destination entry only records that it takes one source.
    EXPECT_EQ(entryOf(record(), 0, 2), (Entry{1, 0, 2, 0, 4, 0, 0}));
    EXPECT_EQ(entryOf(record(), 2, 4), (Entry{0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(nonZeroEntries(record()), 2);
    EXPECT_EQ(sent(), oneUpdate);
    ASSERT_EQ(dialog.getConnections().size(), 1);
    EXPECT_EQ(dialog.getConnections()[0]->getColour(), 0xFFFF0000u);
    EXPECT_TRUE(dialog.findPort("WDMout3")->isLinkedSource());

    SettingsRecord copy;
    // Every byte is filled with 0xAB, so any field copyRoutingTo leaves alone still reads
    // 0xABABABAB afterwards.
    std::memset(&copy, 0xAB, sizeof copy);
    dialog.copyRoutingTo(copy);
    EXPECT_EQ(entryOf(copy, 0, 2), (Entry{1, 0, 2, 0, 4, 0, 0}));
    // The fold flags count as routing and are copied, here as their cleared value.
    EXPECT_EQ(copy.FoldChannels3And4, 0u);
    EXPECT_EQ(copy.SampleRate, 0xABABABABu) << "only the routing part is copied";
    EXPECT_EQ(copy.Reserved92[0], 0xABABABABu);
}

TEST_F(FlexRouteDialogTest, TwoSourcesOnOneDestinationCountTwiceWhicheverEndTheDragStartsAt)
{
    mouse.drag("WDMout2", "WDMin1");
    mouse.drag("WDMin1", "PhysicIn2"); // from the destination back to a free source

    // RecordFromBus counts the sources feeding a destination: WDMout2 and PhysicIn2 both feed
    // WDMin1.
    EXPECT_EQ(entryOf(record(), 0, 0).recordFromBus, 2);
    EXPECT_EQ(entryOf(record(), 0, 1), (Entry{1, 0, 0, 0, 0, 0, 0}));
    // PhysicIn2 is Routes[3][1] and points at BusGroup 0, BusChannel 0, which is WDMin1.
    EXPECT_EQ(entryOf(record(), 3, 1), (Entry{1, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(dialog.getConnections().size(), 2);
    EXPECT_EQ(dialog.getConnections()[1]->getColour(), 0xFF008000u);
    // Although this drag began on the destination, the connection stores PhysicIn2 as its source.
    EXPECT_EQ(dialog.getConnections()[1]->getSourcePort(), dialog.findPort("PhysicIn2"));
    EXPECT_EQ(sent(), std::vector<std::string>(2, "flexRoute_update"));
}

TEST_F(FlexRouteDialogTest, ARoutedSourceNeitherStartsNorAcceptsADragUntilItsConnectionIsGone)
{
    mouse.drag("ASIOout3", "WDMin2");
    ASSERT_EQ(dialog.getConnections().size(), 1);
    EXPECT_EQ(dialog.getConnections()[0]->getColour(), 0xFFFFFF00u) << "coloured by the source, not the target";
    sent();

    // Both directions are refused: starting a drag on a routed source, and dropping a drag onto
    // one.
    mouse.drag("ASIOout3", "ASIOin1");
    mouse.drag("ASIOin1", "ASIOout3");
    EXPECT_EQ(dialog.getConnections().size(), 1);
    EXPECT_EQ(entryOf(record(), 2, 0).recordFromBus, 0);
    // ASIOout3 (Routes[2][2]) still points at group 0, channel 1, which is WDMin2.
    EXPECT_EQ(entryOf(record(), 2, 2), (Entry{1, 0, 0, 0, 1, 0, 0}));

    // Rules broken: two sources, two destinations.
    mouse.drag("WDMout1", "ASIOout1");
    mouse.drag("WDMin1", "ASIOin1");
    EXPECT_EQ(dialog.getConnections().size(), 1);

    // Double click on the curve frees the source again.
    const auto& curve = dialog.getConnections()[0]->getCurve();
    // The midpoint lies on the curve, well inside the double-click reach.
    mouse.doubleClick(curve.getPointAlongPath(curve.getLength() / 2.0f));
    EXPECT_TRUE(dialog.getConnections().isEmpty());
    EXPECT_FALSE(dialog.findPort("ASIOout3")->isLinkedSource());
    mouse.drag("ASIOout3", "ASIOin1");
    // Once freed, ASIOout3 can route again, now to ASIOin1, which is BusGroup 2, BusChannel 0.
    EXPECT_EQ(entryOf(record(), 2, 2), (Entry{1, 0, 2, 0, 0, 0, 0}));
}

TEST_F(FlexRouteDialogTest, ExclusiveTogglesMarkOnlyRoutedChannelsOfTheirSide)
{
    toggle("muteWDM");
    EXPECT_EQ(nonZeroEntries(record()), 0) << "no WDM route, nothing to mark";
    // Flipping a toggle sends an update even when no entry changes.
    EXPECT_EQ(sent(), oneUpdate);

    mouse.drag("WDMout2", "ASIOin1");
    mouse.drag("ASIOout4", "WDMin3");
    mouse.drag("PhysicIn1", "WDMin4");
    // With muteWDM already on, a new WDM route is marked exclusive as it is made.
    EXPECT_EQ(entryOf(record(), 0, 1), (Entry{1, 0, 2, 0, 0, 1, 0}));
    // Entry Routes[1][1] carries only the mark and no route.
    EXPECT_EQ(entryOf(record(), 1, 1), (Entry{0, 0, 0, 0, 0, 1, 0})) << "the second WDM group of the channel too";
    // The ASIO and hardware sources stay unmarked while only muteWDM is on.
    EXPECT_EQ(entryOf(record(), 2, 3).exclusive, 0);
    EXPECT_EQ(entryOf(record(), 3, 0).exclusive, 0);

    toggle("muteWDM");
    toggle("muteASIO");
    EXPECT_EQ(entryOf(record(), 0, 1).exclusive, 0);
    EXPECT_EQ(entryOf(record(), 1, 1).exclusive, 0);
    // ASIOout4 points at WDMin3 (group 0, channel 2) and is now marked, while the WDM marks are
    // gone.
    EXPECT_EQ(entryOf(record(), 2, 3), (Entry{1, 0, 0, 0, 2, 1, 0}));
    EXPECT_EQ(entryOf(record(), 3, 0).exclusive, 0) << "hardware inputs are never exclusive";

    toggle("mixVirtual12");
    toggle("mixVirtual34");
    // The names are offset from the fields: mixVirtual12 sets FoldChannels3And4, and mixVirtual34
    // sets FoldChannels5And6.
    EXPECT_EQ(record().FoldChannels3And4, 1u);
    EXPECT_EQ(record().FoldChannels5And6, 1u);
}

TEST_F(FlexRouteDialogTest, AGrabbedCurveHighlightsAndDraggedOffRemovesTheRoute)
{
    mouse.drag("WDMout1", "WDMin1");
    sent();
    auto* connection = dialog.getConnections()[0];
    const auto& curve = connection->getCurve();
    const auto onCurve = curve.getPointAlongPath(curve.getLength() / 2.0f);

    // A press highlights for 200 ms; a release over the background ends it
    // and sends an update without changing the route.
    mouse.press(onCurve);
    // The press alone highlights the curve, before any movement.
    EXPECT_EQ(connection->getColour(), 0xFF8A2BE2u);
    // The loop runs past the 200 ms highlight so that its timer can restore the source colour.
    PanelTest::pump(300);
    EXPECT_EQ(connection->getColour(), 0xFFFF0000u);
    mouse.release(onCurve);
    EXPECT_EQ(entryOf(record(), 0, 0).enabled, 1);
    EXPECT_EQ(sent(), oneUpdate);

    // Dragged off onto the background: the route goes, the source is free.
    mouse.press(onCurve);
    // The route is dropped as soon as the curve is dragged away, before the release.
    mouse.dragTo(onCurve + juce::Point<float>(0.0f, 30.0f));
    EXPECT_FALSE(dialog.findPort("WDMout1")->isLinkedSource());
    mouse.release({10.0f, 60.0f});
    EXPECT_EQ(nonZeroEntries(record()), 0);
    EXPECT_EQ(sent(), oneUpdate);
    // The connection object can still be read after the route is gone, with an empty curve that no
    // longer crosses a 10-pixel probe at its old midpoint.
    EXPECT_TRUE(connection->getCurve().isEmpty());
    EXPECT_FALSE(connection->crossesProbe({onCurve.x, onCurve.y - 5.0f, onCurve.x, onCurve.y + 5.0f}));
}

TEST_F(FlexRouteDialogTest, AGrabbedCurveDroppedOnAnotherFreeDestinationReroutesItsSource)
{
    mouse.drag("ASIOout1", "ASIOin1");
    sent();
    const auto& curve = dialog.getConnections()[0]->getCurve();
    // The curve is grabbed at its midpoint and released on WDMin6, so the drag keeps the source
    // and replaces the destination.
    mouse.drag(curve.getPointAlongPath(curve.getLength() / 2.0f), mouse.centreOf("WDMin6"));

    // ASIOout1 (Routes[2][0]) now points at group 0, channel 5, which is WDMin6. A count of 2
    // shows the old ASIOin1 entry was cleared.
    EXPECT_EQ(entryOf(record(), 2, 0), (Entry{1, 0, 0, 0, 5, 0, 0}));
    EXPECT_EQ(entryOf(record(), 0, 5).recordFromBus, 1);
    EXPECT_EQ(nonZeroEntries(record()), 2);
    EXPECT_EQ(sent(), oneUpdate);
}

TEST_F(FlexRouteDialogTest, ADoubleClickDeletesACurveWithinTenPixelsAboveOrBelowIt)
{
    // One row from playback to record: the curve is level at its middle.
    mouse.drag("WDMout1", "WDMin1");
    const auto& curve = dialog.getConnections()[0]->getCurve();
    const auto middle = curve.getPointAlongPath(curve.getLength() / 2.0f);

    // Double clicks 11 pixels below and above the midpoint fall outside the reach and delete
    // nothing.
    mouse.doubleClick(middle + juce::Point<float>(0.0f, 11.0f));
    mouse.doubleClick(middle - juce::Point<float>(0.0f, 11.0f));
    ASSERT_EQ(dialog.getConnections().size(), 1);
    EXPECT_EQ(entryOf(record(), 0, 0).enabled, 1);

    // A double click 9 pixels below the midpoint is within reach.
    mouse.doubleClick(middle + juce::Point<float>(0.0f, 9.0f));
    EXPECT_TRUE(dialog.getConnections().isEmpty());
    EXPECT_EQ(nonZeroEntries(record()), 0);
}

TEST_F(FlexRouteDialogTest, AReleaseOverTheBackgroundWithoutADragStillSendsAnUpdate)
{
    // The point (10, 60) has no child under it, so the press and the release go to the dialog
    // itself.
    mouse.press({10.0f, 60.0f});
    mouse.release({10.0f, 60.0f});
    EXPECT_EQ(sent(), oneUpdate);
}

TEST_F(FlexRouteDialogTest, ADragReleasedOverAToggleWaitsForTheNextPortEntered)
{
    const auto toggleCentre = dialog.findToggle("mixVirtual12")->getBounds().toFloat().getCentre();
    // A toggle does not reach the dialog, so the release delivers no enter and the drag from
    // PhysicIn1 stays pending.
    mouse.drag(mouse.centreOf("PhysicIn1"), toggleCentre);
    EXPECT_TRUE(dialog.getConnections().isEmpty());
    EXPECT_TRUE(sent().empty());

    auto& port = *dialog.findPort("ASIOin2");
    // The point (9, 9) is in the port's own coordinates. A plain enter, with no button held,
    // completes the pending route.
    dialog.mouseEnter(PanelTest::mouseEvent(port, {9.0f, 9.0f}, NoButton));
    // PhysicIn1 (Routes[3][0]) points at BusGroup 2, BusChannel 1, which is ASIOin2.
    EXPECT_EQ(entryOf(record(), 3, 0), (Entry{1, 0, 2, 0, 1, 0, 0}));
    EXPECT_EQ(sent(), oneUpdate);
}

TEST_F(FlexRouteDialogTest, LoadingARecordDrawsItsRoutesAndTogglesWithoutSending)
{
    SettingsRecord loaded{};
    loaded.Routes[1][2] = {1, 0, 2, 0, 0, 1, 0}; // the second WDM group only, exclusive
    loaded.Routes[2][0].RecordFromBus = 1;
    loaded.Routes[3][1] = {1, 0, 0, 0, 3, 0, 0};
    loaded.Routes[0][3].RecordFromBus = 1;
    // ASIOout6 points at WDMin5, but Routes[0][4].RecordFromBus is 0 in this record.
    loaded.Routes[2][5] = {1, 0, 2, 0, 4, 0, 0}; // its destination records nothing: no curve
    loaded.Routes[0][4] = {1, 0, 7, 0, -1, 0, 0}; // a bus outside the table: no curve
    loaded.FoldChannels5And6 = 1;
    // setFromSettings is the only step that loads the record. Curves are drawn only where the
    // destination entry records a source.
    dialog.setFromSettings(loaded);

    ASSERT_EQ(dialog.getConnections().size(), 2);
    // A route in the second WDM group is drawn from the same WDMout3 port as the first group would
    // be, to ASIOin1 at Routes[2][0].
    EXPECT_EQ(dialog.getConnections()[0]->getSourcePort(), dialog.findPort("WDMout3"));
    EXPECT_EQ(dialog.getConnections()[0]->getTargetPort(), dialog.findPort("ASIOin1"));
    // PhysicIn2 reaches WDMin4 (group 0, channel 3), whose RecordFromBus is 1.
    EXPECT_EQ(dialog.getConnections()[1]->getSourcePort(), dialog.findPort("PhysicIn2"));
    // muteWDM follows the Exclusive mark on a WDM entry, and mixVirtual34 follows
    // FoldChannels5And6.
    EXPECT_TRUE(dialog.findToggle("muteWDM")->getToggleState());
    EXPECT_FALSE(dialog.findToggle("muteASIO")->getToggleState());
    EXPECT_FALSE(dialog.findToggle("mixVirtual12")->getToggleState());
    EXPECT_TRUE(dialog.findToggle("mixVirtual34")->getToggleState());
    EXPECT_TRUE(sent().empty());

    // The next change writes the second WDM group's route as the first's.
    toggle("mixVirtual12");
    // After any change the dialog writes the record from its connections, so a route loaded into
    // group 1 comes back in group 0.
    EXPECT_EQ(entryOf(record(), 0, 2), (Entry{1, 0, 2, 0, 0, 1, 0}));
    EXPECT_EQ(entryOf(record(), 1, 2), (Entry{0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(entryOf(record(), 3, 1), (Entry{1, 0, 0, 0, 3, 0, 0}));

    // clearRouting resets connections, port links and toggles without sending a message.
    dialog.clearRouting();
    EXPECT_TRUE(dialog.getConnections().isEmpty());
    EXPECT_FALSE(dialog.findPort("WDMout3")->isLinkedSource());
    for (const char* name : {"muteWDM", "muteASIO", "mixVirtual12", "mixVirtual34"})
        EXPECT_FALSE(dialog.findToggle(name)->getToggleState()) << name;
    EXPECT_EQ(sent(), oneUpdate) << "only the toggle click sent";
}

TEST_F(FlexRouteDialogTest, APortCarryingBothWdmGroupsStaysRoutedWhenOneOfItsCurvesIsDeleted)
{
    SettingsRecord loaded{};
    loaded.Routes[0][0] = {1, 0, 0, 0, 1, 0, 0};
    // WDMout1 carries two routes, one per WDM group: one to WDMin2 (group 0, channel 1) and one to
    // ASIOin2 (group 2, channel 1).
    loaded.Routes[1][0] = {1, 0, 2, 0, 1, 0, 0};
    loaded.Routes[0][1].RecordFromBus = 1;
    loaded.Routes[2][1].RecordFromBus = 1;
    dialog.setFromSettings(loaded);
    ASSERT_EQ(dialog.getConnections().size(), 2);

    const auto& curve = dialog.getConnections()[1]->getCurve();
    // Three quarters of the way along, the click is well away from the start the two curves share
    // at WDMin... at WDMout1.
    mouse.doubleClick(curve.getPointAlongPath(curve.getLength() * 0.75f));
    ASSERT_EQ(dialog.getConnections().size(), 1);
    // The port remains linked through its other curve.
    EXPECT_TRUE(dialog.findPort("WDMout1")->isLinkedSource());

    // So it cannot take a second route the record could not hold.
    mouse.drag("WDMout1", "ASIOin6");
    EXPECT_EQ(dialog.getConnections().size(), 1);
}

TEST_F(FlexRouteDialogTest, ClearingDuringADragLeavesNothingBehindToTouch)
{
    mouse.drag("WDMout1", "WDMin1");
    const auto& curve = dialog.getConnections()[0]->getCurve();
    const auto onCurve = curve.getPointAlongPath(curve.getLength() / 2.0f);
    // The press grabs the curve, and clearRouting then runs in the middle of the gesture.
    mouse.press(onCurve);
    dialog.clearRouting();
    mouse.dragTo(onCurve + juce::Point<float>(0.0f, 30.0f));
    mouse.release({10.0f, 60.0f});
    // The drag and release that follow must neither restore a route nor write to a connection that
    // was removed.
    EXPECT_EQ(nonZeroEntries(record()), 0);
}

// The ports sit on the picture's dots and the curves run between their
// centres at every size the window allows.
TEST_F(FlexRouteDialogTest, PortsStayOnThePicturesDotsAtEverySize)
{
    mouse.drag("WDMout3", "ASIOin5");
    mouse.drag("ASIOin2", "PhysicIn1");
    mouse.drag("ASIOout6", "WDMin6");
    // The lit design picture marks each port position with a dot, which is the reference the ports
    // are checked against.
    const auto lit = juce::ImageCache::getFromMemory(BinaryData::fr_routing_2plus4_on_png,
                                                     BinaryData::fr_routing_2plus4_on_pngSize);
    auto isRed = [](juce::Colour c) { return c.getRed() > 180 && c.getGreen() < 150 && c.getBlue() < 150; };

    for (int width : {262, 300, 366, 411, 524, 600, 777, 900, 1048}) {
        // The height keeps the design's 524:442 ratio. For example, width 262 gives height 221 and
        // width 1048 gives 884.
        const int height = juce::roundToInt(width * 442.0 / 524.0);
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        dialog.setSize(width, height);
        const auto picture = lit.rescaled(width, height, juce::Graphics::highResamplingQuality);
        for (auto* child : dialog.getChildren()) {
            auto* port = dynamic_cast<ZELFRButton*>(child);
            if (port == nullptr)
                continue;
            SCOPED_TRACE(port->getName());
            const auto r = port->getBounds().toFloat();
            const auto c = r.getCentre();
            // Probes 30% of the port's width from its centre in four directions must land on the
            // dot.
            const float in = r.getWidth() * 0.3f;
            const juce::Point<float> inside[] = {{in, 0.0f}, {-in, 0.0f}, {0.0f, in}, {0.0f, -in}};
            for (auto d : inside)
                EXPECT_TRUE(isRed(picture.getPixelAt(juce::roundToInt(c.x + d.x), juce::roundToInt(c.y + d.y))));
            // Both corners of the port's bounds must be off the dot, so the dot lies inside the
            // port and does not fill it. The right and bottom edges are exclusive, hence the minus
            // one.
            EXPECT_FALSE(isRed(picture.getPixelAt(int(r.getX()), int(r.getY()))));
            EXPECT_FALSE(isRed(picture.getPixelAt(int(r.getRight()) - 1, int(r.getBottom()) - 1)));
        }
        for (auto* connection : dialog.getConnections()) {
            // Exact float equality: the curve must start and end precisely on the port centres at
            // every size.
            EXPECT_EQ(startOf(connection->getCurve()), connection->getSourceBounds().getCentre());
            EXPECT_EQ(endOf(connection->getCurve()), connection->getTargetBounds().getCentre());
        }
    }
}
