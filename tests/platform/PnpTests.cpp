// Plug and Play sequences as the test drivers see them: arrival with a child
// stack built from bus relations, vetoed and orderly removal, stop and
// restart, surprise removal with an open handle (interfaces disabled by their
// drivers), eject of a device that stays present, and system power.
#include "KernelTestSupport.h"

#include "drivers/TestDriverShared.h"

namespace pelgar::kernel::test {
namespace {

using Lines = std::vector<std::string>;

// The lookup and subscription installed in SetUp read the flags and write the logs below, so each
// test sets bindChild_ and lateInterface_ before plugging.
class PnpTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // Maps a hardware id to a driver. The function id always binds testfn, choosing the module
        // by lateInterface_. The child id binds only while bindChild_ is set. Any other id gets
        // nullopt, which leaves that device without a driver.
        machine_->pnp().setBindingLookup([this](const std::wstring& id) -> std::optional<DriverBinding> {
            if (id == L"USB\\VID_5A45&PID_0160")
                return DriverBinding{"testfn", lateInterface_ ? LateInterfaceDriverModule() : FunctionDriverModule()};
            if (id == L"ZEL\\PELGAROTONE_01" && bindChild_)
                return DriverBinding{"testchild", ChildDriverModule()};
            return std::nullopt;
        });
        // Records only the two test interface classes: changes_ takes the function interface
        // alone, and allChanges_ takes both with an "fn " or "child " prefix, so "fn arrived"
        // means the function interface was enabled.
        token_ = machine_->interfaces().subscribe([this](const InterfaceChange& change) {
            if (change.interfaceClass == TestInterfaceGuid)
                changes_.push_back(change.arrived ? "arrived" : "removed");
            if (change.interfaceClass == TestInterfaceGuid || change.interfaceClass == TestChildInterfaceGuid)
                allChanges_.push_back(std::string(change.interfaceClass == TestInterfaceGuid ? "fn " : "child ") +
                                      (change.arrived ? "arrived" : "removed"));
        });
    }
    void TearDown() override
    {
        // Unsubscribing before the base teardown means the callback, which captures this, is not
        // called by anything that happens while the machine is torn down.
        machine_->interfaces().unsubscribe(token_);
        KernelTest::TearDown();
    }

    void plug()
    {
        // Clears the log after arrival, so later expectations see only what the test itself
        // causes.
        pdo_ = TestBus::createDevice(L"USB\\VID_5A45&PID_0160");
        ASSERT_EQ(machine_->pnp().deviceArrived(pdo_), STATUS_SUCCESS);
        machine_->debugLog().clear();
    }

    PDEVICE_OBJECT childPdo() const
    {
        // Returns the first device whose parent is pdo_, or nullptr once the child has gone.
        for (const auto& d : machine_->pnp().devices())
            if (d.parentPdo == pdo_)
                return d.pdo;
        return nullptr;
    }

    // fn: and child: lines, in order.
    Lines driverLog() const
    {
        Lines lines;
        for (const auto& l : machine_->debugLog().lines()) {
            // rfind with position 0 tests for a prefix. The substr drops the last character of
            // each matched line, so expectations are written without it.
            if (l.text.rfind("fn: ", 0) == 0 || l.text.rfind("child: ", 0) == 0)
                lines.push_back(l.text.substr(0, l.text.size() - 1));
        }
        return lines;
    }

    bool bindChild_ = true;
    bool lateInterface_ = false; // the function driver disables its interface only on removal
    PDEVICE_OBJECT pdo_ = nullptr;
    int token_ = 0;
    Lines changes_;    // the function driver's interface
    Lines allChanges_; // both drivers' interfaces, "fn ..." and "child ..."

};

