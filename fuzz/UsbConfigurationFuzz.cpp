// A device's configuration descriptor set of any content, taken in the way
// the streaming driver takes one: the full answer of wTotalLength bytes, its
// interfaces looked up with the stack's configuration parser, a
// select-configuration request built from them. The descriptor walker and
// the audio function reader see the same bytes, and where the set is well
// formed the walker and the parser must agree on every interface.
#include "FuzzCheck.h"

#include <pelgar/kernel/Machine.h>
#include <usbdlib.h>

#include "Descriptors/DescriptorWalker.h"

#include <cstring>
#include <vector>

using namespace pelgar;

namespace {

constexpr ULONG MaxInterfaces = 8;
constexpr ULONG MaxInterfaceProbes = 256;

// The request comes from pool; one machine serves every input.
kernel::Machine& PoolMachine()
{
    static kernel::Machine machine{kernel::MachineOptions{}};
    return machine;
}

void SelectConfiguration(PUSB_CONFIGURATION_DESCRIPTOR configuration, std::span<const uint8_t> bytes)
{
    const ULONG wanted = configuration->bNumInterfaces;
    if (wanted == 0 || wanted > MaxInterfaces)
        return;
    USBD_INTERFACE_LIST_ENTRY list[MaxInterfaces + 1] = {};
    ULONG found = 0;
    for (ULONG probe = 0; found < wanted && probe < MaxInterfaceProbes; ++probe) {
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(configuration, configuration,
                                                                          LONG(probe), 0, -1, -1, -1);
        if (d == nullptr)
            continue;
        const auto* at = reinterpret_cast<const uint8_t*>(d);
        FUZZ_CHECK(at >= bytes.data() && at + sizeof *d <= bytes.data() + bytes.size());
        FUZZ_CHECK(d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && d->bLength >= sizeof *d);
        FUZZ_CHECK(d->bInterfaceNumber == probe && d->bAlternateSetting == 0);
        if (usb::checkConfiguration(bytes) == usb::ConfigurationCheck::Valid)
            FUZZ_CHECK(usb::findInterface(bytes, 0, int(probe), 0, -1, -1, -1) == d);
        list[found++].InterfaceDescriptor = d;
    }
    if (found < wanted)
        return;
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    if (urb == nullptr)
        return;
    const auto* begin = reinterpret_cast<const uint8_t*>(urb);
    const auto* end = begin + urb->UrbHeader.Length;
    FUZZ_CHECK(urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION);
    for (ULONG i = 0; i < found; ++i) {
        const USBD_INTERFACE_INFORMATION* info = list[i].Interface;
        const auto* at = reinterpret_cast<const uint8_t*>(info);
        FUZZ_CHECK(at >= begin && at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= end);
        FUZZ_CHECK(info->Length == GET_USBD_INTERFACE_SIZE(list[i].InterfaceDescriptor->bNumEndpoints));
        FUZZ_CHECK(at + info->Length <= end);
        FUZZ_CHECK(info->NumberOfPipes == list[i].InterfaceDescriptor->bNumEndpoints);
        FUZZ_CHECK(info->InterfaceNumber == list[i].InterfaceDescriptor->bInterfaceNumber);
    }
    ExFreePool(urb);
}

void Walk(std::span<const uint8_t> bytes)
{
    const usb::ConfigurationCheck check = usb::checkConfiguration(bytes);
    const std::span<const uint8_t> covered = usb::configurationSpan(bytes);
    FUZZ_CHECK(covered.size() <= bytes.size());
    usb::DescriptorWalker walker(covered);
    size_t steps = 0;
    for (; walker.current() != nullptr; walker.next()) {
        const std::span<const uint8_t> d = walker.currentBytes();
        FUZZ_CHECK(d.size() >= 2 && d.data() >= covered.data() && d.data() + d.size() <= covered.data() + covered.size());
        FUZZ_CHECK(++steps <= covered.size() / 2);
    }
    if (check == usb::ConfigurationCheck::Valid)
        FUZZ_CHECK(!walker.malformed() && walker.offset() == covered.size());

    for (int type : {USB_INTERFACE_DESCRIPTOR_TYPE, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x24, 0x25})
        for (const USB_COMMON_DESCRIPTOR* d = usb::findDescriptor(covered, 0, type); d != nullptr;) {
            const auto* at = reinterpret_cast<const uint8_t*>(d);
            FUZZ_CHECK(at >= covered.data() && at + d->bLength <= covered.data() + covered.size());
            FUZZ_CHECK(d->bDescriptorType == type && d->bLength >= 2);
            d = usb::findDescriptor(covered, size_t(at - covered.data()) + d->bLength, type);
        }

    if (std::optional<usb::AudioFunction> function = usb::describeAudioFunction(bytes)) {
        FUZZ_CHECK(check == usb::ConfigurationCheck::Valid);
        for (const usb::AudioStreamingSetting& setting : function->settings) {
            FUZZ_CHECK(function->setting(setting.interfaceNumber, setting.alternateSetting) != nullptr);
            if (setting.continuousRates)
                FUZZ_CHECK(setting.rates.size() == 2);
        }
        for (const usb::AudioFeatureUnit& unit : function->featureUnits)
            FUZZ_CHECK(function->featureUnit(unit.id) != nullptr);
        for (const usb::AudioTerminal& terminal : function->terminals)
            FUZZ_CHECK(function->terminal(terminal.id) != nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PoolMachine();
    // The walker takes any bytes as they are.
    Walk(std::span<const uint8_t>(data, size));

    // The driver reads the header, then exactly wTotalLength bytes; a device
    // that answers fewer is refused before anything parses them. Here a
    // total beyond the input is taken as the input's length.
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return 0;
    USB_CONFIGURATION_DESCRIPTOR header;
    std::memcpy(&header, data, sizeof header);
    if (header.wTotalLength < sizeof header)
        return 0;
    const size_t total = std::min<size_t>(header.wTotalLength, size);
    std::vector<uint8_t> answer(data, data + total);
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(answer.data());
    configuration->wTotalLength = USHORT(total);
    SelectConfiguration(configuration, answer);
    return 0;
}
