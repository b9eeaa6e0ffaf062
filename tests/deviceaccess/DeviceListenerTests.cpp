// The listener on the test thread: the first event with and without a
// device, arrival, removal with the handles open during the callback,
// resume, foreign broadcasts, stop, and a callback that stops it.
#include "DeviceAccessFixture.h"

#include <dbt.h>

#include <algorithm>

namespace pelgar::deviceaccess::test {
namespace {

struct Heard {
    uint32_t event;
    DeviceList* list;
    int32_t handleCount;
    int32_t currentIndex;
    bool probeAnswered; // the current handle answered Probe during the callback
};

struct Recorder {
    std::vector<Heard> heard;
};

void Record(void* context, DeviceList* list, uint32_t event)
{
    auto* recorder = static_cast<Recorder*>(context);
    Heard h{event, list, list ? list->HandleCount : -1, list ? list->CurrentIndex : -1, false};
    // A surprise-removed device's handles still reach its driver; after an
    // orderly removal they are only closed.
    if (list && list->HandleCount > 0 && event != ZEL_CallbackEvent_DeviceDetached)
        h.probeAnswered = ProbeHandle(list->Handles[list->CurrentIndex]);
    recorder->heard.push_back(h);
}

class ListenerTest : public DeviceAccessTest {
protected:
    bool WaitForCallbacks(size_t count)
    {
        return PumpUntil([&] { return recorder_.heard.size() >= count; });
    }
    Recorder recorder_;
};

TEST_F(ListenerTest, StartWithTheDevicePresentReportsItAttached)
{
    machine_.plug();
    StartDeviceListener(&recorder_, Record);
    HWND window = DeviceListenerWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(FindWindowW(L"ZELDeviceListener", nullptr), window);
    ASSERT_EQ(recorder_.heard.size(), 1u);
    const Heard& first = recorder_.heard[0];
    EXPECT_EQ(first.event, static_cast<uint32_t>(ZEL_CallbackEvent_DeviceAttached));
    EXPECT_EQ(first.handleCount, 1);
    EXPECT_EQ(first.currentIndex, 0);
    EXPECT_TRUE(first.probeAnswered);
    EXPECT_EQ(first.list, GetDeviceList(false));

    // A second start while the window exists changes nothing.
    Recorder other;
    StartDeviceListener(&other, Record);
    EXPECT_EQ(DeviceListenerWindow(), window);
    EXPECT_TRUE(other.heard.empty());
    EXPECT_EQ(recorder_.heard.size(), 1u);
}

TEST_F(ListenerTest, StartWithoutADeviceReportsInitAndKeepsNoList)
{
    StartDeviceListener(&recorder_, Record);
    ASSERT_EQ(recorder_.heard.size(), 1u);
    EXPECT_EQ(recorder_.heard[0].event, static_cast<uint32_t>(ZEL_CallbackEvent_Init));
    EXPECT_EQ(recorder_.heard[0].handleCount, 0);
    EXPECT_NE(recorder_.heard[0].list, nullptr);
    EXPECT_EQ(GetDeviceList(false), nullptr);
}

TEST_F(ListenerTest, UnplugKeepsHandlesOpenDuringTheCallbackThenPlugAttachesAgain)
{
    int device = machine_.plug();
    StartDeviceListener(&recorder_, Record);
    ASSERT_EQ(recorder_.heard.size(), 1u);

    machine_.surpriseRemove(device);
    ASSERT_TRUE(WaitForCallbacks(2));
    const Heard& detached = recorder_.heard[1];
    EXPECT_EQ(detached.event, static_cast<uint32_t>(ZEL_CallbackEvent_DeviceDetached));
    EXPECT_EQ(detached.handleCount, 1);
    EXPECT_NE(detached.list, nullptr);
    // The list object stays, emptied, until an event finds no device.
    DeviceList* list = GetDeviceList(false);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->HandleCount, 0);
    EXPECT_EQ(list->Handles[0], nullptr);

