// HRESULT: the COM result codes (the Win32 error codes are in windows.h).
#pragma once

#include <windows.h>

// Success is any non-negative value, so S_FALSE passes as well as S_OK; only the sign bit marks
// failure.
#define SUCCEEDED(hr) ((static_cast<HRESULT>(hr)) >= 0)
#define FAILED(hr) ((static_cast<HRESULT>(hr)) < 0)

#define FACILITY_WIN32 7
// A zero or already negative code passes through unchanged, so ERROR_SUCCESS gives S_OK; a
// positive code keeps its low 16 bits under facility 7 with the sign bit set, e.g.
// ERROR_ACCESS_DENIED (5) becomes 0x80070005.
#define HRESULT_FROM_WIN32(x)                                                                                  \
    (static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)                                                     \
                                  : static_cast<HRESULT>((static_cast<ULONG>(x) & 0x0000FFFF) | (FACILITY_WIN32 << 16) | \
                                                         0x80000000))

// S_FALSE also satisfies SUCCEEDED, so a caller must compare against S_OK to tell the two apart.
#define S_OK (static_cast<HRESULT>(0L))
#define S_FALSE (static_cast<HRESULT>(1L))
#define E_NOTIMPL (static_cast<HRESULT>(0x80004001L))
#define E_NOINTERFACE (static_cast<HRESULT>(0x80004002L))
#define E_POINTER (static_cast<HRESULT>(0x80004003L))
#define E_ABORT (static_cast<HRESULT>(0x80004004L))
#define E_FAIL (static_cast<HRESULT>(0x80004005L))
#define E_UNEXPECTED (static_cast<HRESULT>(0x8000FFFFL))
// E_ACCESSDENIED, E_HANDLE and E_INVALIDARG equal HRESULT_FROM_WIN32 of windows.h codes 5, 6 and
// 87.
#define E_ACCESSDENIED (static_cast<HRESULT>(0x80070005L))
#define E_HANDLE (static_cast<HRESULT>(0x80070006L))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000EL))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057L))
#define CLASS_E_NOAGGREGATION (static_cast<HRESULT>(0x80040110L))
#define CLASS_E_CLASSNOTAVAILABLE (static_cast<HRESULT>(0x80040111L))
#define REGDB_E_CLASSNOTREG (static_cast<HRESULT>(0x80040154L))
#define CO_E_NOTINITIALIZED (static_cast<HRESULT>(0x800401F0L))
#define CO_E_CLASSSTRING (static_cast<HRESULT>(0x800401F3L))
#define CO_E_DLLNOTFOUND (static_cast<HRESULT>(0x800401F8L))
#define CO_E_ERRORINDLL (static_cast<HRESULT>(0x800401F9L))
#define RPC_E_CHANGED_MODE (static_cast<HRESULT>(0x80010106L))
