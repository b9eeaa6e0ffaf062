// The driver's whole vocabulary towards the USB stack: descriptors, the
// configuration, streaming alternate settings, pipe resets and the audio
// class requests (sampling frequency, feature-unit controls). Every request
// is an URB sent synchronously to the lower device with
// IOCTL_INTERNAL_USB_SUBMIT_URB, at passive level.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>

class UsbLink {
public:
    static constexpr ULONG MaxPipes = 30;
    static constexpr ULONG MaxInterfaces = 8;
    // The streaming alternate-setting table: playback streams on interface 1,
    // capture on interface 2, both at alternate setting 1 (0 is idle).
    static constexpr UCHAR PlaybackInterface = 1;
    static constexpr UCHAR CaptureInterface = 2;
    static constexpr UCHAR StreamingAlternate = 1;
    static constexpr UCHAR IdleAlternate = 0;
    // What the engine streams: 16-bit stereo PCM in 2-byte subframes.
    static constexpr UCHAR StreamChannels = 2;
    static constexpr UCHAR StreamSubframeBytes = 2;
    static constexpr UCHAR StreamBits = 16;

    // What the configuration descriptor says a streaming alternate setting
    // carries. Rates points into the stored descriptor (3 bytes each).
    struct StreamingFormat {
        USHORT FormatTag = 0;      // 0: no general descriptor
        UCHAR FormatType = 0;      // 0: no format type descriptor
        UCHAR Channels = 0;
        UCHAR SubframeSize = 0;
        UCHAR BitResolution = 0;
        UCHAR RateCount = 0;       // discrete rates; 0 with ContinuousRates: a range
        bool ContinuousRates = false;
        const UCHAR* Rates = nullptr;
        UCHAR Endpoint = 0;        // its isochronous endpoint of the stream's direction; 0: none
        bool Offers(ULONG rate) const;
    };

    enum class DescriptorSource : ULONG { Device = 0, Interface = 1, Endpoint = 2 };

    void Attach(PDEVICE_OBJECT lower) { lower_ = lower; }
    PDEVICE_OBJECT Lower() const { return lower_; }

    NTSTATUS SubmitUrb(PURB urb);

    // A descriptor of exactly `length` bytes whose type byte is `type`,
    // retried `retries` times; *result is pool ('Zel5') the caller frees.
    NTSTATUS GetDescriptor(ULONG source, UCHAR type, UCHAR index, USHORT language, ULONG retries, ULONG length,
                           PVOID* result);

    // Device descriptor, whole configuration descriptor, configuration with
    // every interface at alternate setting 0.
    NTSTATUS ConfigureDevice();
    NTSTATUS Unconfigure();
    NTSTATUS SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting);
    NTSTATUS ResetPipe(USBD_PIPE_HANDLE pipe);
    // SET_CUR sampling frequency to the playback then the capture endpoint
    // the streaming settings name; the first answer is ignored, a failing (or
    // impossible) second gives STATUS_DEVICE_DATA_ERROR.
    NTSTATUS SetSamplingFrequency(ULONG rate);
    // SET_CUR of a feature-unit control on the audio control interface.
    NTSTATUS SetFeatureControl(UCHAR unit, UCHAR selector, UCHAR channel, ULONG value);
    // Frees the descriptors and the interface copies.
    void Release();

    // Reads a streaming alternate setting of the stored configuration; false
    // when the configuration has no such setting.
    bool DescribeStreamingSetting(UCHAR interfaceNumber, UCHAR alternate, bool in, StreamingFormat* format) const;
    // Both streaming settings carry what the engine streams at `rate`;
    // otherwise STATUS_DEVICE_CONFIGURATION_ERROR and a log line that says
    // what differs.
    NTSTATUS CheckStreamingSettings(ULONG rate) const;
    // The isochronous endpoint a streaming setting names (0: none).
    UCHAR StreamingEndpoint(bool in) const { return in ? captureEndpoint_ : playbackEndpoint_; }

    ULONG PipeCount() const { return pipeCount_; }
    const USBD_PIPE_INFORMATION* Pipe(ULONG index) const { return pipes_[index]; }
    bool IsConfigured() const { return configHandle_ != nullptr; }

private:
    NTSTATUS SelectConfiguration();
    NTSTATUS ClassRequest(USHORT function, USHORT value, USHORT index, PVOID data, ULONG length);
    void RebuildPipeList();

    PDEVICE_OBJECT lower_ = nullptr;
    PUSB_DEVICE_DESCRIPTOR deviceDescriptor_ = nullptr;
    PUSB_CONFIGURATION_DESCRIPTOR configDescriptor_ = nullptr;
    USBD_CONFIGURATION_HANDLE configHandle_ = nullptr;
    PUSBD_INTERFACE_INFORMATION interfaces_[MaxInterfaces] = {};
    ULONG interfaceCount_ = 0;
    PUSBD_PIPE_INFORMATION pipes_[MaxPipes] = {};
    ULONG pipeCount_ = 0;
    UCHAR playbackEndpoint_ = 0;
    UCHAR captureEndpoint_ = 0;
};
