// The wave API (mmsystem.h) against a machine in this process whose wave
// sessions run on an engine the test moves by hand.
#include "TestMachine.h"
#include "WaveTestEngine.h"

#include <windows.h>
#include <mmsystem.h>

#include <pelgar/win32/Client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelgar::win32::test {
namespace {

WAVEFORMATEX Pcm(DWORD rate = 48000, WORD channels = 2, WORD bits = 16)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // Block align is channels × bits / 8, e.g. Pcm(44100, 1) gives 2 and 88200 bytes per second.
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

WAVEHDR Header(char* data, DWORD length)
{
    WAVEHDR h{};
    h.lpData = data;
    h.dwBufferLength = length;
    return h;
}

bool WaitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 500; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// What a callback function was told, in order.
struct Calls {
    std::mutex lock;
    std::vector<std::pair<UINT, WAVEHDR*>> seen;

    static void CALLBACK Proc(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR header, DWORD_PTR)
    {
        // The instance argument is the Calls pointer given at open; the lock lets the test read
        // while messages arrive.
        auto* self = reinterpret_cast<Calls*>(instance);
        std::lock_guard<std::mutex> held(self->lock);
        self->seen.emplace_back(message, reinterpret_cast<WAVEHDR*>(header));
    }
    // Copies the messages under the lock, so the test reads a fixed list.
    std::vector<std::pair<UINT, WAVEHDR*>> snapshot()
    {
        std::lock_guard<std::mutex> held(lock);
        return seen;
    }
    size_t count(UINT message)
    {
        std::lock_guard<std::mutex> held(lock);
        return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](auto& s) { return s.first == message; }));
    }
};

class WaveApiTest : public ::testing::Test {
protected:
    // The hand-moved engine backs the machine's wave sessions.
    WaveApiTest() { machine_.setWaveEngine(&engine_); }

