// Kernel Streaming media definitions for audio: the audio format and range
// types, their GUIDs, node types and audio properties.
#pragma once

#include <ks.h>
#include <mmreg.h>

// Audio's Kernel Streaming vocabulary: the audio major type, subformat GUIDs built from wave
// format tags, format specifiers, the audio data range, the packed formats a pin is opened with,
// and node and property identifiers. A chosen format is a KSDATAFORMAT header followed directly by
// a WAVEFORMATEX or WAVEFORMATEXTENSIBLE, so those two layouts are packed with no gap. The
// tag-derived subformats share every byte after the tag, so the macros below build a GUID from a
// tag and read the tag back.
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// The subformats derived from a wave format tag: the tag in the first word.
#define DEFINE_WAVEFORMATEX_GUID(x) GUID{uint32_t(x), 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}
// Takes the low 16 bits of Data1, so KSDATAFORMAT_SUBTYPE_PCM yields 1; any upper word is dropped,
// which is why IS_VALID_WAVEFORMATEX_GUID is checked first.
#define EXTRACT_WAVEFORMATEX_ID(Guid) (USHORT)((Guid)->Data1)
// Compares every byte except the first two against the PCM subformat. On a little-endian layout
// those two are the low word of Data1, so any tag passes and the rest must match.
#define IS_VALID_WAVEFORMATEX_GUID(Guid)                                                           \
    (std::memcmp(((const UCHAR*)&KSDATAFORMAT_SUBTYPE_PCM) + sizeof(USHORT), ((const UCHAR*)(Guid)) + sizeof(USHORT), \
                 sizeof(GUID) - sizeof(USHORT)) == 0)
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_PCM);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_IEEE_FLOAT);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};

// The generic KSDATARANGE comes first, so a pointer to this can go wherever a PKSDATARANGE is
// taken, as in DataRangeIntersection.
typedef struct {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
static_assert(sizeof(KSDATARANGE_AUDIO) == 88); // 84 bytes of fields, padded to the range's 8-byte alignment

#pragma pack(push, 1)
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
#pragma pack(pop)
// 64 bytes of KSDATAFORMAT plus the 18-byte WAVEFORMATEX; the next assert is the same header plus
// 40.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 82);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

// Node types and pin categories of audio topologies.
inline constexpr GUID KSNODETYPE_DAC = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_ADC = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_SPEAKER = {0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_HEADPHONES = {0xDFF21CE2, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_MICROPHONE = {0xDFF21BE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = {0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_LEGACY_AUDIO_CONNECTOR = {0xDFF21FE4, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Audio properties.
inline constexpr GUID KSPROPSETID_Audio = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
#define KSPROPERTY_AUDIO_LATENCY 1
#define KSPROPERTY_AUDIO_COPY_PROTECTION 2
#define KSPROPERTY_AUDIO_CHANNEL_CONFIG 3

typedef struct {
    LONG ActiveSpeakerPositions;
} KSAUDIO_CHANNEL_CONFIG, *PKSAUDIO_CHANNEL_CONFIG;

#define KSAUDIO_SPEAKER_MONO (SPEAKER_FRONT_CENTER)
#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
