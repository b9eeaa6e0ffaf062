/*
 * Implements a few ntstrsafe functions over the C library. The wide printf functions rewrite the
 * kernel format for the library and call vswprintf; the narrow one calls vsnprintf directly; copy
 * and length walk the characters by hand. The functions that write a destination reject a null
 * destination, a zero size or a size above NTSTRSAFE_MAX_CCH before touching memory.
 */
#include <ntstrsafe.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Rewrites a kernel wide format for the C library: %s/%ws -> %ls, %S/%hs -> %s.
std::wstring LibraryFormat(const wchar_t* format)
{
    // Flags, width and precision are copied unchanged, and I64 becomes ll, e.g. L"%08I64x" becomes
    // L"%08llx". Any other conversion letter is copied by the main loop on its next pass.
    std::wstring out;
    for (const wchar_t* p = format; *p;) {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == L'%') {
            out += *p++;
            continue;
        }
        while (*p && std::wcschr(L"-+ #0123456789.*", *p))
            out += *p++;
        if (p[0] == L'w' && p[1] == L's') {
            out += L"ls";
            p += 2;
        } else if (p[0] == L'h' && p[1] == L's') {
            out += L"s";
            p += 2;
        } else if (p[0] == L's') {
            out += L"ls";
            ++p;
        } else if (p[0] == L'S') {
            out += L"s";
            ++p;
        } else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
            out += L"ll";
            p += 3;
        }
    }
    return out;
}

NTSTATUS FormatW(PWSTR dest, size_t cch, PCWSTR format, va_list args)
{
    // cch counts wide characters including the terminator.
    if (!dest || cch == 0 || cch > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    std::wstring f = LibraryFormat(format);
    int n = std::vswprintf(dest, cch, f.c_str(), args);
    if (n < 0 || static_cast<size_t>(n) >= cch) {
        // vswprintf fails on truncation; the caller gets what fits.
        dest[cch - 1] = 0;
        return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

} // namespace

extern "C" NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = FormatW(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

extern "C" NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // The byte count is rounded down to whole characters; fewer bytes than one WCHAR give 0, which
    // FormatW rejects.
    NTSTATUS status = FormatW(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
    va_end(args);
    return status;
}

extern "C" NTSTATUS RtlStringCchPrintfA(PCHAR pszDest, size_t cchDest, PCSTR pszFormat, ...)
{
    if (!pszDest || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    va_list args;
    va_start(args, pszFormat);
    // vsnprintf writes what fits, terminated, and returns the full length, so a return of cchDest
    // or more means the text was cut.
    int n = std::vsnprintf(pszDest, cchDest, pszFormat, args);
    va_end(args);
    if (n < 0)
        return STATUS_INVALID_PARAMETER;
    return static_cast<size_t>(n) >= cchDest ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc)
{
    if (!pszDest || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    // Copies at most cchDest - 1 characters and always terminates, e.g. L"hello" into 4 characters
    // gives L"hel" and STATUS_BUFFER_OVERFLOW because pszSrc[3] is not zero.
    size_t i = 0;
    for (; i + 1 < cchDest && pszSrc[i]; ++i)
        pszDest[i] = pszSrc[i];
    pszDest[i] = 0;
    return pszSrc[i] ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Counts at most cchMax characters; no terminator within them fails, e.g. cchMax 5 with L"abcd"
// gives 4, with L"abcde" gives STATUS_INVALID_PARAMETER and length 0.
extern "C" NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength)
{
    if (!psz || cchMax > NTSTRSAFE_MAX_CCH) {
        if (pcchLength)
            *pcchLength = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = 0;
    while (n < cchMax && psz[n])
        ++n;
    if (pcchLength)
        *pcchLength = n < cchMax ? n : 0;
    return n < cchMax ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
