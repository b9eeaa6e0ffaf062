#include <pelgar/kernel/IoManager.h>

#include "KernelInternals.h"

#include <pelgar/kernel/Irql.h>
#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Objects.h>
#include <pelgar/kernel/Verifier.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace pelgar::kernel {

namespace {

constexpr CSHORT IoTypeFile = 5;

struct FileObjectBlock {
    FILE_OBJECT file;
    PDEVICE_OBJECT pdo;
    std::wstring name;
};

FileObjectBlock* BlockOf(PFILE_OBJECT file) { return reinterpret_cast<FileObjectBlock*>(file); }

std::atomic<size_t> g_openFiles{0};

// Requests of user processes that are with a driver, so that a dying
// process's requests can be cancelled. An entry leaves only after its
// request has completed, under the lock, so a canceller never sees a freed
// request.
struct Outstanding {
    std::mutex lock;
    std::multimap<ProcessContext*, PIRP> requests;
};

Outstanding& OutstandingRequests()
{
    static Outstanding outstanding;
    return outstanding;
}

// Sends a request built for a process and waits for it in the process's
// context (nullptr: the system process); answers the final status and
// information.
NTSTATUS SendAndWait(ProcessContext* process, PDEVICE_OBJECT top, PIRP irp, BuiltRequest* request,
                     ULONG_PTR* information)
{
    ProcessScope scope(process);
    request->finishedByRequester = true;
    irp->RequestorMode = process ? UserMode : KernelMode;
    Outstanding& outstanding = OutstandingRequests();
    std::multimap<ProcessContext*, PIRP>::iterator entry;
    if (process) {
        std::lock_guard<std::mutex> held(outstanding.lock);
        entry = outstanding.requests.emplace(process, irp);
    }
    // Whether the driver answered at once or pended, the request is finished
    // when its completion reaches the I/O manager.
    const int apcDisable = KernelApcDisableCount();
    IoCallDriver(top, irp);
    // Back to the caller: as a system call returns, the driver must have
    // left every critical region and released every mutex it took.
    if (KernelApcDisableCount() != apcDisable || CurrentIrql() != PASSIVE_LEVEL)
        Verifier::fail("request returned with kernel APCs disabled or above PASSIVE_LEVEL",
                       "a critical region, a mutex or a fast mutex still held", nullptr);
    WaitForEvent(&request->done, -1);
    if (process) {
        std::lock_guard<std::mutex> held(outstanding.lock);
        outstanding.requests.erase(entry);
    }
    if (information)
        *information = irp->IoStatus.Information;
    return irp->IoStatus.Status;
}

NTSTATUS SimpleRequest(ProcessContext* process, PFILE_OBJECT file, UCHAR major)
{
    PDEVICE_OBJECT top = file->DeviceObject;
    BuiltRequest* request = nullptr;
    PIRP irp = AllocateBuiltIrp(top->StackSize, &request);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    irp->Tail.Overlay.OriginalFileObject = file;
    NTSTATUS status = SendAndWait(process, top, irp, request, nullptr);
    FreeBuiltIrp(irp);
    return status;
}

// IRP_MJ_CLEANUP comes in the context of the process that closes its last
// handle to the file (also while that process is exiting).
void Cleanup(ProcessContext& process, PFILE_OBJECT file) { SimpleRequest(&process, file, IRP_MJ_CLEANUP); }

// IRP_MJ_CLOSE follows the last reference to the file, which the real system
// may drop anywhere: it comes from a system thread, never in the owner's
// context. Then the file object goes.
void Close(PFILE_OBJECT file)
{
    std::thread system([file] { SimpleRequest(nullptr, file, IRP_MJ_CLOSE); });
    system.join();
    auto* block = BlockOf(file);
    PDEVICE_OBJECT pdo = block->pdo;
    PDEVICE_OBJECT top = file->DeviceObject;
    delete block;
    g_openFiles.fetch_sub(1, std::memory_order_relaxed);
    RunningMachine().pnp().handleClosed(pdo);
    ObDereferenceObject(top);
    ObDereferenceObject(pdo);
}

} // namespace

