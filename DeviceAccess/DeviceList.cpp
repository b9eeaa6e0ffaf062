/*
 * Wraps the control interfaces of the USB streaming driver in synchronous commands, each a
 * CommandBlock sent with DeviceIoControl and overwritten in place by the reply. EnumerateDevices
 * fills the process-wide DeviceList with handles that pass ProbeHandle, and every list command
 * goes to the slot CurrentIndex names. The typed accessors share ShadowSettings: each one reads
 * the driver's whole record into it, changes or reads a field at a fixed byte offset, and for a
 * change sends the whole record back. The WDM rate bracket and the buffer-size calls do not use
 * the list; each opens the first present interface of its class, sends one command and closes the
 * handle.
 */
#include "DeviceList.h"

#include <cfgmgr32.h>
#include <setupapi.h>
#include <winioctl.h>

#include "Shared/Interfaces.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// Shared by every accessor and by ApplyPresetRouting; a failed ReadSettings leaves the previous
// contents in place, so a getter that does not check the read answers from the last record it
// held.
uint8_t ShadowSettings[SettingsRecordSize];

namespace {

// Made by GetDeviceList(true) and deleted by FreeDeviceList; the accessors treat a null list as
// having no device.
DeviceList* g_list = nullptr;

// Byte offsets of the fields the accessors touch.
constexpr size_t RateOffset = 0;
// Each feature control takes a 16-byte block starting at byte 16, with mute at 0 and the left and
// right volumes at 8 and 12 inside it.
constexpr size_t UrbCountOffset = 8;
constexpr size_t FeatureOffset = 16;
constexpr size_t FeatureStride = 16;
constexpr size_t MuteField = 0;
constexpr size_t VolumeLeftField = 8;
constexpr size_t VolumeRightField = 12;
// The routing part of the record is the 8 fold bytes at 84 and everything from byte 104 to the
// end, which is 776 - 104 = 672 bytes.
constexpr size_t FoldOffset = 84;
constexpr size_t FoldBytes = 8;
constexpr size_t RoutesOffset = 104;
constexpr size_t RoutesBytes = SettingsRecordSize - RoutesOffset;

// memcpy lets a field be read at any offset without alignment or aliasing concerns.
template <typename T>
T ShadowRead(size_t offset)
{
    T value;
    std::memcpy(&value, ShadowSettings + offset, sizeof value);
    return value;
}

template <typename T>
void ShadowWrite(size_t offset, T value)
{
    std::memcpy(ShadowSettings + offset, &value, sizeof value);
}

bool ValidFeature(int index) { return index >= 0 && index < static_cast<int>(FeatureControlCount); }

// For example, index 2 with VolumeRightField gives 16 + 16 * 2 + 12 = 60.
size_t FeatureField(int index, size_t field) { return FeatureOffset + FeatureStride * index + field; }

HANDLE CurrentHandle()
{
    // An index outside 0..7 yields null, and SendCommand then fails without calling the driver.
    if (!g_list || g_list->CurrentIndex < 0 || g_list->CurrentIndex >= DeviceListSlots)
        return nullptr;
    return g_list->Handles[g_list->CurrentIndex];
}

HANDLE OpenPath(const wchar_t* path, DWORD flags)
{
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

bool Usable(HANDLE handle) { return handle && handle != INVALID_HANDLE_VALUE; }

// Returns 0 when the WDM interface cannot be opened. Otherwise it returns the reply field whether
// or not DeviceIoControl succeeded, so on failure the value is whatever the block held before the
// call.
uint32_t SendWdmCommand(GeneralCommand command, uint32_t newRate, uint32_t oldRate)
{
    HANDLE handle = OpenFirstInterface(WdmInterfaceGuid);
    if (!Usable(handle))
        return 0;
    CommandBlock block = MakeCommandBlock(CommandFamily::General, command);
    GeneralField::WdmNewRate::Write(block, newRate);
    GeneralField::WdmOldRate::Write(block, oldRate);
    DWORD returned = 0;
    DeviceIoControl(handle, IOCTL_WDM_COMMAND, &block, sizeof block, &block, sizeof block, &returned, nullptr);
    CloseHandle(handle);
    return GeneralField::WdmReply::Read(block);
}

} // namespace

// Device list ----------------------------------------------------------------

int32_t EnumerateDevices(DeviceList* list)
{
    // Only the count and index are reset here. Slots past the new count keep whatever they held
    // before.
    list->HandleCount = 0;
    list->CurrentIndex = 0;
    HDEVINFO set = SetupDiGetClassDevsW(&ControlInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return 0;
    for (DWORD member = 0;; ++member) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &ControlInterfaceGuid, member, &data))
            break;
        DWORD required = 0;
        // This first call only reports the required size; its failure is expected and is not
        // checked.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            break;
        std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[required]);
        if (!storage)
            break;
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            break; // later members are not looked at
        // Opened without the overlapped flag: every command is a synchronous
        // exchange, and the driver completes control requests before
        // returning.
        HANDLE handle = OpenPath(detail->DevicePath, 0);
        // An interface that cannot be opened is skipped, but the enumeration continues.
        if (!Usable(handle))
            continue;
        // An accepted interface beyond the eighth has no slot and is closed.
        if (ProbeHandle(handle) && list->HandleCount < DeviceListSlots) {
            list->Handles[list->HandleCount] = handle;
            ++list->HandleCount;
            // This leaves CurrentIndex one past the last accepted slot. DispatchDeviceEvent later
            // sets it to HandleCount - 1 before any command is sent.
            list->CurrentIndex = list->HandleCount;
        } else {
            CloseHandle(handle);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return list->HandleCount;
}

