#include "Bus/UsbBus.h"

#include <pelgar/kernel/Machine.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>

namespace pelgar::usb {

namespace {

constexpr ULONG BusPoolTag = 'BbsU';

UsbBus* g_bus = nullptr; // the bus whose driver object is loaded

struct PdoExtension {
    UsbPort* port;
};

UsbPort* PortOfDevice(PDEVICE_OBJECT device) { return static_cast<PdoExtension*>(device->DeviceExtension)->port; }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// An ID string in paged pool, as the PnP manager frees it; `multi` adds the
// second terminating zero of a list (the entries are separated by '\n' in
// `text`).
PWCHAR PoolIdString(const std::wstring& text, bool multi)
{
    size_t chars = text.size() + (multi ? 2 : 1);
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), BusPoolTag));
    if (copy == nullptr)
        return nullptr;
    for (size_t i = 0; i < text.size(); ++i)
        copy[i] = text[i] == L'\n' ? L'\0' : text[i];
    for (size_t i = text.size(); i < chars; ++i)
        copy[i] = L'\0';
    return copy;
}

std::wstring Format(const wchar_t* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    wchar_t text[96];
    std::swprintf(text, 96, format, a, b, c);
    return text;
}

} // namespace

// The driver's dispatch routines, friends of the bus.
struct BusDispatch {
    static NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS InternalControl(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS CreateClose(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
    static void Unload(PDRIVER_OBJECT driver);
};

NTSTATUS BusDispatch::Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalControl;
    driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

void BusDispatch::Unload(PDRIVER_OBJECT) {}

NTSTATUS BusDispatch::CreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS BusDispatch::InternalControl(PDEVICE_OBJECT device, PIRP irp)
{
    return PortOfDevice(device)->dispatchInternalControl(irp);
}

NTSTATUS BusDispatch::Power(PDEVICE_OBJECT, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    NTSTATUS status =
        (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) ? STATUS_SUCCESS : irp->IoStatus.Status;
    return Complete(irp, status, irp->IoStatus.Information);
}

NTSTATUS BusDispatch::Pnp(PDEVICE_OBJECT device, PIRP irp)
{
    UsbPort* port = PortOfDevice(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const USB_DEVICE_DESCRIPTOR& d = port->deviceDescriptor();
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
        std::wstring id;
        bool multi = false;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            id = Format(L"USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct);
            break;
        case BusQueryHardwareIDs:
            id = Format(L"USB\\VID_%04X&PID_%04X&REV_%04X\n", d.idVendor, d.idProduct, d.bcdDevice) +
                 Format(L"USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct);
            multi = true;
            break;
        case BusQueryCompatibleIDs:
            id = Format(L"USB\\Class_%02X&SubClass_%02X&Prot_%02X\n", d.bDeviceClass, d.bDeviceSubClass,
                        d.bDeviceProtocol) +
                 Format(L"USB\\Class_%02X&SubClass_%02X\n", d.bDeviceClass, d.bDeviceSubClass) +
                 Format(L"USB\\Class_%02X", d.bDeviceClass);
            multi = true;
            break;
        case BusQueryInstanceID:
            id = Format(L"%u", port->number() + 1);
            break;
        default:
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        PWCHAR text = PoolIdString(id, multi);
        if (text == nullptr)
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        caps->UniqueID = 0;
        caps->Address = port->number() + 1;
        caps->UINumber = port->number() + 1;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
            caps->DeviceState[s] = PowerDeviceD3;
        return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL: {
        CompletionList done;
        port->shutDown(done);
        done.completeAll();
        return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_REMOVE_DEVICE: {
        // The stack above is gone. An ejected device still plugged in stays
        // in its port, without a driver, until its cable is pulled (then the
        // final removal request comes); otherwise the port empties and the
        // PDO deletes itself (a device removed in order at shutdown is taken
        // off the bus too).
        CompletionList done;
        port->shutDown(done);
        done.completeAll();
        Complete(irp, STATUS_SUCCESS);
        if (port->ejected() && port->connected())
            return STATUS_SUCCESS;
        if (g_bus != nullptr)
            g_bus->releasePort(port);
        return STATUS_SUCCESS;
    }
    default:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// ---------------------------------------------------------------------------

UsbBus::UsbBus(kernel::Machine& machine, UsbBusOptions options) : machine_(machine), options_(options)
{
    kernel::DriverImage* image = nullptr;
    if (machine_.drivers().loadBuiltin("usbbus", &BusDispatch::Entry, &image) == STATUS_SUCCESS && image)
        driver_ = image->object;
    g_bus = this;
    if (options_.clock == BusClock::RealTime) {
        origin_ = Clock::now();
        completionThreads_[0] = std::thread([this] { playbackThread(); });
        completionThreads_[1] = std::thread([this] { captureThread(); });
    }
}

UsbBus::~UsbBus()
{
    for (size_t i = 0; i < MaxDevices; ++i) {
        PDEVICE_OBJECT pdo = nullptr;
        {
            std::lock_guard guard(portsLock_);
            if (ports_[i] && ports_[i]->connected())
                pdo = ports_[i]->pdo();
        }
        if (pdo != nullptr)
            unplug(pdo);
    }
    // The capture thread stops after its frame; then the playback thread
    // completes what the last frames handed it and stops.
    auto stop = [](std::atomic<bool>& flag, std::mutex& lock, std::condition_variable& wake) {
        {
            std::lock_guard guard(lock);
            flag.store(true);
        }
        wake.notify_all();
    };
    stop(stopping_, sleepers_[1].lock, sleepers_[1].wake);
    if (completionThreads_[1].joinable())
        completionThreads_[1].join();
    stop(playbackStopping_, sleepers_[0].lock, sleepers_[0].wake);
    stop(playbackStopping_, handOver_.lock, handOver_.ready);
    if (completionThreads_[0].joinable())
        completionThreads_[0].join();
    // Devices whose removal never came (a handle still open): delete their
    // objects so the machine does not outlive them with dangling ports.
    for (auto& port : ports_) {
        if (port && port->pdo() != nullptr)
            IoDeleteDevice(port->pdo());
        port.reset();
    }
    if (g_bus == this)
        g_bus = nullptr;
}

PDEVICE_OBJECT UsbBus::plug(std::shared_ptr<VirtualAudioDevice> device, NTSTATUS* status)
{
    NTSTATUS dummy;
    NTSTATUS& result = status != nullptr ? *status : dummy;
    std::lock_guard plugGuard(plugLock_);
    if (driver_ == nullptr || device == nullptr) {
        result = STATUS_INVALID_DEVICE_STATE;
        return nullptr;
    }
    size_t slot = MaxDevices;
    {
        std::lock_guard guard(portsLock_);
        for (size_t i = 0; i < MaxDevices && slot == MaxDevices; ++i)
            if (!ports_[i])
                slot = i;
    }
    if (slot == MaxDevices) {
        result = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    FrameClock* clock = options_.clock == BusClock::RealTime ? this : nullptr;
    auto port = std::make_unique<UsbPort>(static_cast<uint32_t>(slot), std::move(device), frameNumber(), clock);
    result = port->enumerate();
    if (result != STATUS_SUCCESS)
        return nullptr;

    PDEVICE_OBJECT pdo = nullptr;
    result = IoCreateDevice(driver_, sizeof(PdoExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                            FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (result != STATUS_SUCCESS)
        return nullptr;
    static_cast<PdoExtension*>(pdo->DeviceExtension)->port = port.get();
    port->setPdo(pdo);
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard guard(portsLock_);
        ports_[slot] = std::move(port);
    }
    // A device that fails to start stays on the bus (as on a real system,
    // with a problem code); its PDO exists until it is unplugged.
    result = machine_.pnp().deviceArrived(pdo);
    return pdo;
}

void UsbBus::unplug(PDEVICE_OBJECT pdo)
{
    std::lock_guard plugGuard(plugLock_);
    UsbPort* port = portOf(pdo);
    if (port == nullptr || !port->connected())
        return;
    CompletionList done;
    port->disconnect(done);
    done.completeAll();
    machine_.pnp().surpriseRemove(pdo);
}

NTSTATUS UsbBus::eject(PDEVICE_OBJECT pdo)
{
    std::lock_guard plugGuard(plugLock_);
    UsbPort* port = portOf(pdo);
    if (port == nullptr || !port->connected())
        return STATUS_NO_SUCH_DEVICE;
    if (port->ejected())
        return STATUS_INVALID_DEVICE_STATE;
    port->setEjected(true);
    NTSTATUS status = machine_.pnp().ejectDevice(pdo);
    if (!NT_SUCCESS(status))
        port->setEjected(false);
    return status;
}

bool UsbBus::isEjected(PDEVICE_OBJECT pdo) const
{
    UsbPort* port = portOf(pdo);
    return port != nullptr && port->ejected();
}

void UsbBus::releasePort(UsbPort* port)
{
    std::unique_ptr<UsbPort> gone;
    {
        std::lock_guard guard(portsLock_);
        for (auto& p : ports_)
            if (p.get() == port)
                gone = std::move(p);
    }
    if (gone) {
        IoDeleteDevice(gone->pdo());
        gone->setPdo(nullptr);
    }
}

UsbPort* UsbBus::portOf(PDEVICE_OBJECT pdo) const
{
    std::lock_guard guard(portsLock_);
    for (const auto& p : ports_)
        if (p && p->pdo() == pdo && pdo != nullptr)
            return p.get();
    return nullptr;
}

std::shared_ptr<VirtualAudioDevice> UsbBus::deviceOf(PDEVICE_OBJECT pdo) const
{
    UsbPort* port = portOf(pdo);
    return port != nullptr ? port->devicePointer() : nullptr;
}

size_t UsbBus::deviceCount() const
{
    std::lock_guard guard(portsLock_);
    size_t count = 0;
    for (const auto& p : ports_)
        if (p)
            ++count;
    return count;
}

size_t UsbBus::pendingTransfers(PDEVICE_OBJECT pdo) const
{
    UsbPort* port = portOf(pdo);
    return port != nullptr ? port->pendingTransfers() : 0;
}

// ---- The clock ----------------------------------------------------------------

void UsbBus::runOneFrame(CompletionList& playbackDone, CompletionList& captureDone)
{
    uint64_t frame = frame_.load(std::memory_order_relaxed);
    {
        std::lock_guard guard(portsLock_);
        for (auto& port : ports_)
            if (port)
                port->runFrame(frame, playbackDone, captureDone);
    }
    frame_.store(frame + 1, std::memory_order_release);
}

void UsbBus::runFrames(uint32_t n)
{
    if (options_.clock != BusClock::Manual)
        return;
    std::lock_guard guard(runLock_);
    for (uint32_t i = 0; i < n; ++i) {
        CompletionList playbackDone;
        CompletionList captureDone;
        runOneFrame(playbackDone, captureDone);
        playbackDone.completeAll();
        captureDone.completeAll();
    }
}

uint64_t UsbBus::frameInProgress() const
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin_).count());
}

uint64_t UsbBus::earliestStart() const
{
    // Running frame by frame the bus schedules against the frames it ran: a
    // late bus catches up with its transfers in step, as hardware that had
    // not stalled would have served them.
    return idle_.load() ? frameInProgress() : 0;
}

void UsbBus::transferQueued(bool out, uint64_t completionFrame)
{
    submissions_.fetch_add(1);
    // Only a thread planning to sleep past this transfer's end needs waking.
    for (Sleeper* sleeper : {&sleepers_[1], out ? &sleepers_[0] : nullptr}) {
        if (sleeper != nullptr && completionFrame < sleeper->plannedFrame.load()) {
            std::lock_guard guard(sleeper->lock);
            sleeper->wake.notify_one();
        }
    }
}

uint64_t UsbBus::nextCompletion(bool outOnly) const
{
    std::lock_guard guard(portsLock_);
    uint64_t first = UINT64_MAX;
    for (const auto& port : ports_)
        if (port)
            first = std::min(first, port->nextCompletion(outOnly));
    return first;
}

void UsbBus::captureThread()
{
    Sleeper& sleeper = sleepers_[1];
    while (!stopping_.load()) {
        // Every frame that has ended runs now, in order. Late frames are
        // caught up: the rate never drifts.
        const uint64_t due = frameInProgress();
        uint64_t frame = frame_.load(std::memory_order_relaxed);
        while (frame < due && !stopping_.load()) {
            CompletionList done[2];
            runOneFrame(done[0], done[1]);
            ++frame;
            handOverPlayback(done[0], frame, frame < due);
            done[1].completeAll();
        }
        // Sleep until the next transfer ends, or for an idle tick that
        // keeps the devices' analog side clocked.
        idle_.store(false);
        const uint64_t seen = submissions_.load();
        const uint64_t queued = nextCompletion(false);
        const uint64_t next = std::max(frame, std::min(queued, frame + IdleFrames));
        if (queued == UINT64_MAX)
            idle_.store(true);
        std::unique_lock guard(sleeper.lock);
        sleeper.plannedFrame.store(next);
        sleeper.wake.wait_until(guard, frameEnd(next), [&] { return stopping_.load() || submissions_.load() != seen; });
        sleeper.plannedFrame.store(0);
    }
}

void UsbBus::handOverPlayback(CompletionList& done, uint64_t framesRun, bool catchingUp)
{
    HandOver& h = handOver_;
    bool wake;
    {
        std::lock_guard guard(h.lock);
        h.requests.append(done);
        h.framesHanded = framesRun;
        wake = h.waiting || (catchingUp && !h.requests.empty());
    }
    if (!wake)
        return;
    h.ready.notify_one();
    if (!catchingUp)
        return;
    // Catching up: on hardware the completions of one frame have run before
    // the next frame comes, so give them that chance instead of running
    // frames faster than transfers are resubmitted. Bounded twice, so slow
    // completions can neither stall the bus nor let it fall behind for good:
    // at most 2 ms per frame, and only while the bus is less than 10 ms late.
    if (Clock::now() < frameEnd(framesRun) + std::chrono::milliseconds(10)) {
        std::unique_lock guard(h.lock);
        h.drained.wait_for(guard, std::chrono::milliseconds(2), [&] { return h.requests.empty() && !h.busy; });
    }
}

void UsbBus::playbackThread()
{
    Sleeper& sleeper = sleepers_[0];
    HandOver& h = handOver_;
    for (;;) {
        CompletionList batch;
        {
            std::lock_guard guard(h.lock);
            batch.append(h.requests);
            if (batch.empty() && playbackStopping_.load())
                return; // the capture thread has stopped and nothing is left
            h.busy = !batch.empty();
        }
        if (!batch.empty()) {
            batch.completeAll();
            {
                std::lock_guard guard(h.lock);
                h.busy = false;
            }
            h.drained.notify_all();
            continue;
        }
        // Sleep until a little after the end of the frame in which the next
        // OUT transfer ends (the capture thread runs it), then take its
        // completion; with no OUT transfer queued, until one is.
        const uint64_t seen = submissions_.load();
        const uint64_t next = nextCompletion(true);
        bool ended;
        {
            std::unique_lock guard(sleeper.lock);
            sleeper.plannedFrame.store(next);
            auto woken = [&] { return playbackStopping_.load() || submissions_.load() != seen; };
            if (next == UINT64_MAX) {
                sleeper.wake.wait(guard, woken);
                ended = false;
            } else {
                ended = !sleeper.wake.wait_until(guard, frameEnd(next) + PlaybackLag, woken);
            }
            sleeper.plannedFrame.store(0);
        }
        if (!ended)
            continue;
        // The frame has ended; wait for the capture thread if it is late.
        std::unique_lock guard(h.lock);
        h.waiting = true;
        h.ready.wait(guard, [&] { return h.framesHanded > next || playbackStopping_.load(); });
        h.waiting = false;
    }
}

} // namespace pelgar::usb
