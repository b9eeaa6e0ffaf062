// The wave API through the machine's audio engine and the port class test
// adapter (manual clock, one tick per period of 480 frames): a program's
// buffers played in order and handed back as played, a recording of the
// adapter's sine, and a filter withdrawn under an open device. The machine
// is built as pelgar-machine builds it (its host, its server, the engine's
// wave sessions); the test acts as a pseudo-process over the server.
#include "WaveAdapterMachine.h"

#include <windows.h>
#include <mmsystem.h>

#include <pelgar/win32/Client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace pelgar::win32::test {
namespace {

const uint32_t PeriodFrames = WaveAdapterMachine::periodFrames();
// Four bytes per frame for 16-bit stereo, e.g. a period of 480 frames is 1920 bytes.
const DWORD PeriodBytes = PeriodFrames * 4;
constexpr uint32_t SineFrames = 48; // the adapter's sine repeats after these

// 16-bit stereo at 48 kHz: block align 2 channels × 2 bytes = 4, and 48000 × 4 bytes per second.
WAVEFORMATEX Stereo48k16()
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 2;
    f.nSamplesPerSec = 48000;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = 48000 * 4;
    return f;
}

WAVEHDR Header(void* data, DWORD length)
{
    // Only the data pointer and length are set; dwFlags starts at zero, so the header is
    // unprepared until waveOutPrepareHeader.
    WAVEHDR h{};
    h.lpData = static_cast<LPSTR>(data);
    h.dwBufferLength = length;
    return h;
}

// Messages a callback function was given, in order.
struct Calls {
    std::mutex lock;
    std::vector<std::pair<UINT, WAVEHDR*>> seen;
    static void CALLBACK Proc(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR header, DWORD_PTR)
    {
        // The instance argument is the Calls pointer passed to the open call; the lock lets the
        // test count messages while more of them arrive.
        auto* self = reinterpret_cast<Calls*>(instance);
        std::lock_guard<std::mutex> held(self->lock);
        self->seen.emplace_back(message, reinterpret_cast<WAVEHDR*>(header));
    }
    size_t count(UINT message)
    {
        std::lock_guard<std::mutex> held(lock);
        // Counts only messages of the one kind asked for, e.g. WOM_DONE but not WOM_OPEN.
        return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](auto& s) { return s.first == message; }));
    }
};

class WaveAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        // An ASSERT here ends the test before its body when the machine did not boot, with the
        // reason attached.
        ASSERT_TRUE(machine_.ready(&why)) << why;
    }
    void TearDown() override
    {
        // The scope and the pseudo-process are released before the machine's shutdown, whose
        // result says whether anything was left behind.
        scope_.reset();
        process_.reset();
        std::string report;
        EXPECT_TRUE(machine_.shutdown(&report)) << report; // nothing left behind
    }

    // Ticks periods (letting the wave session's pump run between them) until
    // done holds or a generous bound passes.
    static bool TickUntil(const std::function<bool()>& done)
    {
        // At most 400 rounds of a 5 ms sleep and one tick: up to 400 periods and about 2 seconds
        // of sleeping, then one last check.
        for (int i = 0; i < 400 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            WaveAdapterMachine::tick(1);
        }
        return done();
    }

    // Declared before process_ and scope_, so the machine is built before connect() is called in
    // their initializers.
    WaveAdapterMachine machine_;
    std::shared_ptr<ClientProcess> process_ = CreatePseudoProcess(machine_.connect(), "wave");
    std::unique_ptr<ProcessScope> scope_ = std::make_unique<ProcessScope>(process_);
};

