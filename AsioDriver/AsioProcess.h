// What the driver keeps once per host process, shared by every driver object
// of the process: the current driver object, the current buffer size, the
// URB count, the device list's status block and mapping key, and the
// threads and windows that outlive single calls (the streaming thread with
// its wake-up event, the listener window, the pipe server).
#pragma once

#include <windows.h>

#include "Shared/StatusBlock.h"

#include <atomic>
#include <cstdint>

class AsioDirectSound;

// One run of the streaming thread: its handles and the flag that makes it
// leave its loop. Owned by whoever takes it out of AsioProcess::streaming.
struct StreamingRun {
    std::atomic<HANDLE> thread{nullptr};
    HANDLE wakeEvent = nullptr;
    std::atomic<DWORD> threadId{0}; // set by the thread itself
    std::atomic<bool> leave{false};
};

class AsioProcess {
public:
    static AsioProcess& Get();

    // DllMain: process attach and detach.
    void ModuleLoaded(HINSTANCE instance);
    void ModuleUnloading();
    HINSTANCE Instance() const { return instance_; }

    // The most recently constructed driver object (null when none). Users
    // that may run while the object goes (the pipe server) enter with
    // EnterDriverUse and leave with LeaveDriverUse; the object's destructor
    // withdraws itself and waits until no user is inside.
    std::atomic<AsioDirectSound*> currentDriver{nullptr};
    AsioDirectSound* EnterDriverUse();
    void LeaveDriverUse();
    void WithdrawDriver(AsioDirectSound* driver);

    std::atomic<int32_t> currentBufferSize{256};
    std::atomic<int32_t> urbCount{10};
    // The StatusBlock as mapped into this process by device 0, or null.
    std::atomic<StatusBlock*> statusBlock{nullptr};
    uint64_t mappingKey = 0;

    // The streaming thread's current run (null when none is left to end).
    std::atomic<StreamingRun*> streaming{nullptr};
    // Ends of the streaming thread in progress on other threads.
    std::atomic<int32_t> streamEnds{0};

    // The pipe server thread and what asks it to end.
    HANDLE pipeThread = nullptr;
    std::atomic<bool> pipeLeave{false};

private:
    HINSTANCE instance_ = nullptr;
    std::atomic<int32_t> driverUsers_{0};
};

// Whole-word access to the StatusBlock words this process shares with the
// USB driver (never torn, never cached).
uint32_t ReadStatusWord(const uint32_t& word);
void WriteStatusWord(uint32_t& word, uint32_t value);
uint32_t TakeStatusWord(uint32_t& word); // reads and sets to 0 in one step
