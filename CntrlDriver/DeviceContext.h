// Everything a started device owns (non-paged, pool tag 'Zel9'): the event
// slots, the WDM period-notification table, the transfer block, the
// StatusBlock and the StreamEngine. Created at START_DEVICE, destroyed at
// STOP_DEVICE or REMOVE_DEVICE.
#pragma once

#include <wdm.h>

#include "CntrlDriver/EventSlots.h"
#include "CntrlDriver/StatusBlockMappings.h"
#include "CntrlDriver/StreamEngine.h"
#include "Shared/ClientGroup.h"
#include "Shared/CommandBlock.h"
#include "Shared/DirectCallInterface.h"
#include "Shared/StatusBlock.h"

struct FunctionExtension;

// One period-notification entry of the WDM driver; read without a lock by
// the completion routines (context first, then the callback). SetNotification
// disables it, waits for the calls that may have read it, then writes the
// callback and last the context.
struct NotifyEntry {
    PVOID volatile Callback;
    PVOID volatile Context; // nullptr: inactive
};

struct NotifyTable {
    NotifyEntry Entries[DirectionCount][NotifyDeviceCount][NotifyPinCount];
};

class DeviceContext {
public:
    // Builds the context and starts the device: USB configuration, settings,
    // streaming. nullptr on any failure (nothing left behind).
    static NTSTATUS CreateAndStart(FunctionExtension& device, DeviceContext** result);
    // Teardown step 1 (saves the settings, tells clients) and step 2 (stops
    // the engine, unconfigures the device, frees everything).
    void PrepareTeardown();
    static void Destroy(DeviceContext* context);

    FunctionExtension& Device() { return device_; }
    PDEVICE_OBJECT Pdo() const;
    StreamEngine& Engine() { return *engine_; }
    StatusBlock& Status() { return *status_; }
    StatusBlockMappings& StatusMappings() { return statusMappings_; }
    const NotifyTable& Notifications() const { return notify_; }

    // Event slots: referenced kernel event objects put there by clients'
    // handles (EventSlots); Signal is callable at dispatch level.
    EventSlots& Events() { return events_; }
    void Signal(ULONG slot) { events_.Signal(slot); }

    // Period notifications for the WDM driver (dispatch level).
    void NotifyPeriod(ULONG direction);
    // Message 0 (passive level): the entry is disabled and no call that read
    // it before is still running when this returns; then it takes the new
    // callback and context (nullptr context: stays disabled). The caller may
    // free what an old context points to once this has returned.
    void SetNotification(ULONG direction, ULONG device, ULONG pin, PeriodCallback callback, void* context);

    // Held by the commands that reconfigure the engine, one at a time, for
    // as long as an engine restart takes: a kernel mutex, so its owner runs
    // in a critical region (passive level only).
    void LockCommands() { KeWaitForSingleObject(&commandLock_, Executive, KernelMode, FALSE, nullptr); }
    void UnlockCommands() { KeReleaseMutex(&commandLock_, FALSE); }

    // Message 1 of the direct-call interface: kept, never read.
    void SetMessageTableEntry(ULONG index, uint64_t a, uint64_t b)
    {
        if (index < MessageTableEntries) {
            messageTable_[index][0] = a;
            messageTable_[index][1] = b;
        }
    }

    // The handle that last started each ASIO channel; changed and read under
    // the command mutex.
    PFILE_OBJECT AsioStarter(ULONG direction, ULONG channel) const
    {
        return direction < DirectionCount && channel < ChannelSlotCount ? asioStarters_[direction][channel] : nullptr;
    }
    void SetAsioStarter(ULONG direction, ULONG channel, PFILE_OBJECT file)
    {
        if (direction < DirectionCount && channel < ChannelSlotCount)
            asioStarters_[direction][channel] = file;
    }

    bool FirstQuery() const { return firstQuery_; }
    void SetFirstQuery(bool value) { firstQuery_ = value; }

private:
    explicit DeviceContext(FunctionExtension& device) : device_(device)
    {
        KeInitializeMutex(&commandLock_, 0);
        notifying_.Initialise();
    }

    FunctionExtension& device_;
    EventSlots events_;
    PFILE_OBJECT asioStarters_[DirectionCount][ChannelSlotCount] = {};
    NotifyTable notify_{};
    CallFence notifying_; // period notifications in progress
    uint64_t messageTable_[MessageTableEntries][2] = {};
    KMUTEX commandLock_;
    StatusBlockMappings statusMappings_;
    bool firstQuery_ = true;
    uint8_t* transferBlock_ = nullptr;
    StatusBlock* status_ = nullptr;
    StreamEngine* engine_ = nullptr;
};

// Holds a DeviceContext's command mutex for a scope (passive level).
class CommandLock {
public:
    explicit CommandLock(DeviceContext& context) : context_(context) { context_.LockCommands(); }
    ~CommandLock() { context_.UnlockCommands(); }
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;

private:
    DeviceContext& context_;
};
