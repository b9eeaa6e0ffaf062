// Kernel objects the stand-in creates (device objects, events handed to the
// kernel by user processes, processes): each carries a header with a
// reference count in front of its body, which is what ObReferenceObject and
// ObDereferenceObject work on.
#pragma once

#include <wdm.h>

#include <atomic>
#include <cstdint>

namespace pelgar::kernel {

enum class ObjectKind : uint32_t { Device = 1, Event = 2, Process = 3 };

struct alignas(16) ObjectHeader {
    uint32_t magic;
    ObjectKind kind;
    std::atomic<int32_t> references;
    void (*destroy)(ObjectHeader* header);
    void (*hook)(PKEVENT event, void* context); // events: called on each signal
    void* hookContext;
};

constexpr uint32_t ObjectMagic = 0x4F626A31; // "Obj1"

ObjectHeader* HeaderOf(const void* body); // nullptr when body is not an object
inline void* BodyOf(ObjectHeader* header) { return header + 1; }

// An event object with one reference. hook, when set, is called (with the
// event) each time the event is signalled, e.g. to wake a client waiting on a
// descriptor.
using EventSignalHook = void (*)(PKEVENT event, void* context);
PKEVENT CreateEventObject(EVENT_TYPE type, bool signalled, EventSignalHook hook = nullptr, void* hookContext = nullptr);

// Waits for a kernel event for up to timeout (negative: forever); true when
// it was signalled. For the stand-in's own components (never at dispatch level).
bool WaitForEvent(PKEVENT event, int64_t timeoutNanoseconds);

// What the kernel holds outside the pool, for accounting (what a client or a
// driver leaves behind shows here): live event objects, MDLs, user-mode
// mappings made through MDLs, I/O requests, files open on devices, and
// process objects (of running processes, and of ended ones still referenced).
struct KernelObjectCounts {
    size_t events = 0;
    size_t mdls = 0;
    size_t userMappings = 0;
    size_t requests = 0;
    size_t files = 0;
    size_t processes = 0;
};
KernelObjectCounts LiveKernelObjects();

} // namespace pelgar::kernel
