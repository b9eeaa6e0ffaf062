/*
 * Emulates a USB audio device at the level of setup packets and per-bus-frame isochronous packets.
 * Control requests run under controlMutex_ and change the configuration, alternate settings, rate
 * and feature-unit controls, which are held in atomics. playbackFrame() decodes OUT packets into
 * the frame FIFO. captureFrame(), called once per bus frame, advances the sample clock, runs the
 * analog side through runConverters() and encodes the capture samples. Playback flushes travel as
 * a counted mark in playbackFlush_ that the converter side applies, analog sources and sinks are
 * swapped through RtSlots, and the fault setters make chosen answers fail a set number of times.
 */
#include "Device/VirtualAudioDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Descriptors/DescriptorWalker.h"
#include "usbaudio.h"

namespace pelgar::usb {
namespace {

constexpr ControlResult Stall{ControlStatus::Stall, 0};
constexpr ControlResult Ack{ControlStatus::Ack, 0};

// The scratch arrays of the converter side are sized by this bound, and each bus frame's count is
// clamped to it.
constexpr uint32_t MaxFrames = SampleClock::MaxFramesPerBusFrame;

// Volume ranges the device reports (1/256 dB): output -64..0 dB, input
// -64..+34 dB, monitor -64..+22 dB, all in steps of 1/256 dB.
constexpr FeatureUnit::VolumeRange OutputRange{-0x4000, 0x0000, 0x0001};
// 0x2200 is 34 * 256 and 0x1600 is 22 * 256; -0x4000 is -64 * 256.
constexpr FeatureUnit::VolumeRange InputRange{-0x4000, 0x2200, 0x0001};
constexpr FeatureUnit::VolumeRange MonitorRange{-0x4000, 0x1600, 0x0001};

// bmRequestType: bit 7 is the direction, bits 6..5 the type, and bits 4..0 the recipient.
bool deviceToHost(const USB_DEFAULT_PIPE_SETUP_PACKET& s) { return (s.bmRequestType.B & 0x80) != 0; }
uint8_t recipient(const USB_DEFAULT_PIPE_SETUP_PACKET& s) { return s.bmRequestType.B & 0x1F; }
uint8_t requestType(const USB_DEFAULT_PIPE_SETUP_PACKET& s) { return (s.bmRequestType.B >> 5) & 0x03; }

// Copies at most wLength bytes of a reply, so a host that asks for 9 bytes of a longer
// configuration descriptor gets the first 9. controlRequest() has already checked that data holds
// wLength bytes.
ControlResult answer(std::span<const uint8_t> bytes, uint16_t wLength, std::span<uint8_t> data)
{
    uint32_t n = std::min<uint32_t>(wLength, static_cast<uint32_t>(bytes.size()));
    std::memcpy(data.data(), bytes.data(), n);
    return {ControlStatus::Ack, n};
}

} // namespace

// Consumes one pending fault. It answers true while the count is nonzero and lowers it with
// compare-exchange, so concurrent callers never drive it below zero; Forever answers true without
// counting down.
bool VirtualAudioDevice::FaultCounter::take()
{
    uint32_t c = remaining.load(std::memory_order_acquire);
    while (c != 0) {
        if (c == Forever)
            return true;
        // On failure c is reloaded with the current count and the loop retries; this includes a
        // spurious failure of the weak exchange.
        if (remaining.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

// With an empty configuration, the built-in descriptors are served and the endpoint addresses keep
// their initial values.
VirtualAudioDevice::VirtualAudioDevice() : VirtualAudioDevice(std::vector<uint8_t>{}) {}

VirtualAudioDevice::VirtualAudioDevice(std::vector<uint8_t> configuration)
    : configurationSet_(std::move(configuration)),
      outputUnit_(OutputUnit, OutputRange, false),
      inputUnit_(InputUnit, InputRange, false),
      monitorUnit_(MonitorUnit, MonitorRange, true) // the monitor powers up muted
{
    for (auto& line : delayLine_)
        line = std::make_unique<float[]>(DelayLineSize); // zeroed
    // Every input starts with a silence source, so the converter side has an object to adopt from
    // its first frame.
    for (uint32_t c = 0; c < InputCount; ++c)
        inputs_[c].publish(std::make_unique<SilenceSource>());
    if (configurationSet_.empty())
        return;
    // A supplied configuration decides the streaming endpoints: the first isochronous endpoint of
    // the right direction in alternate setting 1 of each streaming interface. If none is found,
    // that address stays as initialised.
    if (auto function = describeAudioFunction(configurationSet_)) {
        auto firstIso = [&](uint8_t interfaceNumber, bool in, uint8_t& endpoint) {
            const AudioStreamingSetting* setting = function->setting(interfaceNumber, StreamingAlternateSetting);
            if (setting == nullptr)
                return;
            for (const AudioEndpoint& e : setting->endpoints)
                if ((e.attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
                    (USB_ENDPOINT_DIRECTION_IN(e.address) != 0) == in) {
                    endpoint = e.address;
                    return;
                }
        };
        firstIso(PlaybackInterface, false, playbackEndpoint_);
        firstIso(CaptureInterface, true, captureEndpoint_);
    }
}

// Maps an endpoint address to 0 for playback or 1 for capture, the index used by rateSet_,
// packetFault_ and packetFaults_, and to -1 for any other address.
int VirtualAudioDevice::endpointIndex(uint8_t address) const
{
    if (address == playbackEndpoint_)
        return 0;
    if (address == captureEndpoint_)
        return 1;
    return -1;
}

VirtualAudioDevice::~VirtualAudioDevice() = default;

// ---------------------------------------------------------------- state

uint8_t VirtualAudioDevice::alternateSetting(uint8_t interfaceNumber) const
{
    // An unknown interface number reads as alternate setting 0.
    if (interfaceNumber >= InterfaceCount)
        return 0;
    return alternate_[interfaceNumber].load(std::memory_order_acquire);
}

bool VirtualAudioDevice::streaming(Direction direction) const
{
    const uint8_t iface = direction == Direction::Playback ? PlaybackInterface : CaptureInterface;
    const int ep = direction == Direction::Playback ? 0 : 1;
    // A direction streams only when the device is configured, its interface is on alternate
    // setting 1, and a rate has been set on its endpoint since the last configuration change.
    return configuration_.load(std::memory_order_acquire) == ConfigurationValue &&
           alternate_[iface].load(std::memory_order_acquire) == StreamingAlternateSetting &&
           rateSet_[ep].load(std::memory_order_acquire);
}

const FeatureUnit* VirtualAudioDevice::featureUnit(uint8_t id) const
{
    // Reuses unit()'s lookup; the cast only lifts const for that call, and the result is handed
    // back as const.
    return const_cast<VirtualAudioDevice*>(this)->unit(id);
}

FeatureUnit* VirtualAudioDevice::unit(uint8_t id)
{
    switch (id) {
    case OutputUnit: return &outputUnit_;
    case InputUnit: return &inputUnit_;
    case MonitorUnit: return &monitorUnit_;
    default: return nullptr;
    }
}

DeviceCounters VirtualAudioDevice::counters() const
{
    // Each counter is loaded separately, so the snapshot is not taken at one instant.
    auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    return {get(controlRequests_), get(stalls_),    get(playbackPackets_),
            get(capturePackets_),  get(analogFrames_), get(underruns_),
            get(overflows_),       get(slips_),     get(haltClears_),
            get(playbackMissed_),  get(captureMissed_)};
}

// ---------------------------------------------------------------- default pipe

ControlResult VirtualAudioDevice::controlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                 std::span<uint8_t> data)
{
    // The mutex serialises control requests with busReset() and the analog setters, and
    // flushPlayback() relies on it to number flushes in order.
    std::lock_guard lock(controlMutex_);
    controlRequests_.fetch_add(1, std::memory_order_relaxed);
    // A removed or unresponsive device gives no handshake, but the request is still counted.
    if (removed() || !responding())
        return {ControlStatus::NoResponse, 0};

    ControlResult result = Stall;
    // A buffer shorter than wLength stalls the request, which lets every handler below write up to
    // wLength bytes without further checks.
    if (data.size() >= setup.wLength) {
        switch (requestType(setup)) {
        case BMREQUEST_STANDARD: result = standardRequest(setup, data); break;
        case BMREQUEST_CLASS: result = classRequest(setup, data); break;
        default: break; // no vendor requests
        }
    }
    if (result.status == ControlStatus::Stall)
        stalls_.fetch_add(1, std::memory_order_relaxed);
    return result;
}

void VirtualAudioDevice::busReset()
{
    std::lock_guard lock(controlMutex_);
    // A bus reset returns to the unconfigured state: configuration 0, every interface idle, both
    // rates forgotten, and playback flushed.
    setConfiguration(0);
}

void VirtualAudioDevice::flushPlayback()
{
    // Called with the control mutex held, so requests are numbered in order.
    const uint64_t count = (playbackFlush_.load(std::memory_order_relaxed) >> 32) + 1;
    // The high 32 bits count flushes and the low 32 bits hold the FIFO write position at the
    // request. The count makes each flush a new value even when the write position has not moved.
    // Example: the third flush at write position 5000 stores 3 << 32 | 5000.
    playbackFlush_.store(count << 32 | fifo_.writePosition(), std::memory_order_release);
}

// Any configuration change, including to the same value, resets every interface to setting 0 and
// clears both rate flags, so streaming needs SET_INTERFACE and a rate SET_CUR again.
void VirtualAudioDevice::setConfiguration(uint8_t value)
{
    for (auto& a : alternate_)
        a.store(0, std::memory_order_release);
    for (auto& r : rateSet_)
        r.store(false, std::memory_order_release);
    configuration_.store(value, std::memory_order_release);
    flushPlayback();
}

ControlResult VirtualAudioDevice::standardRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                  std::span<uint8_t> data)
{
    const bool in = deviceToHost(setup);
    const uint8_t to = recipient(setup);
    const bool configured = configuration_.load(std::memory_order_relaxed) == ConfigurationValue;

    switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR:
        // GET_DESCRIPTOR is accepted only as a device-to-host request addressed to the device.
        if (!in || to != BMREQUEST_TO_DEVICE)
            return Stall;
        return getDescriptor(setup, data);

    case USB_REQUEST_SET_ADDRESS:
        // Addresses above 127 stall. The address itself is not stored here.
        if (in || to != BMREQUEST_TO_DEVICE || setup.wValue.W > 127 || setup.wLength != 0)
            return Stall;
        return Ack;

    case USB_REQUEST_GET_CONFIGURATION:
        if (!in || to != BMREQUEST_TO_DEVICE || setup.wLength != 1)
            return Stall;
        data[0] = configuration_.load(std::memory_order_relaxed);
        return {ControlStatus::Ack, 1};

    case USB_REQUEST_SET_CONFIGURATION:
        if (in || to != BMREQUEST_TO_DEVICE || setup.wLength != 0)
            return Stall;
        // Only 0 (unconfigured) and the one configuration value are accepted.
        if (setup.wValue.W != 0 && setup.wValue.W != ConfigurationValue)
            return Stall;
        setConfiguration(static_cast<uint8_t>(setup.wValue.W));
        return Ack;

    case USB_REQUEST_GET_STATUS: {
        if (!in || setup.wLength != 2)
            return Stall;
        // Status is answered for the device; for an existing interface once configured; and for
        // endpoint 0 or, once configured, either streaming endpoint, whose address is taken from
        // the low byte of wIndex.
        bool known = to == BMREQUEST_TO_DEVICE ||
                     (to == BMREQUEST_TO_INTERFACE && configured && setup.wIndex.W < InterfaceCount) ||
                     (to == BMREQUEST_TO_ENDPOINT &&
                      (setup.wIndex.W == 0 || (configured && endpointIndex(setup.wIndex.LowByte) >= 0)));
        if (!known)
            return Stall;
        data[0] = 0; // bus powered, no remote wake-up, no halt
        data[1] = 0;
        return {ControlStatus::Ack, 2};
    }

    case USB_REQUEST_GET_INTERFACE:
        if (!in || to != BMREQUEST_TO_INTERFACE || !configured || setup.wLength != 1 ||
            setup.wIndex.W >= InterfaceCount)
            return Stall;
        data[0] = alternate_[setup.wIndex.W].load(std::memory_order_relaxed);
        return {ControlStatus::Ack, 1};

    case USB_REQUEST_SET_INTERFACE: {
        if (in || to != BMREQUEST_TO_INTERFACE || !configured || setup.wLength != 0)
            return Stall;
        uint16_t iface = setup.wIndex.W;
        uint16_t alt = setup.wValue.W;
        if (iface >= InterfaceCount)
            return Stall;
        // The control interface has only setting 0; a streaming interface accepts 0 (idle) or 1.
        if (alt > (iface == ControlInterface ? 0 : StreamingAlternateSetting))
            return Stall;
        alternate_[iface].store(static_cast<uint8_t>(alt), std::memory_order_release);
        // Switching the playback interface, to either setting, flushes what is buffered.
        if (iface == PlaybackInterface)
            flushPlayback();
        return Ack;
    }

    case USB_REQUEST_CLEAR_FEATURE:
        if (in || setup.wLength != 0)
            return Stall;
        if (to == BMREQUEST_TO_ENDPOINT && setup.wValue.W == USB_FEATURE_ENDPOINT_STALL) {
            // Endpoint 0 never halts for long; the streaming endpoints restart
            // their data state (the playback buffer empties).
            if (setup.wIndex.W == 0)
                return Ack;
            int ep = endpointIndex(setup.wIndex.LowByte);
            // The high byte of wIndex must be zero for an endpoint recipient.
            if (!configured || ep < 0 || setup.wIndex.HiByte != 0)
                return Stall;
            haltClears_.fetch_add(1, std::memory_order_relaxed);
            if (ep == 0)
                flushPlayback();
            return Ack;
        }
        return Stall; // no remote wake-up, no other features

    default:
        // SET_FEATURE (isochronous endpoints do not halt, no remote wake-up or
        // test modes), SET_DESCRIPTOR, SYNC_FRAME (no synchronisation endpoint).
        return Stall;
    }
}

ControlResult VirtualAudioDevice::getDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                std::span<uint8_t> data)
{
    // wValue carries the descriptor type in its high byte and the index in its low byte.
    const uint8_t type = setup.wValue.HiByte;
    const uint8_t index = setup.wValue.LowByte;
    std::span<const uint8_t> bytes;
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        if (index != 0)
            return Stall;
        bytes = deviceDescriptorBytes();
        break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        if (index != 0)
            return Stall;
        // A configuration given at construction replaces the built-in one.
        bytes = configurationSet_.empty() ? configurationDescriptorBytes() : std::span<const uint8_t>(configurationSet_);
        break;
    case USB_STRING_DESCRIPTOR_TYPE:
        // Any string other than the language list needs wIndex to be US English or 0.
        if (index != LanguageStringIndex && setup.wIndex.W != EnglishUnitedStates && setup.wIndex.W != 0)
            return Stall;
        bytes = stringDescriptorBytes(index);
        // An index with no string stalls.
        if (bytes.empty())
            return Stall;
        break;
    default:
        return Stall; // a full-speed-only device has no qualifier or other-speed descriptor
    }
    // A zero-length request is acknowledged with no data, and no fault is applied to it.
    if (setup.wLength == 0)
        return Ack;

