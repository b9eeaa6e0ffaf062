// The cost of the kernel stand-in on a streaming path: one driver-allocated
// request reused through a two-device stack (what an isochronous transfer
// costs per completion, apart from the bus), and signalling an event, each
// against the least the same work could cost.
#include "BenchRatio.h"

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Machine.h>

#include <atomic>

namespace {

using namespace pelgar::kernel;

// Shared by both dispatch routines: RequestThroughStack sets it through IoCreateDevice before
// attaching, and UpperDispatch forwards every request to it.
PDEVICE_OBJECT g_lower = nullptr;

// Completes at once with 192 bytes as Information, so each IoCallDriver finishes synchronously and
// the completion routine runs within the call.
NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 192;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS UpperDispatch(PDEVICE_OBJECT, PIRP irp)
{
    // Skipping hands the lower device the stack location the benchmark filled, so the major
    // function and completion routine set there reach LowerDispatch unchanged.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g_lower, irp);
}

NTSTATUS UpperEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = UpperDispatch;
    return STATUS_SUCCESS;
}

NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerDispatch;
    return STATUS_SUCCESS;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the driver-allocated IRP
// stays with the benchmark and can be reused in the next iteration.
NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    *static_cast<ULONG_PTR*>(context) += irp->IoStatus.Information;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The same shape without the stand-in: two dispatch calls through pointers,
// a status written, a completion called through a pointer.
struct PlainRequest {
    NTSTATUS status;
    ULONG_PTR information;
    NTSTATUS (*completion)(PlainRequest*, ULONG_PTR*);
    ULONG_PTR* context;
};
NTSTATUS PlainCompleted(PlainRequest* r, ULONG_PTR* total)
{
    *total += r->information;
    return STATUS_MORE_PROCESSING_REQUIRED;
}
// The volatile pointers keep both dispatch calls indirect, so the baseline pays the same two calls
// through pointers as the stack does.
NTSTATUS (*volatile g_plainLower)(PlainRequest*) = [](PlainRequest* r) -> NTSTATUS {
    r->status = STATUS_SUCCESS;
    r->information = 192;
    r->completion(r, r->context);
    return STATUS_SUCCESS;
};
NTSTATUS (*volatile g_plainUpper)(PlainRequest*) = [](PlainRequest* r) -> NTSTATUS { return g_plainLower(r); };

void RequestBaseline(benchmark::State& state)
{
    ULONG_PTR total = 0;
    // The completion and its context are set once; only the status is reset per iteration,
    // standing in for IoReuseIrp.
    PlainRequest request{0, 0, PlainCompleted, &total};
    for (auto _ : state) {
        request.status = STATUS_NOT_SUPPORTED;
        g_plainUpper(&request);
    }
    benchmark::DoNotOptimize(total);
}

void RequestThroughStack(benchmark::State& state)
{
    MachineOptions options;
    Machine machine(options);
    DriverImage* upper = nullptr;
    DriverImage* lower = nullptr;
    machine.drivers().loadBuiltin("upper", UpperEntry, &upper);
    machine.drivers().loadBuiltin("lower", LowerEntry, &lower);
    PDEVICE_OBJECT top = nullptr;
    // The lower device is created first so that g_lower exists when the upper device attaches to
    // it.
    IoCreateDevice(lower->object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_lower);
    IoCreateDevice(upper->object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &top);
    IoAttachDeviceToDeviceStack(top, g_lower);
    // Allocated once, after the attach, so StackSize covers both devices; every iteration reuses
    // this one IRP.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    ULONG_PTR total = 0;
    {
        DispatchLevelScope dispatch;
        for (auto _ : state) {
            IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
            // IoReuseIrp resets the stack, so the major function and completion routine must be
            // set again before each call.
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            // All three TRUE flags make Completed run whatever the status, so the IRP is always
            // held back for reuse.
            IoSetCompletionRoutine(irp, Completed, &total, TRUE, TRUE, TRUE);
            IoCallDriver(top, irp);
        }
    }
    benchmark::DoNotOptimize(total);
    // Teardown runs in reverse order: the IRP first, then the detach, then both devices.
    IoFreeIrp(irp);
    IoDetachDevice(g_lower);
    IoDeleteDevice(top);
    IoDeleteDevice(g_lower);
}

void EventBaseline(benchmark::State& state)
{
    std::atomic<LONG> signalled{0};
    for (auto _ : state)
        signalled.store(1, std::memory_order_release);
    benchmark::DoNotOptimize(signalled);
}

void EventThroughKernel(benchmark::State& state)
{
    MachineOptions options;
    Machine machine(options);
    KEVENT event;
    // No thread waits on the event, so every iteration only sets it.
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    for (auto _ : state)
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
}

// Names follow Topic/Variant so the ratio table divides each kernel path by its own baseline.
BENCHMARK(RequestBaseline)->Name("RequestRoundTrip/Baseline");
BENCHMARK(RequestThroughStack)->Name("RequestRoundTrip/IoCallDriver");
BENCHMARK(EventBaseline)->Name("SignalEvent/Baseline");
BENCHMARK(EventThroughKernel)->Name("SignalEvent/KeSetEvent");

} // namespace

PELGAR_BENCH_MAIN()