DeviceList* GetDeviceList(bool create)
{
    if (!g_list && create)
        g_list = new (std::nothrow) DeviceList{};
    return g_list;
}

void CloseDeviceList(DeviceList* list)
{
    if (!list)
        return;
    int32_t count = list->HandleCount;
    // The count is clamped so that a corrupt count cannot index past the array.
    if (count > DeviceListSlots)
        count = DeviceListSlots;
    for (int32_t i = 0; i < count; ++i) {
        int32_t slot = count - 1 - i;
        // CurrentIndex follows the slot being closed, then ends at 0 below.
        list->CurrentIndex = slot;
        if (list->Handles[slot])
            CloseHandle(list->Handles[slot]);
        list->Handles[slot] = nullptr;
    }
    list->HandleCount = 0;
    list->CurrentIndex = 0;
}

void FreeDeviceList()
{
    delete g_list;
    g_list = nullptr;
}

// Raw commands -----------------------------------------------------------------

bool SendCommand(HANDLE handle, CommandBlock& block)
{
    if (!Usable(handle))
        return false;
    DWORD returned = 0;
    return DeviceIoControl(handle, IOCTL_CONTROL_COMMAND, &block, sizeof block, &block, sizeof block, &returned,
                           nullptr) != FALSE;
}

bool SendCommandToCurrent(CommandBlock& block) { return SendCommand(CurrentHandle(), block); }

bool ProbeHandle(HANDLE handle)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::General, GeneralCommand::Probe);
    GeneralField::ProbeWord0::Write(block, ProbeFiller);
    GeneralField::ProbeWord1::Write(block, ProbeFiller);
    // The block is accepted only when the call succeeds and both words match the expected answer.
    return SendCommand(handle, block) && GeneralField::ProbeWord0::Read(block) == ProbeAnswerWord0 &&
           GeneralField::ProbeWord1::Read(block) == ProbeAnswerWord1;
}

bool ReadSettings(void* buffer)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::GetSettings);
    // The driver receives the address of buffer and writes the record there, so buffer must hold
    // at least SettingsRecordSize bytes.
    MixerField::SettingsAddress::Write(block, reinterpret_cast<uintptr_t>(buffer));
    return SendCommandToCurrent(block);
}

void WriteSettings(const void* record)
{
    // The driver is given the address of a private heap copy, not of the caller's record. If that
    // allocation fails, nothing is sent.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[SettingsRecordSize]);
    if (!copy)
        return;
    std::memcpy(copy.get(), record, SettingsRecordSize);
    CommandBlock block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::ApplySettings);
    MixerField::SettingsAddress::Write(block, reinterpret_cast<uintptr_t>(copy.get()));
    SendCommandToCurrent(block);
}

