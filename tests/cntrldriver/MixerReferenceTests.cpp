// The mixer against a plain model of the same rules, written sample by sample
// with modular positions and no ring primitives, over many random route
// tables, masks, ring positions and fills, at periods from 32 frames to the
// largest (the vector loops and their tails), with loud rings (sums that
// clip) and quiet ones (folds the engine sums in one go).
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>

#include "CntrlDriver/SampleMath.h"
#include "EngineHarness.h"

namespace {

using namespace enginetest;

// Clamps a 64-bit sum into the int32 range, so 0x70000000 + 0x70000000 = 0xE0000000 gives
// INT32_MAX and INT32_MIN - 1 gives INT32_MIN; every model sum goes through it.
int32_t Saturate(int64_t sum) { return int32_t(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX)); }

// Positions run modulo 2 * count, so a fill of count (full) differs from 0 (empty); Index masks
// with count - 1, so count must be a power of two. With count 128, read 250 and write 10, Fill is
// (10 - 250) & 255 = 16 and Index(250, 0) is 122.
struct ModelRing {
    std::vector<int32_t> data;
    uint32_t count = 0, channels = 1, read = 0, write = 0;
    uint32_t Fill() const { return (write - read) & (2 * count - 1); }
    uint32_t Index(uint32_t position, uint32_t i) const { return (position + i) & (count - 1); }
};

// Ten slots with a fixed 2048-sample stride whatever the period; read and write run modulo 10, and
// read == write means no period is published. The carry holds inputs summed for the bus while
// nothing published waits.
struct ModelBus {
    std::vector<int32_t> slots = std::vector<int32_t>(10 * 2048);
    std::vector<int32_t> carry = std::vector<int32_t>(2048);
    bool carryPending = false;
    uint32_t read = 0, write = 0;
    int32_t* Slot(uint32_t index) { return slots.data() + index * 2048; }
};

// Everything the mixer reads and writes, as plain values.
struct Model {
    // Frames per period; every source, slot and mixed period uses this length.
    uint32_t period = 0;
    // Mix drops a period once mixRing holds this many.
    uint32_t mixCapacity = 0;
    std::vector<std::vector<int32_t>> mixRing; // committed periods, oldest first
    // Six-bit channel masks per group; index 0 is read by Mix and index 1 by Distribute.
    uint32_t masks[4][2] = {};
    SettingsRecord settings{};
    StatusBlock status{};
    int asioEvents = 0;
    bool silenceAsioOutputs = false; // the playback side's, before its next period
    ModelBus buses[24];
    std::vector<ModelRing> rings;      // storage
    int wdm[2][2][6];                  // index into rings or -1
    int asio[2][6];

    // Bus b has a reader: its capture channel runs with RecordFromBus set.
    bool Read(int32_t b) const
    {
        // Bus b is group b / 6, channel b % 6; bus 8, for example, is read only when bit 2 of
        // group 1's second mask is set and route [1][2] records from the bus.
        return (masks[b / 6][1] & (1u << (b % 6))) != 0 && settings.Routes[b / 6][b % 6].RecordFromBus != 0;
    }
    // The bus an entry feeds: only one that has a reader.
    int32_t FedBus(const RouteEntry& e) const
    {
        // Build draws BusGroup from -1 to 4 and BusChannel from -1 to 6, so out-of-range entries
        // reach this check and feed nothing.
        if (e.Enabled == 0 || e.BusGroup < 0 || e.BusGroup > 3 || e.BusChannel < 0 || e.BusChannel > 5)
            return -1;
        const int32_t b = e.BusGroup * 6 + e.BusChannel;
        return Read(b) ? b : -1;
    }
    // Only the value 1 excludes; the drawn values -1, 0 and 2 leave the channel in the direct mix.
    static bool Exclusive(const RouteEntry& e) { return e.Enabled != 0 && e.Exclusive == 1; }

    // Fills s with one period of playback channel c of group g and returns how many samples are
    // valid. The read advance goes into marks and is applied only at the end of Mix, so a ring
    // read twice (both channels of a stereo ring, or again in the fold pass) gives the same
    // samples each time. Group 3 always yields silence.
    uint32_t Source(uint32_t g, uint32_t c, std::vector<int32_t>& s, std::map<int, uint32_t>& marks)
    {
        s.assign(period, 0);
        if (g < 2) {
            const int r = wdm[g][0][c];
            // A WDM source plays only a whole period; a short fill yields nothing and leaves the
            // ring as it is.
            if (r < 0 || rings[r].Fill() < period)
                return 0;
            ModelRing& ring = rings[r];
            // Channel parity picks the interleaved sample, clamped to sample 0 on a mono ring, so
            // both channels of a mono ring read the same value.
            const uint32_t sample = std::min(c & 1, ring.channels - 1);
            for (uint32_t i = 0; i < period; ++i)
                s[i] = ring.data[ring.Index(ring.read, i) * ring.channels + sample];
            // Assignment, not addition: two channels sharing a ring advance it by one period, not
            // two.
            marks[r] = period;
            return period;
        }
        if (g == 2) {
            const int r = asio[0][c];
            if (r < 0)
                return 0;
            ModelRing& ring = rings[r];
            // An ASIO ring may play a partial period; samples past n stay zero. With fill 20 at
            // period 32, n is 20.
            const uint32_t n = std::min(ring.Fill(), period);
            for (uint32_t i = 0; i < n; ++i)
                s[i] = ring.data[ring.Index(ring.read, i)];
            if (n != 0)
                marks[r] = n;
            return n;
        }
        return 0;
    }

