#include <pelgar/kernel/DebugLog.h>

#include <pelgar/kernel/Machine.h>

#include <pelgar/Utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace pelgar::kernel {

void DebugLog::append(uint32_t component, uint32_t level, std::string text)
{
    std::lock_guard<std::mutex> held(lock_);
    // Echoing under the lock keeps stderr output in the same order as the stored lines.
    if (echo_)
        std::fprintf(stderr, "%s", text.c_str());
    lines_.push_back({component, level, std::move(text)});
}

std::vector<DebugLine> DebugLog::lines() const
{
    std::lock_guard<std::mutex> held(lock_);
    return lines_;
}

std::string DebugLog::text() const
{
    std::lock_guard<std::mutex> held(lock_);
    std::string all;
    for (const auto& line : lines_)
        all += line.text;
    return all;
}

// Searches the whole concatenated text, so a fragment split across two appends is still found.
bool DebugLog::contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }

void DebugLog::clear()
{
    std::lock_guard<std::mutex> held(lock_);
    lines_.clear();
}

void DebugLog::setEcho(bool echo)
{
    std::lock_guard<std::mutex> held(lock_);
    echo_ = echo;
}

namespace {

// A counted wide string up to its first NUL, as UTF-8.
std::string Narrow(const wchar_t* s, size_t count)
{
    // Stops at the first NUL within count, e.g. L"ab\0c" with count 4 yields "ab".
    return Utf8FromWide(s, std::find(s, s + count, L'\0') - s);
}

} // namespace

std::string FormatKernelMessage(const char* format, va_list args)
{
    std::string out;
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        // start keeps the '%' so the directive can be replayed to snprintf verbatim.
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        // Flags, width and precision (a '*' takes an int argument).
        std::string directive(start, p);
        // Values for a '*' width and precision, read from args in order before the converted
        // value; at most two are read.
        int starArgs[2];
        int stars = 0;
        while (*p && std::strchr("-+ #0", *p))
            directive += *p++;
        auto digitsOrStar = [&] {
            if (*p == '*') {
                starArgs[stars++] = va_arg(args, int);
                directive += *p++;
            } else {
                while (*p >= '0' && *p <= '9')
                    directive += *p++;
            }
        };
        digitsOrStar();
        if (*p == '.') {
            directive += *p++;
            digitsOrStar();
        }
        // Length modifiers, including the I64 / I32 / I forms.
        enum { None, Long, LongLong, Short, Char, Size, Wide } length = None;
        // The I64 and I32 tests must come before bare I, which is treated as a size and read as
        // long long; I32 keeps the default int length.
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            length = LongLong;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            p += 3;
        } else if (p[0] == 'I') {
            length = Size;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = LongLong;
            p += 2;
        } else if (p[0] == 'l') {
            length = Long;
            ++p;
        } else if (p[0] == 'h' && p[1] == 'h') {
            length = Char;
            p += 2;
        } else if (p[0] == 'h') {
            length = Short;
            ++p;
        } else if (p[0] == 'z') {
            length = Size;
            ++p;
        } else if (p[0] == 'w') {
            length = Wide;
            ++p;
        }
        // A format ending right after the flags leaves conversion NUL without stepping past the
        // terminator.
        char conversion = *p ? *p++ : '\0';
        char buffer[512];
        // Reassembles directive, standard length text and conversion, e.g. "%-*.3" + "ll" + 'd'.
        // It passes the star values ahead of value as printf expects. Output longer than buffer is
        // cut to 511 characters.
        auto emit = [&](auto value, const char* lengthText) {
            std::string f = directive + lengthText + conversion;
            int n;
            if (stars == 2)
                n = std::snprintf(buffer, sizeof buffer, f.c_str(), starArgs[0], starArgs[1], value);
            else if (stars == 1)
                n = std::snprintf(buffer, sizeof buffer, f.c_str(), starArgs[0], value);
            else
                n = std::snprintf(buffer, sizeof buffer, f.c_str(), value);
            if (n > 0)
                out.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
        };
        switch (conversion) {
        case 'd':
        case 'i':
            if (length == LongLong)
                emit(va_arg(args, long long), "ll");
            else if (length == Long)
                emit(static_cast<long>(va_arg(args, int)), "l"); // LONG is 32 bits here as on the real system
            else if (length == Size)
                emit(va_arg(args, long long), "ll");
            else
                emit(va_arg(args, int), "");
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (length == LongLong || length == Size)
                emit(va_arg(args, unsigned long long), "ll");
            else
                emit(va_arg(args, unsigned int), "");
            break;
        case 'c':
            // A wide character is narrowed through UTF-8 and appended directly, so any width or
            // precision is not applied.
            if (length == Wide || length == Long) {
                wchar_t wide = static_cast<wchar_t>(va_arg(args, int));
                out += Narrow(&wide, 1);
            } else
                emit(va_arg(args, int), "");
            break;
        case 'p':
            emit(va_arg(args, void*), "");
            break;
        case 'e':
        case 'f':
        case 'g':
            emit(va_arg(args, double), "");
            break;
        case 's': {
            if (length == Wide || length == Long) {
                auto* s = va_arg(args, const wchar_t*);
                std::string narrow = s ? Narrow(s, std::wcslen(s)) : "(null)";
                emit(narrow.c_str(), "");
            } else {
                auto* s = va_arg(args, const char*);
                emit(s ? s : "(null)", "");
            }
            break;
        }
        case 'S': {
            auto* s = va_arg(args, const wchar_t*);
            std::string narrow = s ? Narrow(s, std::wcslen(s)) : "(null)";
            // conversion becomes 's' because the argument handed to snprintf is now a narrow
            // string.
            conversion = 's';
            emit(narrow.c_str(), "");
            break;
        }
        case 'Z': {
            auto* s = va_arg(args, const UNICODE_STRING*);
            // UNICODE_STRING Length counts bytes and need not be NUL-terminated, so it is divided
            // by sizeof(WCHAR), and Narrow also stops at an embedded NUL.
            std::string narrow = (s && s->Buffer) ? Narrow(s->Buffer, s->Length / sizeof(WCHAR)) : "(null)";
            conversion = 's';
            emit(narrow.c_str(), "");
            break;
        }
        default:
            // Unknown conversions are copied literally with their flags and width; any '*'
            // argument already read stays consumed.
            out += directive;
            if (conversion)
                out += conversion;
            break;
        }
    }
    return out;
}

} // namespace pelgar::kernel

namespace {

ULONG Print(ULONG component, ULONG level, const char* format, va_list args)
{
    std::string text = pelgar::kernel::FormatKernelMessage(format, args);
    pelgar::kernel::RunningMachine().debugLog().append(component, level, std::move(text));
    // Always reports success whatever text was produced.
    return STATUS_SUCCESS;
}

} // namespace

extern "C" ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    // DbgPrint carries no component or level, so it logs as component 0 at DPFLTR_ERROR_LEVEL.
    ULONG r = Print(0, DPFLTR_ERROR_LEVEL, Format, args);
    va_end(args);
    return r;
}

extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG r = Print(ComponentId, Level, Format, args);
    va_end(args);
    return r;
}
