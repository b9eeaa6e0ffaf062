/*
 * Hands the WDM audio driver on the child device a function table through QUERY_INTERFACE and
 * serves the numbered messages it then sends. AnswerChildQueryInterface fills a
 * DirectCallInterface with two different pointers: Context is the function extension, used by
 * ReferenceInterface and DereferenceInterface to count holders in DirectCallReferences;
 * DeviceContext is the started DeviceContext, which the caller passes back as the first argument
 * of MessageDispatch. Messages that reconfigure the engine (start and stop of channels, format,
 * rate) take the command mutex, so they must arrive at passive level and run one at a time.
 * Queries read the engine without it. The standard bus interface is answered here too, with the
 * emulated DMA adapter.
 */
#include "CntrlDriver/DirectCall.h"

#include "CntrlDriver/DeviceContext.h"
#include "CntrlDriver/DmaAdapter.h"
#include "CntrlDriver/DriverDispatch.h"
#include "CntrlDriver/SettingsRules.h"
#include "CntrlDriver/StatusRules.h"
#include "Shared/ClientGroup.h"
#include "Shared/DirectCallInterface.h"
#include "Shared/Interfaces.h"

namespace {

// The context here is the FunctionExtension that AnswerChildQueryInterface put in the interface's
// Context, not the DeviceContext.
void ReferenceInterface(void* context)
{
    InterlockedIncrement(&static_cast<FunctionExtension*>(context)->DirectCallReferences);
}

void DereferenceInterface(void* context) { DropDirectCallReference(*static_cast<FunctionExtension*>(context)); }

// Messages 3, 4 and 24 name the channels of one stream: slot 9 is group 1
// channels 0.., any other slot group 0 channels slot x 2 ...
template <typename Action>
void ForStreamChannels(const WdmChannelMessage& message, Action action)
{
    // A direction out of range names no channels, so the action never runs.
    if (message.Direction >= DirectionCount)
        return;
    bool alternate = message.StreamSlot == WdmAltStreamSlot;
    uint32_t group = alternate ? WdmAltGroup : WdmGroup;
    // Worked example: slot 3 with two channels gives group 0, channels 6 and 7. The sum is 64-bit
    // so slot times 2 plus the index cannot wrap.
    uint64_t first = alternate ? 0 : uint64_t{message.StreamSlot} * 2;
    // Channels that would fall past ChannelSlotCount are dropped without an error.
    for (uint64_t i = 0; i < message.ChannelCount && first + i < ChannelSlotCount; ++i)
        action(group, message.Direction, static_cast<uint32_t>(first + i));
}

// The device runs at 44100 and 48000 Hz only; any other rate a message
// names is refused and changes nothing (a rate of billions would make every
// playback transfer mix for seconds at dispatch level).
bool DeviceRate(uint32_t rate) { return SettingsRules::NormaliseSampleRate(rate) == rate; }

void SetFormat(DeviceContext& context, WdmFormatMessage& message)
{
    StreamEngine& engine = context.Engine();
    StatusBlock& status = context.Status();
    // The rate is checked before the lock, so a refused rate leaves even NonPcm unchanged.
    if (!DeviceRate(message.Rate)) {
        message.Status = STATUS_INVALID_PARAMETER;
        return;
    }
    CommandLock lock(context);
    // NonPcm is applied even when the rate is then refused below.
    engine.SetNonPcm(message.NonPcm);
    // While any channel runs, only the current rate is accepted; the widths are still updated in
    // that case.
    bool running = engine.Mixer().AnyChannelRuns();
    if (running && message.Rate != engine.SampleRate()) {
        // Records the refusal in the status block word for clients to read.
        StatusRules::StoreWord(status.RateChangeRefused, 1);
        message.Status = STATUS_INVALID_DEVICE_REQUEST;
        return;
    }
    // The third argument is true only for a Both format.
    if (!running)
        engine.SetSampleRate(message.Rate, message.NonPcm, message.Kind == uint32_t(WdmFormatKind::Both));
    // Bits become bytes, e.g. 24 gives 3 and 32 gives 4. SetSampleWidth keeps the old width for
    // any width IsSupportedWidth refuses.
    uint32_t width = message.BitsPerSample / 8;
    if (message.Kind == uint32_t(WdmFormatKind::Playback) || message.Kind == uint32_t(WdmFormatKind::Both))
        engine.Buffers().SetSampleWidth(DirectionPlayback, width);
    if (message.Kind == uint32_t(WdmFormatKind::Capture) || message.Kind == uint32_t(WdmFormatKind::Both))
        engine.Buffers().SetSampleWidth(DirectionCapture, width);
    message.Status = 0;
}

} // namespace