    // ~x maps a negative sample to its magnitude less one without overflowing on INT32_MIN; the
    // top byte is kept. 0x60000000 gives 0x60, -0x60000000 gives 0x5F.
    static uint8_t Peak(const std::vector<int32_t>& v)
    {
        int32_t peak = 0;
        for (int32_t x : v)
            peak = std::max(peak, x < 0 ? ~x : x);
        return uint8_t(peak >> 24);
    }

    // Zeroes the whole data of each registered ASIO playback ring and, unless the ring is full,
    // moves its write position one step on.
    void SilenceAsioOutputs()
    {
        for (uint32_t c = 0; c < 6; ++c) {
            if (asio[0][c] < 0)
                continue;
            ModelRing& ring = rings[asio[0][c]];
            std::fill(ring.data.begin(), ring.data.end(), 0);
            if (ring.Fill() < ring.count)
                ring.write = (ring.write + 1) & (2 * ring.count - 1);
        }
    }

    // One playback period: the requests the capture side left, then the mix.
    void PlaybackPeriod()
    {
        // The request set by Distribute when KeepAlive runs out is served once, then cleared.
        if (silenceAsioOutputs)
            SilenceAsioOutputs();
        silenceAsioOutputs = false;
        Mix();
    }

    void Mix()
    {
        // Buses that group 3's input routes feed count as fed before any stream runs, so they
        // publish a period even when no playback channel writes them.
        int feeds[24] = {};
        for (uint32_t i = 0; i < 2; ++i)
            if (FedBus(settings.Routes[3][i]) >= 0)
                ++feeds[FedBus(settings.Routes[3][i])];
        std::vector<int32_t> out[2] = {std::vector<int32_t>(period, 0), std::vector<int32_t>(period, 0)};
        std::map<int, uint32_t> marks;
        bool written[24] = {};
        int outputs[2] = {};
        std::vector<int32_t> s;
        for (uint32_t g = 0; g < 4; ++g) {
            for (uint32_t c = 0; c < 6; ++c) {
                // Only started playback channels mix.
                if ((masks[g][0] & (1u << c)) == 0)
                    continue;
                const uint32_t n = Source(g, c, s, marks);
                const RouteEntry& e = settings.Routes[g][c];
                // Channels 0 and 1 of every group go straight to the left and right output. The
                // first contributor copies and later ones add with clipping; the count rises even
                // for an exclusive or empty source, so the next one adds onto zeros.
                if (c < 2) {
                    ++outputs[c];
                    if (!Exclusive(e))
                        for (uint32_t i = 0; i < n; ++i)
                            out[c][i] = outputs[c] == 1 ? s[i] : Saturate(int64_t(out[c][i]) + s[i]);
                }
                const int32_t b = FedBus(e);
                if (b >= 0) {
                    // Each writer this period works on the slot at the bus's write index.
                    int32_t* slot = buses[b].Slot(buses[b].write);
                    ++feeds[b];
                    const bool firstWrite = !written[b];
                    written[b] = true;
                    // The first writer sets the whole period, zero past its n samples, so no stale
                    // slot data survives; later writers add with clipping over their own n samples
                    // only.
                    if (firstWrite)
                        for (uint32_t i = 0; i < period; ++i)
                            slot[i] = i < n ? s[i] : 0;
                    else
                        for (uint32_t i = 0; i < n; ++i)
                            slot[i] = Saturate(int64_t(slot[i]) + s[i]);
                }
            }
        }
        if (status.MetersEnabled != 0)
            for (uint32_t c = 0; c < 2; ++c)
                status.PlaybackMeters[c] = Peak(out[c]);
        // A bus only the inputs feed publishes silence; a full bus keeps its
        // write slot.
        for (uint32_t b = 0; b < 24; ++b)
            if (feeds[b] != 0) {
                // Fed only by inputs, the slot is zeroed so the published period is silence.
                if (!written[b])
                    std::fill(buses[b].Slot(buses[b].write), buses[b].Slot(buses[b].write) + period, 0);
                // A full bus, with write one behind read modulo 10, does not advance, and the next
                // period overwrites the same write slot.
                if ((buses[b].write + 1) % 10 != buses[b].read)
                    buses[b].write = (buses[b].write + 1) % 10;
            }
        // The fold counters run over both pairs: a second pair adds to what
        // the first one folded.
        int counters[2] = {};
        // A counter starts above zero for each group whose channel 0 (or 1) is started, so a
        // folded source then adds to the direct mix. With none started, the first folded source
        // copies over the zeros.
        for (uint32_t g = 0; g < 4; ++g) {
            if (masks[g][0] & 1)
                counters[0] += 3;
            if (masks[g][0] & 2)
                counters[1] += 3;
        }
        // f = 2 folds channels 2 and 3 into left and right; f = 4 folds channels 4 and 5, each
        // pair under its own setting.
        for (uint32_t f : {2u, 4u}) {
            if ((f == 2 ? settings.FoldChannels3And4 : settings.FoldChannels5And6) == 0)
                continue;
            // Folding takes only groups 0 and 2.
            for (uint32_t g : {0u, 2u}) {
                for (uint32_t k = 0; k < 2; ++k) {
                    const uint32_t c = f + k;
                    if ((masks[g][0] & (1u << c)) == 0)
                        continue;
                    // Source runs again here; rings already read in the first pass give the same
                    // samples, since marks are applied only at the end.
                    const uint32_t n = Source(g, c, s, marks);
                    // An empty source is skipped without raising the counter, so a later source
                    // still copies when it is the first one.
                    if (n == 0)
                        continue;
                    ++counters[k];
                    if (!Exclusive(settings.Routes[g][c]))
                        for (uint32_t i = 0; i < n; ++i)
                            out[k][i] = counters[k] == 1 ? s[i] : Saturate(int64_t(out[k][i]) + s[i]);
                }
            }
        }
        // Left and right are interleaved into one period of 2 * period samples, or dropped when
        // the ring is at capacity.
        if (mixRing.size() < mixCapacity) {
            std::vector<int32_t> frames(2 * period);
            for (uint32_t i = 0; i < period; ++i) {
                frames[2 * i] = out[0][i];
                frames[2 * i + 1] = out[1][i];
            }
            mixRing.push_back(frames);
        }
        // Each ring read during this period moves once, by the larger amount recorded for it.
        for (auto [r, n] : marks)
            rings[r].read = (rings[r].read + n) & (2 * rings[r].count - 1);
    }