TEST_F(WaveAdapterTest, TheAdaptersEndpointsAreTheWaveDevicesWithTheirManifestNames)
{
    // One device each way, from the manifest's two endpoints.
    ASSERT_EQ(waveOutGetNumDevs(), 1u);
    ASSERT_EQ(waveInGetNumDevs(), 1u);
    WAVEOUTCAPSW out{};
    ASSERT_EQ(waveOutGetDevCapsW(0, &out, sizeof out), MMSYSERR_NOERROR);
    EXPECT_EQ(std::wstring(out.szPname), L"Test Speakers");
    EXPECT_TRUE(out.dwFormats & WAVE_FORMAT_48S16);
    WAVEINCAPSW in{};
    ASSERT_EQ(waveInGetDevCapsW(0, &in, sizeof in), MMSYSERR_NOERROR);
    EXPECT_EQ(std::wstring(in.szPname), L"Test Line In");
    // 44100 Hz is refused by the adapter's endpoint; the query passes no handle and opens nothing.
    WAVEFORMATEX refused = Stereo48k16();
    refused.nSamplesPerSec = 44100;
    refused.nAvgBytesPerSec = 44100 * 4;
    EXPECT_EQ(waveOutOpen(nullptr, 0, &refused, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
}

TEST_F(WaveAdapterTest, BuffersArePlayedInOrderAndHandedBackOncePlayed)
{
    Calls calls;
    HWAVEOUT out = nullptr;
    WAVEFORMATEX f = Stereo48k16();
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&Calls::Proc),
                          reinterpret_cast<DWORD_PTR>(&calls), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // Two buffers of three periods each, a ramp across both.
    std::vector<int16_t> ramp(2 * 3 * PeriodFrames * 2);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t>(i);
    // Drains anything the adapter played earlier, so played holds only this test's samples.
    WaveAdapterMachine::takePlayed();
    WAVEHDR first = Header(ramp.data(), 3 * PeriodBytes);
    // Each header covers 3 periods, half of the ramp; the second starts ramp.size() / 2 samples
    // in.
    WAVEHDR second = Header(ramp.data() + ramp.size() / 2, 3 * PeriodBytes);
    for (WAVEHDR* h : {&first, &second}) {
        ASSERT_EQ(waveOutPrepareHeader(out, h, sizeof *h), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(out, h, sizeof *h), MMSYSERR_NOERROR);
    }
    std::vector<int16_t> played;
    // Played samples arrive a tick at a time and are appended; done also waits for both buffers'
    // WOM_DONE.
    ASSERT_TRUE(TickUntil([&] {
        auto more = WaveAdapterMachine::takePlayed();
        played.insert(played.end(), more.begin(), more.end());
        return played.size() >= ramp.size() && calls.count(WOM_DONE) == 2;
    })) << played.size() << " samples played";
    EXPECT_EQ(played, ramp);
    EXPECT_TRUE(first.dwFlags & WHDR_DONE);
    EXPECT_TRUE(second.dwFlags & WHDR_DONE);
    MMTIME t{};
    t.wType = TIME_SAMPLES;
    ASSERT_EQ(waveOutGetPosition(out, &t, sizeof t), MMSYSERR_NOERROR);
    // Six periods were played, e.g. 6 × 480 = 2880 frames.
    EXPECT_EQ(t.u.sample, 6 * PeriodFrames);
    for (WAVEHDR* h : {&first, &second})
        waveOutUnprepareHeader(out, h, sizeof *h);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(WaveAdapterTest, ARecordingGetsTheAdaptersSineFrameByFrame)
{
    Calls calls;
    HWAVEIN in = nullptr;
    WAVEFORMATEX f = Stereo48k16();
    ASSERT_EQ(waveInOpen(&in, 0, &f, reinterpret_cast<DWORD_PTR>(&Calls::Proc), reinterpret_cast<DWORD_PTR>(&calls),
                         CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // one holds exactly one period; two holds a period plus 200 samples (100 stereo frames), so
    // the second buffer fills across a period boundary.
    std::vector<int16_t> one(PeriodFrames * 2), two(PeriodFrames * 2 + 200);
    WAVEHDR h1 = Header(one.data(), static_cast<DWORD>(one.size() * 2));
    WAVEHDR h2 = Header(two.data(), static_cast<DWORD>(two.size() * 2));
    for (WAVEHDR* h : {&h1, &h2}) {
        waveInPrepareHeader(in, h, sizeof *h);
        ASSERT_EQ(waveInAddBuffer(in, h, sizeof *h), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    // The test waits for both WIM_DATA messages and then reads the buffers.
    ASSERT_TRUE(TickUntil([&] { return calls.count(WIM_DATA) == 2; }));
    EXPECT_EQ(h1.dwBytesRecorded, h1.dwBufferLength);
    EXPECT_EQ(h2.dwBytesRecorded, h2.dwBufferLength);
    // Both buffers hold one run of the sine: each frame the next of the
    // table, left and right alike.
    std::vector<int16_t> all = one;
    all.insert(all.end(), two.begin(), two.end());
    uint32_t start = 0;
    // Finds where in the sine's cycle the recording began by matching the left samples of the
    // first three frames; SineFrames bounds the search.
    while (start < SineFrames &&
           !(WaveAdapterMachine::sine(start) == all[0] && WaveAdapterMachine::sine(start + 1) == all[2] &&
             WaveAdapterMachine::sine(start + 2) == all[4]))
        ++start;
    ASSERT_LT(start, SineFrames) << "not the adapter's sine";
    // From that start every frame must carry the next sine value, with the right sample equal to
    // the left.
    for (size_t frame = 0; frame < all.size() / 2; ++frame) {
        ASSERT_EQ(all[2 * frame], WaveAdapterMachine::sine(start + static_cast<uint32_t>(frame))) << "frame " << frame;
        ASSERT_EQ(all[2 * frame + 1], all[2 * frame]) << "frame " << frame;
    }
    EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

TEST_F(WaveAdapterTest, AFilterWithdrawnUnderAnOpenDeviceHandsItsBuffersBack)
{
    Calls calls;
    HWAVEOUT out = nullptr;
    WAVEFORMATEX f = Stereo48k16();
    ASSERT_EQ(waveOutOpen(&out, 0, &f, reinterpret_cast<DWORD_PTR>(&Calls::Proc), reinterpret_cast<DWORD_PTR>(&calls),
                          CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // Eight periods of a constant value, far more than the two ticks played before the removal.
    std::vector<int16_t> samples(8 * PeriodFrames * 2, 100);
    WAVEHDR h = Header(samples.data(), static_cast<DWORD>(samples.size() * 2));
    waveOutPrepareHeader(out, &h, sizeof h);
    ASSERT_EQ(waveOutWrite(out, &h, sizeof h), MMSYSERR_NOERROR);
    // Two periods play, so the buffer is partly played when the device goes.
    WaveAdapterMachine::tick(2);
    machine_.surpriseRemove();
    // The one partly played buffer comes back done.
    ASSERT_TRUE(TickUntil([&] { return calls.count(WOM_DONE) == 1; }));
    EXPECT_TRUE(h.dwFlags & WHDR_DONE);
    // After the removal the open handle refuses more buffers and no output device is listed, yet
    // unprepare and close still succeed.
    EXPECT_EQ(waveOutWrite(out, &h, sizeof h), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveOutGetNumDevs(), 0u);
    EXPECT_EQ(waveOutUnprepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

} // namespace
} // namespace pelgar::win32::test
