// The two ring formats that cross driver boundaries and the primitives every
// side uses on them.
//
// Positions run over twice the element count, so a full ring (write - read ==
// count) differs from an empty one (write == read). One side advances the
// write position, the other the read position; no lock is taken. A producer
// writes its data, then publishes its position with release semantics; a
// consumer loads the other side's position with acquire semantics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Header of a ring whose data lives elsewhere: the engine's period rings and
// the rings the WDM driver registers for its streams. One element is one frame
// of `Channels` samples.
struct ExternalRing {
    uint32_t Count;         // elements, a power of two
    uint32_t WritePosition; // 0 .. 2*Count-1
    uint32_t ReadPosition;  // 0 .. 2*Count-1
    uint32_t PositionMask;  // 2*Count-1
    uint32_t IndexMask;     // Count-1
    uint32_t ElementSize;   // bytes per element
    uint8_t* Data;          // kernel address of ElementSize*Count bytes
    uint32_t Channels;      // samples per element
    uint32_t Mark;          // engine scratch: elements to release after the period
    uint32_t Reserved40;
    uint32_t Reserved44;
    uint32_t SampleBytes;   // the creator's bytes per client sample
    uint32_t Reserved52;
    uint8_t* End;           // Data + ElementSize*Count
    uint32_t ResetFlag;     // 1 after initialisation and every reset
    uint32_t Reserved68;
    uint64_t Reserved72;
};
static_assert(sizeof(void*) == 8, "the ring layouts are those of a 64-bit system");
static_assert(sizeof(ExternalRing) == 80);
static_assert(offsetof(ExternalRing, WritePosition) == 4);
static_assert(offsetof(ExternalRing, ReadPosition) == 8);
static_assert(offsetof(ExternalRing, PositionMask) == 12);
static_assert(offsetof(ExternalRing, IndexMask) == 16);
static_assert(offsetof(ExternalRing, ElementSize) == 20);
static_assert(offsetof(ExternalRing, Data) == 24);
static_assert(offsetof(ExternalRing, Channels) == 32);
static_assert(offsetof(ExternalRing, Mark) == 36);
static_assert(offsetof(ExternalRing, SampleBytes) == 48);
static_assert(offsetof(ExternalRing, End) == 56);
static_assert(offsetof(ExternalRing, ResetFlag) == 64);

// Header of a ring whose data follows it at DataOffset: the per-channel ASIO
// rings in the shared memory. One element is one sample of one channel.
struct InlineRing {
    uint32_t Count;
    uint32_t WritePosition;
    uint32_t ReadPosition;
    uint32_t PositionMask;
    uint32_t IndexMask;
    uint32_t ElementSize;
    uint32_t DataOffset;    // bytes from the header's start to the data
    uint32_t Mark;
    uint64_t OwnerAddress;  // the data's address in the ASIO driver's process
};
static_assert(sizeof(InlineRing) == 40);
static_assert(offsetof(InlineRing, DataOffset) == 24);
static_assert(offsetof(InlineRing, Mark) == 28);
static_assert(offsetof(InlineRing, OwnerAddress) == 32);

// The layout the ASIO driver uses for its channel rings.
constexpr uint32_t AsioRingCount = 16384;
constexpr uint32_t AsioRingElementSize = 4;
constexpr uint32_t AsioRingDataOffset = sizeof(InlineRing);
constexpr size_t AsioRingBytes = AsioRingDataOffset + size_t(AsioRingCount) * AsioRingElementSize;
static_assert(AsioRingBytes == 65576);

template <typename R>
concept RingHeader = std::is_same_v<R, ExternalRing> || std::is_same_v<R, InlineRing>;

// A region of up to `Count` elements: the part up to the end of the data area,
// then the part that continues at element 0 (SecondCount 0 when it does not wrap).
struct RingRegion {
    uint32_t Count;
    uint8_t* First;
    uint32_t FirstCount;
    uint8_t* Second;
    uint32_t SecondCount;
};

// A ring's shape: everything the index arithmetic needs besides the two
// positions. The primitives that take only a header read it from the header
// at each call (the ring's creator, or a side that trusts it). A side that
// must not trust the header (it lies in memory a client can write) takes the
// shape in once with RingGeometryOf, checks it, keeps its own copy and passes
// that copy with the header: the header's positions are then the only words
// read from it, and every region lies within the copy's data whatever the
// header holds.
struct RingGeometry {
    uint32_t Count;        // elements, a power of two
    uint32_t PositionMask; // 2*Count-1
    uint32_t IndexMask;    // Count-1
    uint32_t ElementSize;  // bytes per element
    uint8_t* Data;         // ElementSize*Count bytes
};

