// iPhysicalCameraLayer: the transport, buffering and waiting side of a camera model.
#pragma once

#include "ZEM_CameraInterface.h"

namespace ZEM {

// The interface a camera model (GenAPICamera) drives. A layer owns the
// acquisition: its thread fills the buffers queued with QueueImage and hands
// them back through GrabWait. The slot order is fixed.
//
// Thread-safety: a layer is thread-safe for the calls the C API makes
// without a camera lock (QueueImage, GetTimestamp and the format queries
// ZEM_save_image reaches); the other calls arrive serialised by the model's
// locks. Failures are std::runtime_error.
class iPhysicalCameraLayer {
public:
    virtual ~iPhysicalCameraLayer() = default;

    // Starts acquisition for the first buffer with the current area of interest.
    virtual void PrepareGrabbing(UINT32 x, UINT32 y, UINT32 width, UINT32 height, UINT32 scanCount,
                                 eZEM_PIXEL_TYPE pixelType) = 0;
    // Checks (and where the layer keeps it, applies) an area of interest.
    virtual void TryPrepareGrabbing(UINT32 x, UINT32 y, UINT32 width, UINT32 height,
                                    UINT32 scanCount, eZEM_PIXEL_TYPE pixelType) = 0;
    // Ends acquisition; the layer lets go of every queued buffer.
    virtual void StopGrabbing() = 0;
    // Allocates one buffer and writes its address into the record.
    virtual void AllocImage(ZEM_IMAGE &image) = 0;
    virtual void FreeImage(const UINT8 *pixels) = 0;
    // Hands the buffer to the acquisition.
    virtual void QueueImage(const ZEM_IMAGE &image) = 0;
    // Waits up to timeoutMs for a filled buffer: 0 = delivered into the
    // record (6 = a broken image delivered), 5 = time-out. Any result but 0
    // and 6, and a failure, hand out no buffer, whatever the record holds.
    virtual UINT32 GrabWait(ZEM_IMAGE &image, UINT32 timeoutMs) = 0;
    virtual UINT64 GetTimestamp(const ZEM_IMAGE &image);
    virtual void SetSpecialOption(const char *name, INT64 value) = 0;
    // value is in and out.
    virtual void GetSpecialOption(const char *name, INT64 *value) = 0;
    // Register operations kept in the interface; the library calls none of them.
    virtual void FPGA_WriteRegister();
    virtual void FPGA_ReadRegister();
    virtual void ReadRegister();
    virtual void WriteRegister();
    virtual void TriggerSensor() = 0;
    // Called once by the model's constructor.
    virtual void OnCameraAttached();
    virtual void PrepareTriggerMode(eZEM_TRIGGER_MODE mode);
    // The size in bytes of a buffer AllocImage handed out and FreeImage has
    // not released yet.
    virtual UINT32 ImageBufferSize(const UINT8 *pixels) = 0;
};

// Writes a whole record. ZEM_IMAGE's fields are const for the caller; the
// library replaces the record object in the caller's storage.
void StoreImage(ZEM_IMAGE &image, const UINT8 *pixels, UINT32 imageNumber);

} // namespace ZEM
