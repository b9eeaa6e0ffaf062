// The ASIO driver as a host uses it, linked into the test: the module's COM
// exports, the driver object's answers and refusals, and full runs against
// the streaming driver on a machine with the manual clock, where the test
// thread runs the bus frames and the driver's streaming thread performs the
// buffer switches.
#include "AsioTestMachine.h"

#include <windows.h>
#include <iasiodrv.h>

#include <pelgar/win32/Client.h>

#include "AsioDirectSound.h"
#include "AsioProcess.h"
#include "ComServer.h"
#include "DeviceList.h"
#include "PipeServer.h"

#include "Device/VirtualAudioDevice.h"
#include "Shared/Interfaces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelgar::asio::test {
namespace {

using namespace std::chrono_literals;

// The interface asked for as IASIO is the driver's class identifier itself, so the tests pass the
// same GUID once as a class and once as an interface.
constexpr IID IAsioIid = AsioDriverClassId;
// A GUID that names neither the driver's class nor any interface it answers, used only to draw
// refusals.
constexpr IID OtherIid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
// The same fixed handle goes to DllMain on process attach in SetUp and on detach in TearDown.
const HINSTANCE ModuleInstance = reinterpret_cast<HINSTANCE>(0x5A450000);

// A host: its callbacks, what it was told, what its inputs received, and a
// pattern it plays on its outputs.
struct TestHost {
    // Frames per half buffer; Prepare sets it before createBuffers, and onSwitch copies or writes
    // exactly this many samples per channel on each switch.
    long bufferSize = 0;
    // The array handed to createBuffers; the driver fills buffers[0] and buffers[1] of each entry,
    // and onSwitch walks it in the same order.
    std::vector<ASIOBufferInfo> infos;
    // Counted only after any hang below has ended, so a switch that is still hanging is not yet
    // counted.
    std::atomic<int> switches{0};
    std::atomic<int> resets{0};
    std::atomic<int> bufferSizeChanges{0};
    std::atomic<long> changedBufferSize{0};
    std::atomic<int> rateChanges{0};
    std::atomic<double> changedRate{0.0};
    std::atomic<int> timeInfoSwitches{0};
    // The answer to kAsioSupportsTimeInfo: 1 leads the driver to call BufferSwitchTimeInfo (the
    // full run expects time-info switches), 0 to plain BufferSwitch.
    long timeInfoAnswer = 1;
    std::atomic<bool> hang{false}; // the host's buffer switch stops returning
    // Set while onSwitch is stuck in its hang loop; Run stops waiting for the streaming thread
    // while it is set, and the late-wake-up tests poll it to know the thread is held.
    std::atomic<bool> hanging{false};
    // One vector per entry of infos, in the same order; entries for outputs stay empty.
    std::vector<std::vector<int32_t>> recorded; // per info (inputs only)
    // Advanced once per switch, not per output, so every output's pattern is at the same sample
    // index n after any number of switches.
    uint32_t played = 0;                        // pattern samples played per output
    // The half index of every switch in order; the full run checks that consecutive entries
    // differ.
    std::vector<long> indices;

    // Channel 0, sample 0 gives (0 + 101) % 50000 - 25000 = -24899; the value stays in [-25000,
    // 24999], so times 65536 (a 16-bit value moved to the top of 32 bits) fits in int32_t. The
    // first sample of channel 1 is -24798, nonzero, which the loopback check relies on when it
    // skips leading zeros.
    static int32_t Pattern(int channel, uint32_t n)
    {
        // 16-bit values, left-justified, never all zero.
        int32_t value = int32_t((n * 37u + 101u * uint32_t(channel + 1)) % 50000u) - 25000;
        return value * 65536;
    }

    // Runs on the driver's streaming thread; index picks which half of each double buffer the host
    // reads or fills this time.
    void onSwitch(long index)
    {
        indices.push_back(index);
        for (size_t i = 0; i < infos.size(); ++i) {
            // The buffers are read as int32_t because every channel reports ASIOSTInt32LSB.
            auto* half = static_cast<int32_t*>(infos[i].buffers[index]);
            if (infos[i].isInput) {
                // Inputs are appended in arrival order; Prepare reserved room so that appending on
                // the streaming thread does not reallocate for the lengths these runs record.
                recorded[i].insert(recorded[i].end(), half, half + bufferSize);
            } else {
                for (long s = 0; s < bufferSize; ++s)
                    half[s] = Pattern(infos[i].channelNum, played + uint32_t(s));
            }
        }
        played += uint32_t(bufferSize);
        // The hang starts only after this switch's output halves are filled and played has
        // advanced, so what was written before the hang is still the pattern in sequence.
        if (hang.load()) {
            hanging.store(true);
            while (hang.load())
                std::this_thread::sleep_for(1ms);
            hanging.store(false);
        }
        switches.fetch_add(1);
    }
};

// The ASIO callbacks are plain functions without a context argument, so they reach the current
// host through this pointer; SetUp and the module test set it before any callback can fire.
TestHost* g_host = nullptr;

// The directProcess flag is ignored; both kinds of switch run the same host code.
void BufferSwitch(long index, ASIOBool) { g_host->onSwitch(index); }
// Counts the time-info call, then does the same work as a plain switch and hands the time record
// back unchanged.
ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, long index, ASIOBool)
{
    g_host->timeInfoSwitches.fetch_add(1);
    g_host->onSwitch(index);
    return time;
}
void SampleRateDidChange(ASIOSampleRate rate)
{
    g_host->changedRate.store(rate);
    g_host->rateChanges.fetch_add(1);
}
// Selectors not listed answer 0, which tells the driver the host does not support them.
long AsioMessage(long selector, long value, void*, double*)
{
    switch (selector) {
    case kAsioSupportsTimeInfo:
        return g_host->timeInfoAnswer;
    case kAsioResetRequest:
        g_host->resets.fetch_add(1);
        return 1;
    case kAsioBufferSizeChange:
        // The last size the driver asked for is kept; the panel-notice test expects it to be 512
        // after all its cases.
        g_host->changedBufferSize.store(value);
        g_host->bufferSizeChanges.fetch_add(1);
        return 1;
    default:
        return 0;
    }
}
// Field order of ASIOCallbacks: bufferSwitch, sampleRateDidChange, asioMessage,
// bufferSwitchTimeInfo.
ASIOCallbacks g_callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};