void MessageDispatch(void* deviceContext, uint32_t type, void* message)
{
    auto* context = static_cast<DeviceContext*>(deviceContext);
    // A null context or message is ignored; the layout of the message depends on the type.
    if (!context || !message)
        return;
    StreamEngine& engine = context->Engine();
    switch (static_cast<WdmMessage>(type)) {
    case WdmMessage::RegisterNotification: {
        // Returns once no period notification still calls the old entry.
        auto& m = *static_cast<WdmNotificationMessage*>(message);
        // SetNotification may wait for running notifications, so this message must come at passive
        // level.
        context->SetNotification(m.Direction, m.DeviceNumber, m.Pin, m.Callback, m.CallbackContext);
        return;
    }
    case WdmMessage::SetMessageTableEntry: {
        auto& m = *static_cast<WdmMessageTableMessage*>(message);
        context->SetMessageTableEntry(m.Index, m.ValueA, m.ValueB);
        return;
    }
    case WdmMessage::NoOperation:
        return;
    case WdmMessage::StartChannels: {
        auto& m = *static_cast<WdmChannelMessage*>(message);
        CommandLock lock(*context);
        // For the alternate slot, the change event is signalled under the lock before its channels
        // start.
        if (m.StreamSlot == WdmAltStreamSlot && m.Direction < DirectionCount)
            context->Signal(ChangeEventSlot);
        ForStreamChannels(m, [&](uint32_t g, uint32_t d, uint32_t c) { engine.Mixer().StartStopChannel(g, d, c, true); });
        return;
    }
    case WdmMessage::StopChannels: {
        auto& m = *static_cast<WdmChannelMessage*>(message);
        CommandLock lock(*context);
        // This special direction value clears the engine's pending flags instead of stopping
        // channels.
        if (m.Direction == WdmClearPendingDirection) {
            engine.ClearPendingFlags();
            return;
        }
        if (m.StreamSlot == WdmAltStreamSlot && m.Direction < DirectionCount) {
            // The flag is cleared only when it holds 1; any other value is left as it is.
            if (StatusRules::LoadWord(context->Status().Slot9Flag) == 1)
                StatusRules::StoreWord(context->Status().Slot9Flag, 0);
            context->Signal(ChangeEventSlot);
        }
        ForStreamChannels(m, [&](uint32_t g, uint32_t d, uint32_t c) { engine.Mixer().StartStopChannel(g, d, c, false); });
        return;
    }
    case WdmMessage::SetFormat:
        SetFormat(*context, *static_cast<WdmFormatMessage*>(message));
        return;
    case WdmMessage::GetSampleRate: {
        // This query and the ones below read the engine without the command mutex.
        static_cast<WdmRateMessage*>(message)->Rate = engine.SampleRate();
        return;
    }
    case WdmMessage::GetFramesPerPeriod: {
        static_cast<WdmWordMessage*>(message)->Value = engine.FramesPerPeriod();
        return;
    }
    case WdmMessage::QueryReserved:
        static_cast<WdmQueryReservedMessage*>(message)->Answer = 0;
        return;
    // Fixed answers: 2 and 2 channels, and 32 and 32 bits per sample.
    case WdmMessage::GetChannelCounts:
        *static_cast<WdmPairMessage*>(message) = {2, 2};
        return;
    case WdmMessage::GetSampleBits:
        *static_cast<WdmPairMessage*>(message) = {32, 32};
        return;
    case WdmMessage::TakeStartedFlag: {
        // The first query after the context was created answers 1, every later one 0.
        bool first = context->FirstQuery();
        context->SetFirstQuery(false);
        static_cast<WdmWordMessage*>(message)->Value = first ? 1 : 0;
        return;
    }
    case WdmMessage::SetSampleRate: {
        const uint32_t rate = static_cast<WdmWordMessage*>(message)->Value;
        // A refused rate is only logged; the message has no status field to report it.
        if (!DeviceRate(rate)) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "MessageDisPatch: rate %u refused\n", rate);
            return;
        }
        CommandLock lock(*context);
        engine.SetSampleRate(rate, 0, true);
        return;
    }
    case WdmMessage::RegisterRing: {
        auto& m = *static_cast<WdmRingMessage*>(message);
        // Reuses the channel message so the same slot-to-channel mapping applies; no command lock
        // is taken here.
        WdmChannelMessage channels{m.Direction, m.StreamSlot, m.Pin, m.ChannelCount};
        ForStreamChannels(channels,
                          [&](uint32_t g, uint32_t d, uint32_t c) { engine.Mixer().RegisterWdmRing(g, d, c, m.Ring); });
        return;
    }
    default:
        // Unknown message types are logged and ignored.
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "No address in MessageDisPatch %i\n", static_cast<int>(type));
        return;
    }
}