    // Splits one captured period into the two hardware channels. It resets buses nobody reads,
    // hands each started capture channel either its hardware channel or a bus period, then adds
    // the hardware inputs into the buses. It ends with the ASIO frame counter and the keep-alive
    // countdown.
    void Distribute(const std::vector<int32_t>& frames)
    {
        std::vector<int32_t> hw[2] = {std::vector<int32_t>(period), std::vector<int32_t>(period)};
        for (uint32_t i = 0; i < period; ++i) {
            hw[0][i] = frames[2 * i];
            hw[1][i] = frames[2 * i + 1];
        }
        if (status.MetersEnabled != 0)
            for (uint32_t c = 0; c < 2; ++c)
                status.CaptureMeters[c] = Peak(hw[c]);
        // A bus without a reader keeps nothing.
        for (int32_t b = 0; b < 24; ++b)
            if (!Read(b)) {
                // Without a reader, anything published or carried is thrown away.
                buses[b].read = buses[b].write;
                buses[b].carryPending = false;
            }
        for (uint32_t g = 0; g < 4; ++g) {
            for (uint32_t c = 0; c < 6; ++c) {
                if ((masks[g][1] & (1u << c)) == 0)
                    continue;
                const bool fromBus = settings.Routes[g][c].RecordFromBus != 0;
                // Channel parity picks the hardware side: even channels take left, odd take right.
                std::vector<int32_t> s = hw[c & 1];
                if (fromBus) {
                    // A published period (read != write) plus the inputs carried
                    // for it; without one, the carried inputs alone.
                    ModelBus& bus = buses[g * 6 + c];
                    s.assign(period, 0);
                    if (bus.read != bus.write) {
                        int32_t* slot = bus.Slot(bus.read);
                        for (uint32_t i = 0; i < period; ++i) {
                            // The carry is added into the published slot in place, so the slot
                            // keeps the sum after being read.
                            slot[i] = bus.carryPending ? Saturate(int64_t(slot[i]) + bus.carry[i]) : slot[i];
                            s[i] = slot[i];
                        }
                        bus.read = (bus.read + 1) % 10;
                    } else if (bus.carryPending) {
                        s.assign(bus.carry.begin(), bus.carry.begin() + period);
                    }
                    bus.carryPending = false;
                }
                // ASIO capture takes as much of the period as fits. Channels 2 to 5 that don't
                // record from a bus write zeros, but the write still moves by k.
                if (g == 2 && asio[1][c] >= 0) {
                    ModelRing& ring = rings[asio[1][c]];
                    const uint32_t room = ring.count - ring.Fill();
                    const uint32_t k = std::min(room, period);
                    for (uint32_t i = 0; i < k; ++i)
                        ring.data[ring.Index(ring.write, i)] = c < 2 || fromBus ? s[i] : 0;
                    ring.write = (ring.write + k) & (2 * ring.count - 1);
                } else if (g < 2 && wdm[g][1][c] >= 0) {
                    ModelRing& ring = rings[wdm[g][1][c]];
                    // WDM capture needs room for a whole period; a channel without it writes
                    // nothing.
                    if (ring.count - ring.Fill() >= period) {
                        const uint32_t n = ring.channels;
                        if (c < 2 || fromBus)
                            for (uint32_t i = 0; i < period; ++i)
                                ring.data[ring.Index(ring.write, i) * n + c % n] = s[i];
                        // The write moves only on channel n - 1: channel 1 of a stereo ring,
                        // channel 0 of a mono one.
                        if (c == n - 1)
                            ring.write = (ring.write + period) & (2 * ring.count - 1);
                    }
                }
            }
        }
        // This runs after the capture channels have read, so this period's inputs reach only the
        // next reader.
        int feeds[24] = {};
        for (uint32_t i = 0; i < 2; ++i) {
            const int32_t b = FedBus(settings.Routes[3][i]);
            if (b < 0)
                continue;
            ModelBus& bus = buses[b];
            const bool first = ++feeds[b] == 1;
            // With a published period still unread, the inputs are added into the oldest one.
            // Otherwise they go to the carry: the first input this period copies and the second
            // adds with clipping.
            if (bus.read != bus.write) {
                int32_t* slot = bus.Slot(bus.read);
                for (uint32_t k = 0; k < period; ++k)
                    slot[k] = Saturate(int64_t(slot[k]) + hw[i][k]);
            } else {
                for (uint32_t k = 0; k < period; ++k)
                    bus.carry[k] = first ? hw[i][k] : Saturate(int64_t(bus.carry[k]) + hw[i][k]);
                bus.carryPending = true;
            }
        }
        // ASIO runs when any group 2 channel is started in either direction.
        const bool asioRuns = (masks[2][0] | masks[2][1]) != 0;
        if (asioRuns) {
            // Any started ASIO capture channel holds the counter at zero; otherwise it grows by
            // one period.
            status.FramesElapsed = masks[2][1] != 0 ? 0 : status.FramesElapsed + period;
            ++asioEvents;
        }
        // A nonzero KeepAlive counts down on every capture period, with or without ASIO. When it
        // reaches zero while ASIO runs, the next playback period silences the ASIO outputs.
        if (status.KeepAlive != 0 && --status.KeepAlive == 0 && asioRuns)
            silenceAsioOutputs = true;
    }
};

