// The StatusBlock words the engine maintains: the meter rule and the words
// set when the settings are loaded at device start.
#pragma once

#include <cstdint>

#include "Shared/StatusBlock.h"

namespace StatusRules {

// The meter byte of one period: the largest |x| over `count` samples, where
// |x| of a negative sample is its one's complement (0x80000000 gives
// 0x7FFFFFFF), shifted right by 24; 0 to 127.
uint8_t PeakMeter(const int32_t* samples, uint32_t count);
// The same from the period's SampleMath::Peak16 (its upper 8 bits).
inline uint8_t MeterOfPeak16(uint32_t peak16) { return uint8_t(peak16 >> 8); }

// Clears the four written meter bytes (playback and capture, left and right).
void ClearMeters(StatusBlock& status);

// Device start: reserved word 4 and KeepAlive 0, meters cleared, meters enabled.
void PrepareForDeviceStart(StatusBlock& status);

// A meter byte, written whole.
void StoreMeter(uint8_t& meter, uint8_t value);

// 32-bit StatusBlock words shared with mapped clients, read and written whole.
uint32_t LoadWord(const uint32_t& word);
void StoreWord(uint32_t& word, uint32_t value);
// Adds to a word that a client clears when it reads it (FramesElapsed): a
// clear is never lost, and any value wraps harmlessly.
void AddToWord(uint32_t& word, uint32_t value);

// The KeepAlive countdown of one captured period: one less unless 0, as one
// compare-exchange, so a client's refresh between the read and the write is
// never lost (the period is then not counted). Returns the value replaced,
// or 0 when nothing was counted down.
uint32_t CountDownKeepAlive(StatusBlock& status);

} // namespace StatusRules