    ControlResult r = answer(bytes, setup.wLength, data);

    const DescriptorFault fault = descriptorFault_.load(std::memory_order_acquire);
    const bool configuration = type == USB_CONFIGURATION_DESCRIPTOR_TYPE;
    // A fault applies only to descriptors it can damage: short answers and wrong types to any, the
    // length faults to configuration descriptors only. A count is taken only when the fault
    // applies, so a configuration fault waits through device and string requests.
    bool applies = fault == DescriptorFault::ShortAnswer || fault == DescriptorFault::WrongType ||
                   (configuration && (fault == DescriptorFault::BadTotalLength ||
                                      fault == DescriptorFault::CorruptLength));
    if (!applies || !descriptorFaults_.take())
        return r;
    switch (fault) {
    case DescriptorFault::ShortAnswer:
        // Drops the last byte, so a 9-byte answer comes back as 8.
        if (r.length > 0)
            --r.length;
        break;
    case DescriptorFault::WrongType:
        // Byte 1 is bDescriptorType; XOR with 0x0F changes it, for example 0x02 becomes 0x0D.
        if (r.length > 1)
            data[1] ^= 0x0F;
        break;
    case DescriptorFault::BadTotalLength:
        // Bytes 2..3 are wTotalLength, set to 8, which is shorter than the 9-byte configuration
        // descriptor itself.
        if (r.length > 3) {
            data[2] = 8;
            data[3] = 0;
        }
        break;
    case DescriptorFault::CorruptLength:
        // The byte after the configuration descriptor is the bLength of the next descriptor, which
        // is set to zero here.
        if (r.length > sizeof(USB_CONFIGURATION_DESCRIPTOR))
            data[sizeof(USB_CONFIGURATION_DESCRIPTOR)] = 0;
        break;
    case DescriptorFault::None:
        break;
    }
    return r;
}

