// The USB stack's driver library against our device's configuration and two
// other devices': interface searches as the driver's start-up probe does them,
// and select-configuration URBs with room for exactly the endpoints of each
// interface.
#include <cstring>
#include <vector>

#include <usbdlib.h>

#include <pelgar/kernel/Machine.h>

#include "Device/DeviceDescriptors.h"
#include "OtherDeviceConfigurations.h"

#include <gtest/gtest.h>

namespace pelgar::usb {
namespace {

// Views the vector's bytes in place. The vector must outlive the pointer, and writes through it
// change the vector.
PUSB_CONFIGURATION_DESCRIPTOR asConfiguration(std::vector<uint8_t>& bytes)
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// A mutable copy of our device's configuration, so tests can corrupt it.
std::vector<uint8_t> ownConfiguration()
{
    auto bytes = configurationDescriptorBytes();
    return {bytes.begin(), bytes.end()};
}

// The driver's probe: interfaces 0, 1, 2, ... at alternate setting 0.
std::vector<USBD_INTERFACE_LIST_ENTRY> probeInterfaces(PUSB_CONFIGURATION_DESCRIPTOR c)
{
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    // Asks for each interface number at alternate setting 0 and skips numbers that are absent. It
    // stops once bNumInterfaces are found, or after 256 numbers.
    for (LONG n = 0; n < 256 && list.size() < c->bNumInterfaces; ++n)
        if (auto* i = USBD_ParseConfigurationDescriptorEx(c, c, n, 0, -1, -1, -1))
            list.push_back({i, nullptr});
    // The null entry ends the list for USBD_CreateConfigurationRequestEx.
    list.push_back({nullptr, nullptr});
    return list;
}

struct ExpectedInterface {
    uint8_t number;
    uint8_t pipes;
};

struct ConfigurationCase {
    const char* name;
    std::vector<uint8_t> bytes;
    // Each entry gives the interface number and its endpoint count at alternate setting 0. On the
    // synthesizer, interface 3 (MIDI) has two endpoints.
    std::vector<ExpectedInterface> interfaces; // at alternate setting 0
};

// The request comes from pool, so a machine must run.
class UsbdLib : public ::testing::Test {
protected:
    // The machine is built with the fixture before each test body and lives until the test ends.
    kernel::Machine machine{kernel::MachineOptions{}};
};

TEST_F(UsbdLib, CreateConfigurationRequestForEachDevice)
{
    // The codec has no expected list, so only the URB's consistency with its own descriptors is
    // checked.
    const ConfigurationCase cases[] = {
        {"own", ownConfiguration(), {{0, 0}, {1, 0}, {2, 0}}},
        {"synthesizer", test::SynthesizerConfiguration, {{0, 0}, {1, 0}, {2, 0}, {3, 2}}},
        {"codec", test::CodecConfiguration, {}},
    };
    // Taking each case by value gives a mutable copy of its bytes for asConfiguration.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        PUSB_CONFIGURATION_DESCRIPTOR config = asConfiguration(c.bytes);
        auto list = probeInterfaces(config);
        if (!c.interfaces.empty()) {
            ASSERT_EQ(list.size() - 1, c.interfaces.size());
        }
        // Besides returning the URB, this fills each list entry's Interface pointer with a block
        // inside it.
        PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
        ASSERT_NE(urb, nullptr);
        EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
        EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
        size_t pipes = 0;
        // Interface blocks must lie back to back from the Interface field, each one advancing by
        // its own Length.
        auto* expectedAt = reinterpret_cast<uint8_t*>(&urb->UrbSelectConfiguration.Interface);
        for (size_t i = 0; i + 1 < list.size(); ++i) {
            PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
            ASSERT_EQ(reinterpret_cast<uint8_t*>(info), expectedAt);
            EXPECT_EQ(info->InterfaceNumber, list[i].InterfaceDescriptor->bInterfaceNumber);
            EXPECT_EQ(info->AlternateSetting, 0);
            EXPECT_EQ(info->NumberOfPipes, list[i].InterfaceDescriptor->bNumEndpoints);
            EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(info->NumberOfPipes));
            if (!c.interfaces.empty()) {
                EXPECT_EQ(info->InterfaceNumber, c.interfaces[i].number);
                EXPECT_EQ(info->NumberOfPipes, c.interfaces[i].pipes);
            }
            for (ULONG p = 0; p < info->NumberOfPipes; ++p)
                EXPECT_EQ(info->Pipes[p].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
            pipes += info->NumberOfPipes;
            expectedAt += info->Length;
        }
        // The URB length must match the size macro for the number of interfaces and the total pipe
        // count.
        EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(list.size() - 1, pipes));
        // The URB came from pool, so it is freed with ExFreePool.
        ExFreePool(urb);
    }
}

