// Stops and removals racing the clients: client processes send commands,
// map and free memory, set events and close and reopen their handles on
// threads of their own while the bus streams on another and Plug and Play
// stops, restarts and finally pulls the device. Every command gets an answer
// a client can act on, nothing is used after the stop freed it (this
// program also runs under the address and thread sanitizers), and nothing
// is left at the end (the fixture's checks).
#include "DriverFixture.h"

#include "Shared/ClientGroup.h"
#include "Shared/CommandBlock.h"

#include <pelgar/kernel/LocalProcess.h>
#include <pelgar/kernel/PnpManager.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace cntrl::test {
namespace {

using pelgar::kernel::LocalProcess;

class StopRaceTest : public DriverFixture {};

// What a client may be told while the device stops, restarts or goes.
bool ClearAnswer(NTSTATUS status)
{
    return status == STATUS_SUCCESS || status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_DELETE_PENDING ||
           status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_UNSUCCESSFUL ||
           status == STATUS_NO_SUCH_DEVICE ||
           status == STATUS_INVALID_HANDLE;
}

struct Client {
    std::unique_ptr<LocalProcess> process;
    std::thread thread;
};

TEST_F(StopRaceTest, StopsAndARemovalRacingCommandsAndClosesLeaveNothingBehind)
{
    ASSERT_EQ(plugIn(), STATUS_SUCCESS);
    std::atomic<bool> done{false};
    std::mutex lock;
    std::set<NTSTATUS> unclear;
    std::atomic<int> commandsAnswered{0};
    std::atomic<int> refusals{0};

    auto note = [&](NTSTATUS status) {
        ++commandsAnswered;
        if (status != STATUS_SUCCESS)
            ++refusals;
        if (!ClearAnswer(status)) {
            std::lock_guard<std::mutex> held(lock);
            unclear.insert(status);
        }
    };

    auto clientLoop = [&](LocalProcess& process, int seed) {
        HANDLE event = process.createEvent(false, false);
        uint64_t shared = 0;
        SettingsRecord record{};
        int round = seed;
        while (!done) {
            auto links = machine_->interfaces().enabledLinks(ControlInterfaceGuid);
            HANDLE file = nullptr;
            if (links.empty() || !NT_SUCCESS(process.openDevice(links.front(), &file))) {
                std::this_thread::yield();
                continue;
            }
            for (int i = 0; i < 6 && !done; ++i, ++round) {
                CommandBlock block{};
                switch (round % 6) {
                case 0:
                    block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::GetSettings);
                    MixerField::SettingsAddress::Write(block, reinterpret_cast<uintptr_t>(&record));
                    break;
                case 1:
                    block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
                    AsioField::SharedSize::Write(block, 4096);
                    AsioField::Key::Write(block, 0x100 + seed);
                    AsioField::SharedPointerAddress::Write(block, reinterpret_cast<uintptr_t>(&shared));
                    break;
                case 2:
                    block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::MapStatusBlock);
                    CommandField<uint32_t, 12>::Write(block, 1);
                    break;
                case 3:
                    block = MakeCommandBlock(CommandFamily::Mixer, MixerCommand::SetChangeEvent);
                    MixerField::EventHandle::Write(block, reinterpret_cast<uintptr_t>(event));
                    break;
                case 4:
                    block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::SwitchAsioChannels);
                    AsioField::PlaybackMask::Write(block, 3);
                    AsioField::CaptureMask::Write(block, 3);
                    AsioField::StartFlag::Write(block, round % 12 < 6 ? 1 : 0);
                    break;
                default:
                    block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::KickEngine);
                    AsioField::KickFlag::Write(block, 1);
                    break;
                }
                ULONG_PTR bytes = 0;
                note(process.deviceIoControl(file, IOCTL_CONTROL_COMMAND, &block, CommandBlockSize, &block,
                                             CommandBlockSize, &bytes));
            }
            // The handle goes with whatever it holds, racing the stop too.
            process.closeHandle(file);
        }
    };

    std::vector<Client> clients(3);
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i].process = machine_->createProcess("client" + std::to_string(i));
        clients[i].thread = std::thread(clientLoop, std::ref(*clients[i].process), int(i));
    }
    std::thread frames([&] {
        while (!done) {
            UsbTestBus::runFrames(1);
            std::this_thread::yield();
        }
    });

    for (int stop = 0; stop < 6; ++stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        ASSERT_EQ(machine_->pnp().stopDevice(pdo_), STATUS_SUCCESS) << "stop " << stop;
        EXPECT_EQ(context(), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(machine_->pnp().restartDevice(pdo_), STATUS_SUCCESS) << "restart " << stop;
    }
    // And the cable is pulled while they carry on.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    UsbTestBus::unplug();
    std::thread removal([&] { machine_->pnp().surpriseRemove(pdo_); });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    done = true;
    for (Client& client : clients)
        client.thread.join();
    frames.join();
    clients.clear(); // the processes end: their last handles close and the removal finishes
    removal.join();
    pdo_ = nullptr;

    std::string statuses;
    for (NTSTATUS status : unclear)
        statuses.append(" ").append(std::to_string(static_cast<uint32_t>(status)));
    EXPECT_TRUE(unclear.empty()) << "answers no client can act on:" << statuses;
    EXPECT_GT(commandsAnswered.load(), 30);
    EXPECT_GT(commandsAnswered.load(), refusals.load()) << "most commands ran";
    EXPECT_EQ(driverPoolBlocks(), 0u);
}

} // namespace
} // namespace cntrl::test
