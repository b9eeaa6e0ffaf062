// The published ASIO interface: the types, records, codes and selectors that
// pass between an ASIO host and an ASIO driver.
//
// Layouts are those of the published 64-bit Windows platform, where `long`
// is 32 bits: every integer field of a record is a 32-bit word here too (and
// sizes and offsets are pinned below). Function and callback signatures spell
// their integer parameters `long`, as published, so a host or driver written
// for that interface compiles unchanged; neither side may assume `long` is
// 32 bits (on this system it is 64).
#pragma once

#include "asiosys.h"

#include <cstddef>
#include <cstdint>

// ---- Basic types --------------------------------------------------------------

// A 64-bit count of samples, as two 32-bit words: hi, then lo.
typedef struct ASIOSamples {
    uint32_t hi;
    uint32_t lo;
} ASIOSamples;

// A system time in nanoseconds, as two 32-bit words: hi, then lo.
typedef struct ASIOTimeStamp {
    uint32_t hi;
    uint32_t lo;
} ASIOTimeStamp;

typedef double ASIOSampleRate;
typedef long ASIOBool;
typedef long ASIOError;
typedef long ASIOSampleType;

// A 32-bit word in a record where the published header writes `long`.
typedef int32_t ASIOLong32;
typedef uint32_t ASIOULong32;

enum {
    ASIOFalse = 0,
    ASIOTrue = 1,
};

// ---- Sample types ---------------------------------------------------------------

enum {
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1, // packed, 3 bytes
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3, // IEEE 754 32 bit
    ASIOSTFloat64MSB = 4, // IEEE 754 64 bit

    // 32-bit containers whose samples are aligned to fewer bits
    ASIOSTInt32MSB16 = 8,
    ASIOSTInt32MSB18 = 9,
    ASIOSTInt32MSB20 = 10,
    ASIOSTInt32MSB24 = 11,

    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17, // packed, 3 bytes
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,

    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27,

    // Direct stream digital: one bit per sample, eight samples per byte
    ASIOSTDSDInt8LSB1 = 32, // first sample in the least significant bit
    ASIOSTDSDInt8MSB1 = 33, // first sample in the most significant bit
    ASIOSTDSDInt8NER8 = 40, // one sample per byte, in bit 0 (8 bit, no endianness)

    ASIOSTLastEntry
};

// ---- Error codes ----------------------------------------------------------------

enum {
    ASE_OK = 0,                 // the call did what was asked
    ASE_SUCCESS = 0x3f4847a0,   // the answer of future() to a selector it supports
    ASE_NotPresent = -1000,     // hardware input or output is not present or available
    ASE_HWMalfunction = -999,   // the hardware is malfunctioning
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,     // the call does not fit the driver's state
    ASE_SPNotAdvancing = -996,  // the sample position does not advance
    ASE_NoClock = -995,         // the sample rate or clock cannot be used
    ASE_NoMemory = -994,        // not enough memory to complete the request
};

// ---- Time information ----------------------------------------------------------------

typedef struct ASIOTimeCode {
    double speed;                // speed relation (fraction of nominal speed)
    ASIOSamples timeCodeSamples; // time in samples
    ASIOULong32 flags;           // kTc... below
    char future[64];
} ASIOTimeCode;

enum ASIOTimeCodeFlags {
    kTcValid = 1,
    kTcRunning = 1 << 1,
    kTcReverse = 1 << 2,
    kTcOnspeed = 1 << 3,
    kTcStill = 1 << 4,
    kTcSpeedValid = 1 << 8,
};

typedef struct AsioTimeInfo {
    double speed;               // absolute speed (1. = nominal)
    ASIOTimeStamp systemTime;   // system time of the first sample of the buffer, nanoseconds
    ASIOSamples samplePosition; // frames of the first sample of the buffer since start
    ASIOSampleRate sampleRate;  // current rate
    ASIOULong32 flags;          // AsioTimeInfoFlags
    char reserved[12];
} AsioTimeInfo;

enum AsioTimeInfoFlags {
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5,
};

typedef struct ASIOTime {
    ASIOLong32 reserved[4]; // zero
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
} ASIOTime;

