/*
 * Keeps the tree of Plug and Play device nodes and runs each driver's part in arrival, start,
 * child enumeration, stop, removal and system power changes. A bus reports a physical device
 * object to deviceArrived. buildStack then reads its IDs, finds a driver through the binding
 * lookup, loads it, calls its AddDevice routine, and startNode starts it and enumerates the
 * children it reports, each child going through buildStack in turn. Every request is sent
 * synchronously to the top of the device's stack by SendRequest. All public operations hold the
 * recursive lock_. depth_ counts nested operations: relations invalidated while one runs are
 * queued in pendingInvalidations_ and re-enumerated only when the outermost operation ends. Nodes
 * are owned by nodes_, and each holds one reference on its physical device object until forgetNode
 * drops it.
 */
#include <pelgar/kernel/PnpManager.h>

#include "KernelInternals.h"

#include <pelgar/kernel/DeviceInterfaces.h>
#include <pelgar/kernel/DriverLoader.h>
#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Objects.h>
#include <pelgar/kernel/Verifier.h>

#include <algorithm>
#include <functional>
#include <cstdio>

namespace pelgar::kernel {

// One device in the tree. parent and children are non-owning links between entries of nodes_. The
// device's DeviceData points back at the node.
struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;
    DeviceNode* parent = nullptr;
    std::vector<DeviceNode*> children;
    std::wstring deviceId;
    std::wstring instanceId;
    std::vector<std::wstring> hardwareIds;
    std::vector<std::wstring> compatibleIds;
    // The bound driver's name. Empty means no driver stack: never bound, or its stack torn down.
    std::string service;
    DeviceState state = DeviceState::Enumerated;
    // State before a query-remove, restored when the removal is cancelled.
    DeviceState savedState = DeviceState::Enumerated;
    std::string problem;
    DEVICE_CAPABILITIES capabilities{};
    // Handles opened on this device itself; subtreeHasOpenHandles adds in the children's.
    int openHandles = 0;
    // Set when a surprise removal had to wait for open handles. handleClosed removes the subtree
    // once the last one closes.
    bool removeWhenClosed = false;
};

const char* DeviceStateName(DeviceState state)
{
    switch (state) {
    case DeviceState::Enumerated: return "enumerated";
    case DeviceState::Started: return "started";
    case DeviceState::StopPending: return "stop pending";
    case DeviceState::Stopped: return "stopped";
    case DeviceState::RemovePending: return "remove pending";
    case DeviceState::SurpriseRemoved: return "surprise removed";
    case DeviceState::Removed: return "removed";
    case DeviceState::Failed: return "failed";
    }
    return "?";
}

