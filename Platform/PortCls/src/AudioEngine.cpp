#include <pelgar/portcls/AudioEngine.h>

namespace pelgar::portcls {

struct AudioEngine::Impl {};

AudioEngine::AudioEngine(kernel::Machine&, std::vector<EndpointDisplayName>) : impl_(std::make_unique<Impl>()) {}
AudioEngine::~AudioEngine() = default;
std::vector<EndpointInfo> AudioEngine::endpoints() const { return {}; }
NTSTATUS AudioEngine::endpoint(EndpointId, EndpointInfo*) const { return STATUS_NOT_FOUND; }
NTSTATUS AudioEngine::isFormatSupported(EndpointId, const AudioFormat&) const { return STATUS_NOT_FOUND; }
NTSTATUS AudioEngine::openStream(EndpointId, const AudioFormat&, StreamOptions, StreamId*) { return STATUS_NOT_FOUND; }
void AudioEngine::closeStream(StreamId) {}
NTSTATUS AudioEngine::start(StreamId) { return STATUS_INVALID_HANDLE; }
NTSTATUS AudioEngine::pause(StreamId) { return STATUS_INVALID_HANDLE; }
NTSTATUS AudioEngine::stop(StreamId) { return STATUS_INVALID_HANDLE; }
NTSTATUS AudioEngine::reset(StreamId) { return STATUS_INVALID_HANDLE; }
NTSTATUS AudioEngine::write(StreamId, const void*, size_t, size_t* accepted) { *accepted = 0; return STATUS_INVALID_HANDLE; }
NTSTATUS AudioEngine::read(StreamId, void*, size_t, size_t* got) { *got = 0; return STATUS_INVALID_HANDLE; }
NTSTATUS AudioEngine::status(StreamId, StreamStatus*) const { return STATUS_INVALID_HANDLE; }
int AudioEngine::addEndpointListener(std::function<void(const EndpointInfo&, bool)>) { return 0; }
void AudioEngine::removeEndpointListener(int) {}

} // namespace pelgar::portcls
