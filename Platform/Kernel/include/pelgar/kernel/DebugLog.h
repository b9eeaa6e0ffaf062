// The machine's debug log: what drivers print with DbgPrint/DbgPrintEx. Kept in
// memory so tests can read it, and echoed to stderr when asked.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pelgar::kernel {

struct DebugLine {
    uint32_t component;
    uint32_t level;
    std::string text;
};

class DebugLog {
public:
    void append(uint32_t component, uint32_t level, std::string text);
    std::vector<DebugLine> lines() const;
    // All text printed so far, concatenated as a debugger would show it.
    std::string text() const;
    bool contains(const std::string& fragment) const;
    void clear();
    void setEcho(bool echo);

private:
    mutable std::mutex lock_;
    std::vector<DebugLine> lines_;
    bool echo_ = false;
};

// Formats like the kernel's print routines: printf conversions plus %ws and %S
// (wide strings) and %wZ (a UNICODE_STRING*).
std::string FormatKernelMessage(const char* format, va_list args);

} // namespace pelgar::kernel