namespace ring_detail {
inline uint32_t Load(const uint32_t& word)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_acquire);
}
inline void Store(uint32_t& word, uint32_t value)
{
    std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
}
// A shape word, read whole and once (the other side may be changing it).
template <typename T>
inline T LoadOnce(const T& word)
{
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}
constexpr bool IsPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }
} // namespace ring_detail

inline uint8_t* RingData(const ExternalRing* ring) { return ring_detail::LoadOnce(ring->Data); }
inline uint8_t* RingData(const InlineRing* ring)
{
    return reinterpret_cast<uint8_t*>(const_cast<InlineRing*>(ring)) + ring_detail::LoadOnce(ring->DataOffset);
}

// The header's shape as it reads now, each word read once.
template <RingHeader R>
inline RingGeometry RingGeometryOf(const R* ring)
{
    return RingGeometry{ring_detail::LoadOnce(ring->Count), ring_detail::LoadOnce(ring->PositionMask),
                        ring_detail::LoadOnce(ring->IndexMask), ring_detail::LoadOnce(ring->ElementSize),
                        RingData(ring)};
}

// Sets up an ExternalRing over `data` and clears the data. Fails with -1, and
// changes nothing, unless count is a power of two (at most 2^31).
inline int RingInitialize(ExternalRing* ring, uint32_t elementSize, uint32_t count, void* data,
                          uint32_t channels, uint32_t sampleBytes)
{
    if (!ring_detail::IsPowerOfTwo(count) || count > (1u << 31))
        return -1;
    std::memset(ring, 0, sizeof(*ring));
    ring->Count = count;
    ring->PositionMask = 2 * count - 1;
    ring->IndexMask = count - 1;
    ring->ElementSize = elementSize;
    ring->Data = static_cast<uint8_t*>(data);
    ring->End = ring->Data + size_t(elementSize) * count;
    ring->Channels = channels;
    ring->SampleBytes = sampleBytes;
    ring->ResetFlag = 1;
    std::memset(data, 0, size_t(elementSize) * count);
    return 0;
}

// Sets up an InlineRing whose data starts dataOffset bytes after the header,
// and clears the data. Same failure rule as above.
inline int RingInitialize(InlineRing* ring, uint32_t elementSize, uint32_t count,
                          uint32_t dataOffset, uint64_t ownerAddress)
{
    if (!ring_detail::IsPowerOfTwo(count) || count > (1u << 31) || dataOffset < sizeof(InlineRing))
        return -1;
    std::memset(ring, 0, sizeof(*ring));
    ring->Count = count;
    ring->PositionMask = 2 * count - 1;
    ring->IndexMask = count - 1;
    ring->ElementSize = elementSize;
    ring->DataOffset = dataOffset;
    ring->OwnerAddress = ownerAddress;
    std::memset(RingData(ring), 0, size_t(elementSize) * count);
    return 0;
}

namespace ring_detail {
// Elements held between two positions. Positions that claim more than the
// ring holds (a header the other side has damaged) count as a full ring, so
// no region ever extends past the data.
inline uint32_t Fill(const RingGeometry& shape, uint32_t write, uint32_t read)
{
    const uint32_t fill = (write - read) & shape.PositionMask;
    return fill < shape.Count ? fill : shape.Count;
}

// k elements (at most Count) from `position` on.
inline RingRegion Region(const RingGeometry& shape, uint32_t position, uint32_t k)
{
    const uint32_t index = position & shape.IndexMask;
    RingRegion region{k, shape.Data + size_t(index) * shape.ElementSize, k, shape.Data, 0};
    if (k > shape.Count - index) {
        region.FirstCount = shape.Count - index;
        region.SecondCount = k - region.FirstCount;
    }
    return region;
}
} // namespace ring_detail

// --- With the caller's own copy of the shape: each operation reads each
// position of the header once and nothing else of it.

template <RingHeader R>
inline int32_t RingFill(const RingGeometry& shape, const R* ring)
{
    return int32_t(ring_detail::Fill(shape, ring_detail::Load(ring->WritePosition),
                                     ring_detail::Load(ring->ReadPosition)));
}