ControlResult VirtualAudioDevice::classRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                               std::span<uint8_t> data)
{
    // Class requests are answered only while the device is configured.
    if (configuration_.load(std::memory_order_relaxed) != ConfigurationValue)
        return Stall;
    // A GET has bit 7 of the request code set and must read; a SET must write.
    const bool get = (setup.bRequest & 0x80) != 0;
    if (get != deviceToHost(setup))
        return Stall;
    // An armed class fault stalls the request after the direction check and before it reaches any
    // unit, using up one count.
    if (classFaults_.take())
        return Stall;

    if (recipient(setup) == BMREQUEST_TO_ENDPOINT)
        return endpointRequest(setup, data);
    // Interface requests must address the control interface; the high byte of wIndex names the
    // entity.
    if (recipient(setup) != BMREQUEST_TO_INTERFACE || setup.wIndex.LowByte != ControlInterface)
        return Stall;
    FeatureUnit* u = unit(setup.wIndex.HiByte);
    if (!u)
        return Stall; // terminals and the mixer have no controls
    // The high byte of wValue is the control selector, and the low byte is the channel.
    FeatureUnit::Answer a = u->request(setup.bRequest, setup.wValue.HiByte, setup.wValue.LowByte,
                                       setup.wLength, data);
    return a.stall ? Stall : ControlResult{ControlStatus::Ack, a.length};
}