// True means the IRP was completed and *result holds its status; false leaves the IRP untouched
// for the caller.
bool AnswerChildQueryInterface(ChildExtension& child, PIRP irp, NTSTATUS* result)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& query = stack->Parameters.QueryInterface;
    auto& parent = *static_cast<FunctionExtension*>(child.Parent->DeviceExtension);
    if (query.InterfaceType && IsEqualGUID(*query.InterfaceType, ControlInterfaceGuid)) {
        // The version is the lower of the requested and supported ones; a requested version of 0
        // completes the IRP with its existing status and information.
        USHORT version = query.Version < DirectCallInterfaceVersion ? query.Version : DirectCallInterfaceVersion;
        if (version == 0) {
            *result = CompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            return true;
        }
        // Size must hold the whole interface; a smaller buffer or a null pointer is refused.
        if (query.Size < DirectCallInterfaceSize || !query.Interface) {
            *result = CompleteRequest(irp, STATUS_INVALID_PARAMETER);
            return true;
        }
        if (!parent.Context) {
            // Nothing to call into: a started device only.
            *result = CompleteRequest(irp, STATUS_INVALID_DEVICE_STATE);
            return true;
        }
        auto* out = reinterpret_cast<DirectCallInterface*>(query.Interface);
        out->Size = DirectCallInterfaceSize;
        out->Version = version;
        // The reference calls get the FunctionExtension, while MessageDispatch gets parent.Context
        // through DeviceContext.
        out->Context = &parent;
        out->InterfaceReference = ReferenceInterface;
        out->InterfaceDereference = DereferenceInterface;
        out->MessageDispatch = MessageDispatch;
        out->DeviceContext = parent.Context;
        out->ChildNumber = child.ChildNumber;
        out->StartRate = parent.StartRate;
        // The reference taken for the caller is released through InterfaceDereference.
        InterlockedIncrement(&parent.DirectCallReferences);
        *result = CompleteRequest(irp, STATUS_SUCCESS, irp->IoStatus.Information);
        return true;
    }
    if (query.InterfaceType && IsEqualGUID(*query.InterfaceType, GUID_BUS_INTERFACE_STANDARD)) {
        if (query.Size < sizeof(BUS_INTERFACE_STANDARD) || !query.Interface) {
            *result = CompleteRequest(irp, STATUS_INVALID_PARAMETER);
            return true;
        }
        auto* out = reinterpret_cast<PBUS_INTERFACE_STANDARD>(query.Interface);
        out->Size = sizeof(BUS_INTERFACE_STANDARD);
        out->Version = 1;
        // This interface's reference calls do nothing, so handing it out is not counted.
        out->Context = child.Self;
        out->InterfaceReference = NoOpInterfaceReference;
        out->InterfaceDereference = NoOpInterfaceReference;
        out->GetDmaAdapter = GetEmulatedDmaAdapter;
        *result = CompleteRequest(irp, STATUS_SUCCESS, irp->IoStatus.Information);
        return true;
    }
    // Any other interface type, or a null type, is left for the caller to forward.
    return false;
}