class MixerAgainstModel : public EngineFixture {
protected:
    // Reseeded in Build, so each trial depends only on its seed.
    std::mt19937 random{0};
    std::vector<std::unique_ptr<WdmRing>> wdmRings;
    std::vector<std::unique_ptr<AsioRing>> asioRings;
    // Maps a model ring to its engine ring: which vector holds it and at what index.
    std::vector<std::pair<bool, size_t>> ringOfModel; // (is ASIO, index) per model ring
    Model model;

    // Build reads this through AddRing and Sample.
    bool quiet = false; // the trial's rings mostly without clipping sums

    uint32_t Uniform(uint32_t below) { return std::uniform_int_distribution<uint32_t>(0, below - 1)(random); }
    bool Chance(uint32_t percent) { return Uniform(100) < percent; }
    int32_t Sample()
    {
        // Quiet samples lie in [-2^26, 2^26), so sums of a few sources stay well inside int32.
        if (quiet)
            return int32_t(Uniform(1u << 27)) - (1 << 26);
        // Loud samples are any 32-bit value, about +0x60000000 or -0x60000000 (two of which clip
        // when summed), or small values within ±2^15.
        switch (Uniform(4)) {
        case 0: return int32_t(random());
        case 1: return 0x60000000 + int32_t(Uniform(1 << 20));
        case 2: return int32_t(0xA0000000) - int32_t(Uniform(1 << 20));
        default: return int32_t(Uniform(1 << 16)) - (1 << 15);
        }
    }