namespace {

std::string Hex(NTSTATUS status)
{
    char text[16];
    // Formats a status as eight hex digits, e.g. STATUS_UNSUCCESSFUL as 0xC0000001.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// Copies each wide character into a char by value; used for the problem text only.
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

// Sends one request down the device's whole stack and waits for it. It returns the final status
// and, through information, the IoStatus Information value. fill, when given, sets the request's
// parameters in the first stack location.
NTSTATUS SendRequest(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, void (*fill)(PIO_STACK_LOCATION, void*),
                     void* ctx, ULONG_PTR* information)
{
    // Runs the request outside any user process.
    ProcessScope system(nullptr);
    // Takes a reference on the top device, released on both return paths below.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &done, &iosb);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Preset so a request no driver handles ends as STATUS_NOT_SUPPORTED.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = minor;
    if (fill)
        fill(next, ctx);
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    if (information)
        *information = iosb.Information;
    return iosb.Status;
}

NTSTATUS Pnp(PDEVICE_OBJECT device, UCHAR minor, ULONG_PTR* information = nullptr)
{
    return SendRequest(device, IRP_MJ_PNP, minor, nullptr, nullptr, information);
}

// information is a pool buffer of NUL-terminated wide strings. A list ends at an empty string,
// e.g. "A\0B\0\0" gives {A, B}; with multi false only the first string is read. A failed request
// or null buffer gives an empty list; a returned buffer is freed here.
std::vector<std::wstring> ReadIds(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, bool multi)
{
    ULONG_PTR information = 0;
    NTSTATUS status = SendRequest(
        pdo, IRP_MJ_PNP, IRP_MN_QUERY_ID,
        [](PIO_STACK_LOCATION s, void* c) { s->Parameters.QueryId.IdType = *static_cast<BUS_QUERY_ID_TYPE*>(c); },
        &type, &information);
    std::vector<std::wstring> ids;
    if (!NT_SUCCESS(status) || !information)
        return ids;
    auto* text = reinterpret_cast<const wchar_t*>(information);
    while (*text) {
        ids.emplace_back(text);
        text += ids.back().size() + 1;
        if (!multi)
            break;
    }
    ExFreePool(reinterpret_cast<void*>(information));
    return ids;
}

// Fields are preset before the request and the request's status is ignored, so a stack that does
// not answer leaves these values.
void QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities)
{
    std::memset(capabilities, 0, sizeof *capabilities);
    capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    capabilities->Version = 1;
    capabilities->Address = 0xFFFFFFFF;
    capabilities->UINumber = 0xFFFFFFFF;
    SendRequest(
        pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
        [](PIO_STACK_LOCATION s, void* c) { s->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(c); },
        capabilities, nullptr);
}

struct PowerRequest {
    POWER_STATE_TYPE type;
    POWER_STATE state;
};

// Sends a system power request. Sleep is given as the action for every state except
// PowerSystemWorking.
NTSTATUS Power(PDEVICE_OBJECT device, UCHAR minor, SYSTEM_POWER_STATE state)
{
    PowerRequest request{SystemPowerState, {}};
    request.state.SystemState = state;
    return SendRequest(
        device, IRP_MJ_POWER, minor,
        [](PIO_STACK_LOCATION s, void* c) {
            auto* r = static_cast<PowerRequest*>(c);
            s->Parameters.Power.Type = r->type;
            s->Parameters.Power.State = r->state;
            s->Parameters.Power.ShutdownType =
                r->state.SystemState == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
        },
        &request, nullptr);
}

} // namespace

// Exported form of SendRequest for PnP requests.
NTSTATUS SendPnpRequest(PDEVICE_OBJECT device, UCHAR minor, void (*fill)(PIO_STACK_LOCATION, void*), void* ctx,
                        ULONG_PTR* information)
{
    return SendRequest(device, IRP_MJ_PNP, minor, fill, ctx, information);
}

// One Plug and Play operation: relations invalidated while it runs are
// queried again when the outermost operation ends.
class PnpOperation {
public:
    // Raises depth on entry; the destructor drains only when it ends the outermost operation, so
    // every early return of a method still drains.
    explicit PnpOperation(int& depth, std::function<void()> drain) : depth_(depth), drain_(std::move(drain)) { ++depth_; }
    ~PnpOperation()
    {
        if (depth_ == 1)
            drain_();
        --depth_;
    }

private:
    int& depth_;
    std::function<void()> drain_;
};

PnpManager::PnpManager(DriverLoader& loader, DeviceInterfaces& interfaces) : loader_(loader), interfaces_(interfaces) {}

PnpManager::~PnpManager() = default;

void PnpManager::setBindingLookup(DriverBindingLookup lookup)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    lookup_ = std::move(lookup);
}

// Looks through any device in a stack to its bottom, so a driver's own device object finds the
// same node as its physical device object.
DeviceNode* PnpManager::nodeOf(PDEVICE_OBJECT pdo) const
{
    if (!pdo || !DataOf(pdo))
        return nullptr;
    return DataOf(BottomOfStack(pdo))->node;
}

// Refuses a device object already in the tree. The node takes its own reference, dropped in
// forgetNode. A failure to build the stack still leaves the node, and its problem, in the tree.
NTSTATUS PnpManager::deviceArrived(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    if (nodeOf(pdo))
        return STATUS_OBJECT_NAME_COLLISION;
    ++depth_;
    auto node = std::make_unique<DeviceNode>();
    node->pdo = pdo;
    ObReferenceObject(pdo);
    DataOf(pdo)->node = node.get();
    DeviceNode* raw = node.get();
    nodes_.push_back(std::move(node));
    NTSTATUS status = buildStack(raw);
    finishOperation();
    return status;
}

