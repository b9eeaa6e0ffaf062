/*
 * Provides the single AsioProcess object per process and whole-word access to the shared
 * StatusBlock. The current driver pointer is guarded by a user count that EnterDriverUse raises
 * and WithdrawDriver waits to drain.
 */
#include "AsioProcess.h"

#include "PipeServer.h"

AsioProcess& AsioProcess::Get()
{
    // A function-local static, built on first use.
    static AsioProcess process;
    return process;
}

void AsioProcess::ModuleLoaded(HINSTANCE instance)
{
    instance_ = instance;
    // The module handle's value becomes the mapping key sent with status-block and ring requests.
    mappingKey = reinterpret_cast<uintptr_t>(instance);
}

void AsioProcess::ModuleUnloading() { EndPipeServer(); }

AsioDirectSound* AsioProcess::EnterDriverUse()
{
    // The count rises before the load, so a withdraw that clears the pointer afterwards waits for
    // this user; a null result undoes the increment.
    driverUsers_.fetch_add(1);
    AsioDirectSound* driver = currentDriver.load();
    if (!driver)
        driverUsers_.fetch_sub(1);
    return driver;
}

void AsioProcess::LeaveDriverUse() { driverUsers_.fetch_sub(1); }

void AsioProcess::WithdrawDriver(AsioDirectSound* driver)
{
    AsioDirectSound* expected = driver;
    // The pointer is cleared only while it still names this driver, so a newer object's
    // registration survives.
    currentDriver.compare_exchange_strong(expected, nullptr);
    // A user that loaded the pointer before it was withdrawn finishes first.
    while (driverUsers_.load() != 0)
        Sleep(1);
}

uint32_t ReadStatusWord(const uint32_t& word)
{
    // atomic_ref gives acquire and release access to plain words inside the mapped block.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_acquire);
}

void WriteStatusWord(uint32_t& word, uint32_t value)
{
    std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
}

uint32_t TakeStatusWord(uint32_t& word) { return std::atomic_ref<uint32_t>(word).exchange(0); }
