// The driver module on the machine's own USB bus, as pelgar-machine runs it:
// plugged, streaming every frame with silent outputs, unplugged mid-stream,
// and unloaded without leaks.
#include "CntrlDriver/DeviceExtension.h"
#include "Bus/UsbBus.h"
#include "Device/VirtualAudioDevice.h"

#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Verifier.h>

#include <gtest/gtest.h>

namespace cntrl::test {
namespace {

using namespace pelgar;

TEST(UsbBusTest, TheModuleStreamsOnTheBusAndSurvivesAnUnplug)
{
    kernel::MachineOptions options;
    options.clock = kernel::ClockMode::Manual;
    kernel::Machine machine(options);
    // The binding lookup gives a driver only to the one hardware ID the bus reports, so plugging
    // the device is what loads the driver module; any other ID gets no binding.
    machine.pnp().setBindingLookup([](const std::wstring& id) -> std::optional<kernel::DriverBinding> {
        if (id == L"USB\\VID_5A45&PID_0160")
            return kernel::DriverBinding{"pelGaroToneDrv", PELGAR_CNTRL_DRIVER_MODULE};
        return std::nullopt;
    });
    {
        usb::UsbBus bus(machine);
        auto device = std::make_shared<usb::VirtualAudioDevice>();
        auto output = device->setOutputCaptureBuffer(0, 48000);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PDEVICE_OBJECT pdo = bus.plug(device, &status);
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(status, STATUS_SUCCESS);
        auto info = machine.pnp().device(pdo);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->state, kernel::DeviceState::Started);
        // After the start, interfaces 1 and 2 are expected at alternate setting 1, which the
        // driver must have selected itself during the start.
        EXPECT_EQ(device->alternateSetting(1), 1);
        EXPECT_EQ(device->alternateSetting(2), 1);

        // Strict verifier with a freshly reset counter: the 500 frames must stream without a
        // single pool allocation counted at dispatch level.
        kernel::Verifier::setStrict(true);
        kernel::Verifier::resetDispatchAllocations();
        auto before = device->counters();
        bus.runFrames(500);
        auto after = device->counters();
        EXPECT_EQ(kernel::Verifier::dispatchAllocations(), 0u);
        kernel::Verifier::setStrict(false);
        EXPECT_EQ(after.playbackPackets - before.playbackPackets, 500u) << "an OUT packet every frame";
        EXPECT_EQ(after.capturePackets - before.capturePackets, 500u) << "an IN packet every frame";
        // 14 transfers stay queued between frames, so the driver resubmits each one it gets back.
        EXPECT_EQ(bus.pendingTransfers(pdo), 14u);
        // More than 20000 captured output samples, every one zero: the outputs stayed silent the
        // whole run.
        ASSERT_GT(output->size(), 20000u);
        for (float sample : output->samples())
            ASSERT_EQ(sample, 0.0f);

        // Unplugged while the transfers are still queued; shutdown then runs inside the scope,
        // before the bus and the device are destroyed, and returns one description per leak.
        bus.unplug(pdo);
        EXPECT_EQ(bus.deviceCount(), 0u) << "removed: the PDO is gone";
        EXPECT_TRUE(machine.pnp().devices().empty());
        std::vector<std::string> leaks = machine.shutdown();
        EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? "" : leaks.front());
    }
}

} // namespace
} // namespace cntrl::test