// Returns failure for a stack that could not be built. A device with no bound driver stays
// Enumerated, with the reason in problem, and returns success.
NTSTATUS PnpManager::buildStack(DeviceNode* node)
{
    auto deviceIds = ReadIds(node->pdo, BusQueryDeviceID, false);
    if (deviceIds.empty()) {
        node->state = DeviceState::Failed;
        node->problem = "the bus reported no device ID";
        return STATUS_UNSUCCESSFUL;
    }
    node->deviceId = deviceIds.front();
    auto instanceIds = ReadIds(node->pdo, BusQueryInstanceID, false);
    // Example: device ID L"BUS\\DEV" with no instance ID gives the path L"BUS\\DEV\\0000".
    node->instanceId = instanceIds.empty() ? L"0000" : instanceIds.front();
    DataOf(node->pdo)->instancePath = node->deviceId + L"\\" + node->instanceId;
    node->hardwareIds = ReadIds(node->pdo, BusQueryHardwareIDs, true);
    node->compatibleIds = ReadIds(node->pdo, BusQueryCompatibleIDs, true);
    QueryCapabilities(node->pdo, &node->capabilities);

    std::optional<DriverBinding> binding;
    // Hardware IDs are tried before compatible IDs, in the bus's order; the first ID the lookup
    // binds wins. The device ID is tried only when the bus gave no other ID.
    std::vector<std::wstring> candidates = node->hardwareIds;
    candidates.insert(candidates.end(), node->compatibleIds.begin(), node->compatibleIds.end());
    if (candidates.empty())
        candidates.push_back(node->deviceId);
    for (const auto& id : candidates) {
        if (lookup_)
            binding = lookup_(id);
        if (binding)
            break;
    }
    if (!binding) {
        node->problem = "no driver is bound to " + Narrow(candidates.front());
        return STATUS_SUCCESS;
    }
    DriverImage* image = nullptr;
    // An empty module names a built-in driver that must already be present; otherwise the module
    // is loaded under the service name.
    NTSTATUS status = binding->module.empty() ? (loader_.find(binding->service) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND)
                                              : loader_.load(binding->service, binding->module, &image);
    if (binding->module.empty())
        image = loader_.find(binding->service);
    if (!NT_SUCCESS(status) || !image) {
        node->state = DeviceState::Failed;
        node->problem = "driver " + binding->service + " could not be loaded: " +
                        (binding->module.empty() ? "no such built-in driver" : loader_.lastError());
        return status;
    }
    node->service = binding->service;
    PDRIVER_ADD_DEVICE addDevice = image->object->DriverExtension->AddDevice;
    if (!addDevice) {
        node->state = DeviceState::Failed;
        node->problem = "driver " + binding->service + " has no AddDevice routine";
        unloadIfUnused(binding->service);
        return STATUS_UNSUCCESSFUL;
    }
    {
        ProcessScope system(nullptr);
        status = addDevice(image->object, node->pdo);
    }
    // Runs the reinitialization routines that drivers registered, e.g. from AddDevice.
    loader_.runReinitializations();
    if (!NT_SUCCESS(status)) {
        node->state = DeviceState::Failed;
        node->problem = "AddDevice of " + binding->service + " failed with " + Hex(status);
        node->service.clear();
        unloadIfUnused(binding->service);
        return status;
    }
    // Whatever startNode returns becomes the arrival's result.
    return startNode(node);
}

