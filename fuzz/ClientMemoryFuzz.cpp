// What a client can write without asking: its mapping of the status block
// and the headers of the ASIO rings it registered, while the driver streams
// and its channels run. An in-process machine with pelGaroToneDrv (built in,
// from the driver tests' fixture) streams on the test USB bus; a client
// process maps the status block, lays out three ASIO rings in its shared
// memory between two guard areas, registers them and starts their channels.
// The input is a run of records, 8 bytes each:
//
//   byte 0  what: 0 a status block word, 1 a ring header word, 2 bus frames,
//           3 KickEngine (the engine restarts with what it finds)
//   byte 1  which ring (1), or frames to run (2: 1 + byte % 32)
//   byte 2  which 32-bit word (status block: % 16, ring header: % 10)
//   byte 3  how the value is taken: 0 as it is, 1 its low byte, 2 the word's
//           current value plus the value's low byte as a signed step
//   4..7    the value, little-endian
//
// Whatever the words hold, the engine keeps streaming (every frame carries a
// playback packet of its own rate and a capture packet, every transfer is
// resubmitted), keeps its own period and rate, and writes nothing outside
// the rings' data (the guards stay as the client filled them; the address
// sanitizer watches the rest).
#include "DriverFuzzInitialize.h"
#include "FuzzCheck.h"

#include "DriverFixture.h"

#include "Shared/ClientGroup.h"
#include "Shared/CommandBlock.h"
#include "Shared/Interfaces.h"
#include "Shared/Rings.h"
#include "Shared/StatusBlock.h"

#include <pelgar/kernel/LocalProcess.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

using pelgar::kernel::LocalProcess;
using pelgar::usb::Direction;

constexpr uint32_t LiveRate = 48000;
constexpr uint32_t LiveFrames = 256;
constexpr uint32_t PlaybackTransfers = 4;
constexpr uint32_t CaptureTransfers = 10;
constexpr size_t GuardBytes = 4096;
constexpr uint8_t GuardByte = 0x5A;
constexpr uint64_t Key = 0xF0221;

struct RingPlace {
    uint32_t direction;
    uint32_t channel;
};
constexpr RingPlace Places[] = {{DirectionPlayback, 0}, {DirectionCapture, 0}, {DirectionCapture, 1}};
constexpr size_t RingCount = std::size(Places);
constexpr size_t SharedBytes = GuardBytes + RingCount * AsioRingBytes + GuardBytes;

class Machine : public cntrl::test::DriverFixture {
public:
    Machine()
    {
        SetUp();
        FUZZ_CHECK(plugIn() == STATUS_SUCCESS);
        auto links = machine_->interfaces().enabledLinks(ControlInterfaceGuid);
        FUZZ_CHECK(!links.empty());
        link_ = links.front();
    }
    void TestBody() override {}

    std::unique_ptr<LocalProcess> NewProcess() { return machine_->createProcess("client"); }
    const std::wstring& Link() const { return link_; }
    StreamEngine& Engine() const { return engine(); }
    size_t SharedBlocks() const { return machine_->pool().usage('Zel2').liveBlocks; }
    using DriverFixture::TearDown;

private:
    std::wstring link_;
};

