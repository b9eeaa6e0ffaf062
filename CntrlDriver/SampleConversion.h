// Conversion between the device's little-endian samples on the wire and the
// engine's left-justified 32-bit samples. Widths 2 (16-bit) and 3 (24-bit)
// exist; both functions do nothing for any other width.
#pragma once

#include <cstdint>

namespace SampleConversion {

constexpr bool IsSupportedWidth(uint32_t width) { return width == 2 || width == 3; }

// `count` device samples of `width` bytes at `source` become 32-bit samples:
// a 16-bit sample fills the upper 16 bits, a 24-bit sample the upper 24 bits,
// the bits below are zero.
void DeviceToEngine(const uint8_t* source, int32_t* destination, uint32_t count, uint32_t width);

// `count` 32-bit samples become device samples of `width` bytes: their upper
// 16 or 24 bits, low byte first (plain truncation, no rounding or dither).
void EngineToDevice(const int32_t* source, uint8_t* destination, uint32_t count, uint32_t width);

} // namespace SampleConversion