template <RingHeader R>
inline int32_t RingFree(const RingGeometry& shape, const R* ring)
{
    return int32_t(shape.Count) - RingFill(shape, ring);
}

template <RingHeader R>
inline RingRegion RingReadRegion(const RingGeometry& shape, const R* ring, uint32_t n)
{
    const uint32_t read = ring_detail::Load(ring->ReadPosition);
    const uint32_t fill = ring_detail::Fill(shape, ring_detail::Load(ring->WritePosition), read);
    return ring_detail::Region(shape, read, n < fill ? n : fill);
}

template <RingHeader R>
inline RingRegion RingWriteRegion(const RingGeometry& shape, const R* ring, uint32_t n)
{
    const uint32_t write = ring_detail::Load(ring->WritePosition);
    const uint32_t room = shape.Count - ring_detail::Fill(shape, write, ring_detail::Load(ring->ReadPosition));
    return ring_detail::Region(shape, write, n < room ? n : room);
}

template <RingHeader R>
inline void RingAdvanceRead(const RingGeometry& shape, R* ring, uint32_t k)
{
    ring_detail::Store(ring->ReadPosition, (ring_detail::Load(ring->ReadPosition) + k) & shape.PositionMask);
}

template <RingHeader R>
inline void RingAdvanceWrite(const RingGeometry& shape, R* ring, uint32_t k)
{
    ring_detail::Store(ring->WritePosition, (ring_detail::Load(ring->WritePosition) + k) & shape.PositionMask);
}

// Sets the whole data area to silence.
inline void RingClear(const RingGeometry& shape)
{
    std::memset(shape.Data, 0, size_t(shape.ElementSize) * shape.Count);
}

// --- With the shape read from the header at each call.

// Elements held; -1 for a missing ring.
template <RingHeader R>
inline int32_t RingFill(const R* ring)
{
    return ring == nullptr ? -1 : RingFill(RingGeometryOf(ring), ring);
}

// Elements that can still be written; -1 for a missing ring.
template <RingHeader R>
inline int32_t RingFree(const R* ring)
{
    return ring == nullptr ? -1 : RingFree(RingGeometryOf(ring), ring);
}

// Up to n elements at the read position.
template <RingHeader R>
inline RingRegion RingReadRegion(const R* ring, uint32_t n)
{
    return RingReadRegion(RingGeometryOf(ring), ring, n);
}

// Up to n free elements at the write position.
template <RingHeader R>
inline RingRegion RingWriteRegion(const R* ring, uint32_t n)
{
    return RingWriteRegion(RingGeometryOf(ring), ring, n);
}

template <RingHeader R>
inline void RingAdvanceRead(R* ring, uint32_t k)
{
    RingAdvanceRead(RingGeometryOf(ring), ring, k);
}

template <RingHeader R>
inline void RingAdvanceWrite(R* ring, uint32_t k)
{
    RingAdvanceWrite(RingGeometryOf(ring), ring, k);
}

// Empties the ring; an ExternalRing also raises its reset flag for its owner.
template <RingHeader R>
inline void RingReset(R* ring)
{
    ring_detail::Store(ring->ReadPosition, 0);
    ring_detail::Store(ring->WritePosition, 0);
    if constexpr (std::is_same_v<R, ExternalRing>)
        ring_detail::Store(ring->ResetFlag, 1);
}

// Sets the whole data area to silence.
template <RingHeader R>
inline void RingClear(R* ring)
{
    RingClear(RingGeometryOf(ring));
}

// Copies n elements from `source` into a region (which holds at least n).
inline void RingCopyIn(const RingRegion& region, const void* source, uint32_t n, uint32_t elementSize)
{
    const uint32_t first = n < region.FirstCount ? n : region.FirstCount;
    std::memcpy(region.First, source, size_t(first) * elementSize);
    if (n > first)
        std::memcpy(region.Second, static_cast<const uint8_t*>(source) + size_t(first) * elementSize,
                    size_t(n - first) * elementSize);
}

// Copies n elements out of a region (which holds at least n) into `destination`.
inline void RingCopyOut(const RingRegion& region, void* destination, uint32_t n, uint32_t elementSize)
{
    const uint32_t first = n < region.FirstCount ? n : region.FirstCount;
    std::memcpy(destination, region.First, size_t(first) * elementSize);
    if (n > first)
        std::memcpy(static_cast<uint8_t*>(destination) + size_t(first) * elementSize, region.Second,
                    size_t(n - first) * elementSize);
}