class AsioDriverTest : public ::testing::Test {
protected:
    // Each test process gets its own temporary folder, readable only by its owner, and
    // PELGAR_MACHINE points at a socket path inside it.
    void SetUp() override
    {
        folder_ = std::filesystem::temp_directory_path() / ("pelgar-asio-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        setenv("PELGAR_MACHINE", (folder_ / "machine.sock").c_str(), 1);
        setenv("PELGAR_NO_REALTIME", "1", 1); // the streaming thread stays in the ordinary class
        // The host pointer is set before DllMain attaches, so nothing the module does on attach
        // can reach a stale host.
        g_host = &host_;
        DllMain(ModuleInstance, DLL_PROCESS_ATTACH, nullptr);
    }
    // The driver is released before the module detaches; after detach no object may count against
    // unloading and the device list must be gone, then the machine reports any leaks as text, of
    // which the first is printed.
    void TearDown() override
    {
        if (driver_)
            driver_->Release();
        DllMain(ModuleInstance, DLL_PROCESS_DETACH, nullptr);
        EXPECT_EQ(DllCanUnloadNow(), S_OK) << "a driver object outlives its last release";
        EXPECT_EQ(GetDeviceList(false), nullptr) << "the device list outlives the driver object";
        std::vector<std::string> leaks = machine_.shutdown();
        EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? "" : leaks.front());
        unsetenv("PELGAR_MACHINE");
        std::filesystem::remove_all(folder_);
    }

    // The driver as a host creates it: the factory of the class, an instance
    // asked for IASIO, the factory released.
    static IASIO* Create()
    {
        // EXPECT rather than ASSERT because ASSERT can only return from a function that returns
        // void; a missing factory makes Create return nullptr instead.
        IClassFactory* factory = nullptr;
        EXPECT_EQ(DllGetClassObject(AsioDriverClassId, IClassFactoryIid, reinterpret_cast<void**>(&factory)),
                  S_OK);
        if (!factory)
            return nullptr;
        IASIO* driver = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, IAsioIid, reinterpret_cast<void**>(&driver)), S_OK);
        factory->Release();
        return driver;
    }

    // A driver opened on the machine's device.
    IASIO* Open()
    {
        // The result of Create is used without a null check; init gets no system handle.
        driver_ = Create();
        EXPECT_EQ(driver_->init(nullptr), ASIOTrue);
        // No monitor: the analog outputs carry what the host plays, nothing else.
        EXPECT_TRUE(SetMute(2, true));
        return driver_;
    }

    // Buffers for the given channels ({isInput, channel}).
    ASIOError Prepare(std::initializer_list<std::pair<bool, long>> channels, long bufferSize)
    {
        // The size is stored before createBuffers so that any switch the driver later triggers
        // copies the right number of samples.
        host_.bufferSize = bufferSize;
        host_.infos.clear();
        // The channel is narrowed to int32_t unchanged, so -1 and 6 reach the driver as they are
        // for the refusal tests.
        for (auto [input, channel] : channels)
            host_.infos.push_back(ASIOBufferInfo{input ? ASIOTrue : ASIOFalse, int32_t(channel), {}});
        host_.recorded.assign(host_.infos.size(), {});
        for (auto& samples : host_.recorded)
            samples.reserve(1 << 20);
        host_.indices.reserve(1 << 16);
        // An empty channel list passes a count of 0, which the refusal test expects to be
        // rejected.
        return driver_->createBuffers(host_.infos.data(), long(host_.infos.size()), bufferSize, &g_callbacks);
    }

    // Frames the host has yet to be handed (what the streaming thread's next
    // catch-up would see).
    int64_t Pending()
    {
        // The object from Create is taken to be an AsioDirectSound, whose PendingFrames gives the
        // input frames not yet handed to the host.
        auto* driver = static_cast<AsioDirectSound*>(driver_);
        return driver->PendingFrames();
    }

    // Runs n bus frames one at a time, letting the streaming thread take up
    // every complete buffer before the next frame.
    void Run(uint32_t frames)
    {
        // One bus frame at a time, then up to 2000 waits of 100 us (200 ms) while a whole buffer
        // is pending; at 48 frames per 1 ms bus frame and 256-frame buffers a buffer completes
        // about every 5.3 bus frames. The wait is skipped while the host hangs, since the thread
        // cannot take anything up then.
        for (uint32_t i = 0; i < frames; ++i) {
            machine_.runFrames(1);
            for (int wait = 0; wait < 2000 && Pending() >= host_.bufferSize && !host_.hanging.load(); ++wait)
                std::this_thread::sleep_for(100us);
        }
    }

    // Starts and runs until the streaming thread has primed the host.
    void StartAndPrime()
    {
        ASSERT_EQ(driver_->start(), ASE_OK);
        // The streaming thread starts the channels and settles into its loop
        // (the clock stands still meanwhile); then one frame at a time, each
        // given time for the wake-up it may cause.
        std::this_thread::sleep_for(50ms);
        // Up to 100 bus frames, each followed by up to 20 ms of waiting; the loop ends at the
        // first switch, which may already have handed over more than one buffer.
        for (int i = 0; i < 100 && host_.switches.load() == 0; ++i) {
            machine_.runFrames(1);
            for (int wait = 0; wait < 200 && host_.switches.load() == 0; ++wait)
                std::this_thread::sleep_for(100us);
        }
        ASSERT_GT(host_.switches.load(), 0) << "the streaming thread never switched";
    }

    std::filesystem::path folder_;
    // Members are built in declaration order before SetUp runs, so the machine exists before
    // process_ connects to it.
    AsioTestMachine machine_;
    std::shared_ptr<pelgar::win32::ClientProcess> process_ =
        pelgar::win32::CreatePseudoProcess(machine_.connect(), "asio host");
    // Held for the whole test, after process_ is built from the machine's connection.
    pelgar::win32::ProcessScope scope_{process_};
    TestHost host_;
    // Released in TearDown if a test set it; tests that release their own objects leave it null.
    IASIO* driver_ = nullptr;
};