// ---- Callbacks -------------------------------------------------------------------------
//
// The driver calls these from its own threads:
// - bufferSwitch and bufferSwitchTimeInfo from its streaming thread only, one
//   call at a time, at real-time priority: the host processes the half
//   doubleBufferIndex of its buffers (reads the input half, fills the output
//   half) and returns; it must not block, wait for another thread or call
//   back into the driver other than getSamplePosition. directProcess is
//   ASIOTrue when the host may process at once.
// - sampleRateDidChange and asioMessage from any driver thread (also the
//   streaming thread); asioMessage answers the selectors below.

typedef struct ASIOCallbacks {
    void (*bufferSwitch)(long doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    long (*asioMessage)(long selector, long value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, long doubleBufferIndex, ASIOBool directProcess);
} ASIOCallbacks;

// Selectors of asioMessage.
enum {
    kAsioSelectorSupported = 1, // value: a selector; answer 1 when supported
    kAsioEngineVersion,         // answer the host's ASIO version (2 or higher)
    kAsioResetRequest,          // the host should close and reopen the driver (not from the callback)
    kAsioBufferSizeChange,      // the preferred buffer size changed; value: the new size
    kAsioResyncRequest,         // the driver lost samples; the host should resynchronise
    kAsioLatenciesChanged,      // the driver's latencies changed
    kAsioSupportsTimeInfo,      // answer 1 when the host uses bufferSwitchTimeInfo
    kAsioSupportsTimeCode,      // answer 1 when the host uses the time code
    kAsioMMCCommand,            // value: an MMC command; message: its parameters
    kAsioSupportsInputMonitor,
    kAsioSupportsInputGain,
    kAsioSupportsInputMeter,
    kAsioSupportsOutputGain,
    kAsioSupportsOutputMeter,
    kAsioOverload,              // the driver detected an overload
    kAsioNumMessageSelectors
};

// ---- Records of the driver interface ------------------------------------------------------

typedef struct ASIODriverInfo {
    ASIOLong32 asioVersion;  // in: the host's ASIO version
    ASIOLong32 driverVersion; // out
    char name[32];
    char errorMessage[124];
    void* sysRef; // in: the host's window handle on Windows
} ASIODriverInfo;

typedef struct ASIOClockSource {
    ASIOLong32 index;             // as passed to setClockSource
    ASIOLong32 associatedChannel; // -1 when not tied to a channel
    ASIOLong32 associatedGroup;   // -1 when not tied to a group
    ASIOLong32 isCurrentSource;   // ASIOTrue for the source in use
    char name[32];
} ASIOClockSource;

typedef struct ASIOChannelInfo {
    ASIOLong32 channel;      // in: the channel number
    ASIOLong32 isInput;      // in: ASIOTrue for an input
    ASIOLong32 isActive;     // out
    ASIOLong32 channelGroup; // out
    ASIOLong32 type;         // out: an ASIOST... sample type
    char name[32];           // out
} ASIOChannelInfo;

typedef struct ASIOBufferInfo {
    ASIOLong32 isInput;    // in: ASIOTrue for an input
    ASIOLong32 channelNum; // in: the channel number
    void* buffers[2];      // out: the two halves of the double buffer
} ASIOBufferInfo;

// ---- future() -------------------------------------------------------------------------------

enum {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead,
    kAsioSetInputMonitor,  // ASIOInputMonitor*
    kAsioTransport,        // ASIOTransportParameters*
    kAsioSetInputGain,     // ASIOChannelControls*
    kAsioGetInputMeter,    // ASIOChannelControls*
    kAsioSetOutputGain,    // ASIOChannelControls*
    kAsioGetOutputMeter,   // ASIOChannelControls*
    kAsioCanInputMonitor,
    kAsioCanTimeInfo,
    kAsioCanTimeCode,
    kAsioCanTransport,
    kAsioCanInputGain,
    kAsioCanInputMeter,
    kAsioCanOutputGain,
    kAsioCanOutputMeter,
    kAsioOptionalOne,

    kAsioSetIoFormat = 0x23111961,       // ASIOIoFormat*
    kAsioGetIoFormat = 0x23111983,       // ASIOIoFormat*
    kAsioCanDoIoFormat = 0x23112004,     // ASIOIoFormat*
    kAsioCanReportOverload = 0x24042012,
    kAsioGetInternalBufferSamples = 0x25042012, // ASIOInternalBufferInfo*
    kAsioSupportsInputResampling = 0x26092017,
};

typedef struct ASIOInputMonitor {
    ASIOLong32 input;  // the input to monitor; -1 for all
    ASIOLong32 output; // the output it goes to
    ASIOLong32 gain;   // 0 .. 0x7fffffff (0 dB at 0x20000000)
    ASIOLong32 state;  // ASIOTrue on
    ASIOLong32 pan;    // 0 left .. 0x7fffffff right
} ASIOInputMonitor;

typedef struct ASIOChannelControls {
    ASIOLong32 channel;
    ASIOLong32 isInput;
    ASIOLong32 gain;  // 0 .. 0x7fffffff (0 dB at 0x20000000)
    ASIOLong32 meter; // 0 .. 0x7fffffff
    char future[32];
} ASIOChannelControls;

enum {
    kTransStart = 1,
    kTransStop,
    kTransLocate,
    kTransPunchIn,
    kTransPunchOut,
    kTransArmOn,
    kTransArmOff,
    kTransMonitorOn,
    kTransMonitorOff,
    kTransArm,
    kTransMonitor,
};

typedef struct ASIOTransportParameters {
    ASIOLong32 command;  // kTrans...
    ASIOSamples samplePosition;
    ASIOLong32 track;
    ASIOLong32 trackSwitches[16]; // 512 bits, one per track
    char future[64];
} ASIOTransportParameters;

typedef ASIOLong32 ASIOIoFormatType;
enum {
    kASIOFormatInvalid = -1,
    kASIOPCMFormat = 0,
    kASIODSDFormat = 1,
};

typedef struct ASIOIoFormat {
    ASIOIoFormatType FormatType;
    char future[512 - sizeof(ASIOIoFormatType)];
} ASIOIoFormat;

typedef struct ASIOInternalBufferInfo {
    ASIOLong32 inputSamples;  // samples the driver buffers on the input side
    ASIOLong32 outputSamples; // and on the output side
} ASIOInternalBufferInfo;

// ---- The layouts, pinned ----------------------------------------------------------------------

static_assert(sizeof(ASIOSamples) == 8 && offsetof(ASIOSamples, hi) == 0 && offsetof(ASIOSamples, lo) == 4);
static_assert(sizeof(ASIOTimeStamp) == 8 && offsetof(ASIOTimeStamp, hi) == 0 && offsetof(ASIOTimeStamp, lo) == 4);
static_assert(sizeof(ASIOTimeCode) == 88);
static_assert(offsetof(ASIOTimeCode, timeCodeSamples) == 8 && offsetof(ASIOTimeCode, flags) == 16 &&
              offsetof(ASIOTimeCode, future) == 20);
static_assert(sizeof(AsioTimeInfo) == 48);
static_assert(offsetof(AsioTimeInfo, systemTime) == 8 && offsetof(AsioTimeInfo, samplePosition) == 16 &&
              offsetof(AsioTimeInfo, sampleRate) == 24 && offsetof(AsioTimeInfo, flags) == 32 &&
              offsetof(AsioTimeInfo, reserved) == 36);
static_assert(sizeof(ASIOTime) == 152);
static_assert(offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOCallbacks) == 32);
static_assert(offsetof(ASIOCallbacks, sampleRateDidChange) == 8 && offsetof(ASIOCallbacks, asioMessage) == 16 &&
              offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 24);
static_assert(sizeof(ASIODriverInfo) == 176);
static_assert(offsetof(ASIODriverInfo, name) == 8 && offsetof(ASIODriverInfo, errorMessage) == 40 &&
              offsetof(ASIODriverInfo, sysRef) == 168);
static_assert(sizeof(ASIOClockSource) == 48 && offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, type) == 16 &&
              offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOBufferInfo) == 24 && offsetof(ASIOBufferInfo, channelNum) == 4 &&
              offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOInputMonitor) == 20);
static_assert(sizeof(ASIOChannelControls) == 48);
static_assert(sizeof(ASIOTransportParameters) == 144 && offsetof(ASIOTransportParameters, samplePosition) == 4 &&
              offsetof(ASIOTransportParameters, track) == 12);
static_assert(sizeof(ASIOIoFormat) == 512);
static_assert(sizeof(ASIOInternalBufferInfo) == 8);