uint32_t ExchangeStatusBlockMapping(DeviceList* list, uint32_t mode, uint64_t* token, uint64_t* address)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::MapStatusBlock);
    MixerField::MapFlag::Write(block, mode);
    // Null pointers send 0. On return, a pointer is updated only when the call succeeds and the
    // reply field is nonzero; on failure both outputs are zeroed.
    MixerField::MappedAddress::Write(block, address ? *address : 0);
    MixerField::MappingToken::Write(block, token ? *token : 0);
    HANDLE handle = nullptr;
    if (list && list->CurrentIndex >= 0 && list->CurrentIndex < DeviceListSlots)
        handle = list->Handles[list->CurrentIndex];
    if (!SendCommand(handle, block)) {
        if (token)
            *token = 0;
        if (address)
            *address = 0;
        return 0;
    }
    uint64_t replyToken = MixerField::MappingToken::Read(block);
    uint64_t replyAddress = MixerField::MappedAddress::Read(block);
    if (token && replyToken)
        *token = replyToken;
    if (address && replyAddress)
        *address = replyAddress;
    // The low 32 bits of the returned token; 0 when the call failed.
    return static_cast<uint32_t>(replyToken);
}

uint32_t QueryBufferSize(DeviceList* list)
{
    CommandBlock block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::GetBufferSize);
    HANDLE handle = nullptr;
    if (list && list->CurrentIndex >= 0 && list->CurrentIndex < DeviceListSlots)
        handle = list->Handles[list->CurrentIndex];
    // The result of the call is ignored, so the frame count comes from whatever the block holds
    // after the attempt.
    SendCommand(handle, block);
    return MixerField::FramesPerPeriod::Read(block);
}

// Typed accessors ------------------------------------------------------------------

double GetSampleRate()
{
    if (!g_list)
        return 0.0;
    ReadSettings(ShadowSettings);
    return static_cast<double>(ShadowRead<uint32_t>(RateOffset));
}

bool ChangeSampleRate(double rate)
{
    if (!g_list)
        return false;
    // The current rate is read first because the WDM driver is told both the old rate and the new
    // one.
    ReadSettings(ShadowSettings);
    uint32_t oldRate = ShadowRead<uint32_t>(RateOffset);
    // Rates outside the 32-bit range have no integer form to send.
    if (!(rate >= 0.0 && rate <= 4294967295.0))
        return false;
    // Truncates toward zero. For example, 44100.5 is sent as 44100; the read-back 44100 then
    // differs from 44100.5, so the function returns false.
    auto newRate = static_cast<uint32_t>(rate);
    BeginWdmRateChange(oldRate, newRate);
    ShadowWrite<uint32_t>(RateOffset, newRate);
    WriteSettings(ShadowSettings);
    ReadSettings(ShadowSettings);
    // The record is read back, and success requires the driver to report exactly the requested
    // rate.
    if (static_cast<double>(ShadowRead<uint32_t>(RateOffset)) != rate)
        return false;
    // The End bracket is sent only after the driver has confirmed the new rate.
    EndWdmRateChange(newRate);
    return true;
}

uint32_t GetUrbCount()
{
    if (!g_list || !ReadSettings(ShadowSettings))
        return 0;
    return ShadowRead<uint32_t>(UrbCountOffset);
}

bool SetUrbCount(uint32_t count)
{
    if (!g_list || !ReadSettings(ShadowSettings))
        return false;
    ShadowWrite<uint32_t>(UrbCountOffset, count);
    WriteSettings(ShadowSettings);
    return true;
}

bool GetMute(int index)
{
    if (!g_list || !ValidFeature(index))
        return false;
    ReadSettings(ShadowSettings);
    return ShadowRead<uint32_t>(FeatureField(index, MuteField)) != 0;
}

bool SetMute(int index, bool on)
{
    if (!g_list || !ValidFeature(index) || !ReadSettings(ShadowSettings))
        return false;
    // The driver receives mute as a 32-bit 1 or 0.
    ShadowWrite<uint32_t>(FeatureField(index, MuteField), on ? 1u : 0u);
    WriteSettings(ShadowSettings);
    return true;
}

double GetVolume(int index, int channel)
{
    if (!g_list || !ValidFeature(index) || (channel != 0 && channel != 1))
        return 0.0;
    ReadSettings(ShadowSettings);
    // Channel 0 selects the left field and channel 1 the right; they are signed 32-bit values.
    return static_cast<double>(ShadowRead<int32_t>(FeatureField(index, channel ? VolumeRightField : VolumeLeftField)));
}