// On success the node becomes Started and its children are enumerated. A failed start also tears
// the stack down and may unload the driver, leaving the node Failed.
NTSTATUS PnpManager::startNode(DeviceNode* node)
{
    NTSTATUS status = Pnp(node->pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        node->state = DeviceState::Failed;
        node->problem = "start failed with " + Hex(status);
        // The stack that failed to start is torn down.
        Pnp(node->pdo, IRP_MN_REMOVE_DEVICE);
        std::string service = node->service;
        // Cleared before unloadIfUnused, which keeps a driver loaded while any node still names
        // it.
        node->service.clear();
        unloadIfUnused(service);
        return status;
    }
    node->state = DeviceState::Started;
    node->problem.clear();
    // Asked again because a started stack may report other capabilities than before its start.
    QueryCapabilities(node->pdo, &node->capabilities);
    // The reply is not kept.
    Pnp(node->pdo, IRP_MN_QUERY_PNP_DEVICE_STATE);
    enumerateChildren(node);
    return STATUS_SUCCESS;
}

// Compares the bus's current list with the node's children. Children no longer listed are
// surprise-removed and removed at once, open handles or not. New ones get nodes and are built,
// which recurses down the tree depth-first.
void PnpManager::enumerateChildren(DeviceNode* node)
{
    if (node->state != DeviceState::Started)
        return;
    ULONG_PTR information = 0;
    DEVICE_RELATION_TYPE type = BusRelations;
    NTSTATUS status = SendRequest(
        node->pdo, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](PIO_STACK_LOCATION s, void* c) { s->Parameters.QueryDeviceRelations.Type = *static_cast<DEVICE_RELATION_TYPE*>(c); },
        &type, &information);
    if (!NT_SUCCESS(status))
        return; // not a bus
    std::vector<PDEVICE_OBJECT> reported;
    if (information) {
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
        for (ULONG i = 0; i < relations->Count; ++i)
            reported.push_back(relations->Objects[i]);
        ExFreePool(relations);
    }
    // Children no longer reported are gone.
    std::vector<DeviceNode*> gone;
    for (DeviceNode* child : node->children)
        if (std::find(reported.begin(), reported.end(), child->pdo) == reported.end())
            gone.push_back(child);
    for (DeviceNode* child : gone) {
        surpriseRemoveSubtree(child);
        removeSubtree(child);
    }
    for (PDEVICE_OBJECT pdo : reported) {
        // Each object in the relations list carries a reference for the caller; it is either
        // dropped here or kept by a new node.
        DeviceNode* existing = DataOf(pdo)->node;
        if (existing) {
            ObDereferenceObject(pdo); // the node holds its own reference
            continue;
        }
        auto child = std::make_unique<DeviceNode>();
        child->pdo = pdo; // keeps the reference the relations carried
        child->parent = node;
        DataOf(pdo)->node = child.get();
        DeviceNode* raw = child.get();
        nodes_.push_back(std::move(child));
        node->children.push_back(raw);
        buildStack(raw);
    }
}

// Appends in post-order: for A with children B and C, B's subtree, then C's, then A.
void PnpManager::collectSubtree(DeviceNode* node, std::vector<DeviceNode*>& childrenFirst)
{
    for (DeviceNode* child : node->children)
        collectSubtree(child, childrenFirst);
    childrenFirst.push_back(node);
}

void PnpManager::surpriseRemoveSubtree(DeviceNode* node)
{
    std::vector<DeviceNode*> subtree;
    collectSubtree(node, subtree);
    // Children first. Only stacks that exist and did not fail are told; the others are just
    // marked.
    for (DeviceNode* n : subtree) {
        if (n->state == DeviceState::Removed || n->state == DeviceState::SurpriseRemoved)
            continue;
        bool hasStack = !n->service.empty();
        if (hasStack && n->state != DeviceState::Failed)
            Pnp(n->pdo, IRP_MN_SURPRISE_REMOVAL);
        // Disabling the device's interfaces is its driver's part of the
        // surprise removal, as on the real system: users hear of it then,
        // close their handles, and that lets the removal finish. What a
        // driver leaves enabled goes only with the removal request.
        n->state = DeviceState::SurpriseRemoved;
    }
}