    // Sets up one trial in the engine and the model with equal values. Masks are set first, then
    // routes and status, then rings and bus contents.
    void Build(uint32_t seed)
    {
        random.seed(seed);
        // A few trials at long periods (the model is slow there).
        const uint32_t periods[] = {32, 48, 64};
        // Seeds divisible by 30 give 2048 frames and seeds of the form 30k + 15 give 333, a length
        // that leaves a tail. The rest pick 32, 48 or 64.
        const uint32_t period = seed % 30 == 0 ? 2048 : seed % 30 == 15 ? 333 : periods[Uniform(3)];
        // Both sizes are powers of two at least twice the period: 128 ≥ 2 × 64 and 4096 ≥ 2 ×
        // 2048.
        const uint32_t ringCount = period <= 64 ? 128 : 4096; // at least two periods
        Prepare(48000, period);
        model.period = period;
        // The model drops mixed periods exactly when the engine's mix ring would be full.
        model.mixCapacity = buffers.PlaybackMixRing()->Count;

        // Masks first: starting an ASIO channel resets its ring.
        for (uint32_t g = 0; g < 4; ++g)
            for (uint32_t d = 0; d < 2; ++d) {
                // Any of the 64 masks; the engine must report back exactly the bits that were
                // started.
                model.masks[g][d] = Uniform(64);
                for (uint32_t c = 0; c < 6; ++c)
                    if (model.masks[g][d] & (1u << c))
                        Start(g, d, c);
                ASSERT_EQ(mixer.StreamMask(g, d), model.masks[g][d]);
            }
        for (auto& row : settings.Routes)
            for (RouteEntry& e : row) {
                e.Enabled = Chance(50) ? 1 : 0;
                e.RecordFromBus = Chance(50) ? 1 : 0;
                // Ranges reach one past each bound on both sides, and Exclusive takes -1 to 2, to
                // exercise the checks in FedBus and Exclusive.
                e.BusGroup = int32_t(Uniform(6)) - 1;
                e.BusChannel = int32_t(Uniform(8)) - 1;
                e.Exclusive = int32_t(Uniform(4)) - 1;
            }
        settings.FoldChannels3And4 = Chance(50);
        settings.FoldChannels5And6 = Chance(50);
        status.MetersEnabled = Chance(80);
        // From 0 to 3, so the countdown can reach zero within a trial.
        status.KeepAlive = Uniform(4);
        status.FramesElapsed = Uniform(1000);
        owner.asioEvents = 0;

        for (auto& group : model.wdm)
            for (auto& direction : group)
                for (int& r : direction)
                    r = -1;
        for (auto& direction : model.asio)
            for (int& r : direction)
                r = -1;
        // WDM stereo streams: group 0 slots 0 to 2, group 1 one stream on channels 0 and 1.
        for (uint32_t g = 0; g < 2; ++g)
            for (uint32_t d = 0; d < 2; ++d)
                for (uint32_t slot = 0; slot < (g == 0 ? 3u : 1u); ++slot) {
                    if (!Chance(80))
                        continue;
                    // 15% of WDM rings are mono; the same ring is registered on both channels of
                    // its pair.
                    const int r = AddRing(false, Chance(15) ? 1 : 2, ringCount, d == DirectionPlayback);
                    for (uint32_t c = 2 * slot; c < 2 * slot + 2; ++c) {
                        model.wdm[g][d][c] = r;
                        ASSERT_TRUE(mixer.RegisterWdmRing(g, d, c, &wdmRings[ringOfModel[r].second]->header));
                    }
                }
        for (uint32_t d = 0; d < 2; ++d)
            for (uint32_t c = 0; c < 6; ++c) {
                if (!Chance(80))
                    continue;
                // ASIO rings are mono and twice as long as WDM rings.
                const int r = AddRing(true, 1, 2 * ringCount, d == DirectionPlayback);
                model.asio[d][c] = r;
                AsioRing& ring = *asioRings[ringOfModel[r].second];
                ASSERT_TRUE(mixer.RegisterAsioRing(d, c, ring.header, ring.Extent()));
            }
        for (uint32_t b = 0; b < 24; ++b)
            for (uint32_t i = 0; i < 10 * period; ++i) {
                const uint32_t slot = i / period, k = i % period;
                // Each slot gets the same sample in engine and model, non-zero one time in five;
                // only the first period of each slot is seeded, and only that part is compared.
                model.buses[b].Slot(slot)[k] = mixer.Bus(b / 6, b % 6).Slot(slot)[k] = Chance(20) ? Sample() : 0;
            }
        // Copied after every field is drawn, so the model starts from the engine's exact settings
        // and status.
        model.settings = settings;
        model.status = status;
    }

