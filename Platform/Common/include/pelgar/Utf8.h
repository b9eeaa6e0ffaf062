// Text between the stand-in's wide strings (WCHAR is a 32-bit wchar_t) and
// the narrow strings of the host system, the manifest and the Win32 "A"
// calls (UTF-8).
#pragma once

#include <cstdint>
#include <string>

namespace pelgar {

// Each 32-bit unit becomes one to four UTF-8 bytes. Values above U+10FFFF and surrogate values are
// written as U+FFFD, for example U+00E9 → 0xC3 0xA9.
inline std::string Utf8FromWide(const wchar_t* s, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<uint32_t>(s[i]);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // For U+10000 to U+10FFFF, `c >> 18` is at most 4, so the lead byte is at most 0xF4.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

inline std::string Utf8FromWide(const std::wstring& s) { return Utf8FromWide(s.data(), s.size()); }

// Malformed sequences become U+FFFD, one per byte that starts nothing valid.
inline std::wstring WideFromUtf8(const std::string& s)
{
    std::wstring out;
    size_t i = 0;
    while (i < s.size()) {
        auto byte = static_cast<unsigned char>(s[i]);
        // Extra 4 marks bytes that start nothing: continuation bytes 0x80–0xBF and 0xF8–0xFF.
        size_t extra = byte < 0x80 ? 0 : (byte & 0xE0) == 0xC0 ? 1 : (byte & 0xF0) == 0xE0 ? 2 : (byte & 0xF8) == 0xF0 ? 3 : 4;
        uint32_t c = extra == 0 ? byte : extra == 1 ? byte & 0x1F : extra == 2 ? byte & 0x0F : byte & 0x07;
        // A sequence cut short by the end of the string is invalid.
        bool valid = extra < 4 && i + extra < s.size();
        for (size_t k = 1; valid && k <= extra; ++k) {
            auto next = static_cast<unsigned char>(s[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // `Least` rejects overlong forms: 0xC0 0x80 decodes to 0, below 0x80, so it gives U+FFFD.
        static constexpr uint32_t Least[] = {0, 0x80, 0x800, 0x10000};
        if (!valid || c < Least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += static_cast<wchar_t>(0xFFFD);
            // Advancing one byte lets the following bytes be tried as starts, so 0xC0 0x80 yields
            // two U+FFFD.
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += extra + 1;
    }
    return out;
}

} // namespace pelgar
