// Shared memory and the devices it goes through, on the machine's own USB bus
// with the driver module: a ring in memory allocated through one device is
// never run by another, also once the memory is freed and handed to someone
// else, and a device unplugged while its memory lives leaves a re-plugged
// one nothing of it.
#include "Bus/UsbBus.h"
#include "Device/VirtualAudioDevice.h"
#include "Shared/ClientGroup.h"
#include "Shared/CommandBlock.h"
#include "Shared/Interfaces.h"
#include "Shared/Rings.h"

#include <pelgar/kernel/LocalProcess.h>
#include <pelgar/kernel/Machine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace cntrl::test {
namespace {

using namespace pelgar;

class SharedMemoryDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel::MachineOptions options;
        options.clock = kernel::ClockMode::Manual;
        machine_ = std::make_unique<kernel::Machine>(options);
        machine_->pnp().setBindingLookup([](const std::wstring& id) -> std::optional<kernel::DriverBinding> {
            if (id == L"USB\\VID_5A45&PID_0160")
                return kernel::DriverBinding{"pelGaroToneDrv", PELGAR_CNTRL_DRIVER_MODULE};
            return std::nullopt;
        });
        bus_ = std::make_unique<usb::UsbBus>(*machine_);
    }
    void TearDown() override
    {
        processes_.clear();
        std::vector<std::string> leaks = machine_->shutdown();
        EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? "" : leaks.front());
        bus_.reset();
        machine_.reset();
    }

    // A device with a sine on its first input; answers its PDO.
    PDEVICE_OBJECT plug()
    {
        auto device = std::make_shared<usb::VirtualAudioDevice>();
        device->setInputSine(0, 1000.0, -6.0);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PDEVICE_OBJECT pdo = bus_->plug(device, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return pdo;
    }
    std::vector<std::wstring> links() { return machine_->interfaces().enabledLinks(ControlInterfaceGuid); }

    kernel::LocalProcess& process(const std::string& name)
    {
        processes_.push_back(machine_->createProcess(name));
        return *processes_.back();
    }
    static HANDLE open(kernel::LocalProcess& process, const std::wstring& link)
    {
        HANDLE file = nullptr;
        EXPECT_EQ(process.openDevice(link, &file), STATUS_SUCCESS);
        return file;
    }
    static NTSTATUS send(kernel::LocalProcess& process, HANDLE file, CommandBlock& block)
    {
        ULONG_PTR bytes = 0;
        return process.deviceIoControl(file, IOCTL_CONTROL_COMMAND, &block, sizeof block, &block, sizeof block,
                                       &bytes);
    }
    // A buffer of one ASIO ring for key, its ring laid out; the ring's header.
    static InlineRing* allocateRing(kernel::LocalProcess& process, HANDLE file, uint64_t key)
    {
        uint64_t address = 0;
        CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
        AsioField::SharedSize::Write(block, uint32_t(AsioRingBytes));
        AsioField::Key::Write(block, key);
        AsioField::SharedPointerAddress::Write(block, reinterpret_cast<uintptr_t>(&address));
        EXPECT_EQ(send(process, file, block), STATUS_SUCCESS);
        if (address == 0)
            return nullptr;
        auto* ring = reinterpret_cast<InlineRing*>(address);
        EXPECT_EQ(RingInitialize(ring, AsioRingElementSize, AsioRingCount, AsioRingDataOffset, address), 0);
        return ring;
    }
    static void freeAll(kernel::LocalProcess& process, HANDLE file)
    {
        CommandBlock block = MakeCommandBlock(CommandFamily::Asio, AsioCommand::AllocSharedMemory);
        ASSERT_EQ(send(process, file, block), STATUS_SUCCESS);
    }
    // Registers ring as ASIO capture channel 0 of the device and starts it.
    static void runCaptureRing(kernel::LocalProcess& process, HANDLE file, uint64_t key, const InlineRing* ring)
    {
        CommandBlock reg = MakeCommandBlock(CommandFamily::Asio, AsioCommand::RegisterAsioRing);
        AsioField::RingDirection::Write(reg, DirectionCapture);
        AsioField::RingChannel::Write(reg, 0);
        AsioField::RingAddress::Write(reg, reinterpret_cast<uintptr_t>(ring));
        AsioField::Key::Write(reg, key);
        ASSERT_EQ(send(process, file, reg), STATUS_SUCCESS);
        CommandBlock start = MakeCommandBlock(CommandFamily::Asio, AsioCommand::SwitchAsioChannels);
        AsioField::CaptureMask::Write(start, 1);
        AsioField::StartFlag::Write(start, 1);
        ASSERT_EQ(send(process, file, start), STATUS_SUCCESS);
    }

    std::unique_ptr<kernel::Machine> machine_;
    std::unique_ptr<usb::UsbBus> bus_;
    std::vector<std::unique_ptr<kernel::LocalProcess>> processes_;
};

