// The DMA adapter the child's bus interface hands out: the device has no DMA
// hardware, so common buffers are plain non-paged memory ('Ze11') and map
// registers a block of 4096 bytes each ('Ze22'). One static adapter per image.
#pragma once

#include <wdm.h>

PDMA_ADAPTER GetEmulatedDmaAdapter(PVOID context, struct _DEVICE_DESCRIPTION* description, PULONG mapRegisters);
void NoOpInterfaceReference(PVOID context);
