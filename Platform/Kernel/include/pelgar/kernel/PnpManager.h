// The Plug and Play manager: builds a device stack on each physical device
// object a bus reports (IDs, function driver, AddDevice, start), enumerates
// children through bus relations, and sends the stop, removal and surprise
// removal sequences in the order the real system does. One Plug and Play
// operation runs at a time.
#pragma once

#include <wdm.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelgar::kernel {

class DriverLoader;
class DeviceInterfaces;

enum class DeviceState { Enumerated, Started, StopPending, Stopped, RemovePending, SurpriseRemoved, Removed, Failed };
const char* DeviceStateName(DeviceState state);

// Which driver serves a hardware ID: a module to load, or (empty module) a
// driver already loaded under that service name.
struct DriverBinding {
    std::string service;
    std::filesystem::path module;
};
using DriverBindingLookup = std::function<std::optional<DriverBinding>(const std::wstring& id)>;

struct DeviceInfo {
    std::wstring deviceId;
    std::wstring instanceId;
    std::vector<std::wstring> hardwareIds;
    std::string service; // empty when no driver serves it
    DeviceState state;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT parentPdo; // nullptr for a device reported by a root bus
    std::string problem;      // why it is not started, if it is not
};

struct DeviceNode;

class PnpManager {
public:
    PnpManager(DriverLoader& loader, DeviceInterfaces& interfaces);
    ~PnpManager();

    void setBindingLookup(DriverBindingLookup lookup);

    // A root bus reports a new device: build and start its stack.
    NTSTATUS deviceArrived(PDEVICE_OBJECT pdo);
    // The device has gone without warning: surprise removal of its subtree
    // (children first), then removal once no handle to it is open. Disabling
    // the device interfaces at IRP_MN_SURPRISE_REMOVAL is the drivers' part,
    // as on the real system (their users hear of it then and close their
    // handles); what a driver leaves enabled goes only with the removal.
    void surpriseRemove(PDEVICE_OBJECT pdo);
    // An orderly removal: refused (STATUS_DEVICE_BUSY, nothing sent) while
    // handles are open anywhere in the subtree; else query-remove the subtree
    // (children first), cancel it everywhere if anybody vetoes, else remove
    // (children first).
    NTSTATUS removeDevice(PDEVICE_OBJECT pdo);
    // The user's "safely remove": the same orderly removal, but the device
    // stays present, so its own node stays known in state Removed without a
    // driver (no handle can be opened, nothing is started) until its bus
    // reports it gone (surpriseRemove sends the final removal request, on
    // which the bus deletes its object). A bus that deletes the object on
    // the first removal request gets the plain removeDevice outcome.
    // STATUS_INVALID_DEVICE_STATE for a device already removed or leaving.
    NTSTATUS ejectDevice(PDEVICE_OBJECT pdo);
    // Query-remove followed by cancel-remove (as when another component vetoes).
    NTSTATUS queryRemoveThenCancel(PDEVICE_OBJECT pdo);
    // Query-stop then stop (a resource rebalance), and the restart after it.
    NTSTATUS stopDevice(PDEVICE_OBJECT pdo);
    NTSTATUS queryStopThenCancel(PDEVICE_OBJECT pdo);
    NTSTATUS restartDevice(PDEVICE_OBJECT pdo);
    // Sends a system power request (query then set) to every started stack,
    // children before parents when going to sleep, parents first on waking.
    NTSTATUS setSystemPower(SYSTEM_POWER_STATE state);
    // Removes every device (shutdown).
    void removeAll();

    // A bus asked for its relations to be queried again.
    void invalidateRelations(PDEVICE_OBJECT pdo);
    // The last handle to a device stack was closed.
    void handleClosed(PDEVICE_OBJECT top);
    void handleOpened(PDEVICE_OBJECT top);

    std::vector<DeviceInfo> devices() const;
    std::optional<DeviceInfo> device(PDEVICE_OBJECT pdo) const;
    // The instance path ("<device ID>\<instance ID>") of the node holding pdo.
    std::wstring instancePathOf(PDEVICE_OBJECT pdo) const;
    // Leak reports of drivers unloaded because their last device went away.
    std::vector<std::string> leakReports() const;

private:
    NTSTATUS buildStack(DeviceNode* node);
    NTSTATUS startNode(DeviceNode* node);
    void enumerateChildren(DeviceNode* node);
    void surpriseRemoveSubtree(DeviceNode* node);
    void removeSubtree(DeviceNode* node);
    void removeNode(DeviceNode* node);
    void removeKeepingNode(DeviceNode* node);
    NTSTATUS removeInOrder(PDEVICE_OBJECT pdo, bool keepNode);
    void tryFinishSurpriseRemoval(DeviceNode* node);
    void forgetNode(DeviceNode* node);
    void unloadIfUnused(const std::string& service);
    DeviceNode* nodeOf(PDEVICE_OBJECT pdo) const;
    void drainInvalidations();
    void collectSubtree(DeviceNode* node, std::vector<DeviceNode*>& childrenFirst);
    void finishOperation();
    bool subtreeHasOpenHandles(DeviceNode* node);

    DriverLoader& loader_;
    DeviceInterfaces& interfaces_;
    DriverBindingLookup lookup_;
    mutable std::recursive_mutex lock_;
    std::vector<std::unique_ptr<DeviceNode>> nodes_;
    std::vector<PDEVICE_OBJECT> pendingInvalidations_;
    std::vector<std::string> leakReports_;
    int depth_ = 0;
};

// Sends a Plug and Play or power request to the top of a device stack and
// waits for it; the request starts with STATUS_NOT_SUPPORTED as the real
// system's do. For the stand-in's own components.
NTSTATUS SendPnpRequest(PDEVICE_OBJECT device, UCHAR minor, void (*fill)(PIO_STACK_LOCATION, void*), void* ctx,
                        ULONG_PTR* information);

} // namespace pelgar::kernel
