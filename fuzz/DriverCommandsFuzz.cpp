// The streaming driver's command interface as a client process reaches it:
// an in-process machine with the virtual device and pelGaroToneDrv (built
// in, from the driver tests' fixture), and a pseudo-process that sends
// command blocks through DeviceIoControl. Blocks, lengths and control codes
// come from the input; address fields may name the process's own buffers
// (a settings record from the input, scratch memory, addresses the driver
// handed out earlier) and event fields its own events, so that commands
// get past their checks. A refused command leaves the caller's block as it
// was; the process's death releases what its commands took.
#include "DriverFuzzInitialize.h"
#include "FuzzCheck.h"

#include "DriverFixture.h"

#include "Shared/CommandBlock.h"
#include "Shared/Interfaces.h"
#include "Shared/SettingsRecord.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <pelgar/kernel/IoManager.h>
#include <pelgar/kernel/LocalProcess.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

using pelgar::kernel::LocalProcess;

// The driver tests' fixture, set up once and kept for the whole run.
class Machine : public cntrl::test::DriverFixture {
public:
    Machine()
    {
        SetUp();
        FUZZ_CHECK(plugIn() == STATUS_SUCCESS);
        links_ = machine_->interfaces().enabledLinks(ControlInterfaceGuid);
        FUZZ_CHECK(!links_.empty());
    }
    void TestBody() override {}

    std::unique_ptr<LocalProcess> NewProcess() { return machine_->createProcess("fuzz"); }
    const std::wstring& Link() const { return links_.front(); }
    // Shared memory of ASIO clients ('Zel2'), which a process's death frees.
    size_t SharedBlocks() const { return machine_->pool().usage('Zel2').liveBlocks; }
    using DriverFixture::TearDown;

private:
    std::vector<std::wstring> links_;
};

struct CallerMemory {
    alignas(64) uint8_t settings[SettingsRecordSize];
    alignas(4096) uint8_t scratch[8192];
};

class Session {
public:
    Session(Machine& machine, FuzzedDataProvider& input)
        : in_(input), process_(machine.NewProcess()), memory_(std::make_unique<CallerMemory>())
    {
        FUZZ_CHECK(process_->openDevice(machine.Link(), &file_) == STATUS_SUCCESS);
        events_.push_back(process_->createEvent(false, false));
        events_.push_back(process_->createEvent(true, false));
        std::memset(memory_->scratch, 0, sizeof memory_->scratch);
    }

    void Run()
    {
        while (in_.remaining_bytes() > 0)
            SendOne();
    }

private:
    uint64_t SomeAddress()
    {
        switch (in_.ConsumeIntegralInRange(0, 4)) {
        case 0: return reinterpret_cast<uintptr_t>(memory_->settings);
        case 1: return reinterpret_cast<uintptr_t>(memory_->scratch) + in_.ConsumeIntegralInRange(0, 8191);
        case 2:
            if (!handedOut_.empty())
                return handedOut_[in_.ConsumeIntegralInRange<size_t>(0, handedOut_.size() - 1)] +
                       in_.ConsumeIntegralInRange(0, 4096);
            return 0;
        case 3: return 0;
        default: return in_.ConsumeIntegral<uint64_t>();
        }
    }

    uint64_t SomeEvent()
    {
        if (in_.ConsumeBool())
            return reinterpret_cast<uintptr_t>(events_[in_.ConsumeIntegralInRange<size_t>(0, events_.size() - 1)]);
        return in_.ConsumeIntegral<uint64_t>();
    }

