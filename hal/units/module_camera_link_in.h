// ModuleCameraLinkIn: the Camera Link frame grabber of the Camera Link hardware models.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "NUV_Interface.h"
#include "zol_device.h"

namespace KELT_HAL {

class ZolDMADevice;

// The unit of device type DT_CAMERALINK_INPUT (HWT_KELT2_CL, HWT_PCIE_CL, HWT_KELT5_CL; one per
// grabber). Configures the grabber's capture block for a camera's taps, bit format and area of
// interest, programs the channel's DMA block, owns one DMA buffer device per configured channel
// (image buffers are allocated, queued, waited for and freed through it) and drives the four CC
// lines of each channel.
//
// Thread-safety: thread-safe. ConfigureModule, ConfigureCLInput, ConfigureCC, Reset,
// AllocateImageBuffer and FreeImageBuffer hold the unit's device lock; the buffer queueing, the
// waits and the aborts do not, so a thread may block in WaitForImageBuffer while another queues
// buffers or aborts. Reconfiguring a channel (or changing the module configuration) ends the
// waits on the channel's old DMA device and releases that device once the last caller using it
// has returned; calls on the channel meanwhile fail as on an unconfigured channel.
class ModuleCameraLinkIn : public NUV::iCameraLinkIn, public ZolDevice {
public:
    // subType: the unit index (only 0); instanceFlag: the open key. Throws
    // "ModuleCameraLinkIn:InitInstance(): device index is out of range",
    // "ModuleCameraLinkIn::InitInstance: Invalid device sub-type" for a model without a grabber,
    // and the texts of the device handle.
    ModuleCameraLinkIn(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                       unsigned hwIndex);
    // Ends the waits of both channels and releases their DMA devices.
    ~ModuleCameraLinkIn() override;

    // Every CC line of every channel off.
    void Reset() override;
    // Independent channels in a configuration (AUTO is refused).
    unsigned GetNumberOfInputs(NUV::CameraLinkIn::MODULE_CONFIGURATION configuration) override;
    void GetSize(unsigned channel, unsigned *bitsPerPixel, unsigned *bufferBitsPerPixel,
                 unsigned *x, unsigned *y, unsigned *width, unsigned *height,
                 unsigned *bufferSize) override;
    void ConfigureModule(NUV::CameraLinkIn::MODULE_CONFIGURATION configuration) override;
    // Horizontal values are pixels, each at most 0xFFFF; the image may take at most 4 GiB - 1.
    void ConfigureCLInput(unsigned channel, NUV::CameraLinkIn::INMODE_TYPE type, unsigned flags,
                          unsigned fullWidth, unsigned fullHeight, unsigned x, unsigned y,
                          unsigned width, unsigned height) override;
    void *AllocateImageBuffer(unsigned channel) override;
    void FreeImageBuffer(unsigned channel, void *buffer) override;
    void AddImageBufferForCapturing(unsigned channel, void *buffer) override;
    // Stops capturing; the queued buffers come back through WaitForImageBuffer as broken images.
    void AbortBufferUsage(unsigned channel) override;
    void *WaitForImageBuffer(unsigned channel, unsigned timeoutMs, bool *valid,
                             unsigned long long *timestamp) override;
    void AbortWaitingForDMA(unsigned channel) override;
    void ConfigureCC(unsigned channel, unsigned ccIndex, NUV::CameraLinkIn::CC_SOURCE source,
                     bool invert) override;

private:
    struct CameraLinkChannel {
        bool configured = false;
        uint32_t allocatedBuffers = 0;
        NUV::CameraLinkIn::INMODE_TYPE type = NUV::CameraLinkIn::CL_IN_INMODE_TYPE_1TAP_8BIT;
        uint32_t flags = 0;
        uint32_t fullWidth = 0, fullHeight = 0; // horizontal values in the stored (byte) form
        uint32_t aoiX = 0, aoiY = 0, aoiWidth = 0, aoiHeight = 0;
        uint8_t bytesPerPixel = 0;
        uint8_t bitsPerPixel = 0;
        std::unique_ptr<ZolDMADevice> dma;
        unsigned users = 0; // calls using dma right now (see Lease)
    };
    class Lease;
    static constexpr unsigned kChannels = 2;

    // The channel's DMA device for one call; the texts name the operation.
    Lease Use(unsigned channel, const char *operation);
    // Unconfigures a channel: ends the waits on its DMA device and deletes the device once no
    // call uses it any more. Device lock held.
    void Unconfigure(unsigned channel);
    void CheckChannel(unsigned channel, const char *operation) const;
    uint32_t CaptureRegister(uint32_t i) const { return m_CaptureBase + (i << m_CaptureShift); }
    uint32_t DMARegister(uint32_t i) const { return m_DMABase + (i << m_DMAShift); }
    uint32_t CCRegister(uint32_t channel) const { return m_CCBase + (channel << m_CCShift); }

    CameraLinkChannel m_Channels[kChannels]; // guarded by channelLock_
    uint32_t m_CaptureBase = 0;
    uint32_t m_CaptureShift = 0;
    uint32_t m_DMABase = 0;
    uint32_t m_DMAShift = 0;
    uint32_t m_CCBase = 0;
    uint32_t m_CCShift = 0;
    uint32_t m_NumberOfChannels = 1;
    NUV::CameraLinkIn::MODULE_CONFIGURATION m_ActiveModuleConfig =
        NUV::CameraLinkIn::CL_IN_MODULECONFIG_AUTO; // AUTO: none programmed yet
    NUV::CameraLinkIn::MODULE_CONFIGURATION m_RequestedModuleConfig =
        NUV::CameraLinkIn::CL_IN_MODULECONFIG_AUTO;
    mutable std::mutex channelLock_;
    std::condition_variable channelReleased_;
};

} // namespace KELT_HAL
