// Names and codes by which the deliverables find each other: device
// interfaces, control codes, the child device's IDs, the registry value, the
// ASIO registration and the panel's window and pipe.
#pragma once

#include <cstdint>
#include <guiddef.h>

// Device interface of the USB streaming driver's control path; the same value
// names the direct-call interface its child device hands out.
constexpr GUID ControlInterfaceGuid = {0x7014DA8C, 0x86EE, 0x4690,
                                       {0xA6, 0x06, 0x04, 0x5D, 0x7F, 0xE3, 0x29, 0x81}};

// Private device interface of the WDM audio driver (sample-rate bracket).
constexpr GUID WdmInterfaceGuid = {0x1B79133B, 0x2240, 0x43E4,
                                   {0xA5, 0x4A, 0xEA, 0x54, 0x0E, 0x90, 0x06, 0x57}};

// COM class of the ASIO driver.
constexpr GUID AsioDriverClassId = {0x380B3D6D, 0xC4FF, 0x442E,
                                    {0x86, 0x29, 0x29, 0x00, 0xB7, 0x39, 0x44, 0x35}};

namespace ControlCode {
// Composition of a device-control code: device type, required access,
// function number and transfer method.
constexpr uint32_t Make(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr uint32_t DeviceTypeBusExtender = 0x2A;
constexpr uint32_t MethodBuffered = 0;
constexpr uint32_t AnyAccess = 0;
} // namespace ControlCode

constexpr uint32_t IOCTL_CONTROL_COMMAND =
    ControlCode::Make(ControlCode::DeviceTypeBusExtender, 0xEEE, ControlCode::MethodBuffered,
                      ControlCode::AnyAccess);
constexpr uint32_t IOCTL_WDM_COMMAND =
    ControlCode::Make(ControlCode::DeviceTypeBusExtender, 0xEEA, ControlCode::MethodBuffered,
                      ControlCode::AnyAccess);
static_assert(IOCTL_CONTROL_COMMAND == 0x2A3BB8 && IOCTL_CONTROL_COMMAND == 2767800);
static_assert(IOCTL_WDM_COMMAND == 0x2A3BA8 && IOCTL_WDM_COMMAND == 2767784);

// The child device the USB driver creates for the WDM audio driver.
inline constexpr const wchar_t* ChildHardwareId = L"ZEL\\PELGAROTONE_01";
inline constexpr const wchar_t* ChildInstanceId = L"0001";

// Registry value, under the device's driver key, holding the settings record.
inline constexpr const wchar_t* SettingsValueName = L"MixerpelGar_oTone160";
constexpr uint32_t SettingsValueType = 4;

// Reference string of the WDM driver's private interface.
inline constexpr const wchar_t* WdmReferenceString = L"PELGAROTONEZELPortClassRefName";

// ASIO driver registration.
inline constexpr const char* AsioDriverName = "ZEL pelGar oTone ASIO DRIVER";

// Control panel: its hidden window, the message that brings it to the front,
// and the pipe on which it tells a loaded ASIO driver about changes.
inline constexpr const wchar_t* PanelWindowClass = L"pelGar oTone Class";
constexpr uint32_t PanelToFrontMessage = 1481;
inline constexpr const wchar_t* PanelPipeName = L"\\\\.\\pipe\\TKAUPMQSWZZZpmx718";
constexpr uint32_t PanelPipeNoticeBytes = 20;
