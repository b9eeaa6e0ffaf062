/*
 * Builds and tears down the per-device context: one nonpaged block with a transfer block, a
 * private status page and a stream engine built in place, after which USB is configured and the
 * engine started, any failure going through Destroy. PrepareTeardown marks the engine stopping,
 * saves settings and signals the shutdown event; Destroy stops, unconfigures and frees everything,
 * including a half-built context. Period notifications and SetNotification share the notifying_
 * fence, so SetNotification waits until no notification that could hold an entry's old context is
 * still running.
 */
#include "CntrlDriver/DeviceContext.h"

#include <new>

#include "CntrlDriver/DeviceExtension.h"
#include "CntrlDriver/EngineBuffers.h"
#include "CntrlDriver/SharedMemoryTable.h"

namespace {

constexpr ULONG ShutdownSignals = 6;
// Notification pins: capture pins 2 and 6, playback pins 0 and 6, devices 0 to 2.
constexpr ULONG NotifiedDevices = 3;
// NotifyPeriod walks only these pins of devices 0 to 2; entries SetNotification stores for other
// pins or devices are kept but not called here.
constexpr ULONG NotifiedPins[DirectionCount][2] = {{0, 6}, {2, 6}};

} // namespace

PDEVICE_OBJECT DeviceContext::Pdo() const { return device_.Pdo; }

// The zeroed memory and the pointer checks let Destroy take a context whose pieces were only
// partly allocated; the engine memory is freed by hand here because engine_ does not yet point at
// it.
NTSTATUS DeviceContext::CreateAndStart(FunctionExtension& device, DeviceContext** result)
{
    *result = nullptr;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceContext), DriverTags::DeviceContext);
    if (!memory)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(memory, sizeof(DeviceContext));
    auto* context = new (memory) DeviceContext(device);

    context->transferBlock_ = static_cast<uint8_t*>(
        ExAllocatePoolWithTag(NonPagedPool, TransferBlockLayout::Size, DriverTags::TransferBlock));
    context->status_ =
        static_cast<StatusBlock*>(ExAllocatePoolWithTag(NonPagedPool, PAGE_SIZE, DriverTags::Engine));
    void* engineMemory = ExAllocatePoolWithTag(NonPagedPool, sizeof(StreamEngine), DriverTags::StreamEngine);
    if (!context->transferBlock_ || !context->status_ || !engineMemory) {
        if (engineMemory)
            ExFreePoolWithTag(engineMemory, DriverTags::StreamEngine);
        Destroy(context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(context->transferBlock_, TransferBlockLayout::Size);
    // A page of its own: mapping it into clients exposes nothing else.
    RtlZeroMemory(context->status_, PAGE_SIZE);
    context->statusMappings_.Attach(context->status_);
    RtlZeroMemory(engineMemory, sizeof(StreamEngine));
    context->engine_ = new (engineMemory) StreamEngine(*context, device.Lower, context->transferBlock_, context->status_);

    // Settings load and the engine starts only after USB configuration succeeds; either failure
    // destroys the whole context.
    NTSTATUS status = context->engine_->Usb().ConfigureDevice();
    if (NT_SUCCESS(status))
        status = context->engine_->LoadSettingsAndStart();
    if (!NT_SUCCESS(status)) {
        Destroy(context);
        return status;
    }
    *result = context;
    return STATUS_SUCCESS;
}

void DeviceContext::PrepareTeardown()
{
    engine_->MarkStopping();
    engine_->SaveSettings();
    if (events_.Holds(ShutdownEventSlot))
        for (ULONG i = 0; i < ShutdownSignals; ++i)
            Signal(ShutdownEventSlot);
    events_.Empty(0, 3);
}

// Takes null and a context without an engine. The status mappings are released before the status
// page they were attached to is freed.
void DeviceContext::Destroy(DeviceContext* context)
{
    if (!context)
        return;
    if (StreamEngine* engine = context->engine_) {
        engine->ClearPendingFlags();
        engine->Stop();
        // Let the stack settle for a millisecond before unconfiguring.
        LARGE_INTEGER settle;
        settle.QuadPart = -10000; // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        if (engine->Usb().IsConfigured())
            engine->Usb().Unconfigure();
        engine->Usb().Release();
        if (engine->Settings().SampleRate != 0)
            engine->SaveSettings();
        engine->ReleaseTransfers();
        // Shared buffers outlive the engine: they carry its rings no longer.
        SharedMemoryTable::DetachMixer(engine->Mixer());
        engine->~StreamEngine();
        ExFreePoolWithTag(engine, DriverTags::StreamEngine);
    }
    context->events_.Empty(0, EventSlotCount - 1);
    context->statusMappings_.ReleaseAll();
    if (context->status_)
        ExFreePoolWithTag(context->status_, DriverTags::Engine);
    if (context->transferBlock_)
        ExFreePoolWithTag(context->transferBlock_, DriverTags::TransferBlock);
    context->~DeviceContext();
    ExFreePoolWithTag(context, DriverTags::DeviceContext);
}

// Each entry's context is read first and a null one skips the entry; the fence counts this call
// inside, so a waiting SetNotification cannot return while a callback here may still run.
void DeviceContext::NotifyPeriod(ULONG direction)
{
    notifying_.Enter();
    for (ULONG device = 0; device < NotifiedDevices; ++device)
        for (ULONG pin : NotifiedPins[direction]) {
            NotifyEntry& entry = notify_.Entries[direction][device][pin];
            void* callbackContext = InterlockedCompareExchangePointer(&entry.Context, nullptr, nullptr);
            if (!callbackContext)
                continue;
            auto callback =
                reinterpret_cast<PeriodCallback>(InterlockedCompareExchangePointer(&entry.Callback, nullptr, nullptr));
            if (callback)
                callback(direction, pin, callbackContext);
        }
    notifying_.Leave();
}

// Passive level only, for the fence wait; out-of-range indices are ignored. Clearing the context
// first keeps new notifications off the entry; after the wait the callback is stored before the
// context, so a notification that sees the new context also sees the new callback. A null context
// leaves the entry off.
void DeviceContext::SetNotification(ULONG direction, ULONG device, ULONG pin, PeriodCallback callback, void* context)
{
    if (direction >= DirectionCount || device >= NotifyDeviceCount || pin >= NotifyPinCount)
        return;
    NotifyEntry& entry = notify_.Entries[direction][device][pin];
    InterlockedExchangePointer(&entry.Context, nullptr);
    // A notification that read the old context may still be calling it.
    notifying_.WaitUntilIdle();
    InterlockedExchangePointer(&entry.Callback, reinterpret_cast<PVOID>(callback));
    InterlockedExchangePointer(&entry.Context, context);
}
