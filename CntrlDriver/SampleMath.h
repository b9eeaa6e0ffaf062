// The per-sample rules of the engine: the saturating sum of two samples and
// the span operations the mixer builds on. Samples are signed 32-bit values
// with the device's sample left-justified.
//
// Every loop here is a single linear pass without division. `Portable` holds
// each operation one sample at a time; where SSE2 is there (every x86-64
// processor) the operations below run four samples at a time and give the
// same results, the last few samples of a span going through `Portable`.
// Kernel code may use SSE registers at dispatch level; the wider AVX
// registers would need the extended processor state saved around them, so
// the engine stays with SSE2.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define PELGAR_SAMPLE_SSE2 1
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

// The upper 16 bits of a sample's magnitude, where the magnitude of a
// negative sample is its one's complement (0x80000000 gives 0x7FFF): 0 to
// 0x7FFF. |x| is below (Magnitude16(x) + 1) << 16.
inline uint32_t Magnitude16(int32_t x) { return uint32_t((x ^ (x >> 31)) >> 16); }

// Whether samples whose Peak16 values are given can be summed in any order
// without clipping: every partial sum lies within the 32-bit range, so the
// saturating sum in any order is the exact sum (and so the wrapped one).
inline bool SumCannotClip(const uint32_t* peaks, uint32_t count)
{
    uint64_t bound = 0;
    for (uint32_t i = 0; i < count; ++i)
        bound += uint64_t(peaks[i] + 1) << 16;
    return bound <= uint64_t(INT32_MAX);
}

inline void Silence(int32_t* destination, uint32_t count)
{
    if (count != 0)
        std::memset(destination, 0, size_t(count) * sizeof(int32_t));
}

// The rules, one sample at a time.
namespace Portable {

// destination[i] = source[i * step]
inline void Copy(int32_t* __restrict destination, const int32_t* __restrict source, uint32_t count, uint32_t step)
{
    for (uint32_t i = 0; i < count; ++i)
        destination[i] = source[size_t(i) * step];
}

// destination[i] = destination[i] (+) source[i * step]
inline void Add(int32_t* __restrict destination, const int32_t* __restrict source, uint32_t count, uint32_t step)
{
    for (uint32_t i = 0; i < count; ++i)
        destination[i] = SaturatingAdd(destination[i], source[size_t(i) * step]);
}

// sum[i] += source[i * step], wrapping (for sums known not to clip); returns
// the largest Magnitude16 of the source's samples (0 for none).
inline uint32_t AccumulateWithPeak(int32_t* __restrict sum, const int32_t* __restrict source, uint32_t count,
                                   uint32_t step)
{
    uint32_t peak = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t x = source[size_t(i) * step];
        sum[i] = int32_t(uint32_t(sum[i]) + uint32_t(x));
        const uint32_t magnitude = Magnitude16(x);
        peak = magnitude > peak ? magnitude : peak;
    }
    return peak;
}

// The largest Magnitude16 of `count` samples (0 for none).
inline uint32_t Peak16(const int32_t* samples, uint32_t count)
{
    uint32_t peak = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t magnitude = Magnitude16(samples[i]);
        peak = magnitude > peak ? magnitude : peak;
    }
    return peak;
}

// Left and right into interleaved stereo frames.
inline void Interleave(int32_t* __restrict frames, const int32_t* __restrict left, const int32_t* __restrict right,
                       uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        frames[2 * size_t(i)] = left[i];
        frames[2 * size_t(i) + 1] = right[i];
    }
}

// Interleaved stereo frames into left and right.
inline void Deinterleave(int32_t* __restrict left, int32_t* __restrict right, const int32_t* __restrict frames,
                         uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        left[i] = frames[2 * size_t(i)];
        right[i] = frames[2 * size_t(i) + 1];
    }
}

} // namespace Portable