// The removal request goes to any node that still has a driver or did not fail; a failed node with
// no driver was torn down already.
void PnpManager::removeNode(DeviceNode* node)
{
    if (node->state != DeviceState::Failed || !node->service.empty())
        Pnp(node->pdo, IRP_MN_REMOVE_DEVICE);
    interfaces_.disableDevice(node->pdo); // any its driver left enabled
    node->state = DeviceState::Removed;
    std::string service = node->service;
    // Done before unloadIfUnused, which would otherwise still count this node as a user of the
    // driver.
    forgetNode(node);
    if (!service.empty())
        unloadIfUnused(service);
}

void PnpManager::removeSubtree(DeviceNode* node)
{
    std::vector<DeviceNode*> subtree;
    collectSubtree(node, subtree);
    for (DeviceNode* n : subtree)
        removeNode(n);
}

// Unlinks the node and destroys it, then drops its reference on the physical device object. The
// object pointer is saved first because the erase frees the node.
void PnpManager::forgetNode(DeviceNode* node)
{
    if (node->parent) {
        auto& siblings = node->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
    }
    for (DeviceNode* child : node->children)
        child->parent = nullptr;
    if (DataOf(node->pdo)->node == node)
        DataOf(node->pdo)->node = nullptr;
    PDEVICE_OBJECT pdo = node->pdo;
    nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n.get() == node; }),
                 nodes_.end());
    ObDereferenceObject(pdo);
}

// Unloads only a loaded, non-built-in driver that owns no device objects and that no node names.
// Leak text from the unload is kept for leakReports.
void PnpManager::unloadIfUnused(const std::string& service)
{
    DriverImage* image = loader_.find(service);
    if (!image || image->module.empty() || image->object->DeviceObject)
        return;
    for (const auto& n : nodes_)
        if (n->service == service)
            return;
    std::string leaks;
    if (NT_SUCCESS(loader_.unload(service, &leaks)) && !leaks.empty())
        leakReports_.push_back(leaks);
}

bool PnpManager::subtreeHasOpenHandles(DeviceNode* node)
{
    if (node->openHandles > 0)
        return true;
    for (DeviceNode* child : node->children)
        if (subtreeHasOpenHandles(child))
            return true;
    return false;
}

// The deferral is recorded on this node only. handleClosed walks up from the closing device to
// find it.
void PnpManager::tryFinishSurpriseRemoval(DeviceNode* node)
{
    if (subtreeHasOpenHandles(node)) {
        node->removeWhenClosed = true;
        return;
    }
    removeSubtree(node);
}

void PnpManager::surpriseRemove(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    DeviceNode* node = nodeOf(pdo);
    if (!node)
        return;
    ++depth_;
    surpriseRemoveSubtree(node);
    tryFinishSurpriseRemoval(node);
    finishOperation();
}

// Queries every started, driven node, children first. A veto cancels the query for all that agreed
// and fails the whole removal. With keepNode (eject) the target's node stays in the tree as
// Removed while the subtree below it is forgotten.
NTSTATUS PnpManager::removeInOrder(PDEVICE_OBJECT pdo, bool keepNode)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    DeviceNode* node = nodeOf(pdo);
    if (!node)
        return STATUS_NO_SUCH_DEVICE;
    if (node->state == DeviceState::Removed || node->state == DeviceState::SurpriseRemoved)
        return STATUS_INVALID_DEVICE_STATE;
    ++depth_;
    // As on the real system, an orderly removal cannot take a device whose
    // handles are open: it is refused before any driver is asked, and the
    // holders must close them first. (A device that leaves by surprise is
    // removed at its last close instead.)
    if (subtreeHasOpenHandles(node)) {
        node->problem = "removal vetoed: handles are open on the device";
        finishOperation();
        return STATUS_DEVICE_BUSY;
    }
    std::vector<DeviceNode*> subtree;
    collectSubtree(node, subtree);
    std::vector<DeviceNode*> queried;
    NTSTATUS status = STATUS_SUCCESS;
    for (DeviceNode* n : subtree) {
        // Nodes without a driver, or not started, are removed without being asked.
        if (n->service.empty() || n->state != DeviceState::Started)
            continue;
        status = Pnp(n->pdo, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(status)) {
            // Vetoed: everybody who agreed is told, most recent first.
            for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
                Pnp((*it)->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
                (*it)->state = (*it)->savedState;
            }
            n->problem = "removal vetoed with " + Hex(status);
            finishOperation();
            return status;
        }
        n->savedState = n->state;
        n->state = DeviceState::RemovePending;
        queried.push_back(n);
    }
    for (DeviceNode* n : subtree) {
        if (keepNode && n == node)
            removeKeepingNode(n);
        else
            removeNode(n);
    }
    finishOperation();
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::removeDevice(PDEVICE_OBJECT pdo) { return removeInOrder(pdo, false); }