NTSTATUS OpenDevice(ProcessContext& process, const std::wstring& symbolicLink, PFILE_OBJECT* file)
{
    if (CurrentIrql() != PASSIVE_LEVEL)
        Verifier::fail("device opened above PASSIVE_LEVEL", "", __builtin_return_address(0));
    Machine& machine = RunningMachine();
    PDEVICE_OBJECT pdo = machine.interfaces().deviceOf(symbolicLink);
    if (!pdo)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto info = machine.pnp().device(pdo);
    if (info && (info->state == DeviceState::SurpriseRemoved || info->state == DeviceState::Removed))
        return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    ObReferenceObject(pdo);
    auto* block = new FileObjectBlock{};
    block->file.Type = IoTypeFile;
    block->file.Size = sizeof(FILE_OBJECT);
    block->file.DeviceObject = top;
    block->file.Process = &process;
    block->pdo = pdo;
    std::wstring reference = machine.interfaces().referenceStringOf(symbolicLink);
    block->name = reference.empty() ? L"" : L"\\" + reference;
    block->file.FileName.Buffer = block->name.data();
    block->file.FileName.Length = static_cast<USHORT>(block->name.size() * sizeof(WCHAR));
    block->file.FileName.MaximumLength = block->file.FileName.Length;
    NTSTATUS status = SimpleRequest(&process, &block->file, IRP_MJ_CREATE);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(top);
        ObDereferenceObject(pdo);
        delete block;
        return status;
    }
    machine.pnp().handleOpened(pdo);
    g_openFiles.fetch_add(1, std::memory_order_relaxed);
    *file = &block->file;
    return STATUS_SUCCESS;
}

NTSTATUS DeviceIoControl(ProcessContext& process, PFILE_OBJECT file, ULONG code, void* input, ULONG inputLength,
                         void* output, ULONG outputLength, ULONG_PTR* information)
{
    if (CurrentIrql() != PASSIVE_LEVEL)
        Verifier::fail("device control sent above PASSIVE_LEVEL", "", __builtin_return_address(0));
    if (information)
        *information = 0;
    PDEVICE_OBJECT top = file->DeviceObject;
    BuiltRequest* request = nullptr;
    PIRP irp = AllocateBuiltIrp(top->StackSize, &request);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = file;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    irp->Tail.Overlay.OriginalFileObject = file;
    ULONG method = METHOD_FROM_CTL_CODE(code);
    if (method == METHOD_BUFFERED) {
        size_t length = std::max(inputLength, outputLength);
        if (length) {
            irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(length, nullptr, 0);
            request->ownsSystemBuffer = true;
            if (!irp->AssociatedIrp.SystemBuffer) {
                FreeBuiltIrp(irp);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (inputLength && !NT_SUCCESS(process.copyFromUser(irp->AssociatedIrp.SystemBuffer, input, inputLength))) {
                FreeBuiltIrp(irp);
                return STATUS_ACCESS_VIOLATION;
            }
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength ? IRP_INPUT_OPERATION : 0);
        }
    } else if (method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
    } else {
        FreeBuiltIrp(irp);
        return STATUS_NOT_IMPLEMENTED; // direct I/O from user processes is not offered
    }
    ULONG_PTR info = 0;
    NTSTATUS status = SendAndWait(&process, top, irp, request, &info);
    bool isError = (static_cast<uint32_t>(status) >> 30) == 3;
    if (method == METHOD_BUFFERED && !isError && output && outputLength) {
        size_t n = std::min<size_t>(info, outputLength);
        if (n && !NT_SUCCESS(process.copyToUser(output, irp->AssociatedIrp.SystemBuffer, n)))
            status = STATUS_ACCESS_VIOLATION;
    }
    FreeBuiltIrp(irp);
    if (information)
        *information = info;
    return status;
}

size_t CancelProcessRequests(ProcessContext& process)
{
    Outstanding& outstanding = OutstandingRequests();
    std::lock_guard<std::mutex> held(outstanding.lock);
    auto [first, last] = outstanding.requests.equal_range(&process);
    size_t count = 0;
    for (auto it = first; it != last; ++it, ++count)
        IoCancelIrp(it->second);
    return count;
}

void CloseDevice(ProcessContext& process, PFILE_OBJECT file)
{
    Cleanup(process, file);
    Close(file);
}

void RunDownProcess(ProcessContext& process, const std::vector<PFILE_OBJECT>& files)
{
    MarkProcessExiting(&process);
    for (PFILE_OBJECT file : files)
        Cleanup(process, file);
    MarkProcessEnded(&process);
    for (PFILE_OBJECT file : files)
        Close(file);
}

size_t OpenFiles() { return g_openFiles.load(std::memory_order_relaxed); }

} // namespace pelgar::kernel