// Does not use plug, so the log still holds the driver entry and arrival lines.
TEST_F(PnpTest, ArrivalBuildsTheDeviceStackAndTheChildStackFromBusRelations)
{
    pdo_ = TestBus::createDevice(L"USB\\VID_5A45&PID_0160");
    ASSERT_EQ(machine_->pnp().deviceArrived(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{
                               "fn: entry 1 \\Registry\\Machine\\System\\CurrentControlSet\\Services\\testfn",
                               "fn: add-device",
                               "fn: start",
                               "fn: query-capabilities",
                               "fn: query-state",
                               "fn: query-relations",
                               "child: add-device",
                               "child: pnp 0",
                               "child: pnp 8", // its own query-interface passes through it to the child device
                               "child: interface 0x00000000 magic 5a454c31",
                               "child: pnp 9",
                               "child: pnp 20",
                               "child: pnp 7",
                           }));
    // One device for the function stack and one for the child built from its bus relations.
    auto devices = machine_->pnp().devices();
    ASSERT_EQ(devices.size(), 2u);
    auto child = machine_->pnp().device(childPdo());
    ASSERT_TRUE(child);
    EXPECT_EQ(child->deviceId, L"ZEL\\PELGAROTONE_01");
    EXPECT_EQ(child->instanceId, L"0001");
    EXPECT_EQ(child->hardwareIds, (std::vector<std::wstring>{L"ZEL\\PELGAROTONE_01"}));
    EXPECT_EQ(child->service, "testchild");
    EXPECT_EQ(child->state, DeviceState::Started);
    EXPECT_EQ(changes_, (Lines{"arrived"}));
    auto links = machine_->interfaces().enabledLinks(TestInterfaceGuid);
    ASSERT_EQ(links.size(), 1u);
    // The symbolic link is built from the device: the hardware id USB\VID_5A45&PID_0160 with its
    // backslash turned into '#', then #0001# for the instance id, then the interface GUID in
    // braces.
    EXPECT_EQ(links[0], L"\\??\\USB#VID_5A45&PID_0160#0001#{5b0d7e61-3a43-4c1e-9d35-7f0a6c1b2e01}");
}

TEST_F(PnpTest, RemovalVetoedWhileTheChildHoldsTheInterfaceIsCancelledEverywhere)
{
    plug();
    // The child holds one reference on the function interface, so the function driver vetoes
    // query-remove, and the child is told of the query and then of its cancel.
    EXPECT_EQ(machine_->pnp().removeDevice(pdo_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(driverLog(), (Lines{"child: pnp 1", "fn: query-remove", "fn: veto (1 references)", "child: pnp 3"}));
    EXPECT_EQ(machine_->pnp().device(pdo_)->state, DeviceState::Started);
    EXPECT_EQ(machine_->pnp().device(childPdo())->state, DeviceState::Started);

    // The child goes first; then the parent can.
    machine_->debugLog().clear();
    // Removing the child first releases that reference, so the parent's removal that follows is no
    // longer vetoed.
    EXPECT_EQ(machine_->pnp().removeDevice(childPdo()), STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{"child: pnp 1", "child: pnp 2", "child: unload"}));
    machine_->debugLog().clear();
    EXPECT_EQ(machine_->pnp().removeDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{"fn: query-remove", "fn: remove", "fn: unload"}));
    EXPECT_EQ(changes_, (Lines{"arrived", "removed"}));
    // Both test drivers are unloaded and only the bus driver stays loaded.
    EXPECT_TRUE(machine_->drivers().loaded() == std::vector<std::string>{"testbus"});
}