NTSTATUS PnpManager::ejectDevice(PDEVICE_OBJECT pdo) { return removeInOrder(pdo, true); }

// Tears down the driver stack but keeps the node, so the same physical device object is not taken
// for a new arrival while its bus still reports it.
void PnpManager::removeKeepingNode(DeviceNode* node)
{
    if (node->state != DeviceState::Failed || !node->service.empty())
        Pnp(node->pdo, IRP_MN_REMOVE_DEVICE);
    if (DataOf(node->pdo)->deleted) {
        // The bus let its object go after all: nothing is left to keep.
        node->state = DeviceState::Removed;
        std::string service = node->service;
        forgetNode(node);
        if (!service.empty())
            unloadIfUnused(service);
        return;
    }
    interfaces_.disableDevice(node->pdo);
    std::string service = std::move(node->service);
    // Cleared explicitly because a moved-from string's contents are unspecified.
    node->service.clear();
    node->state = DeviceState::Removed;
    node->problem = "removed while present: no driver until the device is reported gone and arrives again";
    if (!service.empty())
        unloadIfUnused(service);
}


// Tests whether the subtree would agree to removal without removing anything. Every node that
// agreed is cancelled, most recent first. The result is the first veto's status, or success.
NTSTATUS PnpManager::queryRemoveThenCancel(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    PnpOperation operation(depth_, [this] { drainInvalidations(); });
    DeviceNode* node = nodeOf(pdo);
    if (!node)
        return STATUS_NO_SUCH_DEVICE;
    std::vector<DeviceNode*> subtree;
    collectSubtree(node, subtree);
    std::vector<DeviceNode*> queried;
    NTSTATUS status = STATUS_SUCCESS;
    for (DeviceNode* n : subtree) {
        if (n->service.empty() || n->state != DeviceState::Started)
            continue;
        status = Pnp(n->pdo, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(status))
            break;
        n->savedState = n->state;
        n->state = DeviceState::RemovePending;
        queried.push_back(n);
    }
    for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
        Pnp((*it)->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        (*it)->state = (*it)->savedState;
    }
    return status;
}

// A vetoed stop is cancelled and the node stays Started. The stop request's own result is not
// checked.
NTSTATUS PnpManager::stopDevice(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    PnpOperation operation(depth_, [this] { drainInvalidations(); });
    DeviceNode* node = nodeOf(pdo);
    if (!node || node->state != DeviceState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = Pnp(node->pdo, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status)) {
        Pnp(node->pdo, IRP_MN_CANCEL_STOP_DEVICE);
        return status;
    }
    node->state = DeviceState::StopPending;
    Pnp(node->pdo, IRP_MN_STOP_DEVICE);
    node->state = DeviceState::Stopped;
    return STATUS_SUCCESS;
}

