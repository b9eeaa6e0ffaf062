// The analog side and the three feature units: what arrives at the capture
// stream and at the analog outputs.
#include <cmath>
#include <filesystem>
#include <numbers>

#include <sndfile.h>

#include "DeviceFixture.h"

namespace pelgar::usb::test {
namespace {

// -6.02 dB in 1/256 dB steps.
constexpr int16_t MinusSixDb = -1541;

// Helpers that send one OUT packet and then run one capture frame, bus frame by bus frame, so
// playback and capture stay in step.
class SignalPath : public DeviceFixture {
protected:
    // One bus frame with an OUT packet carrying `frames` stereo frames taken
    // from `source` at `at`, then the capture frame; returns the capture samples.
    std::vector<int16_t> runFrame(const std::vector<int16_t>& source, size_t& at, uint32_t frames)
    {
        // Past the end of `source` the chunk stays zero, so every packet is a full `frames` frames
        // long.
        std::vector<int16_t> chunk(frames * 2, 0);
        for (size_t i = 0; i < chunk.size() && at + i < source.size(); ++i)
            chunk[i] = source[at + i];
        // `at` advances even past the end of `source`, which lets the loop in play stop.
        at += chunk.size();
        std::vector<uint8_t> bytes = encode(chunk);
        // The OUT packet is sent before the capture frame runs, so it plays in this same bus
        // frame.
        EXPECT_EQ(device.playbackFrame(bytes).status, PacketStatus::Ok);
        return capture(1);
    }

