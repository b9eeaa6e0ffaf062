// The classic wave API of ordinary programs: waveOut* plays and waveIn*
// records through the endpoints of the machine's audio engine. Device IDs
// count the engine's endpoints of that direction in the order it lists
// them; WAVE_MAPPER is the first. Callbacks (function, event, window or
// thread) come from a callback thread of the device, never from inside a
// wave call; a callback function may not call wave functions of its own
// device other than to read the header it was given.
#pragma once

#include <windows.h>
#include <timeapi.h>

// Zero (MMSYSERR_NOERROR) means success; any other value is one of the MMSYSERR_* or WAVERR_*
// codes below.
typedef UINT MMRESULT;
typedef UINT MMVERSION;
typedef struct HWAVEOUT__* HWAVEOUT;
typedef struct HWAVEIN__* HWAVEIN;
typedef HWAVEOUT* LPHWAVEOUT;
typedef HWAVEIN* LPHWAVEIN;
typedef struct HDRVR__* HDRVR;

// Result codes.
#define MMSYSERR_BASE 0
#define MMSYSERR_NOERROR 0
#define MMSYSERR_ERROR 1
#define MMSYSERR_BADDEVICEID 2
#define MMSYSERR_NOTENABLED 3
#define MMSYSERR_ALLOCATED 4
#define MMSYSERR_INVALHANDLE 5
#define MMSYSERR_NODRIVER 6
#define MMSYSERR_NOMEM 7
#define MMSYSERR_NOTSUPPORTED 8
#define MMSYSERR_BADERRNUM 9
#define MMSYSERR_INVALFLAG 10
#define MMSYSERR_INVALPARAM 11
#define MMSYSERR_HANDLEBUSY 12
#define MMSYSERR_LASTERROR 21
// Wave-specific errors start at 32, above MMSYSERR_LASTERROR (21), so the two ranges never
// overlap; WAVERR_STILLPLAYING, for example, is 32 + 1 = 33.
#define WAVERR_BASE 32
#define WAVERR_BADFORMAT (WAVERR_BASE + 0)
#define WAVERR_STILLPLAYING (WAVERR_BASE + 1)
#define WAVERR_UNPREPARED (WAVERR_BASE + 2)
#define WAVERR_SYNC (WAVERR_BASE + 3)
#define WAVERR_LASTERROR (WAVERR_BASE + 3)

// Capacity of szPname in characters with its terminator, so a device name keeps at most 31
// characters.
#define MAXPNAMELEN 32
#define MAXERRORLENGTH 256
// All bits set (0xFFFFFFFF as a UINT), a value that no counted device ID reaches.
#define WAVE_MAPPER (static_cast<UINT>(-1))

// waveOutOpen / waveInOpen flags.
#define CALLBACK_TYPEMASK 0x00070000u
// Callback kinds sit in bits 18..16 of fdwOpen and are picked out with CALLBACK_TYPEMASK. The kind
// decides how dwCallback is read: as a function pointer, an event handle, a window handle or a
// thread ID.
#define CALLBACK_NULL 0x00000000u
#define CALLBACK_WINDOW 0x00010000u
#define CALLBACK_TASK 0x00020000u
#define CALLBACK_THREAD CALLBACK_TASK
#define CALLBACK_FUNCTION 0x00030000u
#define CALLBACK_EVENT 0x00050000u
// Asks only whether the format would be accepted; no device is left open.
#define WAVE_FORMAT_QUERY 0x0001u
#define WAVE_ALLOWSYNC 0x0002u
#define WAVE_MAPPED 0x0004u
#define WAVE_FORMAT_DIRECT 0x0008u

// Messages to a callback (and, as MM_*, to a window or thread).
#define MM_WOM_OPEN 0x3BB
#define MM_WOM_CLOSE 0x3BC
// dw1 carries the WAVEHDR of the buffer that finished playing.
#define MM_WOM_DONE 0x3BD
#define MM_WIM_OPEN 0x3BE
#define MM_WIM_CLOSE 0x3BF
// dw1 carries the returned recording buffer's WAVEHDR; its dwBytesRecorded tells how much was
// filled.
#define MM_WIM_DATA 0x3C0
// Short names with the same values, used as uMsg of a callback function.
#define WOM_OPEN MM_WOM_OPEN
#define WOM_CLOSE MM_WOM_CLOSE
#define WOM_DONE MM_WOM_DONE
#define WIM_OPEN MM_WIM_OPEN
#define WIM_CLOSE MM_WIM_CLOSE
#define WIM_DATA MM_WIM_DATA

