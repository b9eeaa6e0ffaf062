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
    // SET_CUR sampling frequency to endpoint 0x01 then 0x82; the first
    // answer is ignored, a failing second gives STATUS_DEVICE_DATA_ERROR.
    NTSTATUS SetSamplingFrequency(ULONG rate);
    // SET_CUR of a feature-unit control on the audio control interface.
    NTSTATUS SetFeatureControl(UCHAR unit, UCHAR selector, UCHAR channel, ULONG value);
    // Frees the descriptors and the interface copies.
    void Release();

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
};