TEST_F(SharedMemoryDeviceTest, ARingIsRunOnlyByTheDeviceItsMemoryCameThrough)
{
    plug();
    plug();
    std::vector<std::wstring> devices = links();
    ASSERT_EQ(devices.size(), 2u);
    kernel::LocalProcess& host = process("asio host");
    HANDLE first = open(host, devices[0]);
    HANDLE second = open(host, devices[1]);

    // Memory from the first device, its ring offered to the second.
    InlineRing* ring = allocateRing(host, first, 0xA1);
    ASSERT_NE(ring, nullptr);
    runCaptureRing(host, second, 0xA1, ring);
    bus_->runFrames(100);
    EXPECT_EQ(RingFill(ring), 0) << "the second device writes into the first's memory";

    // Freed through the first device and given to another process: nothing
    // of the second device reaches the new owner's buffer.
    freeAll(host, first);
    kernel::LocalProcess& next = process("next client");
    HANDLE nextFile = open(next, devices[0]);
    InlineRing* fresh = allocateRing(next, nextFile, 0xB2);
    ASSERT_NE(fresh, nullptr);
    bus_->runFrames(100);
    EXPECT_EQ(RingFill(fresh), 0);
    const auto* data = reinterpret_cast<const uint8_t*>(fresh) + AsioRingDataOffset;
    EXPECT_TRUE(std::all_of(data, data + AsioRingCount * AsioRingElementSize, [](uint8_t v) { return v == 0; }));

    // Through its own device the same kind of ring runs.
    runCaptureRing(next, nextFile, 0xB2, fresh);
    bus_->runFrames(100);
    EXPECT_GT(RingFill(fresh), 0);
}

TEST_F(SharedMemoryDeviceTest, AnUnpluggedDevicesMemoryCarriesNoRingOfTheNextDevice)
{
    PDEVICE_OBJECT unplugged = plug();
    kernel::LocalProcess& host = process("asio host");
    HANDLE old = open(host, links().front());
    InlineRing* ring = allocateRing(host, old, 0xC3);
    ASSERT_NE(ring, nullptr);
    runCaptureRing(host, old, 0xC3, ring);
    bus_->runFrames(50);
    ASSERT_GT(RingFill(ring), 0);

    // The cable is pulled while the host holds its handle and memory (the
    // removal waits for the handle); another device is plugged in.
    bus_->unplug(unplugged);
    plug();
    ASSERT_EQ(links().size(), 1u);
    HANDLE replugged = open(host, links().front());
    const int32_t filled = RingFill(ring);
    runCaptureRing(host, replugged, 0xC3, ring); // a start would clear the ring
    bus_->runFrames(30);
    EXPECT_EQ(RingFill(ring), filled) << "the new device runs a ring in the old device's memory";

    // New memory for the key through the new device replaces the old, and
    // runs; the old handle closes and the removal finishes.
    InlineRing* fresh = allocateRing(host, replugged, 0xC3);
    ASSERT_NE(fresh, nullptr);
    runCaptureRing(host, replugged, 0xC3, fresh);
    EXPECT_EQ(host.closeHandle(old), STATUS_SUCCESS);
    bus_->runFrames(50);
    EXPECT_GT(RingFill(fresh), 0);
    EXPECT_EQ(host.closeHandle(replugged), STATUS_SUCCESS);
}

} // namespace
} // namespace cntrl::test