    machine_.plug();
    ASSERT_TRUE(WaitForCallbacks(3));
    const Heard& attached = recorder_.heard[2];
    EXPECT_EQ(attached.event, static_cast<uint32_t>(ZEL_CallbackEvent_DeviceAttached));
    EXPECT_EQ(attached.handleCount, 1);
    EXPECT_TRUE(attached.probeAnswered);
}

TEST_F(ListenerTest, ResumeReportsPoweredOnWithTheListUnchanged)
{
    machine_.plug();
    StartDeviceListener(&recorder_, Record);
    DeviceList* list = GetDeviceList(false);
    ASSERT_NE(list, nullptr);
    HANDLE handle = list->Handles[0];

    machine_.broadcastPower(PBT_APMRESUMESUSPEND);
    ASSERT_TRUE(WaitForCallbacks(2));
    EXPECT_EQ(recorder_.heard[1].event, static_cast<uint32_t>(ZEL_CallbackEventkIOMessageSystemHasPoweredOn));
    EXPECT_EQ(GetDeviceList(false), list);
    EXPECT_EQ(list->HandleCount, 1);
    EXPECT_EQ(list->Handles[0], handle);
}

TEST_F(ListenerTest, ForeignBroadcastsAreAnsweredZeroAndIgnored)
{
    machine_.plug();
    StartDeviceListener(&recorder_, Record);
    HWND window = DeviceListenerWindow();

    DEV_BROADCAST_HDR volume{sizeof volume, DBT_DEVTYP_VOLUME, 0};
    // An interface broadcast too short to carry its class is not read as one.
    DEV_BROADCAST_HDR shortInterface{sizeof shortInterface, DBT_DEVTYP_DEVICEINTERFACE, 0};
    DEV_BROADCAST_DEVICEINTERFACE_W otherClass{};
    otherClass.dbcc_size = sizeof otherClass;
    otherClass.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    otherClass.dbcc_classguid = WdmInterfaceGuid;
    const void* records[] = {&volume, &shortInterface, &otherClass, nullptr};
    for (const void* record : records) {
        MSG msg{window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(record), 0, {}};
        EXPECT_EQ(DispatchMessageW(&msg), 0);
    }
    EXPECT_EQ(recorder_.heard.size(), 1u);
    EXPECT_EQ(GetDeviceList(false)->HandleCount, 1);

    // The minor notices of a matching broadcast go to the debugger output.
    DEV_BROADCAST_DEVICEINTERFACE_W ours{};
    ours.dbcc_size = sizeof ours;
    ours.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    ours.dbcc_classguid = ControlInterfaceGuid;
    pelgar::win32::ClearDebugOutput();
    MSG msg{window, WM_DEVICECHANGE, DBT_DEVICEREMOVEPENDING, reinterpret_cast<LPARAM>(&ours), 0, {}};
    DispatchMessageW(&msg);
    auto output = pelgar::win32::DebugOutput();
    EXPECT_NE(std::find(output.begin(), output.end(), "DBT_DEVICEREMOVEPENDING\n"), output.end());
    EXPECT_EQ(recorder_.heard.size(), 1u);
}

TEST_F(ListenerTest, StopUnmapsClosesAndFreesTheList)
{
    machine_.plug();
    machine_.plug();
    StartDeviceListener(&recorder_, Record);
    ASSERT_EQ(GetDeviceList(false)->HandleCount, 2);
    ResetLog();
    AccessTestLog before = Log();
    StopDeviceListener();
    AccessTestLog after = Log();
    EXPECT_EQ(DeviceListenerWindow(), nullptr);
    EXPECT_EQ(FindWindowW(L"ZELDeviceListener", nullptr), nullptr);
    EXPECT_EQ(GetDeviceList(false), nullptr);
    // One unmap with no variables, then both handles closed.
    ASSERT_EQ(after.count, 1u);
    EXPECT_EQ(after.entries[0].family, static_cast<uint32_t>(CommandFamily::Mixer));
    EXPECT_EQ(after.entries[0].command, static_cast<uint32_t>(MixerCommand::MapStatusBlock));
    EXPECT_EQ(after.entries[0].word12, 0u);
    EXPECT_EQ(after.entries[0].word24, 0u);
    EXPECT_EQ(after.entries[0].word32, 0u);
    EXPECT_EQ(after.closes - before.closes, 1u + 2u); // the first log read's own handle and both
}

// A client that stops the listener from its callback when it hears one
// event (and may start it again at once).
struct Stopper {
    uint32_t stopOn;
    bool startAgain;
    std::vector<uint32_t> heard;
};

void StopOnEvent(void* context, DeviceList*, uint32_t event)
{
    auto* stopper = static_cast<Stopper*>(context);
    stopper->heard.push_back(event);
    if (event != stopper->stopOn)
        return;
    StopDeviceListener();
    if (stopper->startAgain) {
        stopper->stopOn = 0;
        StartDeviceListener(stopper, StopOnEvent);
    }
}

// The list the callback was given goes with the stop: the dispatch must not
// touch it afterwards (under AddressSanitizer a use after free fails here).
TEST_F(ListenerTest, ACallbackMayStopTheListener)
{
    struct Case {
        const char* what;
        bool devicePresent;
        bool startAgain;
    } cases[] = {
        {"a removal that finds no device", false, false},
        {"a removal while the list holds the device's handles", true, false},
        {"a removal after which the callback starts the listener again", true, true},
    };
    DEV_BROADCAST_DEVICEINTERFACE_W removal{};
    removal.dbcc_size = sizeof removal;
    removal.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    removal.dbcc_classguid = ControlInterfaceGuid;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.devicePresent && ControlPaths().empty())
            machine_.plug();
        Stopper stopper{ZEL_CallbackEvent_DeviceDetached, c.startAgain, {}};
        StartDeviceListener(&stopper, StopOnEvent);
        HWND window = DeviceListenerWindow();
        ASSERT_NE(window, nullptr);
        MSG msg{window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&removal), 0, {}};
        DispatchMessageW(&msg);
        uint32_t first = c.devicePresent ? ZEL_CallbackEvent_DeviceAttached : ZEL_CallbackEvent_Init;
        if (c.startAgain) {
            EXPECT_EQ(stopper.heard, (std::vector<uint32_t>{first, ZEL_CallbackEvent_DeviceDetached,
                                                            ZEL_CallbackEvent_DeviceAttached}));
            ASSERT_NE(DeviceListenerWindow(), nullptr);
            ASSERT_NE(GetDeviceList(false), nullptr);
            EXPECT_EQ(GetDeviceList(false)->HandleCount, 1) << "the new listener's list is left alone";
        } else {
            EXPECT_EQ(stopper.heard, (std::vector<uint32_t>{first, ZEL_CallbackEvent_DeviceDetached}));
            EXPECT_EQ(DeviceListenerWindow(), nullptr);
            EXPECT_EQ(GetDeviceList(false), nullptr);
        }
        StopDeviceListener();
    }
}

} // namespace
} // namespace pelgar::deviceaccess::test
