// wave_position_jitter [SECONDS]: how the wave API's playback position
// follows the audio. A machine built as pelgar-machine builds it, with the
// port class test adapter whose periods (480 frames at 48 kHz) come from a
// real-time thread every 10 ms on absolute deadlines; a program keeps
// waveOut fed without a gap and reads waveOutGetPosition every millisecond
// for SECONDS (default 60; the first half second is not counted). Prints the
// position against the frames the adapter has played (the engine's own
// bookkeeping) and against the frames the clock says were due since the
// first period (what a program sees; a period without data counts here), each as mean and standard deviation in milliseconds. Not a
// Google Benchmark program: it measures one minute of real time, not a cost.
#include "WaveAdapterMachine.h"

#include <windows.h>
#include <mmsystem.h>

#include <pelgar/win32/Client.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace pelgar::win32;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
    double sum = 0, squares = 0;
    size_t n = 0;
    void add(double v)
    {
        sum += v;
        squares += v * v;
        ++n;
    }
    double mean() const { return n ? sum / n : 0; }
    double deviation() const { return n > 1 ? std::sqrt(std::max(0.0, squares / n - mean() * mean())) : 0; }
};

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    constexpr uint32_t Rate = 48000;
    const uint32_t period = test::WaveAdapterMachine::periodFrames();
    const auto periodTime = std::chrono::microseconds(1000000ull * period / Rate);

    test::WaveAdapterMachine machine;
    std::string why;
    if (!machine.ready(&why)) {
        std::fprintf(stderr, "wave_position_jitter: %s\n", why.c_str());
        return 1;
    }
    auto process = CreatePseudoProcess(machine.connect(), "jitter");
    ProcessScope scope(process);

    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 2;
    f.nSamplesPerSec = Rate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = Rate * 4;
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HWAVEOUT out = nullptr;
    if (waveOutOpen(&out, 0, &f, reinterpret_cast<DWORD_PTR>(done), 0, CALLBACK_EVENT) != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "wave_position_jitter: cannot open the test adapter's render endpoint\n");
        return 1;
    }
    constexpr int Buffers = 8;
    std::vector<std::vector<char>> storage(Buffers, std::vector<char>(period * 4 * 2, 1)); // two periods each
    std::vector<WAVEHDR> headers(Buffers);
    for (int i = 0; i < Buffers; ++i) {
        headers[i].lpData = storage[i].data();
        headers[i].dwBufferLength = static_cast<DWORD>(storage[i].size());
        waveOutPrepareHeader(out, &headers[i], sizeof headers[i]);
        waveOutWrite(out, &headers[i], sizeof headers[i]);
    }

    // The periods: absolute deadlines, so the clock does not drift.
    std::atomic<bool> running{true};
    std::atomic<uint64_t> moved{0};
    std::atomic<int64_t> firstTick{0};
    std::thread periods([&] {
        auto next = Clock::now();
        firstTick = next.time_since_epoch().count();
        while (running) {
            next += periodTime;
            std::this_thread::sleep_until(next);
            test::WaveAdapterMachine::tick(1);
            // What the adapter really played (16-bit stereo samples).
            moved += test::WaveAdapterMachine::takePlayed().size() / 2;
        }
    });
    // Keeps the device fed from another thread.
    std::thread feeder([&] {
        int next = 0;
        while (running) {
            WaitForSingleObject(done, 50);
            while (running && (headers[next].dwFlags & WHDR_DONE)) {
                waveOutWrite(out, &headers[next], sizeof headers[next]);
                next = (next + 1) % Buffers;
            }
        }
    });

    Stats againstMoved, againstClock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 0.5));
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        uint64_t before = moved;
        MMTIME t{};
        t.wType = TIME_SAMPLES;
        if (waveOutGetPosition(out, &t, sizeof t) != MMSYSERR_NOERROR)
            break;
        auto now = Clock::now();
        uint64_t after = moved;
        if (now - start < std::chrono::milliseconds(500) || before != after)
            continue; // warming up, or a period moved during the call
        double due = std::chrono::duration<double>(now.time_since_epoch() - Clock::duration(firstTick.load())).count() * Rate;
        againstMoved.add((static_cast<double>(t.u.sample) - static_cast<double>(after)) * 1000.0 / Rate);
        againstClock.add((static_cast<double>(t.u.sample) - due) * 1000.0 / Rate);
    }
    running = false;
    periods.join();
    feeder.join();
    waveOutReset(out);
    for (auto& h : headers)
        waveOutUnprepareHeader(out, &h, sizeof h);
    waveOutClose(out);
    CloseHandle(done);

    std::printf("wave position over %.0f s, %zu readings, periods of %u frames at %u Hz:\n", seconds, againstMoved.n,
                period, Rate);
    std::printf("  against the frames the adapter played: mean %+.3f ms, standard deviation %.3f ms\n",
                againstMoved.mean(), againstMoved.deviation());
    std::printf("  against the frames due by the clock:   mean %+.3f ms, standard deviation %.3f ms\n",
                againstClock.mean(), againstClock.deviation());
    std::string report;
    if (!machine.shutdown(&report)) {
        std::fprintf(stderr, "wave_position_jitter: the machine left something behind:\n%s", report.c_str());
        return 1;
    }
    return 0;
}