TEST_F(UsbdLib, ParseFindsStreamingSettingsAndRespectsStartPosition)
{
    auto bytes = ownConfiguration();
    PUSB_CONFIGURATION_DESCRIPTOR c = asConfiguration(bytes);
    auto* playback = USBD_ParseConfigurationDescriptorEx(c, c, PlaybackInterface, StreamingAlternateSetting, -1, -1, -1);
    ASSERT_NE(playback, nullptr);
    EXPECT_EQ(playback->bNumEndpoints, 1);
    auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
        USBD_ParseDescriptors(c, c->wTotalLength, playback, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->bEndpointAddress, PlaybackEndpoint);

    // Audio class interfaces only, searched from past the playback setting.
    auto* next = USBD_ParseConfigurationDescriptorEx(c, reinterpret_cast<uint8_t*>(playback) + 1, -1, -1,
                                                     USB_DEVICE_CLASS_AUDIO, -1, -1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->bInterfaceNumber, CaptureInterface);
    // There is no interface 5, and the capture interface has no alternate setting 2.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, 5, 0, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, CaptureInterface, 2, -1, -1, -1), nullptr);
}

TEST_F(UsbdLib, CorruptConfigurationsEndTheSearch)
{
    // An interface descriptor with bLength 0 stops the walk before it.
    auto bytes = ownConfiguration();
    PUSB_CONFIGURATION_DESCRIPTOR c = asConfiguration(bytes);
    auto* capture = USBD_ParseConfigurationDescriptorEx(c, c, CaptureInterface, 0, -1, -1, -1);
    ASSERT_NE(capture, nullptr);
    // Zeroing bLength hides the capture interface at any alternate setting, but the playback
    // interface before it is still found.
    capture->bLength = 0;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, CaptureInterface, -1, -1, -1, -1), nullptr);
    EXPECT_NE(USBD_ParseConfigurationDescriptorEx(c, c, PlaybackInterface, 0, -1, -1, -1), nullptr);

    // wTotalLength below the header, or a header of the wrong type: nothing.
    auto shortTotal = ownConfiguration();
    // 8 is below the 9-byte configuration header.
    asConfiguration(shortTotal)->wTotalLength = 8;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(asConfiguration(shortTotal), shortTotal.data(), 0, -1, -1, -1, -1),
              nullptr);
    auto wrongType = ownConfiguration();
    // Byte 1 is bDescriptorType.
    wrongType[1] = USB_DEVICE_DESCRIPTOR_TYPE;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(asConfiguration(wrongType), wrongType.data(), 0, -1, -1, -1, -1),
              nullptr);

    // wTotalLength that cuts the configuration short hides what lies beyond.
    auto truncated = ownConfiguration();
    auto* t = asConfiguration(truncated);
    auto* lastInterface = USBD_ParseConfigurationDescriptorEx(t, t, CaptureInterface, 1, -1, -1, -1);
    ASSERT_NE(lastInterface, nullptr);
    // wTotalLength ends 4 bytes into the last interface descriptor, so its 9 bytes do not fit and
    // it is not found.
    t->wTotalLength = static_cast<USHORT>(reinterpret_cast<uint8_t*>(lastInterface) - truncated.data() + 4);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(t, t, CaptureInterface, 1, -1, -1, -1), nullptr);

    // A start position outside the configuration finds nothing.
    EXPECT_EQ(USBD_ParseDescriptors(c, c->wTotalLength, bytes.data() + bytes.size() + 16, -1), nullptr);

    // A list entry pointing outside the configuration builds no request.
    USB_INTERFACE_DESCRIPTOR foreign{9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0, 1, 1, 0, 0};
    USBD_INTERFACE_LIST_ENTRY list[] = {{&foreign, nullptr}, {nullptr, nullptr}};
    auto good = ownConfiguration();
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(asConfiguration(good), list), nullptr);
    // A list that holds only its terminator also builds no request.
    USBD_INTERFACE_LIST_ENTRY empty[] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(asConfiguration(good), empty), nullptr);
}

} // namespace
} // namespace pelgar::usb
