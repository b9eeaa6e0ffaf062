// The per-sample rules of the engine: the saturating sum of two samples and
// the span operations the mixer builds on. Samples are signed 32-bit values
// with the device's sample left-justified.
//
// Every loop here is a single linear pass without division; the contiguous
// cases are written so that the compiler can vectorise them.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace SampleMath {

// The exact sum clipped to the 32-bit range: two positive samples whose
// wrapped sum is negative give 0x7FFFFFFF, two negative samples whose wrapped
// sum is not negative give 0x80000000.
inline int32_t SaturatingAdd(int32_t a, int32_t b)
{
    const int32_t sum = int32_t(uint32_t(a) + uint32_t(b));
    const int32_t clip = (a >> 31) ^ INT32_MAX;
    return ((a ^ sum) & (b ^ sum)) < 0 ? clip : sum;
}

inline void Silence(int32_t* destination, uint32_t count)
{
    if (count != 0)
        std::memset(destination, 0, size_t(count) * sizeof(int32_t));
}

namespace detail {
template <uint32_t Step>
inline void CopyStep(int32_t* __restrict destination, const int32_t* __restrict source, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        destination[i] = source[size_t(i) * Step];
}
template <uint32_t Step>
inline void AddStep(int32_t* __restrict destination, const int32_t* __restrict source, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        destination[i] = SaturatingAdd(destination[i], source[size_t(i) * Step]);
}
} // namespace detail

// destination[i] = source[i * step]. Steps 1 (mono rings, buses) and 2
// (stereo WDM frames) have loops of their own.
inline void Copy(int32_t* __restrict destination, const int32_t* __restrict source, uint32_t count,
                 uint32_t step)
{
    if (count == 0)
        return; // an empty part of a region may have no address
    if (step == 1) {
        std::memcpy(destination, source, size_t(count) * sizeof(int32_t));
    } else if (step == 2) {
        detail::CopyStep<2>(destination, source, count);
    } else {
        for (uint32_t i = 0; i < count; ++i)
            destination[i] = source[size_t(i) * step];
    }
}

// destination[i] = destination[i] (+) source[i * step]
inline void Add(int32_t* __restrict destination, const int32_t* __restrict source, uint32_t count,
                uint32_t step)
{
    if (step == 1) {
        detail::AddStep<1>(destination, source, count);
    } else if (step == 2) {
        detail::AddStep<2>(destination, source, count);
    } else {
        for (uint32_t i = 0; i < count; ++i)
            destination[i] = SaturatingAdd(destination[i], source[size_t(i) * step]);
    }
}

// destination[i * step] = source[i]
inline void CopyToStep(int32_t* __restrict destination, uint32_t step, const int32_t* __restrict source,
                       uint32_t count)
{
    if (count == 0)
        return;
    if (step == 1) {
        std::memcpy(destination, source, size_t(count) * sizeof(int32_t));
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        destination[size_t(i) * step] = source[i];
}

// Left and right into interleaved stereo frames.
inline void Interleave(int32_t* __restrict frames, const int32_t* __restrict left,
                       const int32_t* __restrict right, uint32_t count)
{
    uint32_t i = 0;
#if defined(__SSE2__)
    // Four frames at a time (the compiler does not find this unpacking itself).
    for (; i + 4 <= count; i += 4) {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(frames + 2 * i), _mm_unpacklo_epi32(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(frames + 2 * i + 4), _mm_unpackhi_epi32(l, r));
    }
#endif
    for (; i < count; ++i) {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
    }
}

// Interleaved stereo frames into left and right.
inline void Deinterleave(int32_t* __restrict left, int32_t* __restrict right,
                         const int32_t* __restrict frames, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        left[i] = frames[2 * i];
        right[i] = frames[2 * i + 1];
    }
}

} // namespace SampleMath