// hdrvr receives the wave handle, dwUser the dwInstance given at open, and dw1 and dw2 the
// message's parameters.
typedef void(CALLBACK DRVCALLBACK)(HDRVR hdrvr, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);
typedef DRVCALLBACK* LPDRVCALLBACK;
typedef DRVCALLBACK WAVECALLBACK;
typedef WAVECALLBACK* LPWAVECALLBACK;

// Formats.
#define WAVE_FORMAT_PCM 1
#ifndef _WAVEFORMATEX_
#define _WAVEFORMATEX_
#pragma pack(push, 1)
// For PCM, nBlockAlign = nChannels * wBitsPerSample / 8 and nAvgBytesPerSec = nSamplesPerSec *
// nBlockAlign: 48000 Hz stereo 16-bit gives 4 and 192000. cbSize counts the extra bytes after the
// 18 packed ones and is 0 for plain PCM.
typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX, *LPWAVEFORMATEX;
#pragma pack(pop)
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;
static_assert(sizeof(WAVEFORMATEX) == 18);
#endif

#pragma pack(push, 1)
// Same layout as the first 16 bytes of WAVEFORMATEX, without cbSize.
typedef struct pcmwaveformat_tag {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
} PCMWAVEFORMAT, *LPPCMWAVEFORMAT;
#pragma pack(pop)

// Format bits of dwFormats: rate class (11.025, 22.05, 44.1, 48, 96 kHz),
// mono or stereo, 8 or 16 bits.
#define WAVE_INVALIDFORMAT 0x00000000
// Name pattern: rate class digit, M or S for the channels, then 08 or 16 for the bits;
// WAVE_FORMAT_2S16 is 22.05 kHz stereo 16-bit.
#define WAVE_FORMAT_1M08 0x00000001
#define WAVE_FORMAT_1S08 0x00000002
#define WAVE_FORMAT_1M16 0x00000004
#define WAVE_FORMAT_1S16 0x00000008
#define WAVE_FORMAT_2M08 0x00000010
#define WAVE_FORMAT_2S08 0x00000020
#define WAVE_FORMAT_2M16 0x00000040
#define WAVE_FORMAT_2S16 0x00000080
#define WAVE_FORMAT_4M08 0x00000100
#define WAVE_FORMAT_4S08 0x00000200
#define WAVE_FORMAT_4M16 0x00000400
#define WAVE_FORMAT_4S16 0x00000800
// The 44 names alias the 4 class bit for bit: WAVE_FORMAT_44S16 equals WAVE_FORMAT_4S16, 0x800.
#define WAVE_FORMAT_44M08 0x00000100
#define WAVE_FORMAT_44S08 0x00000200
#define WAVE_FORMAT_44M16 0x00000400
#define WAVE_FORMAT_44S16 0x00000800
#define WAVE_FORMAT_48M08 0x00001000
#define WAVE_FORMAT_48S08 0x00002000
#define WAVE_FORMAT_48M16 0x00004000
#define WAVE_FORMAT_48S16 0x00008000
#define WAVE_FORMAT_96M08 0x00010000
#define WAVE_FORMAT_96S08 0x00020000
#define WAVE_FORMAT_96M16 0x00040000
#define WAVE_FORMAT_96S16 0x00080000

// Bits of dwSupport in WAVEOUTCAPSW; WAVEINCAPSW has no such field.
#define WAVECAPS_PITCH 0x0001
#define WAVECAPS_PLAYBACKRATE 0x0002
#define WAVECAPS_VOLUME 0x0004
#define WAVECAPS_LRVOLUME 0x0008
#define WAVECAPS_SYNC 0x0010
#define WAVECAPS_SAMPLEACCURATE 0x0020

// Filled by waveOutGetDevCapsW, whose cbwoc gives this structure's size; dwFormats holds
// WAVE_FORMAT_* bits, wChannels the channel count and dwSupport WAVECAPS_* bits.
typedef struct tagWAVEOUTCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
} WAVEOUTCAPSW, *PWAVEOUTCAPSW, *LPWAVEOUTCAPSW;

typedef struct tagWAVEINCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
} WAVEINCAPSW, *PWAVEINCAPSW, *LPWAVEINCAPSW;

// Buffers.
typedef struct wavehdr_tag {
    // The caller sets lpData and dwBufferLength; dwBytesRecorded reports how much of an input
    // buffer was filled, dwUser is left to the caller, and dwFlags holds WHDR_* bits.
    LPSTR lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    struct wavehdr_tag* lpNext;
    DWORD_PTR reserved;
} WAVEHDR, *PWAVEHDR, *LPWAVEHDR;

