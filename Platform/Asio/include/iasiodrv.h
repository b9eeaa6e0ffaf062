// IASIO: the driver interface an ASIO host calls, as a COM interface. The
// driver's class ID doubles as the interface ID. Methods are in their
// published order; integer parameters are `long`, as published.
//
// The host calls every method from its own threads (normally one), never
// from within bufferSwitch or bufferSwitchTimeInfo except getSamplePosition.
#pragma once

#include <objbase.h>

#include "asiosys.h"
#include "asio.h"

struct IASIO : public IUnknown {
    // Opens the hardware; ASIOTrue on success. sysHandle: the host's window.
    virtual ASIOBool init(void* sysHandle) = 0;
    // Copies the driver's name (at most 32 bytes with the terminator).
    virtual void getDriverName(char* name) = 0;
    virtual long getDriverVersion() = 0;
    // Copies the latest error text (at most 124 bytes with the terminator).
    virtual void getErrorMessage(char* string) = 0;
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(long* numInputChannels, long* numOutputChannels) = 0;
    // Latencies in frames, buffer included.
    virtual ASIOError getLatencies(long* inputLatency, long* outputLatency) = 0;
    // granularity -1: powers of two between minSize and maxSize.
    virtual ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    // clocks: room for *numSources records; *numSources: how many were written.
    virtual ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) = 0;
    virtual ASIOError setClockSource(long reference) = 0;
    // May be called from the buffer switch.
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(long selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;
};
