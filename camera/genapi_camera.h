// GenAPICamera: the camera model base, one virtual operation per camera function of the C API.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ZEM_CameraInterface.h"
#include "auto_critical_section.h"
#include "fork_generation.h"
#include "iphysical_camera_layer.h"
#include "pixel_type.h"

namespace ZEM {

// An installed camera: owns exactly one physical layer, keeps the trigger
// mode, the installed type and the buffers allocated through it, and
// delegates transport, buffering and waiting to the layer.
//
// Buffers: the model remembers every buffer it allocated, its size, the image
// format it was allocated for and whether it is queued (lent to the
// acquisition from ZEM_append_image until ZEM_get_image hands it out with an
// image, or until ZEM_stop_image). Free, append and save refuse a pointer it
// did not allocate and a queued buffer, so a stray pointer never reaches the
// heap or the queues and nothing reads or frees a buffer being filled; a save
// reads a buffer by the format it was allocated for, whatever the camera says
// now, and a free or an append waits for saves of the buffer. An allocation
// whose image would not fit in 32 bits is refused before anything starts.
//
// Thread-safety: the C API serialises ZEM_get_image with GrabLock() and the
// settings operations with SettingsLock(); ZEM_append_image,
// ZEM_get_timestamp, ZEM_save_image and CameraType() run without a camera
// lock and are thread-safe. Lock order: a camera lock, then the buffer
// table's mutex, then the layer's locks. Failures are std::runtime_error.
class GenAPICamera {
public:
    GenAPICamera(const GenAPICamera &) = delete;
    GenAPICamera &operator=(const GenAPICamera &) = delete;
    // Deletes the layer. Buffers still allocated are not freed.
    virtual ~GenAPICamera();

    // Allocates a buffer; the first one (count 0 -> 1) prepares grabbing.
    // Refuses, before preparing, an image of 4 GiB or more (ImageBytes).
    virtual void ZEM_alloc_image(ZEM_IMAGE &image);
    virtual void ZEM_free_image(ZEM_IMAGE &image);
    virtual void ZEM_append_image(ZEM_IMAGE &image);
    virtual void ZEM_stop_image();
    // 0 = image delivered, else the layer's code (5 = time-out). Only an image
    // delivered (0, or 6 for a broken one) hands its buffer back to the caller.
    virtual UINT32 ZEM_get_image(ZEM_IMAGE &image, UINT32 timeoutMs);
    virtual UINT64 ZEM_get_timestamp(ZEM_IMAGE &image);
    virtual void ZEM_trigger_image();
    virtual void ZEM_set_aoi(UINT32 x1, UINT32 y1, UINT32 x2, UINT32 y2,
                             eZEM_PIXEL_TYPE pixelType) = 0;
    virtual void ZEM_get_aoi(UINT32 *x1, UINT32 *y1, UINT32 *x2, UINT32 *y2,
                             eZEM_PIXEL_TYPE *pixelType) = 0;
    virtual void ZEM_set_scan_param(UINT32 x, UINT32 y, UINT32 width, UINT32 height,
                                    UINT32 scanCount, eZEM_PIXEL_TYPE pixelType);
    // Each pointer may be null and is then skipped.
    virtual void ZEM_get_scan_param(UINT32 *x, UINT32 *y, UINT32 *width, UINT32 *height,
                                    UINT32 *scanCount, eZEM_PIXEL_TYPE *pixelType);
    virtual void ZEM_get_pixel_order(eZEM_PIXEL_ORDER *pixelOrder) = 0;
    virtual void ZEM_set_trigger_mode(eZEM_TRIGGER_MODE mode);
    virtual void ZEM_get_trigger_mode(eZEM_TRIGGER_MODE *mode);
    virtual void ZEM_set_black(UINT32 value);
    virtual void ZEM_get_black(UINT32 *value);
    virtual void ZEM_set_gain(UINT32 value) = 0;
    virtual void ZEM_get_gain(UINT32 *value) = 0;
    virtual void ZEM_set_gain_rgb(UINT32 red, UINT32 green, UINT32 blue);
    virtual void ZEM_get_gain_rgb(UINT32 *red, UINT32 *green, UINT32 *blue);
    virtual void ZEM_set_shutter_time(UINT32 microseconds) = 0;
    virtual void ZEM_get_shutter_time(UINT32 *microseconds) = 0;
    virtual void ZEM_set_special_option(const char *name, INT64 value) = 0;
    virtual void ZEM_get_special_option(const char *name, INT64 *value) = 0;