ControlResult VirtualAudioDevice::endpointRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                  std::span<uint8_t> data)
{
    const int ep = endpointIndex(setup.wIndex.LowByte);
    // Endpoint requests reach only the sampling-frequency control, with a channel byte of zero and
    // a nonzero length.
    if (ep < 0 || setup.wIndex.HiByte != 0 || setup.wValue.HiByte != USB_AUDIO_SAMPLING_FREQ_CONTROL ||
        setup.wValue.LowByte != 0 || setup.wLength == 0)
        return Stall;

    if (setup.bRequest == USB_AUDIO_SET_CUR) {
        if (setup.wLength != 3)
            return Stall;
        // Three little-endian bytes: 0x80 0xBB 0x00 give 0xBB80, which is 48000.
        uint32_t rate = data[0] | data[1] << 8 | data[2] << 16;
        if (std::find(std::begin(SupportedRates), std::end(SupportedRates), rate) == std::end(SupportedRates))
            return Stall;
        // One clock serves both directions: either endpoint sets it.
        if (rate_.exchange(rate, std::memory_order_acq_rel) != rate)
            flushPlayback();
        // Records that this direction has a rate, one of the conditions of streaming(). Setting
        // the same rate again does not flush playback.
        rateSet_[ep].store(true, std::memory_order_release);
        return {ControlStatus::Ack, 3};
    }
    if (setup.bRequest == USB_AUDIO_GET_CUR) {
        uint32_t rate = rate_.load(std::memory_order_acquire);
        uint8_t bytes[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                            static_cast<uint8_t>(rate >> 16)};
        // GET_CUR answers with up to three bytes of the current rate.
        return answer(bytes, setup.wLength, data);
    }
    return Stall; // discrete rates: no range requests
}

