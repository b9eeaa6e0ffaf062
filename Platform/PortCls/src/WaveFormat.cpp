/*
 * Parses a little-endian WAVEFORMATEX or WAVEFORMATEXTENSIBLE block into an AudioFormat. The
 * shared header is checked first; then plain PCM is accepted as is, while the extensible form must
 * also carry valid bits, a channel mask and the PCM subformat.
 */
#include <pelgar/portcls/AudioEngine.h>

#include <cstring>

namespace pelgar::portcls {

namespace {

constexpr uint16_t WaveFormatPcm = 0x0001;
constexpr uint16_t WaveFormatExtensible = 0xFFFE;
constexpr size_t WaveFormatExBytes = 18;        // WAVEFORMATEX without extra bytes
constexpr size_t WaveFormatExtensibleBytes = 40; // WAVEFORMATEX + 22
constexpr uint16_t ExtensibleExtraBytes = 22;
// KSDATAFORMAT_SUBTYPE_PCM: the PCM tag in the first word of the wave-format GUID family.
constexpr uint8_t PcmSubformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                      0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t Word(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Dword(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

NTSTATUS ParseWaveFormat(const void* bytes, size_t length, AudioFormat* format)
{
    // Sixteen bytes cover the fields up to the bits per sample, so a block without cbSize still
    // parses.
    if (!bytes || !format || length < 16)
        return STATUS_INVALID_PARAMETER;
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint16_t tag = Word(p);
    AudioFormat f;
    f.channels = Word(p + 2);
    f.sampleRate = Dword(p + 4);
    uint32_t byteRate = Dword(p + 8);
    uint16_t blockAlign = Word(p + 12);
    f.bitsPerSample = Word(p + 14);
    f.validBitsPerSample = f.bitsPerSample;
    // The byte rate is compared in 64 bits so the product cannot wrap; for example, 48000 Hz with
    // a block align of 4 requires 192000.
    if (f.channels == 0 || f.channels > 32 || f.sampleRate == 0 || f.bitsPerSample == 0 ||
        f.bitsPerSample % 8 != 0 || f.bitsPerSample > 32 || blockAlign != f.blockAlign() ||
        uint64_t(byteRate) != uint64_t(f.sampleRate) * blockAlign)
        return STATUS_INVALID_PARAMETER;
    f.channelMask = f.channels == 1 ? 0x4 : f.channels == 2 ? 0x3 : 0;
    if (tag == WaveFormatPcm) {
        // A PCM WAVEFORMAT may come without its cbSize word; one that has it
        // may carry extra bytes, which PCM ignores.
        *format = f;
        return STATUS_SUCCESS;
    }
    if (tag != WaveFormatExtensible)
        return STATUS_NOT_SUPPORTED;
    // The extensible tail needs all 40 bytes and a cbSize of at least 22. Valid bits sit at offset
    // 18, the mask at 20 and the subformat at 24.
    if (length < WaveFormatExtensibleBytes || Word(p + 16) < ExtensibleExtraBytes)
        return STATUS_INVALID_PARAMETER;
    uint16_t validBits = Word(p + WaveFormatExBytes);
    if (validBits == 0 || validBits > f.bitsPerSample)
        return STATUS_INVALID_PARAMETER;
    f.validBitsPerSample = validBits;
    f.channelMask = Dword(p + WaveFormatExBytes + 2);
    // Any subformat other than PCM returns STATUS_NOT_SUPPORTED, and format stays untouched.
    if (std::memcmp(p + WaveFormatExBytes + 6, PcmSubformat, sizeof PcmSubformat) != 0)
        return STATUS_NOT_SUPPORTED;
    *format = f;
    return STATUS_SUCCESS;
}

} // namespace pelgar::portcls