    // A ring with random data, position and fill, in the engine and in the model.
    int AddRing(bool isAsio, uint32_t channels, uint32_t count, bool playback)
    {
        ModelRing ring;
        ring.count = count;
        ring.channels = channels;
        ring.data.resize(size_t(count) * channels);
        // In a quiet trial a few rings are loud all the same.
        const bool trialQuiet = quiet;
        // In a quiet trial 15% of rings are drawn loud; the trial's value is restored afterwards.
        quiet = trialQuiet && !Chance(15);
        for (int32_t& x : ring.data)
            x = Sample();
        quiet = trialQuiet;
        // The read position is anywhere in [0, 2 * count), wrapped or not.
        ring.read = Uniform(2 * count);
        // Playback rings are full 30% of the time so WDM periods play; otherwise the fill is
        // anything from 0 to count. With count 128, read 200 and fill 100, write is 300 & 255 =
        // 44.
        const uint32_t fill = playback ? (Chance(30) ? count : Uniform(count + 1)) : Uniform(count + 1);
        ring.write = (ring.read + fill) & (2 * count - 1);
        if (isAsio) {
            asioRings.push_back(std::make_unique<AsioRing>(count));
            InlineRing* header = asioRings.back()->header;
            // Four bytes per sample over the whole ring.
            std::memcpy(RingData(header), ring.data.data(), ring.data.size() * 4);
            header->ReadPosition = ring.read;
            header->WritePosition = ring.write;
            ringOfModel.emplace_back(true, asioRings.size() - 1);
        } else {
            wdmRings.push_back(std::make_unique<WdmRing>(channels, count));
            WdmRing& engineRing = *wdmRings.back();
            engineRing.data = ring.data;
            engineRing.header.ReadPosition = ring.read;
            engineRing.header.WritePosition = ring.write;
            ringOfModel.emplace_back(false, wdmRings.size() - 1);
        }
        model.rings.push_back(ring);
        // Model index of the new ring; it matches its ringOfModel entry.
        return int(model.rings.size() - 1);
    }

    // Asserts that every ring's data and positions, each bus's indices and seeded slot contents,
    // and the mixed periods still queued all match. It also checks playback meters, frame counter,
    // keep-alive and event count. The capture meters are not compared.
    void Compare()
    {
        for (size_t r = 0; r < model.rings.size(); ++r) {
            SCOPED_TRACE(testing::Message() << "ring " << r);
            const ModelRing& expected = model.rings[r];
            if (ringOfModel[r].first) {
                const InlineRing* header = asioRings[ringOfModel[r].second]->header;
                const auto* data = reinterpret_cast<const int32_t*>(RingData(header));
                // ASIO rings are mono, so count samples cover the whole ring.
                ASSERT_EQ(std::vector<int32_t>(data, data + expected.count), expected.data);
                ASSERT_EQ(header->ReadPosition, expected.read);
                ASSERT_EQ(header->WritePosition, expected.write);
            } else {
                const WdmRing& ring = *wdmRings[ringOfModel[r].second];
                ASSERT_EQ(ring.data, expected.data);
                ASSERT_EQ(ring.header.ReadPosition, expected.read);
                ASSERT_EQ(ring.header.WritePosition, expected.write);
            }
        }
        for (uint32_t b = 0; b < 24; ++b) {
            SCOPED_TRACE(testing::Message() << "bus " << b);
            RouteBus& bus = mixer.Bus(b / 6, b % 6);
            ASSERT_EQ(bus.ReadIndex(), model.buses[b].read);
            ASSERT_EQ(bus.WriteIndex(), model.buses[b].write);
            for (uint32_t slot = 0; slot < 10; ++slot)
                ASSERT_EQ(std::vector<int32_t>(bus.Slot(slot), bus.Slot(slot) + model.period),
                          std::vector<int32_t>(model.buses[b].Slot(slot), model.buses[b].Slot(slot) + model.period))
                    << "slot " << slot;
        }
        ExternalRing* mix = buffers.PlaybackMixRing();
        ASSERT_EQ(uint32_t(RingFill(mix)), model.mixRing.size());
        for (uint32_t e = 0; e < model.mixRing.size(); ++e) {
            // Queued element e sits e places after the engine's read position, masked to the ring.
            const auto* frames = reinterpret_cast<const int32_t*>(mix->Data + ((mix->ReadPosition + e) & mix->IndexMask) * mix->ElementSize);
            ASSERT_EQ(std::vector<int32_t>(frames, frames + 2 * model.period), model.mixRing[e]) << "mixed period " << e;
        }
        ASSERT_EQ(std::memcmp(status.PlaybackMeters, model.status.PlaybackMeters, 12), 0);
        ASSERT_EQ(status.FramesElapsed, model.status.FramesElapsed);
        ASSERT_EQ(status.KeepAlive, model.status.KeepAlive);
        ASSERT_EQ(owner.asioEvents, model.asioEvents);
    }
};

