// pelgar-wave as a user runs it, against a machine process whose wave
// sessions run on an engine that moves in real time
// (pelgar-wave-test-machine): the listing, a WAV file played whole, a file
// at another rate converted, a recording of a set length and one ended by
// Ctrl-C, an endpoint withdrawn while playing, and a device that is not there.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace pelgar::system_test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder and its own pelgar-wave-test-machine child, which
// listens on a socket in that folder. SetUp waits for the machine's "ready" line, so no
// pelgar-wave run starts before the socket exists.
class WaveToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id together with this counter keeps folder names distinct, both between
        // tests in one run and between test processes running at once. For example, pid 4242 gives
        // pelgar-wave-4242-0 first, then pelgar-wave-4242-1.
        static int counter = 0;
        folder_ = fs::temp_directory_path() /
                  ("pelgar-wave-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(folder_);
        // The folder's permissions are replaced with owner-only read, write and search.
        fs::permissions(folder_, fs::perms::owner_all);
        socket_ = (folder_ / "machine.sock").string();
        machine_ = std::make_unique<ChildProcess>(PELGAR_WAVE_TEST_MACHINE_PROGRAM, std::vector<std::string>{socket_});
        // If the machine never prints "ready", the assertion stops the test here, before any
        // client is started.
        ASSERT_EQ(machine_->waitFor("ready"), "ready");
    }
    void TearDown() override
    {
        // The machine is released before its folder, socket included, is removed.
        machine_.reset();
        fs::remove_all(folder_);
    }

    // pelgar-wave with args; what it prints (both streams) comes as lines.
    std::unique_ptr<ChildProcess> Wave(const std::string& args)
    {
        // The command runs through /bin/sh so that "2>&1" folds standard error into the lines read
        // back. The arguments are pasted in unquoted, so callers quote paths themselves, as the
        // playback test does.
        std::string command = std::string(PELGAR_WAVE_PROGRAM) + " --socket " + socket_ + " " + args + " 2>&1";
        return std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command});
    }

    // Collects lines until readLine returns false, giving each read 10000 as its timeout. Each
    // line ends with a newline, and the result is empty if nothing was printed.
    static std::string Joined(ChildProcess& p)
    {
        std::string line, all;
        while (p.readLine(&line, 10000))
            all += line + "\n";
        return all;
    }

    // Asks the machine to write the engine's played bytes to played.raw, then waits for its "ok"
    // so the file is complete before it is read. The vector is empty while nothing has played,
    // which the withdraw test polls on.
    std::vector<char> Played()
    {
        std::string path = (folder_ / "played.raw").string();
        machine_->writeLine("played " + path);
        EXPECT_EQ(machine_->waitFor("ok"), "ok");
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }

    std::string WriteWav(const std::string& name, int rate, int channels, double seconds)
    {
        std::string path = (folder_ / name).string();
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr);
        // The sample count is rate times seconds times channels, interleaved: 48000 × 0.3 × 2
        // gives 28800 shorts. wavSamples_ keeps them for a byte-for-byte comparison with what was
        // played.
        std::vector<short> samples(static_cast<size_t>(rate * seconds) * channels);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<short>(8000 * std::sin(0.01 * static_cast<double>(i)));
        sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(f);
        wavSamples_ = samples;
        return path;
    }

    fs::path folder_;
    std::string socket_;
    std::unique_ptr<ChildProcess> machine_;
    std::vector<short> wavSamples_;
};