    void SendOne()
    {
        CommandBlock block;
        std::memset(&block, 0, sizeof block);
        block.Family = in_.ConsumeIntegralInRange<uint32_t>(0, 4);
        block.Command = in_.ConsumeIntegralInRange<uint32_t>(0, 22);
        if (in_.ConsumeIntegralInRange(0, 15) == 0)
            block.Reserved = in_.ConsumeIntegral<uint32_t>();
        // A few fields, each at an offset of the input's choosing.
        const int fields = in_.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < fields; ++i) {
            const size_t offset = in_.ConsumeIntegralInRange<size_t>(3, CommandBlockSize / 4 - 1) * 4;
            switch (in_.ConsumeIntegralInRange(0, 3)) {
            case 0: {
                const uint32_t value = in_.ConsumeIntegral<uint32_t>();
                std::memcpy(reinterpret_cast<uint8_t*>(&block) + offset, &value, 4);
                break;
            }
            case 1:
            case 2: {
                if (offset % 8 != 0 || offset + 8 > CommandBlockSize)
                    break;
                const uint64_t value = in_.ConsumeBool() ? SomeAddress() : SomeEvent();
                std::memcpy(reinterpret_cast<uint8_t*>(&block) + offset, &value, 8);
                break;
            }
            default: {
                const uint32_t value = in_.ConsumeIntegralInRange<uint32_t>(0, 64);
                std::memcpy(reinterpret_cast<uint8_t*>(&block) + offset, &value, 4);
                break;
            }
            }
        }
        if (in_.ConsumeBool()) {
            // A settings record for Get/Apply: the input's bytes over the current one.
            std::vector<uint8_t> bytes = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, SettingsRecordSize));
            const size_t at = in_.ConsumeIntegralInRange<size_t>(0, SettingsRecordSize - bytes.size());
            if (!bytes.empty())
                std::memcpy(memory_->settings + at, bytes.data(), bytes.size());
            MixerField::SettingsAddress::Write(block, reinterpret_cast<uintptr_t>(memory_->settings));
        }

        ULONG code = IOCTL_CONTROL_COMMAND;
        ULONG length = CommandBlockSize;
        if (in_.ConsumeIntegralInRange(0, 15) == 0) {
            code = in_.ConsumeBool() ? IOCTL_WDM_COMMAND : in_.ConsumeIntegral<uint32_t>();
        }
        if (in_.ConsumeIntegralInRange(0, 15) == 0)
            length = in_.ConsumeIntegralInRange<ULONG>(0, 2 * CommandBlockSize);

        // The request's buffer: the block, then room the length may claim.
        std::vector<uint8_t> buffer(2 * CommandBlockSize, 0xA5);
        std::memcpy(buffer.data(), &block, sizeof block);
        const std::vector<uint8_t> sent = buffer;
        ULONG_PTR information = 0;
        const NTSTATUS status =
            process_->deviceIoControl(file_, code, buffer.data(), length, buffer.data(), length, &information);
        if ((static_cast<uint32_t>(status) >> 30) == 3) { // an error status
            FUZZ_CHECK(buffer == sent); // a refused command hands nothing back
        } else {
            FUZZ_CHECK(information <= length);
            FUZZ_CHECK(std::memcmp(buffer.data() + length, sent.data() + length, buffer.size() - length) == 0);
            // Addresses the driver handed out (mappings, shared memory) are
            // candidates for later commands.
            for (size_t offset : {24u, 32u, 72u}) {
                uint64_t value;
                std::memcpy(&value, buffer.data() + offset, 8);
                if (value != 0 && value % 4096 == 0 && handedOut_.size() < 16)
                    handedOut_.push_back(value);
            }
            uint64_t shared;
            std::memcpy(&shared, memory_->scratch, 8);
            if (shared != 0 && shared % 4096 == 0 && handedOut_.size() < 16)
                handedOut_.push_back(shared);
        }
    }

    FuzzedDataProvider& in_;
    std::unique_ptr<LocalProcess> process_;
    std::unique_ptr<CallerMemory> memory_;
    HANDLE file_ = nullptr;
    std::vector<HANDLE> events_;
    std::vector<uint64_t> handedOut_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A fresh machine per input, so that an input's outcome never depends
    // on what earlier inputs left behind (a stopped engine, a new rate).
    Machine machine;
    FuzzedDataProvider input(data, size);
    {
        Session session(machine, input);
        session.Run();
    } // the process dies: its handle, shared memory, mappings and event references go
    FUZZ_CHECK(machine.SharedBlocks() == 0);
    machine.TearDown(); // the fixture's checks: nothing leaked, every device tag back to zero
    return 0;
}