    // Plays `samples` (interleaved stereo) at 48000 Hz, 48 frames per bus
    // frame; returns everything captured meanwhile.
    std::vector<int16_t> play(const std::vector<int16_t>& samples, uint32_t extraBusFrames = 0)
    {
        std::vector<int16_t> captured;
        size_t at = 0;
        // Because of short-circuiting, extraBusFrames only counts down once all samples are sent.
        // With 25, exactly 25 more silent bus frames run.
        while (at < samples.size() || extraBusFrames-- > 0) {
            auto part = runFrame(samples, at, 48);
            captured.insert(captured.end(), part.begin(), part.end());
        }
        return captured;
    }
};

TEST_F(SignalPath, SineThroughInputUnitArrivesAtHalfAmplitude)
{
    startStreaming(48000);
    // Left input gets 1000 Hz at -1 dBFS and right gets 440 Hz at -3 dBFS. Both are scaled below
    // by the InputUnit volume on channels 1 and 2.
    ASSERT_TRUE(device.setInputSine(0, 1000.0, -1.0));
    ASSERT_TRUE(device.setInputSine(1, 440.0, -3.0));
    ASSERT_EQ(setVolume(InputUnit, 1, MinusSixDb), ControlStatus::Ack);
    ASSERT_EQ(setVolume(InputUnit, 2, MinusSixDb), ControlStatus::Ack);

    std::vector<int16_t> samples = capture(100);
    // 100 bus frames * 48 frames * 2 channels = 9600 samples.
    ASSERT_EQ(samples.size(), 100u * 48 * 2);
    struct Channel {
        double frequency, dbfs;
    } const channels[] = {{1000.0, -1.0}, {440.0, -3.0}};
    // The volume code is in 1/256 dB, so -1541 / 256 = -6.0195 dB.
    const double gain = std::pow(10.0, MinusSixDb / 256.0 / 20.0); // 0.50007
    int16_t peak[2] = {0, 0};
    for (size_t i = 0; i < samples.size() / 2; ++i) {
        for (int c = 0; c < 2; ++c) {
            // The expected sine takes its phase from the captured frame index, starting at 0 with
            // the first captured frame.
            const double analog = std::pow(10.0, channels[c].dbfs / 20.0) *
                                  std::sin(2 * std::numbers::pi * channels[c].frequency * static_cast<double>(i) / 48000);
            // One LSB of tolerance covers rounding to 16 bits.
            ASSERT_NEAR(samples[2 * i + c], analog * gain * 32768, 1.0) << "frame " << i << " channel " << c;
            peak[c] = std::max<int16_t>(peak[c], samples[2 * i + c]);
        }
    }
    // Half the amplitude, to 16-bit rounding and the 1/256 dB step of the code.
    const double half = std::pow(10.0, -1.0 / 20) * 16384;
    // 1000 Hz at 48000 Hz is 48 samples per cycle, so frame 12 sits on the crest. The expected
    // peak is 0.891 * 16384, about 14602.
    EXPECT_NEAR(peak[0], half, half * 2e-4 + 1.0);
}

TEST_F(SignalPath, MuteAndSilenceCodeSilence)
{
    startStreaming(48000);
    ASSERT_TRUE(device.setInputSine(0, 1000.0, 0.0));
    ASSERT_TRUE(device.setInputSine(1, 1000.0, 0.0));
    // Sums the absolute values of one channel's interleaved samples.
    auto energy = [](const std::vector<int16_t>& s, int channel) {
        double e = 0;
        for (size_t i = channel; i < s.size(); i += 2)
            e += std::abs(s[i]);
        return e;
    };
    EXPECT_GT(energy(capture(10), 0), 0.0);
    ASSERT_EQ(setMute(InputUnit, true), ControlStatus::Ack);
    auto muted = capture(10);
    EXPECT_EQ(energy(muted, 0) + energy(muted, 1), 0.0);
    ASSERT_EQ(setMute(InputUnit, false), ControlStatus::Ack);
    // In audio class 1.0, a volume of 0x8000 (INT16_MIN) means minus infinity. The right channel
    // goes silent while the left keeps sounding.
    ASSERT_EQ(setVolume(InputUnit, 2, INT16_MIN), ControlStatus::Ack);
    auto right = capture(10);
    EXPECT_GT(energy(right, 0), 0.0);
    EXPECT_EQ(energy(right, 1), 0.0);

    // Unit 9 mutes what is played.
    auto out = device.setOutputCaptureBuffer(0, 48 * 20);
    ASSERT_EQ(setMute(OutputUnit, true), ControlStatus::Ack);
    // Ten bus frames at a constant 20000. Output 0 keeps one float per frame, 480 in all, and
    // every one must be 0.
    play(std::vector<int16_t>(48 * 2 * 10, 20000));
    ASSERT_EQ(out->size(), 48u * 10);
    for (float v : out->samples())
        ASSERT_EQ(v, 0.0f);
}

TEST_F(SignalPath, OutputIsPlaybackTimesUnit9PlusMonitor)
{
    startStreaming(48000);
    // Both inputs reach the outputs only through the monitor unit.
    ASSERT_TRUE(device.setInputSine(0, 750.0, -6.0));
    ASSERT_TRUE(device.setInputSine(1, 750.0, -6.0));
    auto left = device.setOutputCaptureBuffer(0, 48 * 100);
    auto right = device.setOutputCaptureBuffer(1, 48 * 100);
    std::vector<int16_t> ramp;
    for (int i = 0; i < 48 * 40; ++i) {
        // The left channel rises by 8 per frame and the right falls. At frame 1919 this is ±15352,
        // still within int16.
        ramp.push_back(static_cast<int16_t>(i * 8));
        ramp.push_back(static_cast<int16_t>(-i * 8));
    }

    // The monitor powers up muted: the outputs carry the playback alone,
    // bit-exact at 0 dB when the packet is sent before the frame runs.
    EXPECT_TRUE(device.featureUnit(MonitorUnit)->muted());
    play(std::vector<int16_t>(ramp.begin(), ramp.begin() + 48 * 2 * 20));
    for (size_t i = 0; i < 48 * 20; ++i) {
        // An exact float comparison works because the output at 0 dB is the int16 sample divided
        // by 32768.
        ASSERT_EQ(left->samples()[i], ramp[2 * i] / 32768.0f) << i;
        ASSERT_EQ(right->samples()[i], ramp[2 * i + 1] / 32768.0f) << i;
    }

    // Monitor on at 0 dB (left) and -6.02 dB (right), output at -6.02 dB (left).
    ASSERT_EQ(setMute(MonitorUnit, false), ControlStatus::Ack);
    ASSERT_EQ(setVolume(MonitorUnit, 2, MinusSixDb), ControlStatus::Ack);
    ASSERT_EQ(setVolume(OutputUnit, 1, MinusSixDb), ControlStatus::Ack);
    // The second half of the ramp continues at output frame 960, and the expected input sine below
    // uses the same absolute frame index.
    play(std::vector<int16_t>(ramp.begin() + 48 * 2 * 20, ramp.end()));
    const double amplitude = std::pow(10.0, -6.0 / 20);
    const double g = std::pow(10.0, MinusSixDb / 256.0 / 20);
    for (size_t i = 48 * 20; i < 48 * 40; ++i) {
        const double input = amplitude * std::sin(2 * std::numbers::pi * 750.0 * static_cast<double>(i) / 48000);
        // Left is the playback scaled by OutputUnit channel 1, plus the monitor at 0 dB. Right is
        // the playback at 0 dB, plus the monitor scaled by MonitorUnit channel 2.
        ASSERT_NEAR(left->samples()[i], ramp[2 * i] / 32768.0 * g + input, 1e-5) << i;
        ASSERT_NEAR(right->samples()[i], ramp[2 * i + 1] / 32768.0 + input * g, 1e-5) << i;
    }
}

TEST_F(SignalPath, OutputClipsAtFullScale)
{
    startStreaming(48000);
    ASSERT_TRUE(device.setInputSine(0, 1000.0, 0.0));
    ASSERT_EQ(setMute(MonitorUnit, false), ControlStatus::Ack);
    // 0x1600 is 5632 = 22 * 256 in 1/256 dB steps.
    ASSERT_EQ(setVolume(MonitorUnit, 1, 0x1600), ControlStatus::Ack); // +22 dB
    auto out = device.setOutputCaptureBuffer(0, 48 * 10);
    // The full-scale playback plus a sine amplified about 12.6 times swings far past ±1. The
    // output must clamp to exactly +1.0 and -1.0.
    play(std::vector<int16_t>(48 * 2 * 10, 32767));
    float lowest = 1.0f, highest = -1.0f;
    for (float v : out->samples()) {
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    EXPECT_EQ(highest, 1.0f);
    EXPECT_EQ(lowest, -1.0f);
}

// Runs the loopback test once for each delay, in frames.
class LoopbackCable : public SignalPath, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LoopbackCable, DelayIsExactToTheFrame)
{
    const uint32_t delay = GetParam();
    ASSERT_TRUE(device.setLoopbackDelay(delay));
    // Both inputs are fed from the outputs through the loopback with the configured delay.
    ASSERT_TRUE(device.setInputLoopback(0));
    ASSERT_TRUE(device.setInputLoopback(1));
    startStreaming(48000);
    auto out = device.setOutputCaptureBuffer(0, 48 * 100);