TEST_F(WaveToolTest, ListsRenderAndCaptureEndpointsByName)
{
    auto wave = Wave("-l");
    std::string out = Joined(*wave);
    EXPECT_EQ(wave->wait(), 0) << out;
    EXPECT_NE(out.find("**** render endpoints ****\n0: Test Speakers (2 channels, 44100, 48000 Hz)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("**** capture endpoints ****\n0: Test Line In (2 channels, 44100, 48000 Hz)"), std::string::npos)
        << out;
}

TEST_F(WaveToolTest, PlaysAWavFileWholeAndUnchanged)
{
    std::string file = WriteWav("tone.wav", 48000, 2, 0.3);
    auto wave = Wave("\"" + file + "\"");
    std::string out = Joined(*wave);
    ASSERT_EQ(wave->wait(), 0) << out;
    EXPECT_NE(out.find("Playing '" + file + "' to 0: Test Speakers, 48000 Hz, 2 channels, 16-bit"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Converting"), std::string::npos) << out;
    std::vector<char> played = Played();
    // Each sample is 2 bytes, so 28800 samples must come back as 57600 bytes. The memcmp compares
    // them against the host's own shorts.
    ASSERT_EQ(played.size(), wavSamples_.size() * 2);
    EXPECT_EQ(std::memcmp(played.data(), wavSamples_.data(), played.size()), 0);
}

TEST_F(WaveToolTest, AFileAtAnotherRateIsConvertedAndSaysSo)
{
    std::string file = WriteWav("low.wav", 22050, 1, 0.5);
    auto wave = Wave(file);
    std::string out = Joined(*wave);
    ASSERT_EQ(wave->wait(), 0) << out;
    EXPECT_NE(out.find("Converting from 22050 Hz, 1 channel, 16-bit to 48000 Hz"), std::string::npos) << out;
    EXPECT_NE(out.find("(libsamplerate)"), std::string::npos) << out;
    // Half a second at 48 kHz, whatever channel count the endpoint took.
    std::vector<char> played = Played();
    // A frame is 2 bytes if the output says the endpoint took mono, and 4 otherwise. Half a second
    // at 48000 Hz is 24000 frames, allowed 1% (240 frames) either way.
    size_t frames = played.size() / (out.find("48000 Hz, 1 channel") != std::string::npos ? 2 : 4);
    EXPECT_NEAR(static_cast<double>(frames), 24000.0, 24000.0 * 0.01) << out;
}

TEST_F(WaveToolTest, RecordsForTheDurationAsked)
{
    std::string file = (folder_ / "take.wav").string();
    auto wave = Wave("-C -d 0.5 " + file);
    std::string out = Joined(*wave);
    ASSERT_EQ(wave->wait(), 0) << out;
    EXPECT_NE(out.find("Recording from 0: Test Line In, 48000 Hz, 2 channels, 16-bit into '" + file + "'"),
              std::string::npos)
        << out;
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    // Half a second at 48000 Hz is exactly 24000 frames, so the recording must be neither short
    // nor long.
    EXPECT_EQ(info.frames, 24000);
    std::vector<short> samples(static_cast<size_t>(info.frames) * 2);
    sf_read_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    // The engine records a counting byte pattern: every byte follows the
    // one before it, so a lost or repeated buffer shows.
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
    // The uint8_t cast lets the count wrap, so a 255 followed by a 0 passes.
    for (size_t i = 1; i < samples.size() * 2; ++i)
        ASSERT_EQ(bytes[i], static_cast<uint8_t>(bytes[i - 1] + 1)) << "byte " << i;
}

TEST_F(WaveToolTest, CtrlCEndsARecordingWithACompleteFile)
{
    std::string file = (folder_ / "open-ended.wav").string();
    auto wave = std::make_unique<ChildProcess>(
        PELGAR_WAVE_PROGRAM, std::vector<std::string>{"--socket", socket_, "-q", "-C", "-r", "44100", file});
    // Once it records (its file grows past the header), Ctrl-C.
    for (int i = 0; i < 400; ++i) {
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        // The 44 bytes are the WAV header, and 2 × 4 × 4410 = 35280 bytes is 8820 stereo 16-bit
        // frames. There are at most 400 polls of 50 ms, so Ctrl-C is sent after about 20 s even if
        // the file never grows.
        if (!ec && size > 44 + 2 * 4 * 4410) // 0.2 s of 44.1 kHz stereo
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The test expects exit 0 and a file that libsndfile can open, with more than 4410 frames.
    wave->kill(SIGINT);
    ASSERT_EQ(wave->wait(), 0);
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << "a complete WAV file";
    EXPECT_EQ(info.samplerate, 44100) << "converted to the rate asked for";
    EXPECT_GT(info.frames, 4410);
    sf_close(f);
}

TEST_F(WaveToolTest, AnEndpointWithdrawnWhilePlayingIsAnError)
{
    auto wave = Wave("--sine 440 -d 30");
    // Each Played() call is a round trip to the machine. The loop stops as soon as the engine has
    // played any bytes, or after 400 tries.
    for (int i = 0; i < 400 && Played().empty(); ++i) // once it plays
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    machine_->writeLine("withdraw");
    ASSERT_EQ(machine_->waitFor("ok"), "ok");
    // The tool must end within the limit before its output is gathered, so a run that ignores the
    // withdrawal fails here rather than running for its 30 seconds.
    ASSERT_TRUE(wave->endsWithin(20000));
    std::string out = Joined(*wave);
    EXPECT_EQ(wave->wait(), 1) << out;
    EXPECT_NE(out.find("pelgar-wave: the endpoint 'Test Speakers' was withdrawn while playing"), std::string::npos)
        << out;
}

TEST_F(WaveToolTest, NoSuchEndpointIsExitThree)
{
    // Both an endpoint number that matches no render endpoint and a name that matches no capture
    // endpoint give exit 3.
    auto byNumber = Wave("-D 4 --sine 440");
    std::string out = Joined(*byNumber);
    EXPECT_EQ(byNumber->wait(), 3);
    EXPECT_NE(out.find("pelgar-wave: no render endpoint matches '4'"), std::string::npos) << out;
    auto byName = Wave("-C -D mixer " + (folder_ / "x.wav").string());
    out = Joined(*byName);
    EXPECT_EQ(byName->wait(), 3);
    EXPECT_NE(out.find("pelgar-wave: no capture endpoint matches 'mixer'"), std::string::npos) << out;
}

TEST_F(WaveToolTest, AProgramWrittenForTheRealApiRunsUnchanged)
{
    // PELGAR_MACHINE alone points the unchanged program at the machine. The whole output is
    // compared: two buffers of 4800 frames give 9600 samples, and 4800 frames of 4 bytes give
    // 19200 bytes recorded.
    ChildProcess program(PELGAR_WAVE_API_PROGRAM, {}, {"PELGAR_MACHINE=" + socket_});
    std::string out = Joined(program);
    EXPECT_EQ(program.wait(), 0) << out;
    EXPECT_EQ(out, "devices: 1 out, 1 in\nplayed 9600 samples in both buffers\nrecorded 19200 bytes\n");
}

} // namespace
} // namespace pelgar::system_test