#if defined(PELGAR_SAMPLE_SSE2)
namespace Sse2 {

inline __m128i Load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Four samples `Step` apart (1 or 2). With step 2 the vector reads
// p[0] to p[7]: callers keep p[7] within the span (see the loop bounds).
template <uint32_t Step>
inline __m128i LoadStep(const int32_t* p)
{
    if constexpr (Step == 1) {
        return Load(p);
    } else {
        static_assert(Step == 2);
        const __m128 low = _mm_castsi128_ps(Load(p));
        const __m128 high = _mm_castsi128_ps(Load(p + 4));
        return _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
    }
}

// Vectors a step-`Step` loop may take from `count` samples while each stays
// within the span: with step 2 the last vector's eighth read lies past the
// span's last sample unless a whole sample is left for the tail.
template <uint32_t Step>
inline uint32_t VectorSamples(uint32_t count)
{
    if constexpr (Step == 1)
        return count & ~3u;
    else
        return count == 0 ? 0 : (count - 1) & ~3u;
}

inline __m128i SaturatingAdd(__m128i a, __m128i b)
{
    const __m128i sum = _mm_add_epi32(a, b);
    const __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)), 31);
    const __m128i clip = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(INT32_MAX));
    return _mm_or_si128(_mm_and_si128(overflow, clip), _mm_andnot_si128(overflow, sum));
}

// The running peak of a span: the signed 16-bit maximum and minimum of every
// half of every lane, of which only the upper halves (the samples' upper 16
// bits) count. The largest Magnitude16 is then the larger of the largest
// upper half and the one's complement of the smallest, or 0.
struct PeakTracker {
    __m128i highest = _mm_set1_epi16(INT16_MIN);
    __m128i lowest = _mm_set1_epi16(INT16_MAX);

    void Take(__m128i x)
    {
        highest = _mm_max_epi16(highest, x);
        lowest = _mm_min_epi16(lowest, x);
    }
    uint32_t Peak16() const
    {
        // The upper halves, sign-extended into whole lanes, then folded
        // across the lanes (a lane's own low half holds its value).
        __m128i high = _mm_srai_epi32(highest, 16);
        __m128i low = _mm_srai_epi32(lowest, 16);
        high = _mm_max_epi16(high, _mm_shuffle_epi32(high, _MM_SHUFFLE(1, 0, 3, 2)));
        high = _mm_max_epi16(high, _mm_shuffle_epi32(high, _MM_SHUFFLE(2, 3, 0, 1)));
        low = _mm_min_epi16(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(1, 0, 3, 2)));
        low = _mm_min_epi16(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(2, 3, 0, 1)));
        const int32_t largest = int16_t(_mm_cvtsi128_si32(high));
        const int32_t smallest = ~int32_t(int16_t(_mm_cvtsi128_si32(low)));
        const int32_t peak = largest > smallest ? largest : smallest;
        return peak > 0 ? uint32_t(peak) : 0;
    }
};

template <uint32_t Step>
inline void Copy(int32_t* destination, const int32_t* source, uint32_t count)
{
    const uint32_t vectors = VectorSamples<Step>(count);
    for (uint32_t i = 0; i < vectors; i += 4)
        Store(destination + i, LoadStep<Step>(source + size_t(i) * Step));
    Portable::Copy(destination + vectors, source + size_t(vectors) * Step, count - vectors, Step);
}

// A sum that does not clip (the usual case) is stored as it is; a pair of
// vectors with a clipping lane takes the clipping rule.
template <uint32_t Step>
inline void Add(int32_t* destination, const int32_t* source, uint32_t count)
{
    const uint32_t vectors = VectorSamples<Step>(count);
    for (uint32_t i = 0; i < vectors; i += 4) {
        const __m128i a = Load(destination + i);
        const __m128i b = LoadStep<Step>(source + size_t(i) * Step);
        Store(destination + i, SaturatingAdd(a, b));
    }
    Portable::Add(destination + vectors, source + size_t(vectors) * Step, count - vectors, Step);
}

template <uint32_t Step>
inline uint32_t AccumulateWithPeak(int32_t* sum, const int32_t* source, uint32_t count)
{
    const uint32_t vectors = VectorSamples<Step>(count);
    PeakTracker peak;
    for (uint32_t i = 0; i < vectors; i += 4) {
        const __m128i x = LoadStep<Step>(source + size_t(i) * Step);
        Store(sum + i, _mm_add_epi32(Load(sum + i), x));
        peak.Take(x);
    }
    const uint32_t tail = Portable::AccumulateWithPeak(sum + vectors, source + size_t(vectors) * Step,
                                                       count - vectors, Step);
    const uint32_t head = peak.Peak16();
    return head > tail ? head : tail;
}

inline uint32_t Peak16(const int32_t* samples, uint32_t count)
{
    const uint32_t vectors = count & ~3u;
    PeakTracker peak;
    for (uint32_t i = 0; i < vectors; i += 4)
        peak.Take(Load(samples + i));
    const uint32_t head = peak.Peak16();
    const uint32_t tail = Portable::Peak16(samples + vectors, count - vectors);
    return head > tail ? head : tail;
}

