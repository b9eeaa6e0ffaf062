/*
 * Packs and unpacks little-endian 16- and 24-bit device samples to and from left-justified 32-bit
 * engine samples, byte by byte, so host byte order never matters.
 */
#include "CntrlDriver/SampleConversion.h"

namespace SampleConversion {

void DeviceToEngine(const uint8_t* source, int32_t* destination, uint32_t count, uint32_t width)
{
    if (width == 2) {
        for (uint32_t i = 0; i < count; ++i, source += 2)
            destination[i] = int32_t((uint32_t(source[0]) << 16) | (uint32_t(source[1]) << 24));
    } else if (width == 3) {
        for (uint32_t i = 0; i < count; ++i, source += 3)
            destination[i] =
                int32_t((uint32_t(source[0]) << 8) | (uint32_t(source[1]) << 16) | (uint32_t(source[2]) << 24));
    }
}

void EngineToDevice(const int32_t* source, uint8_t* destination, uint32_t count, uint32_t width)
{
    if (width == 2) {
        for (uint32_t i = 0; i < count; ++i, destination += 2) {
            const uint32_t sample = uint32_t(source[i]);
            destination[0] = uint8_t(sample >> 16);
            destination[1] = uint8_t(sample >> 24);
        }
    } else if (width == 3) {
        for (uint32_t i = 0; i < count; ++i, destination += 3) {
            const uint32_t sample = uint32_t(source[i]);
            // Bits 0 to 7 are dropped: 0x123456FF becomes bytes 0x56, 0x34, 0x12.
            destination[0] = uint8_t(sample >> 8);
            destination[1] = uint8_t(sample >> 16);
            destination[2] = uint8_t(sample >> 24);
        }
    }
}

} // namespace SampleConversion