namespace {
// Truncation toward zero, kept inside the int32 range (a value outside it
// has no defined conversion).
int32_t TruncatedVolume(double value)
{
    // NaN is the only value that differs from itself; it maps to 0.
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    // For example, -3.7 becomes -3 and 3e9 becomes INT32_MAX.
    return static_cast<int32_t>(value);
}
} // namespace

bool SetVolume(int index, int channel, double value)
{
    if (!g_list || !ValidFeature(index) || (channel != 0 && channel != 1))
        return false;
    ReadSettings(ShadowSettings);
    ShadowWrite<int32_t>(FeatureField(index, channel ? VolumeRightField : VolumeLeftField), TruncatedVolume(value));
    WriteSettings(ShadowSettings);
    return true;
}

bool SetMonitorVolume(double value)
{
    if (!g_list)
        return false;
    ReadSettings(ShadowSettings);
    // Feature index 2 is written on both channels with the same value, without ValidFeature.
    ShadowWrite<int32_t>(FeatureField(2, VolumeLeftField), TruncatedVolume(value));
    ShadowWrite<int32_t>(FeatureField(2, VolumeRightField), TruncatedVolume(value));
    WriteSettings(ShadowSettings);
    return true;
}

void WriteRouting(const void* sourceRecord)
{
    if (!g_list)
        return;
    ReadSettings(ShadowSettings);
    const auto* source = static_cast<const uint8_t*>(sourceRecord);
    // Only the fold bytes and the routes are taken from sourceRecord; every other field keeps the
    // value just read from the driver.
    std::memcpy(ShadowSettings + FoldOffset, source + FoldOffset, FoldBytes);
    std::memcpy(ShadowSettings + RoutesOffset, source + RoutesOffset, RoutesBytes);
    WriteSettings(ShadowSettings);
}

bool CopySettings(void* out)
{
    if (!g_list)
        return false;
    ReadSettings(ShadowSettings);
    // out must hold SettingsRecordSize bytes. The copy is made even if the read failed, in which
    // case it is the previous shadow.
    std::memcpy(out, ShadowSettings, SettingsRecordSize);
    return true;
}

// WDM audio driver and first-interface commands -----------------------------------

uint32_t BeginWdmRateChange(uint32_t oldRate, uint32_t newRate)
{
    // The WDM command carries the new rate before the old one.
    return SendWdmCommand(GeneralCommand::BeginWdmRateChange, newRate, oldRate);
}

uint32_t EndWdmRateChange(uint32_t newRate) { return SendWdmCommand(GeneralCommand::EndWdmRateChange, newRate, 0); }

HANDLE OpenFirstInterface(const GUID& interfaceClass)
{
    GUID guid = interfaceClass;
    std::vector<WCHAR> paths;
    ULONG chars = 0;
    if (CM_Get_Device_Interface_List_SizeW(&chars, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) ==
            CR_SUCCESS &&
        chars > 0) {
        // The list is a sequence of null-terminated paths, so paths.data() is the first path.
        paths.assign(chars, L'\0');
        if (CM_Get_Device_Interface_ListW(&guid, nullptr, paths.data(), chars, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
            CR_SUCCESS)
            paths.clear();
    }
    // With no list the open below is of an empty path and fails.
    HANDLE handle = OpenPath(paths.empty() ? L"" : paths.data(), 0);
    if (handle == INVALID_HANDLE_VALUE)
        std::printf("Failed to open device. Error %d\n", static_cast<int>(GetLastError()));
    return handle;
}

bool SetDeviceBufferSize(uint32_t frames)
{
    HANDLE handle = OpenFirstInterface(ControlInterfaceGuid);
    if (!Usable(handle))
        return false;
    CommandBlock block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::SetBufferSize);
    MixerField::FramesPerPeriod::Write(block, frames);
    // 0 is written to OnlyWhileIdle, so the request does not ask to be limited to idle time.
    MixerField::OnlyWhileIdle::Write(block, 0);
    bool ok = SendCommand(handle, block);
    CloseHandle(handle);
    return ok;
}

uint32_t GetDeviceBufferSize()
{
    HANDLE handle = OpenFirstInterface(ControlInterfaceGuid);
    if (!Usable(handle))
        return 0;
    CommandBlock block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::GetBufferSize);
    // As in QueryBufferSize, a failed call is not detected; the field is read either way.
    SendCommand(handle, block);
    CloseHandle(handle);
    return MixerField::FramesPerPeriod::Read(block);
}