// ---------------------------------------------------------------- isochronous frames

PacketResult VirtualAudioDevice::playbackFrame(std::span<const uint8_t> packet)
{
    if (removed() || !responding())
        return {PacketStatus::NotResponding, 0};
    if (!streaming(Direction::Playback))
        return {PacketStatus::NotStreaming, 0};
    // An armed packet fault uses up one count and reports its status with no bytes; an Ok status
    // falls through to normal handling.
    if (packetFaults_[0].take()) {
        PacketStatus s = packetFault_[0].load(std::memory_order_acquire);
        if (s != PacketStatus::Ok)
            return {s, 0};
    }

    PacketStatus status = PacketStatus::Ok;
    size_t bytes = packet.size();
    // An oversized packet is cut to StreamingMaxPacket bytes and reported as DataOverrun, but the
    // bytes kept are still played.
    if (bytes > StreamingMaxPacket) {
        bytes = StreamingMaxPacket;
        status = PacketStatus::DataOverrun;
    }
    // Trailing bytes short of a whole 4-byte frame are ignored: a 198-byte packet gives 49 frames.
    const auto frames = static_cast<uint32_t>(bytes / BytesPerFrame);
    FrameFifo::Frame decoded[StreamingMaxPacket / BytesPerFrame];
    for (uint32_t i = 0; i < frames; ++i) {
        const uint8_t* p = packet.data() + i * BytesPerFrame;
        decoded[i].left = static_cast<int16_t>(p[0] | p[1] << 8);
        decoded[i].right = static_cast<int16_t>(p[2] | p[3] << 8);
    }
    // Frames that do not fit in the FIFO are dropped and counted as overflows, while the packet is
    // still acknowledged.
    uint32_t taken = fifo_.push(decoded, frames);
    if (taken < frames)
        overflows_.fetch_add(frames - taken, std::memory_order_relaxed);
    playbackPackets_.fetch_add(1, std::memory_order_relaxed);
    return {status, static_cast<uint32_t>(bytes)};
}

