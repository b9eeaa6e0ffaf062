// The driver module on a device that presents another descriptor set: it
// streams only what its streaming settings say is 16-bit stereo PCM at the
// rate in force, on the endpoints the descriptors name, and otherwise leaves
// the device unstarted with a log line that says what differs.
#include "Bus/UsbBus.h"
#include "Device/DeviceDescriptors.h"
#include "Device/VirtualAudioDevice.h"

#include <pelgar/kernel/Machine.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cntrl::test {
namespace {

using namespace pelgar;

// Returns the device's own configuration descriptor as a vector, so each case can patch its own
// copy.
std::vector<uint8_t> Own()
{
    auto own = usb::configurationDescriptorBytes();
    return {own.begin(), own.end()};
}

// `bytes` with `patch` run on each descriptor of interface `number`
// alternate setting 1.
std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, uint8_t number,
                             const std::function<void(uint8_t* descriptor)>& patch)
{
    int iface = -1;
    int alternate = -1;
    // Each descriptor starts with its length and then its type, so stepping by bytes[at] visits
    // them in order; a length below 2 ends the walk, because a step of 0 would never move on.
    for (size_t at = 0; at + 2 <= bytes.size() && bytes[at] >= 2; at += bytes[at]) {
        // An interface descriptor sets the interface and alternate setting that the descriptors
        // after it belong to, until the next interface descriptor.
        if (bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            iface = bytes[at + 2];
            alternate = bytes[at + 3];
        } else if (iface == number && alternate == 1) {
            // Only the class-specific and endpoint descriptors of the matching alternate setting
            // are patched; the interface descriptor itself never is.
            patch(&bytes[at]);
        }
    }
    return bytes;
}

constexpr uint8_t CsInterface = 0x24;
constexpr uint8_t FormatType = 0x02;

// One foreign descriptor set, and whether the driver should stream on it.
struct ForeignCase {
    const char* name;
    std::vector<uint8_t> configuration;
    bool streams;
    // Matched as a substring of the debug log, and read only when `streams` is false.
    const char* logged; // what the refusal says
};

std::vector<ForeignCase> Cases()
{
    // Endpoint addresses 0x03 and 0x84 have bit 7 clear for OUT (playback) and set for IN
    // (capture), so the streaming case moves both endpoints to numbers other than the device's
    // own.
    return {
        {"mono playback",
         Patched(Own(), 1, [](uint8_t* d) { if (d[1] == CsInterface && d[2] == FormatType) d[4] = 1; }), false,
         "engine: interface 1 alternate setting 1 carries format 1 type 1, 1 channel(s) of 16 bits in 2-byte "
         "subframes, not PCM type I, 2 channels of 16 bits in 2-byte subframes; not streaming"},
        {"8-bit capture",
         Patched(Own(), 2, [](uint8_t* d) { if (d[1] == CsInterface && d[2] == FormatType) { d[5] = 1; d[6] = 8; } }),
         false, "engine: interface 2 alternate setting 1 carries format 1 type 1, 2 channel(s) of 8 bits in 1-byte"},
        {"capture without 48 kHz",
         Patched(Own(), 2, [](uint8_t* d) {
             // Rates are little-endian 3-byte values: 48000 is 0x00BB80, stored as 80 BB 00.
             // Replacing the low two bytes with 40 1F gives 0x001F40, which is 8000; the third
             // byte stays 0.
             if (d[1] == CsInterface && d[2] == FormatType)
                 for (int i = 0; i < d[7]; ++i)
                     if (d[8 + 3 * i] == 0x80 && d[9 + 3 * i] == 0xBB)
                         d[8 + 3 * i] = 0x40, d[9 + 3 * i] = 0x1F; // 8000 Hz instead
         }),
         false, "engine: interface 2 alternate setting 1 does not offer 48000 Hz; not streaming"},
        {"other endpoint numbers",
         Patched(Patched(Own(), 1, [](uint8_t* d) { if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) d[2] = 0x03; }), 2,
                 [](uint8_t* d) { if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) d[2] = 0x84; }),
         true, nullptr},
    };
}

// Each case runs on a fresh machine with its own bus and device, so no state carries over from one
// case to the next.
TEST(ForeignDeviceTest, StreamsOnlyWhatItsDescriptorsSayIsSixteenBitStereoOnTheirEndpoints)
{
    for (const ForeignCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // With a manual clock, bus frames advance only through runFrames, so the packet counts
        // below are exact.
        kernel::MachineOptions options;
        options.clock = kernel::ClockMode::Manual;
        kernel::Machine machine(options);
        // Plugging the device looks up its hardware ID here; only this ID binds the driver module,
        // and any other ID gets no driver.
        machine.pnp().setBindingLookup([](const std::wstring& id) -> std::optional<kernel::DriverBinding> {
            if (id == L"USB\\VID_5A45&PID_0160")
                return kernel::DriverBinding{"pelGaroToneDrv", PELGAR_CNTRL_DRIVER_MODULE};
            return std::nullopt;
        });
        {
            // The bus and device live inside this block, so each case unplugs and shuts down
            // before the next loop pass.
            usb::UsbBus bus(machine);
            auto device = std::make_shared<usb::VirtualAudioDevice>(c.configuration);
            PDEVICE_OBJECT pdo = bus.plug(device);
            ASSERT_NE(pdo, nullptr);
            auto info = machine.pnp().device(pdo);
            ASSERT_TRUE(info);
            // The endpoint addresses come from the patched descriptors, and streaming in both
            // directions shows the rate request reached the endpoints those descriptors name.
            if (c.streams) {
                EXPECT_EQ(device->endpointAddress(usb::Direction::Playback), 0x03);
                EXPECT_EQ(device->endpointAddress(usb::Direction::Capture), 0x84);
                EXPECT_EQ(info->state, kernel::DeviceState::Started);
                EXPECT_TRUE(device->streaming(usb::Direction::Playback)) << "the rate went to endpoint 0x03";
                EXPECT_TRUE(device->streaming(usb::Direction::Capture)) << "the rate went to endpoint 0x84";
                // One packet per frame in each direction: 100 frames give 100 playback and 100
                // capture packets.
                auto before = device->counters();
                bus.runFrames(100);
                auto after = device->counters();
                EXPECT_EQ(after.playbackPackets - before.playbackPackets, 100u);
                EXPECT_EQ(after.capturePackets - before.capturePackets, 100u);
                EXPECT_FALSE(machine.debugLog().contains("not streaming"));
            } else {
                // On a refusal, both streaming interfaces stay at alternate setting 0, and no
                // playback packet goes out even after frames run.
                EXPECT_NE(info->state, kernel::DeviceState::Started);
                EXPECT_TRUE(machine.debugLog().contains(c.logged)) << machine.debugLog().text();
                EXPECT_EQ(device->alternateSetting(1), 0) << "nothing selected";
                EXPECT_EQ(device->alternateSetting(2), 0);
                bus.runFrames(10);
                EXPECT_EQ(device->counters().playbackPackets, 0u);
            }
            // shutdown returns one description per leaked item, and only the first one is printed
            // on failure.
            bus.unplug(pdo);
            std::vector<std::string> leaks = machine.shutdown();
            EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? "" : leaks.front());
        }
    }
}

} // namespace
} // namespace cntrl::test
