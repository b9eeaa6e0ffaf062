// Bounded string formatting and copying for kernel code. Wide formats follow
// the kernel's conventions: in a wide format %s and %ws are wide strings, %S
// and %hs narrow ones. On truncation the result is cut, terminated, and the
// routine answers STATUS_BUFFER_OVERFLOW.
#pragma once

#include <wdm.h>

#define NTSTRSAFE_MAX_CCH 2147483647

extern "C" {
NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfA(PCHAR pszDest, size_t cchDest, PCSTR pszFormat, ...);
NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength);
}
