// The configuration parser and the select-configuration builder of the USB
// stack's driver library. Every descriptor is checked to lie inside the
// configuration's wTotalLength before it is read, so a corrupt configuration
// ends a search instead of leading it astray. Built into the calling driver
// (no exceptions, nothing from the C++ library that could throw).
#include <usbdlib.h>

namespace {

// The descriptor starting at `offset` of `bytes[0, total)` when it fits
// (bLength >= 2 and inside), else nullptr.
const USB_COMMON_DESCRIPTOR* descriptorAt(const UCHAR* bytes, ULONG total, ULONG offset)
{
    if (offset > total || total - offset < sizeof(USB_COMMON_DESCRIPTOR))
        return nullptr;
    auto* d = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(bytes + offset);
    if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || d->bLength > total - offset)
        return nullptr;
    return d;
}

// Offset of `position` inside [bytes, bytes + total], or -1 when outside.
LONG offsetOf(const UCHAR* bytes, ULONG total, const void* position)
{
    auto p = reinterpret_cast<uintptr_t>(position);
    auto b = reinterpret_cast<uintptr_t>(bytes);
    if (p < b || p - b > total)
        return -1;
    return static_cast<LONG>(p - b);
}

bool matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; }

} // namespace

extern "C" PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                                        LONG DescriptorType)
{
    if (DescriptorBuffer == nullptr)
        return nullptr;
    auto* bytes = static_cast<const UCHAR*>(DescriptorBuffer);
    LONG start = offsetOf(bytes, TotalLength, StartPosition != nullptr ? StartPosition : DescriptorBuffer);
    if (start < 0)
        return nullptr;
    // Walk from the beginning so the search only ever stands on descriptor
    // boundaries, even when StartPosition points into the middle of one.
    ULONG offset = 0;
    while (const USB_COMMON_DESCRIPTOR* d = descriptorAt(bytes, TotalLength, offset)) {
        if (offset >= static_cast<ULONG>(start) && (DescriptorType == -1 || d->bDescriptorType == DescriptorType))
            return const_cast<PUSB_COMMON_DESCRIPTOR>(d);
        offset += d->bLength;
    }
    return nullptr;
}

namespace {

// wTotalLength of a readable configuration header, else 0.
ULONG configurationLength(const USB_CONFIGURATION_DESCRIPTOR* configuration)
{
    if (configuration == nullptr || configuration->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        configuration->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return 0;
    return configuration->wTotalLength;
}

} // namespace

extern "C" PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    ULONG total = configurationLength(ConfigurationDescriptor);
    if (total == 0)
        return nullptr;
    PVOID from = StartPosition != nullptr ? StartPosition : ConfigurationDescriptor;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR d =
            USBD_ParseDescriptors(ConfigurationDescriptor, total, from, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (d == nullptr)
            return nullptr;
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
            if (matches(InterfaceNumber, i->bInterfaceNumber) && matches(AlternateSetting, i->bAlternateSetting) &&
                matches(InterfaceClass, i->bInterfaceClass) && matches(InterfaceSubClass, i->bInterfaceSubClass) &&
                matches(InterfaceProtocol, i->bInterfaceProtocol))
                return i;
        }
        from = reinterpret_cast<UCHAR*>(d) + d->bLength;
    }
}

extern "C" PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    ULONG total = configurationLength(ConfigurationDescriptor);
    if (total == 0 || InterfaceList == nullptr || InterfaceList[0].InterfaceDescriptor == nullptr)
        return nullptr;
    auto* bytes = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);

    size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        LONG at = offsetOf(bytes, total, e->InterfaceDescriptor);
        if (at < 0 || static_cast<ULONG>(at) + sizeof(USB_INTERFACE_DESCRIPTOR) > total ||
            e->InterfaceDescriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
            e->InterfaceDescriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
            return nullptr;
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
        if (size > 0xFFFF)
            return nullptr;
    }

    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, USBD_POOL_TAG));
    if (urb == nullptr)
        return nullptr;
    RtlZeroMemory(urb, size);
    UsbBuildSelectConfigurationRequest(urb, size, ConfigurationDescriptor);

    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        const USB_INTERFACE_DESCRIPTOR* d = e->InterfaceDescriptor;
        info->Length = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG p = 0; p < d->bNumEndpoints; ++p)
            info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        e->Interface = info;
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR*>(info) + info->Length);
    }
    return urb;
}