// A header is PREPARED after PrepareHeader, INQUEUE while it waits with the device, and DONE once
// returned; unpreparing it while queued answers WAVERR_STILLPLAYING.
#define WHDR_DONE 0x00000001
#define WHDR_PREPARED 0x00000002
#define WHDR_BEGINLOOP 0x00000004
#define WHDR_ENDLOOP 0x00000008
#define WHDR_INQUEUE 0x00000010

// Positions.
#define TIME_MS 0x0001
// In GetPosition, wType asks for one of these formats; when the device cannot give it, wType comes
// back set to the format it used.
#define TIME_SAMPLES 0x0002
#define TIME_BYTES 0x0004
#define TIME_SMPTE 0x0008
#define TIME_MIDI 0x0010
#define TIME_TICKS 0x0020

#pragma pack(push, 1)
// Packed to 12 bytes: 4 for wType and an 8-byte union, whose size the SMPTE member sets through
// its two pad bytes.
typedef struct mmtime_tag {
    UINT wType;
    union {
        DWORD ms;
        DWORD sample;
        DWORD cb;
        DWORD ticks;
        struct {
            BYTE hour;
            BYTE min;
            BYTE sec;
            BYTE frame;
            BYTE fps;
            BYTE dummy;
            BYTE pad[2];
        } smpte;
        struct {
            DWORD songptrpos;
        } midi;
    } u;
} MMTIME, *PMMTIME, *LPMMTIME;
#pragma pack(pop)
static_assert(sizeof(MMTIME) == 12);

extern "C" {

// Device IDs run from 0 to this count minus one.
UINT WINAPI waveOutGetNumDevs(void);
MMRESULT WINAPI waveOutGetDevCapsW(UINT_PTR uDeviceID, LPWAVEOUTCAPSW pwoc, UINT cbwoc);
MMRESULT WINAPI waveOutGetErrorTextW(MMRESULT mmrError, LPWSTR pszText, UINT cchText);
MMRESULT WINAPI waveOutGetErrorTextA(MMRESULT mmrError, LPSTR pszText, UINT cchText);
// The CALLBACK_* kind in fdwOpen decides how dwCallback is read; dwInstance comes back as dwUser
// in each callback.
MMRESULT WINAPI waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                            DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT WINAPI waveOutClose(HWAVEOUT hwo);
// Each header is prepared before its first write and unprepared after it comes back; cbwh is
// sizeof(WAVEHDR).
MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
MMRESULT WINAPI waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
MMRESULT WINAPI waveOutPause(HWAVEOUT hwo);
MMRESULT WINAPI waveOutRestart(HWAVEOUT hwo);
// Stops playback and hands every queued buffer back marked done.
MMRESULT WINAPI waveOutReset(HWAVEOUT hwo);
MMRESULT WINAPI waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt);

UINT WINAPI waveInGetNumDevs(void);
MMRESULT WINAPI waveInGetDevCapsW(UINT_PTR uDeviceID, LPWAVEINCAPSW pwic, UINT cbwic);
MMRESULT WINAPI waveInGetErrorTextW(MMRESULT mmrError, LPWSTR pszText, UINT cchText);
MMRESULT WINAPI waveInGetErrorTextA(MMRESULT mmrError, LPSTR pszText, UINT cchText);
MMRESULT WINAPI waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                           DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT WINAPI waveInClose(HWAVEIN hwi);
MMRESULT WINAPI waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
MMRESULT WINAPI waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
// Buffers queue in order; recording begins only at waveInStart, and waveInReset returns partly
// filled buffers.
MMRESULT WINAPI waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
MMRESULT WINAPI waveInStart(HWAVEIN hwi);
MMRESULT WINAPI waveInStop(HWAVEIN hwi);
MMRESULT WINAPI waveInReset(HWAVEIN hwi);
MMRESULT WINAPI waveInGetPosition(HWAVEIN hwi, LPMMTIME pmmt, UINT cbmmt);

} // extern "C"

// Unsuffixed names resolve to the wide functions; only the error-text functions also have A
// versions.
#define waveOutGetDevCaps waveOutGetDevCapsW
#define waveInGetDevCaps waveInGetDevCapsW
#define waveOutGetErrorText waveOutGetErrorTextW
#define waveInGetErrorText waveInGetErrorTextW
typedef WAVEOUTCAPSW WAVEOUTCAPS;
typedef WAVEINCAPSW WAVEINCAPS;