// Runs 300 seeded trials, each with a random run of playback periods, capture periods and taken
// mix periods, and compares after every step.
TEST_F(MixerAgainstModel, RandomTablesMasksAndFillsGiveTheModelsResult)
{
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // A fresh engine state per trial.
        mixer.ClearStreamMasks();
        mixer.FreeBuses();
        for (uint32_t d = 0; d < 2; ++d)
            for (uint32_t c = 0; c < 6; ++c) {
                mixer.RegisterWdmRing(WdmGroup, d, c, nullptr);
                mixer.RegisterWdmRing(WdmAltGroup, d, c, nullptr);
                mixer.RegisterAsioRing(d, c, nullptr, 0);
            }
        // A request the last trial left to the playback side goes with it.
        ASSERT_TRUE(mixer.BeginPeriodWork(DirectionPlayback));
        mixer.EndPeriodWork(DirectionPlayback);
        wdmRings.clear();
        asioRings.clear();
        ringOfModel.clear();
        model = Model{};
        settings = SettingsRules::DefaultSettings();
        status = StatusBlock{};
        // Even seeds are quiet trials.
        quiet = seed % 2 == 0;
        Build(seed);
        if (HasFatalFailure())
            return;
        // Fewer steps at 333 and 2048 frames.
        const uint32_t steps = model.period > 64 ? 12 : 24;
        for (uint32_t step = 0; step < steps; ++step) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            // Half the steps mix a playback period, four in ten distribute a capture period and
            // one in ten takes a mixed period.
            const uint32_t op = Uniform(10);
            if (op < 5) {
                // As the playback completion runs it: inside the side's gate.
                ASSERT_TRUE(mixer.BeginPeriodWork(DirectionPlayback));
                mixer.MixPlaybackPeriod();
                mixer.EndPeriodWork(DirectionPlayback);
                model.PlaybackPeriod();
            } else if (op < 9) {
                std::vector<int32_t> frames(2 * model.period);
                for (int32_t& x : frames)
                    x = Sample();
                mixer.DistributeCapturePeriod(frames.data());
                model.Distribute(frames);
            } else if (!model.mixRing.empty()) {
                // Only when the model holds one; the engine's ring then has one too, as Compare
                // asserts.
                RingAdvanceRead(buffers.PlaybackMixRing(), 1); // the playback side took a period
                model.mixRing.erase(model.mixRing.begin());
            }
            // Comparing after every step reports the first step where engine and model part.
            Compare();
            if (HasFatalFailure())
                return;
        }
    }
}

// The span operations against their one-sample-at-a-time rules, for every
// length up to a few vectors (the tails), steps 1 to 3, and samples that clip.
// Each source is exactly as long as its samples need.
TEST(SampleMath, SpanOperationsGiveTheSampleBySampleResults)
{
    // Checks each vector span operation against its one-sample-at-a-time rule on the same inputs.
    std::mt19937 random(7);
    const int32_t kinds[] = {0x60000000, int32_t(0xA0000000), INT32_MAX, INT32_MIN, 0x00010000, -1};
    auto sample = [&] {
        const uint32_t pick = random() % 8;
        // Unsigned arithmetic nudges each edge value by -1, 0 or +1 and wraps INT32_MAX + 1 to
        // INT32_MIN without overflow; picks 6 and 7 give any value.
        return pick < 6 ? int32_t(uint32_t(kinds[pick]) + uint32_t(random() % 3) - 1u) : int32_t(random());
    };
    for (uint32_t step = 1; step <= 3; ++step)
        for (uint32_t count = 0; count <= 41; ++count) {
            SCOPED_TRACE(testing::Message() << "step " << step << ", count " << count);
            // The source holds exactly (count - 1) * step + 1 samples, the last one the span
            // reads; with count 0 it is empty.
            std::vector<int32_t> source(count == 0 ? 0 : (count - 1) * step + 1), destination(count);
            for (int32_t& x : source)
                x = sample();
            for (int32_t& x : destination)
                x = sample();

            std::vector<int32_t> expected = destination, actual = destination;
            SampleMath::Portable::Add(expected.data(), source.data(), count, step);
            SampleMath::Add(actual.data(), source.data(), count, step);
            EXPECT_EQ(actual, expected) << "Add";

            // Copy starts from the Add results, which are equal if Add passed.
            SampleMath::Portable::Copy(expected.data(), source.data(), count, step);
            SampleMath::Copy(actual.data(), source.data(), count, step);
            EXPECT_EQ(actual, expected) << "Copy";

            // Fresh destinations, so this check does not depend on the ones before it.
            expected = actual = destination;
            const uint32_t expectedPeak =
                SampleMath::Portable::AccumulateWithPeak(expected.data(), source.data(), count, step);
            EXPECT_EQ(SampleMath::AccumulateWithPeak(actual.data(), source.data(), count, step), expectedPeak);
            EXPECT_EQ(actual, expected) << "AccumulateWithPeak";

            // Peak16 and the interleave pair are checked at step 1 only.
            if (step != 1)
                continue;
            EXPECT_EQ(SampleMath::Peak16(source.data(), count), SampleMath::Portable::Peak16(source.data(), count));
            std::vector<int32_t> frames(2 * size_t(count)), expectedFrames(frames.size());
            SampleMath::Interleave(frames.data(), source.data(), destination.data(), count);
            SampleMath::Portable::Interleave(expectedFrames.data(), source.data(), destination.data(), count);
            EXPECT_EQ(frames, expectedFrames) << "Interleave";
            std::vector<int32_t> left(count), right(count);
            // Deinterleaving the engine's frames must give back both original spans exactly.
            SampleMath::Deinterleave(left.data(), right.data(), frames.data(), count);
            EXPECT_EQ(left, source) << "Deinterleave";
            EXPECT_EQ(right, destination) << "Deinterleave";
        }
}