TEST_F(PnpTest, StopAndRestartFollowTheQueryStopProtocol)
{
    bindChild_ = false; // nobody holds the interface, so stopping is allowed
    plug();
    // A cancelled query-stop leaves the device started; only the second query-stop is followed by
    // a real stop.
    EXPECT_EQ(machine_->pnp().queryStopThenCancel(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(machine_->pnp().stopDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(machine_->pnp().device(pdo_)->state, DeviceState::Stopped);
    EXPECT_EQ(machine_->pnp().restartDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{"fn: query-stop", "fn: cancel-stop", "fn: query-stop", "fn: stop", "fn: start",
                                  "fn: query-relations"}));
    EXPECT_EQ(machine_->pnp().device(pdo_)->state, DeviceState::Started);
    // The interface is disabled at stop and enabled again at restart, which gives the middle
    // "removed".
    EXPECT_EQ(changes_, (Lines{"arrived", "removed", "arrived"}));
}

TEST_F(PnpTest, SurpriseRemovalWaitsForTheLastHandleBeforeRemoving)
{
    plug();
    auto process = machine_->createProcess("client");
    std::wstring link = machine_->interfaces().enabledLinks(TestInterfaceGuid).front();
    HANDLE file = nullptr;
    ASSERT_EQ(process->openDevice(link, &file), STATUS_SUCCESS);
    machine_->debugLog().clear();

    // The bus must report the device absent before surpriseRemove, so the bus no longer lists it.
    TestBus::markGone(pdo_);
    machine_->pnp().surpriseRemove(pdo_);
    EXPECT_EQ(driverLog(), (Lines{"child: pnp 23", "fn: surprise-removal"}));
    EXPECT_EQ(machine_->pnp().device(pdo_)->state, DeviceState::SurpriseRemoved);
    HANDLE second = nullptr;
    // New opens are refused once the device is surprise-removed, even though the first handle
    // stays open.
    EXPECT_NE(process->openDevice(link, &second), STATUS_SUCCESS);

    machine_->debugLog().clear();
    // Closing the last handle lets the pending removal run: the child stack is removed and
    // unloaded before the function driver gets its remove.
    EXPECT_EQ(process->closeHandle(file), STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{"fn: cleanup in the opener's process, mapping 0x00000000", "fn: close",
                                  "child: pnp 2", "child: unload", "fn: remove", "fn: unload"}));
    EXPECT_TRUE(machine_->pnp().devices().empty());
    EXPECT_EQ(changes_, (Lines{"arrived", "removed"}));
}

// Disabling interfaces at surprise removal is the drivers' part: one that
// does it there is heard at once by a program holding a handle; what a
// driver leaves enabled (the child's interface) goes only with the removal,
// after the last close.
TEST_F(PnpTest, SurpriseRemovalLeavesTheInterfacesToTheirDrivers)
{
    plug();
    EXPECT_EQ(allChanges_, (Lines{"fn arrived", "child arrived"}));
    auto process = machine_->createProcess("client");
    std::wstring link = machine_->interfaces().enabledLinks(TestInterfaceGuid).front();
    HANDLE file = nullptr;
    ASSERT_EQ(process->openDevice(link, &file), STATUS_SUCCESS);
    machine_->debugLog().clear();

    TestBus::markGone(pdo_);
    machine_->pnp().surpriseRemove(pdo_);
    EXPECT_EQ(driverLog(), (Lines{"child: pnp 23", "fn: surprise-removal"}));
    EXPECT_EQ(allChanges_, (Lines{"fn arrived", "child arrived", "fn removed"}));
    EXPECT_TRUE(machine_->interfaces().enabledLinks(TestInterfaceGuid).empty());
    EXPECT_EQ(machine_->interfaces().enabledLinks(TestChildInterfaceGuid).size(), 1u);
    EXPECT_EQ(machine_->pnp().device(pdo_)->state, DeviceState::SurpriseRemoved);
    HANDLE second = nullptr;
    // The function driver disabled its link at surprise removal, so the name no longer resolves.
    EXPECT_EQ(process->openDevice(link, &second), STATUS_OBJECT_NAME_NOT_FOUND);
    // The open handle still reaches the driver until it is closed.
    char bytes[3] = {'a', 'b', 'c'};
    ULONG_PTR returned = 0;
    // The same buffer serves as input and output, with 3 bytes each way.
    EXPECT_EQ(process->deviceIoControl(file, IOCTL_TEST_REVERSE, bytes, 3, bytes, 3, &returned), STATUS_SUCCESS);

    machine_->debugLog().clear();
    EXPECT_EQ(process->closeHandle(file), STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{"fn: cleanup in the opener's process, mapping 0x00000000", "fn: close",
                                  "child: pnp 2", "child: unload", "fn: remove", "fn: unload"}));
    EXPECT_TRUE(machine_->pnp().devices().empty());
    EXPECT_EQ(allChanges_, (Lines{"fn arrived", "child arrived", "fn removed", "child removed"}));
}

