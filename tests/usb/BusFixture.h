// A machine with the bus, the test function driver and one virtual device
// plugged in and configured; helpers to open the streaming pipes.
#pragma once

#include <memory>
#include <vector>

#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Verifier.h>

#include "Bus/UsbBus.h"
#include "BusTestDriver.h"
#include "Device/VirtualAudioDevice.h"

#include <gtest/gtest.h>

namespace pelgar::usb::test {

// Each test gets a fresh machine with the test driver bound to the plugged virtual device, which
// has been started and configured by the time SetUp returns.
class BusFixture : public ::testing::Test {
protected:
    // Read once, in SetUp, when the bus is built; derived fixtures override it to run the bus on
    // another clock.
    virtual BusClock clockMode() const { return BusClock::Manual; }

    void SetUp() override
    {
        kernel::Verifier::setStrict(true);
        // Counting restarts here, so a test that expects dispatchAllocations() to be zero sees
        // only its own allocations.
        kernel::Verifier::resetDispatchAllocations();
        machine = std::make_unique<kernel::Machine>(kernel::MachineOptions{});
        // Installed before plugging, so the binding lookup exists when the device enumerates and
        // the driver's AddDevice runs during plug.
        TestFunctionDriver::install(*machine);
        bus = std::make_unique<UsbBus>(*machine, UsbBusOptions{clockMode()});
        device = std::make_shared<VirtualAudioDevice>();
        pdo = bus->plug(device);
        ASSERT_NE(pdo, nullptr);
        // The FunctionDevice added most recently; a failed ASSERT leaves SetUp early and fails the
        // test.
        fn = TestFunctionDriver::last();
        ASSERT_NE(fn, nullptr);
        // Set by the driver's start handler, after the forwarded start and Configure have both
        // run.
        ASSERT_EQ(fn->startStatus, STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // Stopping before shutdown leaves no transfer in flight; clearing runs the destructors
        // that free each stream's IRPs and pool memory while the machine still exists.
        for (auto& s : streams)
            s->stop();
        streams.clear();
        if (machine)
            machine->shutdown();
        // The bus was built on the machine, so it goes first.
        bus.reset();
        machine.reset();
        kernel::Verifier::setStrict(false);
    }

    // Both streaming interfaces at alternate setting 1 and the rate set: the
    // pipe handles of the OUT and the IN endpoint.
    void openStreaming(uint32_t rate)
    {
        // The last argument is the pipe count, so each interface answers with exactly one pipe,
        // read below as Pipes[0].
        SelectedInterface playback = SelectInterface(*fn, PlaybackInterface, StreamingAlternateSetting, 1);
        SelectedInterface capture = SelectInterface(*fn, CaptureInterface, StreamingAlternateSetting, 1);
        ASSERT_EQ(playback.status, STATUS_SUCCESS);
        ASSERT_EQ(capture.status, STATUS_SUCCESS);
        playbackPipe = playback.interface()->Pipes[0].PipeHandle;
        capturePipe = capture.interface()->Pipes[0].PipeHandle;
        // With a rate of 0 no sample rate request is sent, and the device keeps whatever rate it
        // had.
        if (rate != 0) {
            ASSERT_EQ(SetSampleRate(fn->lower, PlaybackEndpoint, rate), STATUS_SUCCESS);
            ASSERT_EQ(SetSampleRate(fn->lower, CaptureEndpoint, rate), STATUS_SUCCESS);
        }
        // Clears any stall on both pipes before a stream is started on them.
        ASSERT_EQ(PipeRequest(fn->lower, playbackPipe, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), STATUS_SUCCESS);
        ASSERT_EQ(PipeRequest(fn->lower, capturePipe, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), STATUS_SUCCESS);
    }

    IsoStream& stream(bool in, uint32_t transfers, uint32_t rate)
    {
        // The unique_ptr keeps each IsoStream at a fixed address as the vector grows, so the
        // returned reference stays valid until TearDown clears the vector.
        streams.push_back(std::make_unique<IsoStream>(fn->lower, in ? capturePipe : playbackPipe, in, transfers, rate));
        return *streams.back();
    }

    std::unique_ptr<kernel::Machine> machine;
    std::unique_ptr<UsbBus> bus;
    std::shared_ptr<VirtualAudioDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    FunctionDevice* fn = nullptr;
    USBD_PIPE_HANDLE playbackPipe = nullptr;
    USBD_PIPE_HANDLE capturePipe = nullptr;
    std::vector<std::unique_ptr<IsoStream>> streams;
};

} // namespace pelgar::usb::test