inline void Interleave(int32_t* frames, const int32_t* left, const int32_t* right, uint32_t count)
{
    const uint32_t vectors = count & ~3u;
    for (uint32_t i = 0; i < vectors; i += 4) {
        const __m128i l = Load(left + i);
        const __m128i r = Load(right + i);
        Store(frames + 2 * size_t(i), _mm_unpacklo_epi32(l, r));
        Store(frames + 2 * size_t(i) + 4, _mm_unpackhi_epi32(l, r));
    }
    Portable::Interleave(frames + 2 * size_t(vectors), left + vectors, right + vectors, count - vectors);
}

inline void Deinterleave(int32_t* left, int32_t* right, const int32_t* frames, uint32_t count)
{
    const uint32_t vectors = count & ~3u;
    for (uint32_t i = 0; i < vectors; i += 4) {
        const __m128 low = _mm_castsi128_ps(Load(frames + 2 * size_t(i)));
        const __m128 high = _mm_castsi128_ps(Load(frames + 2 * size_t(i) + 4));
        Store(left + i, _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))));
        Store(right + i, _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1))));
    }
    Portable::Deinterleave(left + vectors, right + vectors, frames + 2 * size_t(vectors), count - vectors);
}

} // namespace Sse2
#endif

// destination[i] = source[i * step]. Steps 1 (mono rings, buses) and 2
// (stereo WDM frames) have loops of their own.
inline void Copy(int32_t* __restrict destination, const int32_t* __restrict source, uint32_t count, uint32_t step)
{
    if (count == 0)
        return; // an empty part of a region may have no address
    if (step == 1) {
        std::memcpy(destination, source, size_t(count) * sizeof(int32_t));
        return;
    }
#if defined(PELGAR_SAMPLE_SSE2)
    if (step == 2) {
        Sse2::Copy<2>(destination, source, count);
        return;
    }
#endif
    Portable::Copy(destination, source, count, step);
}

// destination[i] = destination[i] (+) source[i * step]
inline void Add(int32_t* __restrict destination, const int32_t* __restrict source, uint32_t count, uint32_t step)
{
#if defined(PELGAR_SAMPLE_SSE2)
    if (step == 1) {
        Sse2::Add<1>(destination, source, count);
        return;
    }
    if (step == 2) {
        Sse2::Add<2>(destination, source, count);
        return;
    }
#endif
    Portable::Add(destination, source, count, step);
}

// sum[i] += source[i * step], wrapping: for sums SumCannotClip has cleared.
// Returns the largest Magnitude16 of the source's samples (0 for none).
inline uint32_t AccumulateWithPeak(int32_t* __restrict sum, const int32_t* __restrict source, uint32_t count,
                                   uint32_t step)
{
#if defined(PELGAR_SAMPLE_SSE2)
    if (step == 1)
        return Sse2::AccumulateWithPeak<1>(sum, source, count);
    if (step == 2)
        return Sse2::AccumulateWithPeak<2>(sum, source, count);
#endif
    return Portable::AccumulateWithPeak(sum, source, count, step);
}

// destination[i] += source[i], wrapping: for sums SumCannotClip has cleared.
// (A plain loop every compiler vectorises.)
inline void AddWrapping(int32_t* __restrict destination, const int32_t* __restrict source, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        destination[i] = int32_t(uint32_t(destination[i]) + uint32_t(source[i]));
}

// The largest Magnitude16 of `count` samples (0 for none); the meter byte of
// a period is this shifted right by 8.
inline uint32_t Peak16(const int32_t* samples, uint32_t count)
{
#if defined(PELGAR_SAMPLE_SSE2)
    return Sse2::Peak16(samples, count);
#else
    return Portable::Peak16(samples, count);
#endif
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
inline void Interleave(int32_t* __restrict frames, const int32_t* __restrict left, const int32_t* __restrict right,
                       uint32_t count)
{
#if defined(PELGAR_SAMPLE_SSE2)
    Sse2::Interleave(frames, left, right, count);
#else
    Portable::Interleave(frames, left, right, count);
#endif
}

// Interleaved stereo frames into left and right.
inline void Deinterleave(int32_t* __restrict left, int32_t* __restrict right, const int32_t* __restrict frames,
                         uint32_t count)
{
#if defined(PELGAR_SAMPLE_SSE2)
    Sse2::Deinterleave(left, right, frames, count);
#else
    Portable::Deinterleave(left, right, frames, count);
#endif
}

} // namespace SampleMath