// A driver that disables its interface only on the removal request: nobody
// hears of the surprise removal while a handle is open.
TEST_F(PnpTest, AnInterfaceLeftEnabledAtSurpriseRemovalGoesWithTheRemovalAtTheLastClose)
{
    // No child, and a function driver that disables its interface only on remove, so nothing
    // disables it at surprise removal.
    bindChild_ = false;
    lateInterface_ = true;
    plug();
    auto process = machine_->createProcess("client");
    std::wstring link = machine_->interfaces().enabledLinks(TestInterfaceGuid).front();
    HANDLE file = nullptr;
    ASSERT_EQ(process->openDevice(link, &file), STATUS_SUCCESS);

    TestBus::markGone(pdo_);
    machine_->pnp().surpriseRemove(pdo_);
    // No "removed" yet: the link stays enabled while the handle is open.
    EXPECT_EQ(changes_, (Lines{"arrived"}));
    EXPECT_EQ(machine_->interfaces().enabledLinks(TestInterfaceGuid).size(), 1u);

    machine_->debugLog().clear();
    EXPECT_EQ(process->closeHandle(file), STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{"fn: cleanup in the opener's process, mapping 0x00000000", "fn: close",
                                  "fn: remove", "fn: interface off 0x00000000", "fn: unload"}));
    EXPECT_TRUE(machine_->pnp().devices().empty());
    EXPECT_EQ(changes_, (Lines{"arrived", "removed"}));
}

TEST_F(PnpTest, EjectRemovesTheStackAndKeepsThePresentDeviceUntilItIsGone)
{
    bindChild_ = false; // the child would veto for its own reasons
    lateInterface_ = true;
    plug();
    auto process = machine_->createProcess("client");
    std::wstring link = machine_->interfaces().enabledLinks(TestInterfaceGuid).front();
    HANDLE file = nullptr;
    ASSERT_EQ(process->openDevice(link, &file), STATUS_SUCCESS);
    machine_->debugLog().clear();
    // The open handle makes eject fail before any driver is asked, and the device stays started.
    EXPECT_EQ(machine_->pnp().ejectDevice(pdo_), STATUS_DEVICE_BUSY);
    EXPECT_EQ(driverLog(), Lines{});
    EXPECT_EQ(machine_->pnp().device(pdo_)->state, DeviceState::Started);
    EXPECT_EQ(process->closeHandle(file), STATUS_SUCCESS);

    machine_->debugLog().clear();
    ASSERT_EQ(machine_->pnp().ejectDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{"fn: query-remove", "fn: remove", "fn: interface off 0x00000000", "fn: unload"}));
    EXPECT_EQ(changes_, (Lines{"arrived", "removed"}));
    // Eject removes the driver stack but keeps the device listed, in state Removed and with no
    // service.
    auto info = machine_->pnp().device(pdo_);
    ASSERT_TRUE(info) << "a present device stays known";
    EXPECT_EQ(info->state, DeviceState::Removed);
    EXPECT_EQ(info->service, "");
    EXPECT_EQ(machine_->pnp().devices().size(), 1u) << "the child went with its parent's stack";
    EXPECT_EQ(process->openDevice(link, &file), STATUS_OBJECT_NAME_NOT_FOUND);
    // In state Removed, both eject and orderly removal are refused.
    EXPECT_EQ(machine_->pnp().ejectDevice(pdo_), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(machine_->pnp().removeDevice(pdo_), STATUS_INVALID_DEVICE_STATE);

    // Its bus reports it gone: the final removal request, and the bus lets
    // its object go.
    TestBus::markGone(pdo_);
    machine_->pnp().surpriseRemove(pdo_);
    EXPECT_TRUE(machine_->pnp().devices().empty());
    // No second "removed": the interface already went with the eject.
    EXPECT_EQ(changes_, (Lines{"arrived", "removed"}));
}