// Folded channels summed in one go must give what adding them one by one
// with clipping gives: right at the peaks' limit, just past it, and where a
// sum clips on the way and a later channel brings it back.
using MixerFolds = EngineFixture;

// Mixes one period of left channel 0 with folded channel 2 from group 0 and, in some cases, from
// group 2. The left output must equal clipped one-by-one sums in that order.
TEST_F(MixerFolds, SummedInOneGoGiveTheOneByOneSumAtTheClippingEdge)
{
    struct Case {
        // The case with 0x70000000, 0x70000000 and -0x70000000 clips to 0x7FFFFFFF, then comes
        // back to 0x0FFFFFFF.
        int32_t played, wdmFolded, asioFolded; // left output; channel 2 of groups 0 and 2
        bool asio;                             // group 2's channel 2 plays
    };
    const Case cases[] = {
        {0x01000000, 0x02000000, -0x00500000, true},
        {0x3FFE0000, 0x3FFF0000, 0, false}, // the peaks just allow one sum
        {0x3FFF0000, 0x3FFF0000, 0, false}, // just past: one by one, no clip either
        {0x3FFE0000, 0x3FFF0000, 0x0000FFFF, true},
        {-0x40000000, -0x40000000, 0, false}, // exactly full scale
        {-0x40000000, -0x40010000, 0, false}, // one step past it: clips
        {0x60000000, 0x60000000, 0, false},
        {-0x60000000, -0x60000000, 0, false},
        {0x70000000, 0x70000000, -0x70000000, true}, // clips on the way: 0x0FFFFFFF
        {-0x70000000, -0x70000000, 0x70000000, true},
        {INT32_MIN, 0x00010000, 0x7FFFFFFF, true},
        {-0x00010000, -0x7FFEFFFF, -1, true},
    };
    // The last frame a step nearer to zero, so that a sum taken for the whole
    // period is seen in the vector loops and in the tail.
    auto Frame = [](int32_t value, uint32_t i) { return i + 1 < Period ? value : value >= 0 ? value - 1 : value + 1; };
    // Folds channels 2 and 3 into left and right.
    settings.FoldChannels3And4 = 1;
    WdmRing played(2, 2 * Period), folded(2, 2 * Period);
    AsioRing asio(2 * Period);
    mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, 0, &played.header);
    mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, 1, &played.header);
    mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, 2, &folded.header);
    mixer.RegisterWdmRing(WdmGroup, DirectionPlayback, 3, &folded.header);
    // The same folded channel 2 in group 2, which also folds.
    mixer.RegisterAsioRing(DirectionPlayback, 2, asio.header, asio.Extent());
    for (uint32_t c = 0; c < 4; ++c)
        Start(WdmGroup, DirectionPlayback, c);
    Start(AsioGroup, DirectionPlayback, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.played << " " << c.wdmFolded << " " << c.asioFolded);
        std::vector<int32_t> frames, foldedFrames;
        // Only the left sample carries the value; the right side stays silent.
        for (uint32_t i = 0; i < Period; ++i) {
            frames.insert(frames.end(), {Frame(c.played, i), 0});
            foldedFrames.insert(foldedFrames.end(), {Frame(c.wdmFolded, i), 0});
        }
        played.Push(frames);
        folded.Push(foldedFrames);
        // Without a push the ASIO ring stays as it is, so the mixer adds nothing from group 2.
        if (c.asio)
            asio.Push(Constant(Period, c.asioFolded));
        mixer.MixPlaybackPeriod();
        const auto [left, right] = TakeMixedPeriod();
        std::vector<int32_t> expected(Period);
        for (uint32_t i = 0; i < Period; ++i) {
            // Played plus WDM fold clipped first, then the ASIO sample added and clipped.
            expected[i] = Saturate(int64_t(Frame(c.played, i)) + Frame(c.wdmFolded, i));
            if (c.asio)
                expected[i] = Saturate(int64_t(expected[i]) + c.asioFolded);
        }
        EXPECT_EQ(left, expected);
    }
}

} // namespace
