// A function driver standing in for the USB streaming driver's control path
// (and the WDM audio driver's private interface) in the device access tests:
// answers Probe, keeps a settings record per device, serves GetSettings,
// ApplySettings, MapStatusBlock and the buffer-size commands, and logs every
// command it takes so that a test sees what the library sent and to which
// device.
#include <wdm.h>

#include <pelgar/kernel/UserAccess.h>

#include "AccessTestDriverShared.h"
#include "Shared/CommandBlock.h"
#include "Shared/Interfaces.h"
#include "Shared/SettingsRecord.h"

namespace {

// Per-device state in the device extension. Lower is the device returned by attaching. Both links
// are allocated by IoRegisterDeviceInterface and freed on removal. Config comes from
// IoctlAccessConfigure. Settings is what GetSettings returns and ApplySettings replaces.
struct Extension {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    UNICODE_STRING ControlLink;
    UNICODE_STRING WdmLink;
    uint32_t Ordinal;
    AccessTestConfig Config;
    SettingsRecord Settings;
};

// One log and one lock serve every device, so each entry carries the device ordinal to tell
// devices apart.
KSPIN_LOCK g_logLock;
AccessTestLog g_log;
// Incremented atomically in AddDevice, so the first device gets ordinal 1.
volatile LONG g_ordinals = 0;

// Returns the status so that dispatch routines can complete and return in one statement. The IRP
// must not be touched after this call.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Signals only when the lower driver pended. Returning STATUS_MORE_PROCESSING_REQUIRED keeps the
// IRP with this driver, so the caller can still complete it after the wait.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for the lower drivers to finish. When IoCallDriver does not return
// STATUS_PENDING, its result is already final and no wait is needed.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

void SetInterfaces(Extension* x, BOOLEAN on)
{
    IoSetDeviceInterfaceState(&x->ControlLink, on);
    IoSetDeviceInterfaceState(&x->WdmLink, on);
}

// Start must reach the lower driver first and is completed here on the way back, enabling the
// interfaces only if it succeeded. Stop and surprise removal disable both interfaces. Handled
// queries and cancels get STATUS_SUCCESS before being passed down. Other minor codes pass down
// untouched.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(x->Lower, irp);
        if (NT_SUCCESS(status))
            SetInterfaces(x, TRUE);
        return Complete(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
        SetInterfaces(x, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    // Removal disables and frees both links, passes the IRP down, then detaches and deletes. Lower
    // is read into a local first because x lives in the device extension that IoDeleteDevice
    // frees.
    case IRP_MN_REMOVE_DEVICE: {
        SetInterfaces(x, FALSE);
        RtlFreeUnicodeString(&x->ControlLink);
        RtlFreeUnicodeString(&x->WdmLink);
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = x->Lower;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(x->Self);
        return status;
    }
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(x->Lower, irp);
}

// PoStartNextPowerIrp comes before the IRP is passed on. Power is otherwise passed down unchanged.
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(x->Lower, irp);
}

// Opens keep no per-handle state and only count in the shared log.
NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_logLock, &irql);
    ++g_log.creates;
    KeReleaseSpinLock(&g_logLock, irql);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_logLock, &irql);
    ++g_log.closes;
    KeReleaseSpinLock(&g_logLock, irql);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

// Entries past the 32-slot array are dropped, but count still rises. After 33 commands, count
// reads 33 with 32 entries stored.
void Log(const AccessTestEntry& entry)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_logLock, &irql);
    if (g_log.count < AccessTestLogEntries)
        g_log.entries[g_log.count] = entry;
    ++g_log.count;
    KeReleaseSpinLock(&g_logLock, irql);
}