    // Writes the buffer, which must not be queued, as a BMP file with the scan
    // parameters and pixel order that were current when grabbing was prepared
    // for it. Thread-safe; called without a camera lock.
    void ZEM_save_image(const ZEM_IMAGE &image, const char *fileName);

    // The size in bytes of a buffer allocated through this model and not yet
    // freed; 0 for any other pointer. Thread-safe.
    UINT32 ImageBufferSize(const UINT8 *pixels);

    eZEM_CAMERA_TYPE CameraType() const { return cameraType_; }
    AutoCriticalSection &GrabLock() { return grabLock_; }
    AutoCriticalSection &SettingsLock() { return settingsLock_; }

protected:
    // Stores the type and the layer and calls the layer's OnCameraAttached.
    GenAPICamera(eZEM_CAMERA_TYPE cameraType, std::unique_ptr<iPhysicalCameraLayer> layer);

    iPhysicalCameraLayer &Layer() { return *layer_; }
    // Buffers currently allocated through this model (settings lock).
    UINT32 BufferCount() const { return bufferCount_.load(); }

    // An eZEM_TRIGGER_MODE value, or -1 while unset. Written under the
    // settings lock, read by ZEM_get_image under the grab lock.
    std::atomic<int32_t> triggerMode_{-1};

private:
    std::unique_ptr<iPhysicalCameraLayer> layer_;
    eZEM_CAMERA_TYPE cameraType_;
    // Changed under the settings lock only; read by ZEM_save_image without it.
    std::atomic<UINT32> bufferCount_{0};
    AutoCriticalSection grabLock_;
    AutoCriticalSection settingsLock_;

    // What a buffer holds: the area's size, the pixel type and order.
    struct ImageFormat {
        UINT32 width = 0;
        UINT32 height = 0;
        eZEM_PIXEL_TYPE pixelType = ZEM_PIXEL_TYPE_Y_8;
        eZEM_PIXEL_ORDER pixelOrder = ZEM_PIXEL_ORDER_Y;
    };
    struct Buffer {
        bool queued = false;
        UINT32 bytes = 0; // as the layer allocated it
        ImageFormat format;
        unsigned saves = 0; // ZEM_save_image calls reading it now
    };

    // The format grabbing was last prepared for; every buffer allocated since
    // holds it. Settings lock.
    ImageFormat preparedFormat_;

    using Buffers = std::unordered_map<const UINT8 *, Buffer>;

    // The entry of a buffer of this model that is not queued, after the saves
    // reading it have ended when waitForSaves. Refuses a pointer the model did
    // not allocate and a queued buffer (queuedText) with texts that begin with
    // "GenAPICamera::<function>(): ". lock holds buffersMutex_.
    Buffers::iterator OwnedBuffer(std::unique_lock<std::mutex> &lock, const UINT8 *pixels,
                                  const char *function, const char *queuedText, bool waitForSaves);

    // buffersMutex_, locked for the buffer table. In a forked child, the first use makes the
    // mutex and saveEnded_ anew and counts no saves: the parent's threads that held the mutex,
    // waited or saved do not run there.
    std::unique_lock<std::mutex> LockBuffers();

    std::mutex buffersMutex_; // guards buffers_
    std::condition_variable saveEnded_;
    std::atomic<unsigned> buffersGeneration_{ForkGeneration()}; // of buffersMutex_ and the saves
    // Every buffer allocated through this model.
    Buffers buffers_;
};

} // namespace ZEM