TEST_F(PnpTest, OrderlyRemovalIsRefusedWhileAHandleIsOpenAndGoesAheadOnceItCloses)
{
    bindChild_ = false; // the child would veto for its own reasons
    plug();
    auto process = machine_->createProcess("client");
    std::wstring link = machine_->interfaces().enabledLinks(TestInterfaceGuid).front();
    HANDLE file = nullptr;
    ASSERT_EQ(process->openDevice(link, &file), STATUS_SUCCESS);
    machine_->debugLog().clear();

    // Busy comes from the open handle alone; no query-remove reaches the driver.
    EXPECT_EQ(machine_->pnp().removeDevice(pdo_), STATUS_DEVICE_BUSY);
    EXPECT_EQ(driverLog(), Lines{}) << "refused before any driver is asked";
    EXPECT_EQ(machine_->pnp().device(pdo_)->state, DeviceState::Started);
    EXPECT_EQ(changes_, (Lines{"arrived"}));

    // The handle still reaches a live device, and closes normally.
    EXPECT_EQ(process->closeHandle(file), STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{"fn: cleanup in the opener's process, mapping 0x00000000", "fn: close"}));
    machine_->debugLog().clear();
    EXPECT_EQ(machine_->pnp().removeDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{"fn: query-remove", "fn: remove", "fn: unload"}));
    EXPECT_EQ(changes_, (Lines{"arrived", "removed"}));
}

TEST_F(PnpTest, SystemSleepBecomesADevicePowerRequestThroughThePowerManager)
{
    bindChild_ = false;
    plug();
    EXPECT_EQ(machine_->pnp().setSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{
                               "fn: power 3 type 0 state 4", // query, S3
                               "fn: power 2 type 0 state 4", // set, S3
                               "fn: power 2 type 1 state 4", // set, D3 requested by the driver
                               "fn: device power done 0x00000000",
                           }));
    machine_->debugLog().clear();
    EXPECT_EQ(machine_->pnp().setSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    // Returning to working has no query step in the log, only the set at system level and then at
    // device level.
    EXPECT_EQ(driverLog(), (Lines{"fn: power 2 type 0 state 1", "fn: power 2 type 1 state 1",
                                  "fn: device power done 0x00000000"}));
}

TEST_F(PnpTest, InvalidatedBusRelationsRemoveAGoneChildAndBuildANewOne)
{
    plug();
    auto process = machine_->createProcess("client");
    std::wstring link = machine_->interfaces().enabledLinks(TestInterfaceGuid).front();
    HANDLE file = nullptr;
    ASSERT_EQ(process->openDevice(link, &file), STATUS_SUCCESS);
    ULONG_PTR returned = 0;
    machine_->debugLog().clear();
    // The unplug request on the function device leads to a new query of bus relations; the child
    // missing from the answer is surprise-removed, removed and unloaded.
    EXPECT_EQ(process->deviceIoControl(file, IOCTL_TEST_UNPLUG_CHILD, nullptr, 0, nullptr, 0, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(driverLog(), (Lines{"fn: query-relations", "child: pnp 23", "child: pnp 2", "child: unload"}));
    EXPECT_EQ(childPdo(), nullptr);
    EXPECT_EQ(machine_->pnp().devices().size(), 1u);

    machine_->debugLog().clear();
    // The child reported again after the plug request gets a new stack; only the first two log
    // lines are pinned, since at least three are required and the rest are not checked.
    EXPECT_EQ(process->deviceIoControl(file, IOCTL_TEST_PLUG_CHILD, nullptr, 0, nullptr, 0, &returned),
              STATUS_SUCCESS);
    ASSERT_NE(childPdo(), nullptr);
    EXPECT_EQ(machine_->pnp().device(childPdo())->state, DeviceState::Started);
    auto log = driverLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "fn: query-relations");
    EXPECT_EQ(log[1], "child: add-device");
    EXPECT_EQ(process->closeHandle(file), STATUS_SUCCESS);
}

TEST_F(PnpTest, DeviceWithoutDriverIsKnownButNotStarted)
{
    // No binding exists for this id, so arrival still succeeds, but the device stays Enumerated
    // and records its problem text.
    PDEVICE_OBJECT pdo = TestBus::createDevice(L"USB\\VID_0000&PID_0000");
    ASSERT_EQ(machine_->pnp().deviceArrived(pdo), STATUS_SUCCESS);
    auto info = machine_->pnp().device(pdo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, DeviceState::Enumerated);
    EXPECT_EQ(info->problem, "no driver is bound to USB\\VID_0000&PID_0000");
}

} // namespace
} // namespace pelgar::kernel::test