PacketResult VirtualAudioDevice::captureFrame(std::span<uint8_t> packet)
{
    // The converters run every bus frame whatever the stream state, so the analog side keeps time
    // while the host is not capturing or the device is unresponsive.
    const uint32_t rate = rate_.load(std::memory_order_acquire);
    // A rate change restarts the clock's accumulator; reapplying an unchanged drift has no effect
    // in setDriftPpm().
    if (rate != clock_.rate())
        clock_.setRate(rate);
    clock_.setDriftPpm(drift_.load(std::memory_order_relaxed));
    // At 44100 Hz with no drift, the count is 44 for nine bus frames and 45 on the tenth. The
    // clamp keeps it within the scratch arrays.
    const uint32_t frames = std::min(clock_.nextFrameCount(), MaxFrames);

    int16_t capture[MaxFrames * Channels];
    runConverters(frames, capture);
    countMissedPlayback();

    if (removed() || !responding())
        return {PacketStatus::NotResponding, 0};
    if (!streaming(Direction::Capture)) {
        // Leaving the stream clears captureBegun_, so missed transfers are counted only after the
        // first posted transfer of a stream.
        captureBegun_ = false;
        return {PacketStatus::NotStreaming, 0};
    }
    if (packet.empty()) {
        // No transfer posted: this frame's samples are lost.
        if (captureBegun_)
            captureMissed_.fetch_add(1, std::memory_order_relaxed);
        return {PacketStatus::Ok, 0};
    }
    captureBegun_ = true;
    if (packetFaults_[1].take()) {
        PacketStatus s = packetFault_[1].load(std::memory_order_acquire);
        if (s != PacketStatus::Ok)
            return {s, 0};
    }

    PacketStatus status = PacketStatus::Ok;
    // Each frame needs 4 bytes, so 48 frames need 192. A smaller buffer takes only whole frames
    // and is reported as DataOverrun.
    size_t bytes = frames * BytesPerFrame;
    if (bytes > packet.size()) {
        bytes = packet.size() / BytesPerFrame * BytesPerFrame;
        status = PacketStatus::DataOverrun;
    }
    // Samples are interleaved left then right, each written little-endian.
    for (size_t i = 0; i < bytes / BytesPerSample; ++i) {
        auto v = static_cast<uint16_t>(capture[i]);
        packet[2 * i] = static_cast<uint8_t>(v & 0xFF);
        packet[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    capturePackets_.fetch_add(1, std::memory_order_relaxed);
    return {status, static_cast<uint32_t>(bytes)};
}

void VirtualAudioDevice::countMissedPlayback()
{
    // The OUT packet of a bus frame comes before its capture frame.
    const uint64_t packets = playbackPackets_.load(std::memory_order_relaxed);
    // A change in the packet count since the previous bus frame means an OUT packet arrived.
    const bool arrived = packets != playbackPacketsSeen_;
    playbackPacketsSeen_ = packets;
    // Misses are counted only once playback has begun with a first packet of the current stream;
    // the count stops when streaming stops or the device goes away.
    if (!streaming(Direction::Playback) || removed() || !responding())
        playbackBegun_ = false;
    else if (arrived)
        playbackBegun_ = true;
    else if (playbackBegun_)
        playbackMissed_.fetch_add(1, std::memory_order_relaxed);
}

void VirtualAudioDevice::runConverters(uint32_t frames, int16_t* capture)
{
    AnalogSource* source[InputCount];
    AnalogSink* sink[OutputCount];
    // Adopting once at the start gives the frame a stable source and sink; a replacement published
    // meanwhile takes effect at the next frame.
    for (uint32_t c = 0; c < InputCount; ++c)
        source[c] = inputs_[c].adopt();
    for (uint32_t c = 0; c < OutputCount; ++c)
        sink[c] = outputs_[c].adopt();

    // Playback buffer: empty it when asked, keep it short, fill gaps with silence.
    const uint64_t flush = playbackFlush_.load(std::memory_order_acquire);
    // A new flush value moves the reader to the write position recorded at the request, and frames
    // written since then are kept. skipTo() ignores a mark that is behind the reader.
    if (flush != seenFlush_) {
        seenFlush_ = flush;
        fifo_.skipTo(static_cast<uint32_t>(flush));
    }
    // When the FIFO holds more than this frame's need plus three bus frames' worth, one frame is
    // dropped. At 48000 Hz perBusFrame is 49, so with 48 frames due the threshold is 48 + 147 =
    // 195 frames.
    const uint32_t perBusFrame = clock_.rate() / 1000 + 1;
    if (fifo_.level() > frames + 3 * perBusFrame) {
        fifo_.skip(1);
        slips_.fetch_add(1, std::memory_order_relaxed);
    }
    FrameFifo::Frame played[MaxFrames];
    const uint32_t got = fifo_.pop(played, frames);
    // Missing frames become silence; they count as underruns only while playback is streaming.
    for (uint32_t i = got; i < frames; ++i)
        played[i] = {0, 0};
    if (got < frames && streaming(Direction::Playback))
        underruns_.fetch_add(frames - got, std::memory_order_relaxed);

    float input[InputCount][MaxFrames];
    bool loopback[InputCount];
    for (uint32_t c = 0; c < InputCount; ++c) {
        // Loopback inputs take their signal from the delay line below, not from render().
        loopback[c] = source[c] && source[c]->isLoopback();
        if (source[c] && !loopback[c])
            source[c]->render(input[c], frames, clock_.rate());
        else
            std::fill_n(input[c], frames, 0.0f);
    }

    float output[OutputCount][MaxFrames];
    const uint32_t delay = loopbackDelay_.load(std::memory_order_relaxed);
    constexpr uint64_t Mask = DelayLineSize - 1;
    for (uint32_t c = 0; c < Channels; ++c) {
        const float outGain = outputUnit_.gain(c);
        const float inGain = inputUnit_.gain(c);
        const float monitorGain = monitorUnit_.gain(c);
        float* line = delayLine_[c].get();
        for (uint32_t i = 0; i < frames; ++i) {
            const uint64_t t = analogPosition_ + i;
            // Loopback reads this channel's own output from delay frames earlier; the index is
            // masked into the line, including while t is smaller than the delay.
            const float x = loopback[c] ? line[(t - delay) & Mask] : input[c][i];
            const int16_t p = c == 0 ? played[i].left : played[i].right;
            // The output mixes playback at the output gain with the input at the monitor gain,
            // clipped to ±1, so full-scale playback plus any monitored input stays at 1.0.
            const float y = std::clamp(p / 32768.0f * outGain + x * monitorGain, -1.0f, 1.0f);
            output[c][i] = y;
            // The clipped output is stored so that a loopback input can hear it later.
            line[t & Mask] = y;
            // Capture is the input at the input gain, rounded and saturated to 16 bits: x = 0.5 at
            // gain 2 gives 32768, which is stored as 32767.
            const long q = std::lrint(x * inGain * 32768.0f);
            capture[i * Channels + c] = static_cast<int16_t>(std::clamp(q, -32768L, 32767L));
        }
    }
    analogPosition_ += frames;
    analogFrames_.fetch_add(frames, std::memory_order_relaxed);

    // Sinks receive the whole frame only after both channels are computed.
    for (uint32_t c = 0; c < OutputCount; ++c)
        if (sink[c])
            sink[c]->write(output[c], frames);
}

// ---------------------------------------------------------------- clock and analog side

void VirtualAudioDevice::setClockDriftPpm(double ppm)
{
    if (std::isnan(ppm))
        ppm = 0.0;
    // The value is stored clamped, and captureFrame() passes it to the sample clock on its next
    // call.
    drift_.store(std::clamp(ppm, -SampleClock::MaxDriftPpm, SampleClock::MaxDriftPpm),
                 std::memory_order_relaxed);
}

bool VirtualAudioDevice::setInput(uint32_t input, std::unique_ptr<AnalogSource> source)
{
    if (input >= InputCount || !source)
        return false;
    // Publishing under the control mutex keeps RtSlot's control-side callers serialised, as RtSlot
    // requires.
    std::lock_guard lock(controlMutex_);
    inputs_[input].publish(std::move(source));
    return true;
}

bool VirtualAudioDevice::setOutput(uint32_t output, std::unique_ptr<AnalogSink> sink)
{
    if (output >= OutputCount || !sink)
        return false;
    std::lock_guard lock(controlMutex_);
    outputs_[output].publish(std::move(sink));
    return true;
}

bool VirtualAudioDevice::setInputSilence(uint32_t input)
{
    return setInput(input, std::make_unique<SilenceSource>());
}

bool VirtualAudioDevice::setInputSine(uint32_t input, double frequency, double levelDbfs)
{
    // A negative or non-finite frequency, or a non-finite level, is refused before any source is
    // built.
    if (!std::isfinite(frequency) || frequency < 0.0 || !std::isfinite(levelDbfs))
        return false;
    return setInput(input, std::make_unique<SineSource>(frequency, levelDbfs));
}

bool VirtualAudioDevice::setInputWavFile(uint32_t input, const std::string& path, uint32_t fileChannel,
                                         bool loop, std::string* error)
{
    if (input >= InputCount)
        return false;
    auto source = WavFileSource::open(path, fileChannel, loop, error);
    // A null result from open() returns false and leaves the current input in place.
    return source && setInput(input, std::move(source));
}

bool VirtualAudioDevice::setInputLoopback(uint32_t input)
{
    return setInput(input, std::make_unique<LoopbackSource>());
}

bool VirtualAudioDevice::setLoopbackDelay(uint32_t frames)
{
    // The delay must be 1..MaxLoopbackDelay frames.
    if (frames < 1 || frames > MaxLoopbackDelay)
        return false;
    loopbackDelay_.store(frames, std::memory_order_relaxed);
    return true;
}

bool VirtualAudioDevice::setOutputNothing(uint32_t output)
{
    return setOutput(output, std::make_unique<NullSink>());
}

bool VirtualAudioDevice::setOutputWavFile(uint32_t output, const std::string& path, std::string* error)
{
    if (output >= OutputCount)
        return false;
    // The file is opened with the sample rate current at this call.
    auto sink = WavFileSink::open(path, sampleRate(), error);
    return sink && setOutput(output, std::move(sink));
}

std::shared_ptr<const CaptureBuffer> VirtualAudioDevice::setOutputCaptureBuffer(uint32_t output,
                                                                                size_t capacity)
{
    if (output >= OutputCount)
        return nullptr;
    auto buffer = std::make_shared<CaptureBuffer>(capacity);
    // The caller reads what the sink writes through the returned shared buffer.
    setOutput(output, std::make_unique<CaptureBufferSink>(buffer));
    return buffer;
}

bool VirtualAudioDevice::releaseDetached()
{
    std::lock_guard lock(controlMutex_);
    bool all = true;
    // Every slot is collected even after one answers false. The result is true only when all
    // replaced sources and sinks are deleted, so callers repeat until true before relying on, for
    // example, a file being finished.
    for (auto& s : inputs_)
        all = s.collect() && all;
    for (auto& s : outputs_)
        all = s.collect() && all;
    return all;
}

// ---------------------------------------------------------------- faults

void VirtualAudioDevice::setDescriptorFault(DescriptorFault fault, uint32_t count)
{
    descriptorFault_.store(fault, std::memory_order_release);
    // Setting None clears the count, so no leftover count can fire a later fault.
    descriptorFaults_.set(fault == DescriptorFault::None ? 0 : count);
}

void VirtualAudioDevice::setClassRequestFailures(uint32_t count)
{
    classFaults_.set(count);
}

void VirtualAudioDevice::setPacketFault(Direction direction, PacketStatus status, uint32_t count)
{
    const int d = direction == Direction::Playback ? 0 : 1;
    packetFault_[d].store(status, std::memory_order_release);
    // An Ok status clears the count for that direction.
    packetFaults_[d].set(status == PacketStatus::Ok ? 0 : count);
}

void VirtualAudioDevice::setResponding(bool responding)
{
    // While not responding, control requests get no response and packets get NotResponding, but
    // captureFrame() still runs the converters.
    responding_.store(responding, std::memory_order_release);
}

void VirtualAudioDevice::surpriseRemove()
{
    removed_.store(true, std::memory_order_release);
}

} // namespace pelgar::usb