class Client {
public:
    explicit Client(Machine& machine) : process_(machine.NewProcess())
    {
        FUZZ_CHECK(process_->openDevice(machine.Link(), &file_) == STATUS_SUCCESS);

        CommandBlock map = MakeCommandBlock(CommandFamily::Asio, AsioCommand::MapStatusBlockAsio);
        CommandField<uint32_t, 12>::Write(map, 1);
        FUZZ_CHECK(Send(map) == STATUS_SUCCESS);
        status_ = reinterpret_cast<uint32_t*>(MixerField::MappedAddress::Read(map));
        FUZZ_CHECK(status_ != nullptr);

        uint64_t address = 0;
        CommandBlock alloc = MakeCommandBlock(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
        AsioField::SharedSize::Write(alloc, uint32_t(SharedBytes));
        AsioField::Key::Write(alloc, Key);
        AsioField::SharedPointerAddress::Write(alloc, reinterpret_cast<uintptr_t>(&address));
        FUZZ_CHECK(Send(alloc) == STATUS_SUCCESS && address != 0);
        shared_ = reinterpret_cast<uint8_t*>(address);
        std::memset(shared_, GuardByte, GuardBytes);
        std::memset(shared_ + SharedBytes - GuardBytes, GuardByte, GuardBytes);

        for (size_t r = 0; r < RingCount; ++r) {
            InlineRing* ring = Ring(r);
            FUZZ_CHECK(RingInitialize(ring, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, address) == 0);
            CommandBlock reg = MakeCommandBlock(CommandFamily::Asio, AsioCommand::RegisterAsioRing);
            AsioField::RingDirection::Write(reg, Places[r].direction);
            AsioField::RingChannel::Write(reg, Places[r].channel);
            AsioField::RingAddress::Write(reg, reinterpret_cast<uintptr_t>(ring));
            AsioField::Key::Write(reg, Key);
            FUZZ_CHECK(Send(reg) == STATUS_SUCCESS);
        }
        // Something to play, as a host would have written it.
        const std::vector<int32_t> tone(4096, 0x12340000);
        RingCopyIn(RingWriteRegion(Ring(0), uint32_t(tone.size())), tone.data(), uint32_t(tone.size()), 4);
        RingAdvanceWrite(Ring(0), uint32_t(tone.size()));

        CommandBlock start = MakeCommandBlock(CommandFamily::Asio, AsioCommand::SwitchAsioChannels);
        AsioField::PlaybackMask::Write(start, 0b1);
        AsioField::CaptureMask::Write(start, 0b11);
        AsioField::StartFlag::Write(start, 1);
        FUZZ_CHECK(Send(start) == STATUS_SUCCESS);
        status_[offsetof(StatusBlock, KeepAlive) / 4] = 20;
    }

    NTSTATUS Send(CommandBlock& block)
    {
        ULONG_PTR information = 0;
        return process_->deviceIoControl(file_, IOCTL_CONTROL_COMMAND, &block, CommandBlockSize, &block,
                                         CommandBlockSize, &information);
    }

    InlineRing* Ring(size_t r) { return reinterpret_cast<InlineRing*>(shared_ + GuardBytes + r * AsioRingBytes); }
    uint32_t* StatusWord(uint32_t index) { return status_ + index % (StatusBlockSize / 4); }
    uint32_t* RingWord(uint32_t ring, uint32_t index)
    {
        return reinterpret_cast<uint32_t*>(Ring(ring % RingCount)) + index % (sizeof(InlineRing) / 4);
    }
    bool GuardsIntact() const
    {
        auto intact = [](const uint8_t* begin) {
            return std::all_of(begin, begin + GuardBytes, [](uint8_t b) { return b == GuardByte; });
        };
        return intact(shared_) && intact(shared_ + SharedBytes - GuardBytes);
    }

private:
    std::unique_ptr<LocalProcess> process_;
    HANDLE file_ = nullptr;
    uint32_t* status_ = nullptr;
    uint8_t* shared_ = nullptr;
};

void Write(uint32_t* word, uint8_t how, uint32_t value)
{
    switch (how % 3) {
    case 0: *word = value; break;
    case 1: *word = value & 0xFF; break;
    default: *word += uint32_t(int32_t(int8_t(value & 0xFF))); break;
    }
}

void ExpectStreaming(Machine& machine, uint32_t frames)
{
    cntrl::test::UsbTestBus::takeFrames();
    cntrl::test::UsbTestBus::runFrames(frames);
    for (const cntrl::test::FrameRecord& frame : cntrl::test::UsbTestBus::takeFrames()) {
        FUZZ_CHECK(frame.playbackBytes == LiveRate / 1000 * 4);
        FUZZ_CHECK(frame.captureServed);
    }
    FUZZ_CHECK(cntrl::test::UsbTestBus::queued(Direction::Playback) == PlaybackTransfers);
    FUZZ_CHECK(cntrl::test::UsbTestBus::queued(Direction::Capture) == CaptureTransfers);
    FUZZ_CHECK(machine.Engine().FramesPerPeriod() == LiveFrames);
    FUZZ_CHECK(machine.Engine().SampleRate() == LiveRate);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t RecordBytes = 8;
    constexpr size_t MaxRecords = 64;
    Machine machine;
    {
        Client client(machine);
        for (size_t at = 0; at + RecordBytes <= size && at / RecordBytes < MaxRecords; at += RecordBytes) {
            const uint8_t* record = data + at;
            uint32_t value;
            std::memcpy(&value, record + 4, 4);
            switch (record[0] % 4) {
            case 0:
                Write(client.StatusWord(record[2]), record[3], value);
                break;
            case 1:
                Write(client.RingWord(record[1], record[2]), record[3], value);
                break;
            case 2:
                ExpectStreaming(machine, 1 + record[1] % 32);
                break;
            default: {
                CommandBlock kick = MakeCommandBlock(CommandFamily::Asio, AsioCommand::KickEngine);
                AsioField::KickFlag::Write(kick, 1);
                FUZZ_CHECK(client.Send(kick) == STATUS_SUCCESS);
                break;
            }
            }
            FUZZ_CHECK(client.GuardsIntact());
        }
        ExpectStreaming(machine, 8);
        FUZZ_CHECK(client.GuardsIntact());
    } // the client dies: its channels stop, its memory and mapping go
    FUZZ_CHECK(machine.SharedBlocks() == 0);
    machine.TearDown();
    return 0;
}
