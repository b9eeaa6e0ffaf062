// Counted-string helpers.
#include <wdm.h>

#include <pelgar/kernel/Verifier.h>

#include <cwchar>
#include <cwctype>

using pelgar::kernel::Verifier;

// Points at the caller's buffer without copying it. Length excludes the terminator and
// MaximumLength includes it, e.g. L"ab" gives 2 and 3 characters' worth of bytes; lengths are
// capped at 0xFFFC bytes to fit the 16-bit fields.
extern "C" void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = std::wcslen(SourceString) * sizeof(WCHAR);
    if (bytes > 0xFFFC)
        bytes = 0xFFFC;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

// Copies at most the destination's MaximumLength bytes and adds a terminator only when one more
// character fits; a null source or buffer empties the destination.
extern "C" void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!SourceString || !SourceString->Buffer) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength);
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

// All or nothing: when the text does not fit, the destination is left unchanged. A null Source
// appends nothing and succeeds.
extern "C" NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (!Source)
        return STATUS_SUCCESS;
    size_t bytes = std::wcslen(Source) * sizeof(WCHAR);
    if (Destination->Length + bytes > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, Source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// Same rule for a counted source, whose buffer needs no terminator; Source->Length bytes are
// copied.
extern "C" NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (Destination->Length + Source->Length > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// Lengths are compared in bytes first, so strings of different length never match;
// case-insensitive comparison folds each character with towupper.
extern "C" BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length != String2->Length)
        return FALSE;
    for (size_t i = 0; i < String1->Length / sizeof(WCHAR); ++i) {
        wchar_t a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(a)));
            b = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(b)));
        }
        if (a != b)
            return FALSE;
    }
    return TRUE;
}

// Strings the kernel hands out (symbolic link names) are allocated with the
// pool tag below; this frees them.
extern "C" void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    // A null buffer is allowed, and the string is always reset to empty, so freeing it again does
    // nothing.
    if (UnicodeString->Buffer)
        ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// Returns how many leading bytes match, not an ordering, e.g. "abcd" against "abXd" gives 2, and
// Length when all match.
extern "C" SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length)
{
    auto* a = static_cast<const unsigned char*>(Source1);
    auto* b = static_cast<const unsigned char*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i])
        ++i;
    return i;
}