    // A click on the left at frame 100 and on the right at frame 101.
    std::vector<int16_t> samples(48 * 2 * 40, 0);
    // Index 2 * frame is the left sample of that frame, and 2 * frame + 1 is the right.
    samples[2 * 100] = 12345;
    samples[2 * 101 + 1] = -23456;
    // 40 bus frames with the clicks, then 25 silent ones: 65 * 48 = 3120 captured frames, enough
    // for delay 1000 past frame 101.
    std::vector<int16_t> captured = play(samples, 25);

    // Returns the frame index of the first nonzero sample in a channel, or -1 if there is none.
    auto first = [](const std::vector<int16_t>& s, int channel) {
        for (size_t i = static_cast<size_t>(channel); i < s.size(); i += 2)
            if (s[i] != 0)
                return static_cast<long>(i / 2);
        return -1L;
    };
    EXPECT_EQ(first(captured, 0), 100 + static_cast<long>(delay));
    EXPECT_EQ(first(captured, 1), 101 + static_cast<long>(delay));
    // The click values come back unchanged, so the loopback adds no gain.
    EXPECT_EQ(captured[2 * (100 + delay)], 12345);
    EXPECT_EQ(captured[2 * (101 + delay) + 1], -23456);

    // The output saw the click at frame 100, without delay.
    long clickOut = -1;
    for (size_t i = 0; i < out->size(); ++i)
        if (out->samples()[i] != 0.0f) {
            clickOut = static_cast<long>(i);
            break;
        }
    // Because each OUT packet precedes the capture frame, the output shows the click at frame 100
    // itself.
    EXPECT_EQ(clickOut, 100);
}

INSTANTIATE_TEST_SUITE_P(Delays, LoopbackCable, ::testing::Values(1u, 7u, 48u, 1000u));

TEST_F(SignalPath, LoopbackDelayLimits)
{
    // A delay of 0 and one above MaxLoopbackDelay are refused, while MaxLoopbackDelay itself is
    // accepted.
    EXPECT_FALSE(device.setLoopbackDelay(0));
    EXPECT_FALSE(device.setLoopbackDelay(VirtualAudioDevice::MaxLoopbackDelay + 1));
    EXPECT_TRUE(device.setLoopbackDelay(VirtualAudioDevice::MaxLoopbackDelay));
    // Input 2 is out of range for the two inputs, a NaN frequency is refused, and output 2 gives
    // no buffer.
    EXPECT_FALSE(device.setInputSine(2, 1000.0, 0.0));
    EXPECT_FALSE(device.setInputSine(0, NAN, 0.0));
    EXPECT_EQ(device.setOutputCaptureBuffer(2, 10), nullptr);
}

// Gives each test its own temporary directory, named from the gtest random seed and the test name,
// and removes it in TearDown.
class WavFiles : public SignalPath {
protected:
    std::filesystem::path dir;
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("usb_device_wav_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(WavFiles, RoundTripThroughTheDevice)
{
    // A stereo 16-bit file feeds both inputs, one channel each.
    const std::string inPath = (dir / "in.wav").string();
    std::vector<int16_t> fileSamples;
    for (int i = 0; i < 48 * 30; ++i) {
        // Left values stay in [-10000, 9999]. Right values are negative of (i * 11) mod 30000,
        // since C++ % keeps the sign of a negative dividend.
        fileSamples.push_back(static_cast<int16_t>((i * 37) % 20000 - 10000));
        fileSamples.push_back(static_cast<int16_t>(-(i * 11) % 30000));
    }
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(inPath.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        // 1440 frames, which is 30 bus frames at 48 frames each.
        ASSERT_EQ(sf_writef_short(f, fileSamples.data(), 48 * 30), 48 * 30);
        sf_close(f);
    }
    startStreaming(48000);
    // The third argument picks the file channel and the fourth turns looping off. Input 0 reads
    // file channel 0 and input 1 reads channel 1.
    ASSERT_TRUE(device.setInputWavFile(0, inPath, 0, false));
    ASSERT_TRUE(device.setInputWavFile(1, inPath, 1, false));
    // Output 0 is recorded to a file, with the monitor carrying input 0 to it.
    const std::string outPath = (dir / "out.wav").string();
    ASSERT_TRUE(device.setOutputWavFile(0, outPath));
    ASSERT_EQ(setMute(MonitorUnit, false), ControlStatus::Ack);

    // The file fills the first 30 bus frames, and the last 10 must be silent.
    std::vector<int16_t> captured = play({}, 40); // 40 bus frames, silence played
    ASSERT_EQ(captured.size(), 48u * 40 * 2);
    for (size_t i = 0; i < fileSamples.size(); ++i)
        ASSERT_EQ(captured[i], fileSamples[i]) << i; // bit-exact at 0 dB
    for (size_t i = fileSamples.size(); i < captured.size(); ++i)
        ASSERT_EQ(captured[i], 0) << i; // played once, then silence

    // The file is complete once the sink is let go.
    ASSERT_TRUE(device.setOutputNothing(0));
    capture(1);
    device.releaseDetached();

    SF_INFO info{};
    SNDFILE* f = sf_open(outPath.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    // The output file has one channel at 48000 Hz and holds all 40 bus frames, 1920 frames.
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 48000);
    ASSERT_EQ(info.frames, 48 * 40);
    std::vector<int16_t> written(static_cast<size_t>(info.frames));
    ASSERT_EQ(sf_readf_short(f, written.data(), info.frames), info.frames);
    sf_close(f);
    // Playback is silent, so output 0 carries only input 0 through the monitor at 0 dB: the file's
    // left channel, bit for bit.
    for (size_t i = 0; i < 48 * 30; ++i)
        ASSERT_EQ(written[i], fileSamples[2 * i]) << i;
}

TEST_F(WavFiles, BadFilesAreRefused)
{
    std::string error;
    // A missing file is refused and fills in the error text.
    EXPECT_FALSE(device.setInputWavFile(0, (dir / "missing.wav").string(), 0, false, &error));
    EXPECT_FALSE(error.empty());
    const std::string mono = (dir / "mono.wav").string();
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(mono.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        short s[4] = {1, 2, 3, 4};
        sf_writef_short(f, s, 4);
        sf_close(f);
    }
    error.clear();
    // Channel 1 of a mono file is refused. Channel 0 is accepted with looping, even though the
    // file is at 44100 Hz.
    EXPECT_FALSE(device.setInputWavFile(0, mono, 1, false, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(device.setInputWavFile(0, mono, 0, true));
    // An output path in a directory that does not exist is refused.
    EXPECT_FALSE(device.setOutputWavFile(0, (dir / "no" / "such" / "dir.wav").string(), &error));
}

TEST_F(WavFiles, LoopedFileRepeats)
{
    const std::string path = (dir / "short.wav").string();
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        short s[5] = {100, 200, 300, 400, 500};
        sf_writef_short(f, s, 5);
        sf_close(f);
    }
    startStreaming(48000);
    ASSERT_TRUE(device.setInputWavFile(0, path, 0, true));
    std::vector<int16_t> captured = capture(2);
    // Two bus frames are 96 frames, and the five looped samples give frame i the value 100 * (i %
    // 5 + 1). For example, frame 7 gets 300.
    for (size_t i = 0; i < 96; ++i)
        ASSERT_EQ(captured[2 * i], static_cast<int16_t>(100 * (i % 5 + 1))) << i;
}

} // namespace
} // namespace pelgar::usb::test
