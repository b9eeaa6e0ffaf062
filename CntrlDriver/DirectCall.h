// The WDM audio driver's way in: the child's IRP_MN_QUERY_INTERFACE hands out
// the DirectCallInterface (reference counted in the function device; query-
// stop and query-remove are vetoed while it is held), whose MessageDispatch
// serves the numbered messages in the caller's memory.
#pragma once

#include <wdm.h>

#include "CntrlDriver/DeviceExtension.h"

// Answers QUERY_INTERFACE for ControlInterfaceGuid and the standard bus
// interface; false for any other type (the caller forwards it).
bool AnswerChildQueryInterface(ChildExtension& child, PIRP irp, NTSTATUS* status);

void MessageDispatch(void* deviceContext, uint32_t type, void* message);