// Tests whether the device would agree to stop; the query is always cancelled, and its status is
// returned.
NTSTATUS PnpManager::queryStopThenCancel(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    PnpOperation operation(depth_, [this] { drainInvalidations(); });
    DeviceNode* node = nodeOf(pdo);
    if (!node || node->state != DeviceState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = Pnp(node->pdo, IRP_MN_QUERY_STOP_DEVICE);
    Pnp(node->pdo, IRP_MN_CANCEL_STOP_DEVICE);
    return status;
}

// Only a Stopped node restarts. A failed restart leaves it Stopped, with the reason in problem.
NTSTATUS PnpManager::restartDevice(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    DeviceNode* node = nodeOf(pdo);
    if (!node || node->state != DeviceState::Stopped)
        return STATUS_INVALID_DEVICE_STATE;
    ++depth_;
    NTSTATUS status = Pnp(node->pdo, IRP_MN_START_DEVICE);
    if (NT_SUCCESS(status)) {
        node->state = DeviceState::Started;
        enumerateChildren(node);
    } else {
        node->problem = "restart failed with " + Hex(status);
    }
    finishOperation();
    return status;
}

NTSTATUS PnpManager::setSystemPower(SYSTEM_POWER_STATE state)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    PnpOperation operation(depth_, [this] { drainInvalidations(); });
    // Post-order from every root, children before parents. Example: root R with child C gives C, R
    // for sleep and R, C for wake.
    std::vector<DeviceNode*> order;
    for (const auto& n : nodes_)
        if (!n->parent)
            collectSubtree(n.get(), order);
    std::vector<DeviceNode*> started;
    for (DeviceNode* n : order)
        if (n->state == DeviceState::Started && !n->service.empty())
            started.push_back(n);
    if (state == PowerSystemWorking) {
        std::reverse(started.begin(), started.end()); // parents first on the way up
        for (DeviceNode* n : started)
            Power(n->pdo, IRP_MN_SET_POWER, state);
        return STATUS_SUCCESS;
    }
    for (DeviceNode* n : started) {
        NTSTATUS status = Power(n->pdo, IRP_MN_QUERY_POWER, state);
        // One veto cancels the change: every started node, asked or not, is set back to working.
        if (!NT_SUCCESS(status)) {
            for (DeviceNode* m : started)
                Power(m->pdo, IRP_MN_SET_POWER, PowerSystemWorking);
            return status;
        }
    }
    for (DeviceNode* n : started)
        Power(n->pdo, IRP_MN_SET_POWER, state);
    return STATUS_SUCCESS;
}

// Shuts the whole tree down, root by root, until nodes_ is empty. depth_ stays above one for the
// whole loop, so invalidations raised meanwhile are not drained but dropped at the end.
void PnpManager::removeAll()
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    ++depth_;
    while (!nodes_.empty()) {
        DeviceNode* root = nullptr;
        for (const auto& n : nodes_)
            if (!n->parent) {
                root = n.get();
                break;
            }
        if (!root)
            root = nodes_.front().get();
        if (root->state == DeviceState::Removed) {
            // Removed but still present (ejected): its object stays with its bus.
            forgetNode(root);
            continue;
        }
        PDEVICE_OBJECT pdo = root->pdo;
        // The node check skips the forced path when the failed removal left no node for the root.
        if (!NT_SUCCESS(removeDevice(pdo)) && nodeOf(pdo) == root) {
            // Vetoed: at shutdown the device goes anyway.
            surpriseRemoveSubtree(root);
            removeSubtree(root);
        }
    }
    pendingInvalidations_.clear();
    --depth_;
}

// Outside any operation, the queued pdo is enumerated at once by a one-step operation. Inside one,
// it waits for the outermost operation to end.
void PnpManager::invalidateRelations(PDEVICE_OBJECT pdo)
{
    std::unique_lock<std::recursive_mutex> held(lock_);
    pendingInvalidations_.push_back(pdo);
    if (depth_ == 0) {
        ++depth_;
        finishOperation();
    }
}

// Pairs with a manual ++depth_; draining happens only at the outermost level.
void PnpManager::finishOperation()
{
    if (depth_ == 1)
        drainInvalidations();
    --depth_;
}

void PnpManager::drainInvalidations()
{
    while (!pendingInvalidations_.empty()) {
        PDEVICE_OBJECT pdo = pendingInvalidations_.front();
        // Taken off before enumerating, since enumeration may queue more invalidations, which this
        // loop then handles in order. Devices no longer in the tree are skipped.
        pendingInvalidations_.erase(pendingInvalidations_.begin());
        if (DeviceNode* node = nodeOf(pdo))
            enumerateChildren(node);
    }
}