// ---- The COM server -------------------------------------------------------------------

TEST_F(AsioDriverTest, TheClassFactoryAnswersOnlyItsClassAndItsInterfaces)
{
    // An unknown class is refused outright; the known class offers only factory interfaces, so
    // asking it for IASIO directly gives E_NOINTERFACE.
    void* out = nullptr;
    EXPECT_EQ(DllGetClassObject(OtherIid, IClassFactoryIid, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(DllGetClassObject(AsioDriverClassId, IAsioIid, &out), E_NOINTERFACE);

    IClassFactory* factory = nullptr;
    // The factory is also handed out when asked for IUnknown, and used as a factory through that
    // pointer.
    ASSERT_EQ(DllGetClassObject(AsioDriverClassId, IUnknownIid, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->QueryInterface(IClassFactoryIid, nullptr), E_POINTER);
    // out is made non-null so that the check after the refused query proves the refusal cleared
    // it.
    out = &out;
    EXPECT_EQ(factory->QueryInterface(OtherIid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IAsioIid, nullptr), E_POINTER);
    // With an outer object given, anything but IUnknown is refused, as COM aggregation requires.
    EXPECT_EQ(factory->CreateInstance(factory, IAsioIid, &out), E_NOINTERFACE) << "aggregation asks for IUnknown";

    // A factory held while no object lives does not keep the module.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    // A server lock alone keeps the module loaded until it is undone.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    // The factory returned by DllGetClassObject holds one reference, so this release takes it to
    // zero.
    EXPECT_EQ(factory->Release(), 0u);
}

// The instance is asked for IUnknown first and IASIO is reached by a query through it.
TEST_F(AsioDriverTest, AnInstanceAskedForIUnknownGivesTheDriverThroughIt)
{
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(AsioDriverClassId, IClassFactoryIid, reinterpret_cast<void**>(&factory)), S_OK);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IUnknownIid, reinterpret_cast<void**>(&unknown)), S_OK);
    factory->Release();
    EXPECT_EQ(LiveObjectCount(), 1);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);

    IASIO* driver = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IAsioIid, reinterpret_cast<void**>(&driver)), S_OK);
    // One reference from CreateInstance plus one from the query makes 2, so this AddRef returns 3.
    EXPECT_EQ(driver->AddRef(), 3u) << "the query counted one more reference";
    EXPECT_EQ(driver->Release(), 2u);
    // Room for the driver name as the interface passes it, a fixed buffer.
    char name[32];
    driver->getDriverName(name);
    EXPECT_STREQ(name, "ZEL pelGar oTone ASIO DRIVER");
    EXPECT_EQ(driver->getDriverVersion(), 2);
    // The query's reference goes here, leaving only the one from CreateInstance, which the next
    // release ends.
    EXPECT_EQ(driver->Release(), 1u);
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(LiveObjectCount(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// ---- Without a device -------------------------------------------------------------------

TEST_F(AsioDriverTest, InitWithoutADeviceFailsAndSaysSoAfterTheDriverName)
{
    driver_ = Create();
    EXPECT_EQ(driver_->init(nullptr), ASIOFalse);
    // 134 bytes hold the longest text the driver gives: 133 characters and the terminator.
    char text[134];
    driver_->getErrorMessage(text);
    EXPECT_STREQ(text, "ZEL pelGar oTone ASIO DRIVERASIO Open Fails: Could not open HW driver:");
    // Every later failure appends; the text never runs past its room.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(driver_->init(nullptr), ASIOFalse);
    // The buffer is filled with a nonzero byte first, so a length of exactly 133 shows the
    // terminator was written in the last byte and nowhere later.
    std::memset(text, 0x7F, sizeof text);
    driver_->getErrorMessage(text);
    EXPECT_EQ(std::strlen(text), 133u);

    long count = 0;
    // The same variable takes both counts; only the result code matters without a device.
    EXPECT_EQ(driver_->getChannels(&count, &count), ASE_NotPresent);
    EXPECT_EQ(driver_->start(), ASE_NotPresent) << "start before createBuffers";
    // stop succeeds even though nothing was started.
    EXPECT_EQ(driver_->stop(), ASE_OK);
    ASIOBufferInfo info{ASIOTrue, 0, {}};
    EXPECT_EQ(driver_->createBuffers(&info, 1, 256, &g_callbacks), ASE_NotPresent);
    EXPECT_EQ(driver_->disposeBuffers(), ASE_NotPresent);
    EXPECT_EQ(driver_->setSampleRate(44100.0), ASE_NotPresent) << "no device to ask";
}

// ---- Opened ---------------------------------------------------------------------------------

TEST_F(AsioDriverTest, ChannelsNamesAndRefusalsOfOneDevice)
{
    // One device plugged into the machine before the driver opens.
    machine_.plug();
    Open();
    long inputs = 0, outputs = 0;
    ASSERT_EQ(driver_->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 6);
    EXPECT_EQ(outputs, 6);

    const char* names[] = {"1/2:L", "1/2:R", "3/4:L", "3/4:R", "5/6:L", "5/6:R"};
    for (long c = 0; c < 6; ++c) {
        for (bool input : {true, false}) {
            SCOPED_TRACE(c);
            ASIOChannelInfo info{};
            info.channel = int32_t(c);
            info.isInput = input;
            ASSERT_EQ(driver_->getChannelInfo(&info), ASE_OK);
            // Each name is the direction, the device name and the stereo pair with its side, e.g.
            // channel 3 as an input gives "In ZEL pelGar oTone 3/4:R".
            EXPECT_EQ(std::string(info.name), std::string(input ? "In " : "Out ") + "ZEL pelGar oTone " + names[c]);
            EXPECT_EQ(info.type, ASIOSTInt32LSB);
            EXPECT_EQ(info.isActive, ASIOTrue);
        }
    }
    // The record is filled with 0x5A so that any field the driver writes stands out.
    ASIOChannelInfo marked;
    std::memset(&marked, 0x5A, sizeof marked);
    marked.channel = -1;
    ASIOChannelInfo before = marked;
    EXPECT_EQ(driver_->getChannelInfo(&marked), ASE_InvalidParameter);
    // A negative channel is refused before the record is touched at all.
    EXPECT_EQ(std::memcmp(&marked, &before, sizeof marked), 0) << "channel -1 wrote into the record";
    // Channel 6, one past the last of six, is refused too, but isActive, channelGroup and type are
    // still written: 0x5A filling could not read as these values.
    marked.channel = 6;
    marked.isInput = ASIOTrue;
    EXPECT_EQ(driver_->getChannelInfo(&marked), ASE_InvalidParameter);
    EXPECT_EQ(marked.isActive, ASIOTrue);
    EXPECT_EQ(marked.channelGroup, 0);
    EXPECT_EQ(marked.type, ASIOSTInt32LSB);

    long minSize, maxSize, preferred, granularity;
    ASSERT_EQ(driver_->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minSize, 32);
    EXPECT_EQ(maxSize, 2048);
    EXPECT_EQ(preferred, 256);
    // 32 to 2048 with granularity -1, which in ASIO means powers of two;
    // CreateBuffersTakesOnlySizes refuses 100 and takes 512 accordingly.
    EXPECT_EQ(granularity, -1);

    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver_->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
    // 44100 Hz is accepted and 96000 Hz is refused with ASE_NoClock, both by canSampleRate and by
    // setSampleRate.
    EXPECT_EQ(driver_->canSampleRate(44100.0), ASE_OK);
    EXPECT_EQ(driver_->canSampleRate(96000.0), ASE_NoClock);
    EXPECT_EQ(driver_->setSampleRate(96000.0), ASE_NoClock);
    // Setting the rate the device already runs succeeds.
    EXPECT_EQ(driver_->setSampleRate(48000.0), ASE_OK);

    ASIOClockSource clocks[2];
    long count = 2;
    ASSERT_EQ(driver_->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(clocks[0].name, "ZEL pelGar oTone Clock");
    // Only source 0 exists, as the count of 1 shows.
    EXPECT_EQ(driver_->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(driver_->future(kAsioCanTimeInfo, nullptr), ASE_NotPresent);
    EXPECT_EQ(driver_->outputReady(), ASE_NotPresent);

    // Both records start at 1 so that the zero check after the call proves the driver wrote them.
    ASIOSamples position{1, 1};
    ASIOTimeStamp stamp{1, 1};
    EXPECT_EQ(driver_->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.hi | position.lo | stamp.hi | stamp.lo, 0u) << "position before start";
    EXPECT_EQ(driver_->start(), ASE_NotPresent) << "start before createBuffers";
    EXPECT_EQ(driver_->stop(), ASE_OK);
    // With a device but no buffers, disposeBuffers gives ASE_InvalidMode, where without a device
    // it gives ASE_NotPresent.
    EXPECT_EQ(driver_->disposeBuffers(), ASE_InvalidMode);
}

TEST_F(AsioDriverTest, LatenciesFollowTheBufferAndTheUsbBuffers)
{
    machine_.plug();
    Open();
    long in = 0, out = 0;
    // 48 frames per 1 ms at 48000 Hz: input 3 * 256 + 2 * 48 = 864, output 4 * 256 + 4 * 48 =
    // 1216.
    ASSERT_EQ(driver_->getLatencies(&in, &out), ASE_OK);
    // 48000 Hz, 256 frames, four USB buffers.
    EXPECT_EQ(in, 3 * 256 + 2 * 48);
    EXPECT_EQ(out, 4 * 256 + 4 * 48);

    ASSERT_EQ(Prepare({{false, 0}}, 512), ASE_OK);
    // A rate set after createBuffers is reported once to the host through sampleRateDidChange.
    ASSERT_EQ(driver_->setSampleRate(44100.0), ASE_OK);
    EXPECT_EQ(host_.rateChanges.load(), 1);
    ASSERT_EQ(driver_->getLatencies(&in, &out), ASE_OK);
    // At 44100 Hz a millisecond counts as 44 whole frames: input 1536 + 88 = 1624, output 2048 +
    // 176 = 2224.
    EXPECT_EQ(in, 3 * 512 + 2 * 44);
    EXPECT_EQ(out, 4 * 512 + 4 * 44);

    // The settings cannot be read: ten USB buffers are assumed.
    machine_.unplug(0);
    // After the device is unplugged only the output term changes: 4 * 512 + 10 * 44 = 2488, the
    // input stays 1624.
    ASSERT_EQ(driver_->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 3 * 512 + 2 * 44);
    EXPECT_EQ(out, 4 * 512 + 10 * 44);
}

TEST_F(AsioDriverTest, CreateBuffersTakesOnlySizesTheDeviceRunsAndSetsTheDevice)
{
    machine_.plug();
    Open();
    // 0 and negatives are not sizes, 100 is not a power of two, 16 is below the minimum of 32 and
    // 4096 above the maximum of 2048.
    for (long size : {0L, 100L, 16L, 4096L, -256L}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(Prepare({{true, 0}}, size), ASE_InvalidMode);
    }
    ASSERT_EQ(Prepare({{true, 0}, {false, 1}}, 512), ASE_OK);
    long minSize, maxSize, preferred, granularity;
    ASSERT_EQ(driver_->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 512) << "the device runs the host's size";
    EXPECT_NE(host_.infos[0].buffers[0], nullptr);
    // The two halves of one channel lie back to back: the second starts 512 samples after the
    // first.
    EXPECT_EQ(static_cast<int32_t*>(host_.infos[0].buffers[1]) - static_cast<int32_t*>(host_.infos[0].buffers[0]),
              512);
    EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
    // A second dispose finds no buffers and is refused.
    EXPECT_EQ(driver_->disposeBuffers(), ASE_InvalidMode);
}

TEST_F(AsioDriverTest, RefusedChannelListsLeaveNothingAllocatedOrAttached)
{
    machine_.plug();
    Open();
    // Shared memory blocks are counted first so that every refused list can be shown to leave none
    // behind.
    const size_t sharedBefore = machine_.sharedMemoryBlocks();
    // Seven inputs of one device; a channel out of range; a negative one.
    EXPECT_EQ(Prepare({{true, 0}, {true, 1}, {true, 2}, {true, 3}, {true, 4}, {true, 5}, {true, 0}}, 256),
              ASE_InvalidParameter);
    EXPECT_EQ(machine_.sharedMemoryBlocks(), sharedBefore);
    EXPECT_EQ(Prepare({{false, 0}, {false, 6}}, 256), ASE_InvalidParameter);
    EXPECT_EQ(Prepare({{true, -1}}, 256), ASE_InvalidParameter);
    EXPECT_EQ(Prepare({}, 256), ASE_InvalidParameter);
    EXPECT_EQ(machine_.sharedMemoryBlocks(), sharedBefore);
    EXPECT_EQ(driver_->start(), ASE_NotPresent) << "a refused createBuffers leaves no callbacks";
    EXPECT_EQ(driver_->disposeBuffers(), ASE_InvalidMode);

    // The same channel twice: both get buffers.
    ASSERT_EQ(Prepare({{true, 1}, {true, 1}}, 256), ASE_OK);
    EXPECT_NE(host_.infos[0].buffers[0], host_.infos[1].buffers[0]);
}

// ---- Streaming ---------------------------------------------------------------------------------

// The host's outputs reach the analog outputs sample for sample, output 1
// comes back through the loopback cable into input 1 sample for sample, and
// the sine on analog input 0 reaches the host's input 0.
TEST_F(AsioDriverTest, AFullRunMovesEverySampleBothWays)
{
    machine_.plug();
    usb::VirtualAudioDevice& device = machine_.device(0);
    // Analog input 0 carries a 1000 Hz sine at -6 dB and input 1 is wired to output 1; analog
    // output 0 is captured into up to 1 << 18 samples.
    ASSERT_TRUE(device.setInputSine(0, 1000.0, -6.0));
    ASSERT_TRUE(device.setInputLoopback(1));
    auto analog0 = device.setOutputCaptureBuffer(0, 1 << 18);
    Open();
    ASSERT_EQ(Prepare({{true, 0}, {true, 1}, {false, 0}, {false, 1}}, 256), ASE_OK);
    StartAndPrime();
    // 2000 bus frames are two seconds, 96000 frames, which at 256 frames per buffer is 375
    // buffers; the bounds allow for the start.
    Run(2000);
    const int switches = host_.switches.load();
    EXPECT_EQ(driver_->stop(), ASE_OK);
    EXPECT_GT(host_.timeInfoSwitches.load(), 0) << "the host asked for time info";
    // Two seconds at 256 frames: 375 buffers, give or take the start.
    EXPECT_GE(switches, 365);
    EXPECT_LE(switches, 376);
    for (size_t i = 1; i < host_.indices.size(); ++i)
        ASSERT_NE(host_.indices[i], host_.indices[i - 1]) << "halves alternate";

    // Output 0 at the analog output: the pattern from its first sample on.
    std::span<const float> analog = analog0->samples();
    // Leading silence before the first pattern sample is skipped, then every sample is compared
    // from pattern index 0.
    size_t start = 0;
    while (start < analog.size() && analog[start] == 0.0f)
        ++start;
    ASSERT_LT(start, analog.size()) << "nothing reached the analog output";
    const size_t heard = analog.size() - start;
    ASSERT_GT(heard, 300u * 256u);
    // The last 1024 captured samples are left out of the comparison.
    for (size_t n = 0; n < heard - 1024; ++n) {
        // The captured float is scaled back to a 16-bit value and left-justified, so only a
        // bit-exact 16-bit path from host to analog output matches the pattern.
        const int32_t sample = int32_t(std::lround(analog[start + n] * 32768.0f)) * 65536;
        ASSERT_EQ(sample, TestHost::Pattern(0, uint32_t(n))) << "analog output 0, sample " << n;
    }

    // Output 1 through the cable into input 1.
    const std::vector<int32_t>& looped = host_.recorded[1];
    size_t first = 0;
    while (first < looped.size() && looped[first] == 0)
        ++first;
    ASSERT_LT(first, looped.size()) << "nothing came back through the cable";
    // Since Pattern(1, 0) is nonzero, the first nonzero recorded sample must be pattern sample 0,
    // and everything after it must follow without a gap.
    for (size_t n = 0; first + n < looped.size(); ++n)
        ASSERT_EQ(looped[first + n], TestHost::Pattern(1, uint32_t(n))) << "input 1, sample " << n;

    // The sine at input 0: at -6 dBFS, and every cycle like the one before
    // it within a step (a lost or zeroed buffer breaks the run).
    const std::vector<int32_t>& sine = host_.recorded[0];
    size_t begin = 4 * 256; // after the first buffers (the priming drops what came before)
    // Finds a rising zero crossing, a negative sample followed by a non-negative one, after the
    // first four buffers.
    while (begin + 1 < sine.size() && !(sine[begin] < 0 && sine[begin + 1] >= 0))
        ++begin;
    // Searching from two samples on finds the next rising crossing; their distance is one cycle,
    // about 48 samples for 1000 Hz at 48000 Hz.
    size_t next = begin + 2;
    while (next + 1 < sine.size() && !(sine[next] < 0 && sine[next + 1] >= 0))
        ++next;
    const size_t period = next - begin;
    ASSERT_GT(sine.size(), begin + period + 48000u);
    // Two 16-bit steps, left-justified.
    const int32_t step = 2 * 65536;
    int32_t peak = 0;
    // One second of input, each sample compared with the one a cycle later; a lost or zeroed
    // buffer would break that likeness.
    for (size_t n = begin; n < begin + 48000; ++n) {
        peak = std::max(peak, sine[n]);
        ASSERT_LE(std::abs(sine[n + period] - sine[n]), step) << "input 0 broke its cycle at sample " << n;
    }
    // The peak over 2^31 must be within two 16-bit steps of 10^(-6/20), about 0.501.
    EXPECT_NEAR(peak / 2147483648.0, std::pow(10.0, -6.0 / 20.0), 2.0 / 32768.0);
}

// The first wake-up empties the rings and hands the host blocksPerWake
// buffers at once: two at 32 frames (a 1 ms bus frame carries more than one
// buffer), then one per buffer's worth of input.
TEST_F(AsioDriverTest, TheFirstWakeUpPrimesTheHost)
{
    machine_.plug();
    ASSERT_TRUE(machine_.device(0).setInputSine(0, 997.0, -3.0));
    Open();
    host_.timeInfoAnswer = 0; // a host without time info: plain bufferSwitch
    ASSERT_EQ(Prepare({{true, 0}, {false, 0}}, 32), ASE_OK);
    StartAndPrime();
    // The clock stands still for these 20 ms, so only the switches of the first wake-up can have
    // happened.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(host_.switches.load(), 2) << "two priming switches at 32 frames";
    Run(200);
    EXPECT_EQ(driver_->stop(), ASE_OK);
    EXPECT_EQ(host_.timeInfoSwitches.load(), 0);
    // About 200 ms at 32 frames: 300 buffers, every one of them whole.
    EXPECT_GE(host_.switches.load(), 290);
    const std::vector<int32_t>& input = host_.recorded[0];
    size_t zeroRun = 0, longest = 0;
    // The first four buffers (128 samples) are skipped; after that four zeros in a row fail the
    // test.
    for (size_t n = 4 * 32; n < input.size(); ++n) {
        zeroRun = input[n] == 0 ? zeroRun + 1 : 0;
        longest = std::max(longest, zeroRun);
    }
    EXPECT_LT(longest, 4u) << "a buffer of input went missing";
}

// A wake-up that comes late (the host took long over one buffer) hands over
// every complete buffer waiting in the input ring: nothing stays behind.
TEST_F(AsioDriverTest, ALateWakeUpCatchesUpOnEveryWaitingInputBuffer)
{
    machine_.plug();
    ASSERT_TRUE(machine_.device(0).setInputSine(0, 1000.0, -6.0));
    Open();
    ASSERT_EQ(Prepare({{true, 0}, {false, 0}}, 128), ASE_OK);
    StartAndPrime();
    Run(100);
    // The hang is armed, then bus frames run one at a time until the streaming thread is held
    // inside a switch.
    host_.hang.store(true);
    for (int i = 0; i < 1000 && !host_.hanging.load(); ++i) {
        machine_.runFrames(1);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(host_.hanging.load());
    // 20 bus frames bring 960 frames, seven and a half buffers of 128, while the host hangs.
    machine_.runFrames(20); // more than six buffers arrive meanwhile
    host_.hang.store(false);
    // Up to 400 ms for the streaming thread to hand over every whole waiting buffer once the host
    // returns.
    for (int i = 0; i < 400 && Pending() >= host_.bufferSize; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_LT(Pending(), host_.bufferSize) << "buffers stayed behind in the input ring";
    // A further 100 frames must leave it caught up as well.
    Run(100);
    EXPECT_LT(Pending(), host_.bufferSize);
    EXPECT_EQ(driver_->stop(), ASE_OK);
}

TEST_F(AsioDriverTest, OutputOnlyRunsCountTheFramesThatPassed)
{
    machine_.plug();
    auto analog1 = machine_.device(0).setOutputCaptureBuffer(1, 1 << 17);
    Open();
    ASSERT_EQ(Prepare({{false, 1}}, 128), ASE_OK);
    StartAndPrime();
    const int before = host_.switches.load();
    Run(1000);
    const int during = host_.switches.load() - before;
    EXPECT_EQ(driver_->stop(), ASE_OK);
    // One second at 128 frames: 375 buffers.
    EXPECT_GE(during, 370);
    EXPECT_LE(during, 376);
    std::span<const float> analog = analog1->samples();
    size_t start = 0;
    while (start < analog.size() && analog[start] == 0.0f)
        ++start;
    ASSERT_GT(analog.size() - start, 300u * 128u);
    // The first 300 buffers heard on analog output 1 must be channel 1's pattern sample for
    // sample.
    for (size_t n = 0; n < 300 * 128; ++n)
        ASSERT_EQ(int32_t(std::lround(analog[start + n] * 32768.0f)) * 65536, TestHost::Pattern(1, uint32_t(n)))
            << "analog output 1, sample " << n;
}

TEST_F(AsioDriverTest, AHostThatStopsAnsweringFallsSilent)
{
    machine_.plug();
    auto analog0 = machine_.device(0).setOutputCaptureBuffer(0, 1 << 18);
    Open();
    ASSERT_EQ(Prepare({{false, 0}}, 256), ASE_OK);
    StartAndPrime();
    Run(200);
    host_.hang.store(true);
    for (int i = 0; i < 1000 && !host_.hanging.load(); ++i) {
        machine_.runFrames(1);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(host_.hanging.load());
    // The captured length at the moment the host was seen hanging.
    const size_t hungAt = analog0->size();
    // 300 bus frames are 14400 frames, about 56 periods of 256.
    machine_.runFrames(300); // over 50 periods without a keep-alive
    std::span<const float> analog = analog0->samples();
    // At least 200 bus frames' worth must have been captured since the hang began.
    ASSERT_GT(analog.size(), hungAt + 200 * 48);
    // The last 100 bus frames (4800 samples) must be exact zeros.
    const size_t tail = analog.size() - 48 * 100;
    for (size_t n = tail; n < analog.size(); ++n)
        ASSERT_EQ(analog[n], 0.0f) << "a hung host still sounds at sample " << n;
    // The hang is lifted before stop so that the held switch returns.
    host_.hang.store(false);
    EXPECT_EQ(driver_->stop(), ASE_OK);
}

// ---- Pipe messages and removal -----------------------------------------------------------------

TEST_F(AsioDriverTest, PanelNoticesReachTheHost)
{
    machine_.plug();
    Open();
    ASSERT_EQ(Prepare({{true, 0}, {false, 0}}, 256), ASE_OK);

    struct Case {
        const char* message;
        int rateChanges, resets, sizeChanges;
    };
    const Case cases[] = {
        {"sr96000", 0, 0, 0}, {"sr48000", 1, 1, 0}, {"sr 44100", 1, 1, 0}, {"lc100", 0, 0, 0},
        {"lc4096", 0, 0, 0},  {"lc512", 0, 1, 1},   {"xx", 0, 0, 0},       {"s", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The counters start from zero for each message, so every case is judged on its own
        // effects.
        host_.rateChanges = host_.resets = host_.bufferSizeChanges = 0;
        HandlePipeMessage(c.message, std::strlen(c.message));
        EXPECT_EQ(host_.rateChanges.load(), c.rateChanges);
        EXPECT_EQ(host_.resets.load(), c.resets);
        EXPECT_EQ(host_.bufferSizeChanges.load(), c.sizeChanges);
    }
    EXPECT_EQ(host_.changedBufferSize.load(), 512);
    long minSize, maxSize, preferred, granularity;
    ASSERT_EQ(driver_->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    // The size from lc512 is what the device now prefers.
    EXPECT_EQ(preferred, 512);
}

TEST_F(AsioDriverTest, APipeClientOfTheSameUserIsServed)
{
    machine_.plug();
    Open();
    ASSERT_EQ(Prepare({{false, 0}}, 256), ASE_OK);
    // Opens the pipe, retrying every 5 ms for up to one second until the server accepts; the
    // ASSERT inside the lambda leaves only the lambda.
    auto send = [](const char* text) {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        for (int i = 0; i < 200 && pipe == INVALID_HANDLE_VALUE; ++i) {
            pipe = CreateFileW(L"\\\\.\\pipe\\TKAUPMQSWZZZpmx718", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE)
                std::this_thread::sleep_for(5ms);
        }
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(pipe, text, DWORD(std::strlen(text)), &written, nullptr));
        CloseHandle(pipe);
    };
    // A connection that closes without writing must not stop the next one from being served.
    send(""); // a connection that says nothing
    send("sr44100");
    // Up to two seconds for the message to reach the host; the reset arrives with the rate change.
    for (int i = 0; i < 400 && host_.resets.load() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(host_.rateChanges.load(), 1);
    EXPECT_EQ(host_.changedRate.load(), 44100.0);
    EXPECT_EQ(host_.resets.load(), 1);
}

// controlPanel brings a running panel to the front with its message.
TEST_F(AsioDriverTest, TheControlPanelIsCalledToTheFront)
{
    machine_.plug();
    Open();
    // The panel lives in a second pseudo process with its own thread.
    auto panelProcess = pelgar::win32::CreatePseudoProcess(machine_.connect(), "panel");
    std::atomic<int> calls{0};
    std::atomic<bool> ready{false}, done{false};
    std::thread panel([&] {
        pelgar::win32::ProcessScope scope(panelProcess);
        // The window procedure is a captureless lambda used as a function pointer, so it reaches
        // the counter through this static.
        static std::atomic<int>* s_calls;
        s_calls = &calls;
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM w, LPARAM l) -> LRESULT {
            // Only message 1481 is counted; everything else goes to the default procedure.
            if (message == 1481)
                s_calls->fetch_add(1);
            return DefWindowProcW(window, message, w, l);
        };
        windowClass.hInstance = GetModuleHandleW(nullptr);
        // controlPanel must find the panel's window of this class name for the counter to move.
        windowClass.lpszClassName = L"pelGar oTone Class";
        RegisterClassExW(&windowClass);
        HWND window = CreateWindowExW(0, L"pelGar oTone Class", L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        ready.store(window != nullptr);
        // Messages sent to a window are handled on the thread that created it, so this thread
        // pumps its own queue until the test is done.
        while (!done.load()) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
            std::this_thread::sleep_for(2ms);
        }
        DestroyWindow(window);
    });
    for (int i = 0; i < 500 && !ready.load(); ++i)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(ready.load());
    EXPECT_EQ(driver_->controlPanel(), ASE_OK);
    for (int i = 0; i < 500 && calls.load() == 0; ++i)
        std::this_thread::sleep_for(2ms);
    // One controlPanel call delivers the message exactly once.
    EXPECT_EQ(calls.load(), 1);
    done.store(true);
    panel.join();
}

TEST_F(AsioDriverTest, RemovalOfTheDeviceAsksTheHostForAReset)
{
    machine_.plug();
    Open();
    ASSERT_EQ(Prepare({{true, 0}, {false, 0}}, 256), ASE_OK);
    StartAndPrime();
    machine_.unplug(0);
    // Waits up to two seconds for the reset request, dispatching this thread's window messages
    // meanwhile.
    for (int i = 0; i < 400 && host_.resets.load() == 0; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(host_.resets.load(), 1);
    EXPECT_EQ(driver_->stop(), ASE_OK);
    // Buffers are still disposed normally after the device is gone.
    EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
}

// ---- The module as a host loads it ----------------------------------------------------------

// The built module, loaded, used and unloaded a hundred times in one process:
// every cycle opens the device, streams, and leaves nothing behind; the
// module may always go at the end.
TEST(AsioModuleTest, LoadedUsedAndUnloadedAHundredTimes)
{
    // Without the fixture the test sets up its own folder and machine socket.
    const auto folder = std::filesystem::temp_directory_path() / ("pelgar-asio-module-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    setenv("PELGAR_MACHINE", (folder / "machine.sock").c_str(), 1);
    setenv("PELGAR_NO_REALTIME", "1", 1);
    {
        AsioTestMachine machine;
        machine.plug();
        auto process = pelgar::win32::CreatePseudoProcess(machine.connect(), "host");
        pelgar::win32::ProcessScope scope(process);
        TestHost host;
        g_host = &host;
        using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, LPVOID*);
        using CanUnloadNow = HRESULT(WINAPI*)();
        for (int cycle = 0; cycle < 100; ++cycle) {
            SCOPED_TRACE(cycle);
            HMODULE module = LoadLibraryA(PELGAR_ASIO_MODULE);
            ASSERT_NE(module, nullptr) << GetLastError();
            // The exports are found by name and cast through void* to their function types.
            auto getClassObject =
                reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
            auto canUnloadNow =
                reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
            ASSERT_TRUE(getClassObject && canUnloadNow);
            IClassFactory* factory = nullptr;
            ASSERT_EQ(getClassObject(AsioDriverClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
            IASIO* driver = nullptr;
            ASSERT_EQ(factory->CreateInstance(nullptr, IAsioIid, reinterpret_cast<void**>(&driver)), S_OK);
            factory->Release();
            ASSERT_EQ(driver->init(nullptr), ASIOTrue);
            host.bufferSize = 256;
            host.infos = {ASIOBufferInfo{ASIOTrue, 0, {}}, ASIOBufferInfo{ASIOFalse, 0, {}}};
            host.recorded.assign(2, {});
            ASSERT_EQ(driver->createBuffers(host.infos.data(), 2, 256, &g_callbacks), ASE_OK);
            ASSERT_EQ(driver->start(), ASE_OK);
            // 20 bus frames run without waiting for the streaming thread; the cycle checks only
            // that start, stop and teardown work.
            machine.runFrames(20);
            EXPECT_EQ(driver->stop(), ASE_OK);
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
            // Disposing the buffers is not enough: the living driver object still keeps the
            // module.
            EXPECT_EQ(canUnloadNow(), S_FALSE);
            EXPECT_EQ(driver->Release(), 0u);
            EXPECT_EQ(canUnloadNow(), S_OK);
            ASSERT_TRUE(FreeLibrary(module));
            // Each unloaded cycle must leave no shared memory blocks behind.
            ASSERT_EQ(machine.sharedMemoryBlocks(), 0u);
        }
        std::vector<std::string> leaks = machine.shutdown();
        EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? "" : leaks.front());
    }
    unsetenv("PELGAR_MACHINE");
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace pelgar::asio::test