    HWAVEOUT openOut(Calls* calls)
    {
        WAVEFORMATEX f = Pcm();
        HWAVEOUT h = nullptr;
        // EXPECT rather than ASSERT because the helper returns a value; on failure the handle
        // stays null.
        EXPECT_EQ(waveOutOpen(&h, 0, &f, reinterpret_cast<DWORD_PTR>(&Calls::Proc), reinterpret_cast<DWORD_PTR>(calls),
                              CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        return h;
    }

    // Declared first, so it is destroyed last, after the machine and the process that use it.
    WaveTestEngine engine_;
    TestMachine machine_;
    std::shared_ptr<ClientProcess> process_ = CreatePseudoProcess(machine_.connect(), "wave");
    ProcessScope scope_{process_};
};

TEST_F(WaveApiTest, EndpointsAreListedWithTheirNamesAndFormats)
{
    ASSERT_EQ(waveOutGetNumDevs(), 1u);
    ASSERT_EQ(waveInGetNumDevs(), 1u);
    WAVEOUTCAPSW out;
    // Filling the caps with 0xCD makes any field the call leaves unset, or a name left
    // unterminated, show up in the checks.
    std::memset(&out, 0xCD, sizeof out);
    ASSERT_EQ(waveOutGetDevCapsW(0, &out, sizeof out), MMSYSERR_NOERROR);
    EXPECT_EQ(std::wstring(out.szPname), L"Test Speakers");
    EXPECT_EQ(out.wChannels, 2);
    EXPECT_TRUE(out.dwFormats & WAVE_FORMAT_48S16);
    EXPECT_TRUE(out.dwFormats & WAVE_FORMAT_44S16);
    WAVEINCAPSW in{};
    // WAVE_MAPPER is accepted as the device id and answers with the single input.
    ASSERT_EQ(waveInGetDevCapsW(WAVE_MAPPER, &in, sizeof in), MMSYSERR_NOERROR);
    EXPECT_EQ(std::wstring(in.szPname), L"Test Line In");
}

TEST_F(WaveApiTest, MisuseAnswersTheRealResultCodes)
{
    Calls calls;
    HWAVEOUT out = openOut(&calls);
    HWAVEIN in = nullptr;
    WAVEFORMATEX good = Pcm();
    ASSERT_EQ(waveInOpen(&in, 0, &good, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);

    char data[64] = {};
    WAVEHDR queued = Header(data, sizeof data);
    ASSERT_EQ(waveOutPrepareHeader(out, &queued, sizeof queued), MMSYSERR_NOERROR);
    // The engine moves only on advance(), which this test never calls, so the buffer stays queued
    // for the cases below.
    ASSERT_EQ(waveOutWrite(out, &queued, sizeof queued), MMSYSERR_NOERROR); // stays queued: nothing moves
    WAVEHDR inQueued = Header(data, sizeof data);
    ASSERT_EQ(waveInPrepareHeader(in, &inQueued, sizeof inQueued), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(in, &inQueued, sizeof inQueued), MMSYSERR_NOERROR);

    struct Case {
        const char* what;
        std::function<MMRESULT()> call;
        MMRESULT expected;
    };
    // Each case holds a description for the trace, a call, and the result code it must give; the
    // ones that open a device all fail or query, so none adds a stream.
    const Case cases[] = {
        {"open: no such device", [] { HWAVEOUT h; WAVEFORMATEX f = Pcm(); return waveOutOpen(&h, 7, &f, 0, 0, CALLBACK_NULL); },
         MMSYSERR_BADDEVICEID},
        {"open: a rate the endpoint refuses",
         [] { HWAVEOUT h; WAVEFORMATEX f = Pcm(12345); return waveOutOpen(&h, 0, &f, 0, 0, CALLBACK_NULL); }, WAVERR_BADFORMAT},
        {"open: block align that disagrees",
         [] { HWAVEOUT h; WAVEFORMATEX f = Pcm(); f.nBlockAlign = 3; return waveOutOpen(&h, 0, &f, 0, 0, CALLBACK_NULL); },
         WAVERR_BADFORMAT},
        {"open: not PCM", [] { HWAVEOUT h; WAVEFORMATEX f = Pcm(); f.wFormatTag = 0x55; return waveOutOpen(&h, 0, &f, 0, 0, CALLBACK_NULL); },
         WAVERR_BADFORMAT},
        {"open: no format", [] { HWAVEOUT h; return waveOutOpen(&h, 0, nullptr, 0, 0, CALLBACK_NULL); }, MMSYSERR_INVALPARAM},
        {"open: unknown callback kind",
         [] { HWAVEOUT h; WAVEFORMATEX f = Pcm(); return waveOutOpen(&h, 0, &f, 0, 0, 0x00040000); }, MMSYSERR_INVALFLAG},
        {"open: event callback without an event",
         [] { HWAVEOUT h; WAVEFORMATEX f = Pcm(); return waveOutOpen(&h, 0, &f, 0x1234, 0, CALLBACK_EVENT); },
         MMSYSERR_INVALPARAM},
        {"query: a format taken", [] { WAVEFORMATEX f = Pcm(44100, 1); return waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY); },
         MMSYSERR_NOERROR},
        {"query: a format refused", [] { WAVEFORMATEX f = Pcm(48000, 2, 8); return waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY); },
         WAVERR_BADFORMAT},
        {"in open: no such device", [] { HWAVEIN h; WAVEFORMATEX f = Pcm(); return waveInOpen(&h, 3, &f, 0, 0, CALLBACK_NULL); },
         MMSYSERR_BADDEVICEID},
        {"caps: no such device", [] { WAVEOUTCAPSW c; return waveOutGetDevCapsW(9, &c, sizeof c); }, MMSYSERR_BADDEVICEID},
        {"write: unprepared header", [&] { WAVEHDR h = Header(data, sizeof data); return waveOutWrite(out, &h, sizeof h); }, WAVERR_UNPREPARED},
        {"write: header already queued", [&] { return waveOutWrite(out, &queued, sizeof queued); }, WAVERR_STILLPLAYING},
        {"write: header size wrong", [&] { return waveOutWrite(out, &queued, 8); }, MMSYSERR_INVALPARAM},
        {"unprepare: header still queued", [&] { return waveOutUnprepareHeader(out, &queued, sizeof queued); }, WAVERR_STILLPLAYING},
        {"close: buffers still queued", [&] { return waveOutClose(out); }, WAVERR_STILLPLAYING},
        {"in add: unprepared header", [&] { WAVEHDR h = Header(data, sizeof data); return waveInAddBuffer(in, &h, sizeof h); }, WAVERR_UNPREPARED},
        {"in close: buffers still queued", [&] { return waveInClose(in); }, WAVERR_STILLPLAYING},
        {"position: MMTIME too small", [&] { MMTIME t{}; return waveOutGetPosition(out, &t, 4); }, MMSYSERR_INVALPARAM},
        {"a handle that is no device", [] { return waveOutReset(reinterpret_cast<HWAVEOUT>(0x4321)); }, MMSYSERR_INVALHANDLE},
        {"an input handle as output", [&] { return waveOutPause(reinterpret_cast<HWAVEOUT>(in)); }, MMSYSERR_INVALHANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
    }
    // Two streams: the output and the input opened above.
    EXPECT_EQ(engine_.openStreams(), 2u) << "a refused open or a query leaves no stream";

    // Reset hands the queued buffers back done, after which unprepare and close succeed where the
    // cases above refused them.
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_TRUE(queued.dwFlags & WHDR_DONE);
    EXPECT_EQ(waveOutUnprepareHeader(out, &queued, sizeof queued), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(engine_.openStreams(), 0u);
    // The handle was freed by the first close, so a second close finds no device.
    EXPECT_EQ(waveOutClose(out), MMSYSERR_INVALHANDLE);
}

TEST_F(WaveApiTest, BuffersPlayInOrderAndComeBackDoneWithThePosition)
{
    Calls calls;
    HWAVEOUT out = openOut(&calls);
    // a, b and c are 400, 800 and 400 bytes, 100, 200 and 100 stereo frames.
    std::vector<char> a(400, 'a'), b(800, 'b'), c(400, 'c');
    // Every header must be queued and prepared, and not yet done, straight after its write.
    WAVEHDR ha = Header(a.data(), 400), hb = Header(b.data(), 800), hc = Header(c.data(), 400);
    for (WAVEHDR* h : {&ha, &hb, &hc}) {
        ASSERT_EQ(waveOutPrepareHeader(out, h, sizeof *h), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(out, h, sizeof *h), MMSYSERR_NOERROR);
        EXPECT_EQ(h->dwFlags & (WHDR_INQUEUE | WHDR_DONE | WHDR_PREPARED), WHDR_INQUEUE | WHDR_PREPARED);
    }
    engine_.advance(1000); // a and half of b
    // Only a completes within 1000 bytes, so exactly one WOM_DONE arrives.
    ASSERT_TRUE(WaitFor([&] { return calls.count(WOM_DONE) == 1; }));
    MMTIME t{};
    t.wType = TIME_SAMPLES;
    ASSERT_EQ(waveOutGetPosition(out, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.wType, static_cast<UINT>(TIME_SAMPLES));
    // 1000 bytes at 4 bytes per frame is 250 samples.
    EXPECT_EQ(t.u.sample, 250u);
    t.wType = TIME_SMPTE; // not offered: answered in bytes
    ASSERT_EQ(waveOutGetPosition(out, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.wType, static_cast<UINT>(TIME_BYTES));
    EXPECT_EQ(t.u.cb, 1000u);

    // 600 more bytes finish the last 200 of b and all 400 of c.
    engine_.advance(600);
    ASSERT_TRUE(WaitFor([&] { return calls.count(WOM_DONE) == 3; }));
    auto seen = calls.snapshot();
    // WOM_OPEN with no header, then one WOM_DONE for each buffer in the order written.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::make_pair(static_cast<UINT>(WOM_OPEN), static_cast<WAVEHDR*>(nullptr)));
    EXPECT_EQ(seen[1].second, &ha);
    EXPECT_EQ(seen[2].second, &hb);
    EXPECT_EQ(seen[3].second, &hc);
    EXPECT_EQ(hc.dwFlags & (WHDR_INQUEUE | WHDR_DONE), static_cast<DWORD>(WHDR_DONE));
    std::vector<char> expected(a.size() + b.size() + c.size());
    // The nested copies lay out a, then b, then c.
    std::copy(c.begin(), c.end(), std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), expected.begin())));
    EXPECT_EQ(engine_.played(), expected);

    for (WAVEHDR* h : {&ha, &hb, &hc})
        EXPECT_EQ(waveOutUnprepareHeader(out, h, sizeof *h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(calls.count(WOM_CLOSE), 1u) << "the close message is delivered before waveOutClose returns";
}

TEST_F(WaveApiTest, PauseHoldsPlaybackAndResetHandsEveryBufferBack)
{
    Calls calls;
    HWAVEOUT out = openOut(&calls);
    // Pausing before any write keeps the first buffer from starting playback.
    ASSERT_EQ(waveOutPause(out), MMSYSERR_NOERROR);
    std::vector<char> a(400, 'a'), b(400, 'b');
    WAVEHDR ha = Header(a.data(), 400), hb = Header(b.data(), 400);
    for (WAVEHDR* h : {&ha, &hb}) {
        waveOutPrepareHeader(out, h, sizeof *h);
        ASSERT_EQ(waveOutWrite(out, h, sizeof *h), MMSYSERR_NOERROR);
    }
    EXPECT_FALSE(engine_.anyRunning()) << "a paused device does not start at its first buffer";
    ASSERT_EQ(waveOutRestart(out), MMSYSERR_NOERROR);
    // 200 bytes of a are played before the reset.
    engine_.advance(200);
    // Reset hands both buffers back before it returns, so their flags are checked at once; the
    // callback messages may come later.
    ASSERT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    // Both come back at once, in order, and the position starts again.
    EXPECT_TRUE(ha.dwFlags & WHDR_DONE);
    EXPECT_TRUE(hb.dwFlags & WHDR_DONE);
    ASSERT_TRUE(WaitFor([&] { return calls.count(WOM_DONE) == 2; }));
    MMTIME t{};
    t.wType = TIME_BYTES;
    waveOutGetPosition(out, &t, sizeof t);
    // Reset starts the position again from 0.
    EXPECT_EQ(t.u.cb, 0u);
    // Reset emptied the queue, so played stays at the 200 bytes from before.
    engine_.advance(400); // nothing left to play
    EXPECT_EQ(engine_.played().size(), 200u);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(WaveApiTest, RecordingFillsBuffersAndStopReturnsThePartOneRecorded)
{
    // An auto-reset event, signalled once for the open and again as buffers come back.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HWAVEIN in = nullptr;
    WAVEFORMATEX f = Pcm(44100);
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    EXPECT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0) << "the open is signalled";
    std::vector<char> one(400, 0), two(400, 0), three(400, 0);
    WAVEHDR h1 = Header(one.data(), 400), h2 = Header(two.data(), 400), h3 = Header(three.data(), 400);
    for (WAVEHDR* h : {&h1, &h2, &h3}) {
        waveInPrepareHeader(in, h, sizeof *h);
        ASSERT_EQ(waveInAddBuffer(in, h, sizeof *h), MMSYSERR_NOERROR);
    }
    // The stream is not running yet, so these 100 bytes are not recorded.
    engine_.advance(100); // not started: records nothing
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    // 500 bytes fill h1's 400 and put 100 into h2.
    engine_.advance(500);
    ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
    ASSERT_TRUE(WaitFor([&] { return (h1.dwFlags & WHDR_DONE) != 0; }));
    EXPECT_EQ(h1.dwBytesRecorded, 400u);
    // The engine's pattern counts bytes from 0, so byte i of the first buffer is i.
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(static_cast<uint8_t>(one[i]), static_cast<uint8_t>(i)) << i;
    // Stop hands back the partly filled h2 with the 100 bytes it holds.
    ASSERT_EQ(waveInStop(in), MMSYSERR_NOERROR);
    EXPECT_TRUE(h2.dwFlags & WHDR_DONE) << "stop hands back the buffer in progress";
    EXPECT_EQ(h2.dwBytesRecorded, 100u);
    // The pattern wraps at 256, so the 401st byte is 400 mod 256 = 144.
    EXPECT_EQ(static_cast<uint8_t>(two[0]), 144);
    // h3 got no bytes, so stop leaves it queued; only reset hands it back, with 0 bytes recorded.
    EXPECT_TRUE(h3.dwFlags & WHDR_INQUEUE) << "empty buffers stay queued";
    ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_TRUE(h3.dwFlags & WHDR_DONE);
    EXPECT_EQ(h3.dwBytesRecorded, 0u);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    CloseHandle(event);
}

TEST_F(WaveApiTest, AWithdrawnEndpointHandsBuffersBackAndRefusesMore)
{
    Calls calls;
    HWAVEOUT out = openOut(&calls);
    std::vector<char> a(400, 'a');
    // Two headers over the same data; only ha is written before the withdrawal.
    WAVEHDR ha = Header(a.data(), 400), hb = Header(a.data(), 400);
    waveOutPrepareHeader(out, &ha, sizeof ha);
    waveOutPrepareHeader(out, &hb, sizeof hb);
    ASSERT_EQ(waveOutWrite(out, &ha, sizeof ha), MMSYSERR_NOERROR);
    // The engine marks the stream gone and reports it ended; the session hands the queued buffer
    // back.
    engine_.withdraw();
    ASSERT_TRUE(WaitFor([&] { return calls.count(WOM_DONE) == 1; }));
    EXPECT_TRUE(ha.dwFlags & WHDR_DONE);
    // After the withdrawal a write is refused with NODRIVER and the header is not queued.
    EXPECT_EQ(waveOutWrite(out, &hb, sizeof hb), MMSYSERR_NODRIVER);
    EXPECT_FALSE(hb.dwFlags & WHDR_INQUEUE);
    MMTIME t{};
    EXPECT_EQ(waveOutGetPosition(out, &t, sizeof t), MMSYSERR_NODRIVER);
    // Reset and close still succeed on a withdrawn device and free its stream.
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(engine_.openStreams(), 0u);
}

TEST_F(WaveApiTest, AProcessThatEndsLeavesNoStreamBehind)
{
    static char data[64];
    static WAVEHDR h = Header(data, sizeof data);
    HWAVEOUT out = nullptr;
    {
        auto other = CreatePseudoProcess(machine_.connect(), "leaver");
        ProcessScope scope(other);
        WAVEFORMATEX f = Pcm();
        ASSERT_EQ(waveOutOpen(&out, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        waveOutPrepareHeader(out, &h, sizeof h);
        ASSERT_EQ(waveOutWrite(out, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_EQ(engine_.openStreams(), 1u);
    } // ends without closing
    // When the other process ends without closing, its stream is closed for it; the wait allows
    // that to happen asynchronously.
    EXPECT_TRUE(WaitFor([&] { return engine_.openStreams() == 0; }));
    EXPECT_TRUE(h.dwFlags & WHDR_DONE);
    // The ended process's handle now answers NODRIVER.
    EXPECT_EQ(waveOutWrite(out, &h, sizeof h), MMSYSERR_NODRIVER);
}

TEST_F(WaveApiTest, AWindowCallbackGetsTheMessagesOnItsThread)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"WaveTestWindow";
    // DefWindowProcW suffices because the messages are read straight from this thread's queue
    // below.
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND window = CreateWindowExW(0, L"WaveTestWindow", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    HWAVEOUT out = nullptr;
    WAVEFORMATEX f = Pcm();
    ASSERT_EQ(waveOutOpen(&out, 0, &f, reinterpret_cast<DWORD_PTR>(window), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    std::vector<char> a(400, 'a');
    WAVEHDR h = Header(a.data(), 400);
    waveOutPrepareHeader(out, &h, sizeof h);
    waveOutWrite(out, &h, sizeof h);
    engine_.advance(400);
    std::vector<std::pair<UINT, LPARAM>> got;
    MSG msg;
    // Peeks up to 300 times, sleeping 10 ms when the queue is empty, until the open and done
    // messages have both arrived.
    for (int i = 0; i < 300 && got.size() < 2; ++i) {
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            EXPECT_EQ(msg.hwnd, window);
            // wParam carries the device handle; for the done message lParam carries the header.
            EXPECT_EQ(msg.wParam, reinterpret_cast<WPARAM>(out));
            got.emplace_back(msg.message, msg.lParam);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, static_cast<UINT>(MM_WOM_OPEN));
    EXPECT_EQ(got[1], std::make_pair(static_cast<UINT>(MM_WOM_DONE), reinterpret_cast<LPARAM>(&h)));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    DestroyWindow(window);
    UnregisterClassW(L"WaveTestWindow", nullptr);
}

} // namespace
} // namespace pelgar::win32::test