void PnpManager::handleOpened(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    if (DeviceNode* node = nodeOf(pdo))
        ++node->openHandles;
}

// Removes at most one subtree: the nearest node, from this device up, that waits for its handles
// and has none open left.
void PnpManager::handleClosed(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    DeviceNode* node = DataOf(pdo) ? DataOf(pdo)->node : nullptr;
    if (!node)
        return;
    --node->openHandles;
    for (DeviceNode* n = node; n; n = n->parent) {
        if (n->removeWhenClosed && !subtreeHasOpenHandles(n)) {
            ++depth_;
            removeSubtree(n);
            finishOperation();
            return;
        }
    }
}

// Copies of the node data, taken under the lock.
std::vector<DeviceInfo> PnpManager::devices() const
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    std::vector<DeviceInfo> list;
    for (const auto& n : nodes_)
        list.push_back(DeviceInfo{n->deviceId, n->instanceId, n->hardwareIds, n->service, n->state, n->pdo,
                                  n->parent ? n->parent->pdo : nullptr, n->problem});
    return list;
}

std::optional<DeviceInfo> PnpManager::device(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    DeviceNode* n = nodeOf(pdo);
    if (!n)
        return std::nullopt;
    return DeviceInfo{n->deviceId, n->instanceId, n->hardwareIds, n->service, n->state, n->pdo,
                      n->parent ? n->parent->pdo : nullptr, n->problem};
}

// Without the operation lock: a driver asks for its own device's path (its
// registry key, its interfaces) also while a PnP operation on that device
// waits for the driver's requests to finish.
std::wstring PnpManager::instancePathOf(PDEVICE_OBJECT pdo) const
{
    DeviceData* data = pdo ? DataOf(pdo) : nullptr;
    return data ? data->instancePath : std::wstring();
}

std::vector<std::string> PnpManager::leakReports() const
{
    std::lock_guard<std::recursive_mutex> held(lock_);
    return leakReports_;
}

} // namespace pelgar::kernel

using namespace pelgar::kernel;

// Power

extern "C" NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }

// Does nothing: power requests are not held back here, so there is nothing to release.
extern "C" void PoStartNextPowerIrp(PIRP) {}

// Records the device's power state of the given type and returns the one it replaces.
extern "C" POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    DeviceData* data = DataOf(DeviceObject);
    POWER_STATE previous;
    if (Type == DevicePowerState) {
        previous.DeviceState = data->devicePower;
        data->devicePower = State.DeviceState;
    } else {
        previous.SystemState = data->systemPower;
        data->systemPower = State.SystemState;
    }
    return previous;
}

namespace {

// What PoRequestPowerIrp's caller asked to be called back with; owned by the request and freed in
// PowerIrpCompleted.
struct PowerIrpContext {
    PDEVICE_OBJECT device;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

// Calls the requester's callback, then frees the context and the request.
// STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from completing the freed request any
// further.
NTSTATUS PowerIrpCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* c = static_cast<PowerIrpContext*>(context);
    if (c->completion)
        c->completion(c->device, c->minor, c->state, c->context, &irp->IoStatus);
    delete c;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// Sends a device power request, set or query, down DeviceObject's stack. It always returns
// STATUS_PENDING; the outcome reaches only CompletionFunction.
extern "C" NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                      PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER)
        return STATUS_NOT_IMPLEMENTED; // wait-wake and power sequence requests are not offered
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    // One location of our own above the stack carries the completion.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Makes the extra location current, holding DeviceObject, so the completion routine set into
    // the next location runs when the stack completes the request.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = PowerState;
    auto* c = new PowerIrpContext{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
    IoSetCompletionRoutine(irp, PowerIrpCompleted, c, TRUE, TRUE, TRUE);
    if (Irp)
        *Irp = irp;
    IoCallDriver(top, irp);
    ObDereferenceObject(top);
    return STATUS_PENDING;
}
