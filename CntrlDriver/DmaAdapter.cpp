/*
 * Builds one static DMA_ADAPTER whose DMA_OPERATIONS table serves every caller, whatever arguments
 * GetEmulatedDmaAdapter gets. Common buffers and map-register bases are non-paged pool, each freed
 * with the tag it was allocated with, and the reported logical address is 0. Mapping, flushing,
 * counters and the scatter-gather calls do nothing and report success.
 */
#include "CntrlDriver/DmaAdapter.h"

namespace {

constexpr ULONG CommonBufferTag = 'Ze11';
constexpr ULONG MapRegisterTag = 'Ze22';
constexpr ULONG MapRegisterBytes = 4096;

void PutDmaAdapter(PDMA_ADAPTER) {}

PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG length, PHYSICAL_ADDRESS* logical, BOOLEAN)
{
    if (logical)
        logical->QuadPart = 0;
    // A zero-length request allocates nothing and returns nullptr.
    return length ? ExAllocatePoolWithTag(NonPagedPool, length, CommonBufferTag) : nullptr;
}

void FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID virtualAddress, BOOLEAN)
{
    if (virtualAddress)
        ExFreePoolWithTag(virtualAddress, CommonBufferTag);
}

NTSTATUS AllocateAdapterChannel(PDMA_ADAPTER, PDEVICE_OBJECT device, ULONG registers, PDRIVER_CONTROL execute,
                                PVOID context)
{
    // The cap keeps the byte count within 0x7FFFFFFF: at most 524287 registers, which is
    // 2147479552 bytes.
    if (registers == 0 || !execute || registers > 0x7FFFFFFFu / MapRegisterBytes)
        return STATUS_UNSUCCESSFUL;
    PVOID base = ExAllocatePoolWithTag(NonPagedPool, SIZE_T{registers} * MapRegisterBytes, MapRegisterTag);
    if (!base)
        return STATUS_UNSUCCESSFUL;
    // The execute routine runs synchronously with the new block as its map-register base, and its
    // return value is ignored.
    execute(device, device ? device->CurrentIrp : nullptr, base, context);
    return STATUS_SUCCESS;
}

BOOLEAN FlushAdapterBuffers(PDMA_ADAPTER, PMDL, PVOID, PVOID, ULONG, BOOLEAN)
{
    return TRUE;
}

// The adapter channel's map-register base is freed with FreeMapRegisters; a
// channel freed without it has nothing left to free.
void FreeAdapterChannel(PDMA_ADAPTER) {}

void FreeMapRegisters(PDMA_ADAPTER, PVOID base, ULONG)
{
    if (base)
        ExFreePoolWithTag(base, MapRegisterTag);
}

PHYSICAL_ADDRESS MapTransfer(PDMA_ADAPTER, PMDL, PVOID, PVOID, PULONG, BOOLEAN)
{
    PHYSICAL_ADDRESS none;
    none.QuadPart = 0;
    return none;
}

ULONG GetDmaAlignment(PDMA_ADAPTER)
{
    return 0;
}

ULONG ReadDmaCounter(PDMA_ADAPTER)
{
    return 0;
}

NTSTATUS GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PVOID, PVOID, BOOLEAN)
{
    return STATUS_SUCCESS;
}

void PutScatterGatherList(PDMA_ADAPTER, PVOID, BOOLEAN) {}

NTSTATUS CalculateScatterGatherList(PDMA_ADAPTER, PMDL, PVOID, ULONG, PULONG, PULONG)
{
    return STATUS_SUCCESS;
}

NTSTATUS BuildScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PVOID, PVOID, BOOLEAN, PVOID, ULONG)
{
    return STATUS_SUCCESS;
}

NTSTATUS BuildMdlFromScatterGatherList(PDMA_ADAPTER, PVOID, PMDL, PMDL*)
{
    return STATUS_SUCCESS;
}

DMA_OPERATIONS g_operations = {
    sizeof(DMA_OPERATIONS), PutDmaAdapter,        AllocateCommonBuffer,     FreeCommonBuffer,
    AllocateAdapterChannel, FlushAdapterBuffers,  FreeAdapterChannel,       FreeMapRegisters,
    MapTransfer,            GetDmaAlignment,      ReadDmaCounter,           GetScatterGatherList,
    PutScatterGatherList,   CalculateScatterGatherList, BuildScatterGatherList, BuildMdlFromScatterGatherList,
    {},
};

DMA_ADAPTER g_adapter = {1, sizeof(DMA_ADAPTER), &g_operations};

} // namespace

// The description is not read, and mapRegisters is neither read nor written.
PDMA_ADAPTER GetEmulatedDmaAdapter(PVOID, struct _DEVICE_DESCRIPTION*, PULONG)
{
    return &g_adapter;
}

void NoOpInterfaceReference(PVOID) {}