// The words at byte offsets 12, 16, 68, 72 (32-bit) and 24, 32 (64-bit) are captured before
// handling, so the log shows the request as sent. The entry is logged whatever the status,
// rejected commands included.
NTSTATUS Command(Extension* x, CommandBlock& block, bool wdm)
{
    AccessTestEntry entry{};
    entry.device = x->Ordinal;
    entry.wdm = wdm;
    entry.family = block.Family;
    entry.command = block.Command;
    entry.word12 = CommandField<uint32_t, 12>::Read(block);
    entry.word16 = CommandField<uint32_t, 16>::Read(block);
    entry.word68 = CommandField<uint32_t, 68>::Read(block);
    entry.word72 = CommandField<uint32_t, 72>::Read(block);
    entry.word24 = CommandField<uint64_t, 24>::Read(block);
    entry.word32 = CommandField<uint64_t, 32>::Read(block);

    NTSTATUS status = STATUS_SUCCESS;
    auto family = static_cast<CommandFamily>(block.Family);
    // The WDM path accepts only the General-family rate-change begin and end commands, and answers
    // them with AccessTestWdmReply.
    if (wdm) {
        if (family != CommandFamily::General ||
            (block.Command != static_cast<uint32_t>(GeneralCommand::BeginWdmRateChange) &&
             block.Command != static_cast<uint32_t>(GeneralCommand::EndWdmRateChange)))
            status = STATUS_INVALID_DEVICE_REQUEST;
        else
            GeneralField::WdmReply::Write(block, AccessTestWdmReply);
    } else if (family == CommandFamily::General && block.Command == static_cast<uint32_t>(GeneralCommand::Probe)) {
        // With wrongProbe set, both words get fixed values other than the expected probe answer.
        GeneralField::ProbeWord0::Write(block, x->Config.wrongProbe ? 0x12345678u : ProbeAnswerWord0);
        GeneralField::ProbeWord1::Write(block, x->Config.wrongProbe ? 0x9ABCDEF0u : ProbeAnswerWord1);
    } else if (family == CommandFamily::Mixer) {
        // The settings address in the block is a caller pointer. The status of CopyToUser or
        // CopyFromUser becomes the command's status.
        void* user = reinterpret_cast<void*>(static_cast<ULONG_PTR>(MixerField::SettingsAddress::Read(block)));
        switch (static_cast<MixerCommand>(block.Command)) {
        case MixerCommand::GetSettings:
            if (x->Config.failGetSettings)
                status = STATUS_UNSUCCESSFUL;
            else
                status = pelgar::kernel::CopyToUser(user, &x->Settings, sizeof x->Settings);
            break;
        case MixerCommand::ApplySettings: {
            SettingsRecord record;
            status = pelgar::kernel::CopyFromUser(&record, user, sizeof record);
            if (NT_SUCCESS(status)) {
                // applied records the record as read, before keepRate restores the old SampleRate.
                // On a failed copy, Settings stays as it was and applied stays zeroed.
                RtlCopyMemory(entry.applied, &record, sizeof record);
                if (x->Config.keepRate)
                    record.SampleRate = x->Settings.SampleRate;
                x->Settings = record;
            }
            break;
        }
        case MixerCommand::MapStatusBlock:
            // A nonzero map flag gets the fixed address and token. A zero flag gets zeros in both.
            MixerField::MappedAddress::Write(block, MixerField::MapFlag::Read(block) ? AccessTestMappedAddress : 0);
            MixerField::MappingToken::Write(block, MixerField::MapFlag::Read(block) ? AccessTestMappingToken : 0);
            break;
        case MixerCommand::SetBufferSize:
            // Set and Get touch only FramesPerPeriod, so a later GetSettings shows the new value.
            x->Settings.FramesPerPeriod = MixerField::FramesPerPeriod::Read(block);
            break;
        case MixerCommand::GetBufferSize:
            MixerField::FramesPerPeriod::Write(block, x->Settings.FramesPerPeriod);
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
        }
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    Log(entry);
    return status;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // With DO_BUFFERED_IO, SystemBuffer carries the input and receives the output.
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_CONTROL_COMMAND:
    case IOCTL_WDM_COMMAND: {
        // The block is copied in and written back whole, so both lengths must hold a full
        // CommandBlock.
        if (in < sizeof(CommandBlock) || out < sizeof(CommandBlock))
            return Complete(irp, STATUS_INVALID_PARAMETER);
        CommandBlock block;
        RtlCopyMemory(&block, buffer, sizeof block);
        NTSTATUS status = Command(x, block, stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_WDM_COMMAND);
        RtlCopyMemory(buffer, &block, sizeof block);
        // The block is copied back even on failure, but Information is 0 then, so the caller
        // receives none of it.
        return Complete(irp, status, NT_SUCCESS(status) ? sizeof block : 0);
    }
    case IoctlAccessConfigure:
        if (in < sizeof(AccessTestConfig))
            return Complete(irp, STATUS_INVALID_PARAMETER);
        // Configuration applies only to the device this handle is open on.
        RtlCopyMemory(&x->Config, buffer, sizeof x->Config);
        return Complete(irp, STATUS_SUCCESS);
    case IoctlAccessLog: {
        if (out < sizeof(AccessTestLog))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        KIRQL irql;
        KeAcquireSpinLock(&g_logLock, &irql);
        RtlCopyMemory(buffer, &g_log, sizeof g_log);
        KeReleaseSpinLock(&g_logLock, irql);
        return Complete(irp, STATUS_SUCCESS, sizeof(AccessTestLog));
    }
    case IoctlAccessOrdinal:
        if (out < sizeof(uint32_t))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        RtlCopyMemory(buffer, &x->Ordinal, sizeof x->Ordinal);
        return Complete(irp, STATUS_SUCCESS, sizeof x->Ordinal);
    // Only count is reset. Creates and closes keep counting, and old entries stay until
    // overwritten.
    case IoctlAccessResetLog: {
        KIRQL irql;
        KeAcquireSpinLock(&g_logLock, &irql);
        g_log.count = 0;
        KeReleaseSpinLock(&g_logLock, irql);
        return Complete(irp, STATUS_SUCCESS);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Creates an unnamed device and zeroes its extension. It sets the starting record and registers
// both interfaces, which are enabled only at start, then attaches. Each failure undoes the earlier
// steps before returning.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                     FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    RtlZeroMemory(x, sizeof *x);
    x->Self = device;
    // The ordinal is taken before any step can fail, so a failed AddDevice still uses up a number.
    x->Ordinal = static_cast<uint32_t>(InterlockedIncrement(&g_ordinals));
    x->Settings.SampleRate = AccessTestInitialRate;
    x->Settings.FramesPerPeriod = AccessTestInitialFrames;
    x->Settings.PlaybackTransferCount = AccessTestInitialUrbs;
    x->Settings.AlwaysOne = 1;
    status = IoRegisterDeviceInterface(pdo, &ControlInterfaceGuid, nullptr, &x->ControlLink);
    if (NT_SUCCESS(status)) {
        status = IoRegisterDeviceInterface(pdo, &WdmInterfaceGuid, nullptr, &x->WdmLink);
        if (!NT_SUCCESS(status))
            RtlFreeUnicodeString(&x->ControlLink);
    }
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    x->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (!x->Lower) {
        RtlFreeUnicodeString(&x->ControlLink);
        RtlFreeUnicodeString(&x->WdmLink);
        IoDeleteDevice(device);
        return STATUS_DEVICE_REMOVED;
    }
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    // Cleared last, so no request can reach the device before the extension and flags are set.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing global to free: devices are deleted in IRP_MN_REMOVE_DEVICE.
void DriverUnload(PDRIVER_OBJECT) {}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // The lock is set up before the routines that take it are registered.
    KeInitializeSpinLock(&g_logLock);
    driver->DriverUnload = DriverUnload;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    return STATUS_SUCCESS;
}
