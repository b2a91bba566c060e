// GenAPICamera: the camera model base, one virtual operation per camera function of the C API.
#include "genapi_camera.h"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "bmp/bitmap_loader.h"
#include "pixel_type.h"

namespace ZEM {

GenAPICamera::GenAPICamera(eZEM_CAMERA_TYPE cameraType, std::unique_ptr<iPhysicalCameraLayer> layer)
    : layer_(std::move(layer)), cameraType_(cameraType) {
    layer_->OnCameraAttached();
}

GenAPICamera::~GenAPICamera() = default;

void GenAPICamera::ZEM_alloc_image(ZEM_IMAGE &image) {
    if (bufferCount_ == 0) {
        UINT32 x = 0, y = 0, width = 0, height = 0, scanCount = 0;
        eZEM_PIXEL_TYPE pixelType = ZEM_PIXEL_TYPE_Y_8;
        eZEM_PIXEL_ORDER pixelOrder = ZEM_PIXEL_ORDER_Y;
        ZEM_get_scan_param(&x, &y, &width, &height, &scanCount, &pixelType);
        ZEM_get_pixel_order(&pixelOrder);
        // Before anything starts or is allocated: buffer sizes are 32-bit.
        ImageBytes("ZEM_alloc_image", width, uint64_t(height) * scanCount, pixelType);
        layer_->PrepareGrabbing(x, y, width, height, scanCount, pixelType);
        preparedFormat_ = {width, height * scanCount, pixelType, pixelOrder};
    }
    layer_->AllocImage(image);
    try {
        Buffer buffer;
        buffer.bytes = layer_->ImageBufferSize(image.pixel_ptr);
        buffer.format = preparedFormat_;
        const auto guard = LockBuffers();
        buffers_.emplace(image.pixel_ptr, buffer);
    } catch (...) {
        layer_->FreeImage(image.pixel_ptr);
        StoreImage(image, nullptr, 0);
        throw;
    }
    StoreImage(image, image.pixel_ptr, 0);
    ++bufferCount_;
}

std::unique_lock<std::mutex> GenAPICamera::LockBuffers() {
    RenewAfterFork(buffersGeneration_, [this] {
        new (&buffersMutex_) std::mutex;
        new (&saveEnded_) std::condition_variable;
        for (auto &buffer : buffers_)
            buffer.second.saves = 0;
    });
    return std::unique_lock<std::mutex>(buffersMutex_);
}

GenAPICamera::Buffers::iterator GenAPICamera::OwnedBuffer(std::unique_lock<std::mutex> &lock,
                                                          const UINT8 *pixels, const char *function,
                                                          const char *queuedText,
                                                          bool waitForSaves) {
    auto found = buffers_.find(pixels);
    // A save on another thread reads the buffer: a change waits until the save is done.
    while (waitForSaves && found != buffers_.end() && found->second.saves != 0) {
        saveEnded_.wait(lock);
        found = buffers_.find(pixels);
    }
    const std::string prefix = std::string("GenAPICamera::") + function + "(): ";
    if (found == buffers_.end())
        throw std::runtime_error(prefix + "the buffer was not allocated by this camera");
    if (found->second.queued)
        throw std::runtime_error(prefix + queuedText);
    return found;
}

void GenAPICamera::ZEM_free_image(ZEM_IMAGE &image) {
    auto lock = LockBuffers();
    const auto found = OwnedBuffer(lock, image.pixel_ptr, "ZEM_free_image",
                                   "the buffer is queued for acquisition", true);
    layer_->FreeImage(image.pixel_ptr);
    buffers_.erase(found);
    --bufferCount_;
}

void GenAPICamera::ZEM_append_image(ZEM_IMAGE &image) {
    auto lock = LockBuffers();
    const auto found = OwnedBuffer(lock, image.pixel_ptr, "ZEM_append_image",
                                   "the buffer is already queued", true);
    layer_->QueueImage(image);
    found->second.queued = true;
}

void GenAPICamera::ZEM_stop_image() {
    const auto guard = LockBuffers();
    layer_->StopGrabbing();
    for (auto &buffer : buffers_)
        buffer.second.queued = false;
}

UINT32 GenAPICamera::ZEM_get_image(ZEM_IMAGE &image, UINT32 timeoutMs) {
    if (triggerMode_ == -1)
        throw std::runtime_error("GenAPICamera::ZEM_get_image(), tiggermode must be set first!");
    const UINT32 result = layer_->GrabWait(image, timeoutMs);
    // Only a buffer handed out (also with a broken image) belongs to the caller again. After a
    // time-out the record may still name a buffer the caller queued, which stays queued.
    if ((result == ZEM_ERROR_CODE_NoError || result == ZEM_ERROR_CODE_BrokenImage) &&
        image.pixel_ptr != nullptr) {
        const auto guard = LockBuffers();
        const auto found = buffers_.find(image.pixel_ptr);
        if (found != buffers_.end())
            found->second.queued = false;
    }
    return result;
}

UINT32 GenAPICamera::ImageBufferSize(const UINT8 *pixels) {
    const auto guard = LockBuffers();
    const auto found = buffers_.find(pixels);
    return found != buffers_.end() ? found->second.bytes : 0;
}

UINT64 GenAPICamera::ZEM_get_timestamp(ZEM_IMAGE &image) { return layer_->GetTimestamp(image); }

void GenAPICamera::ZEM_trigger_image() {
    if (triggerMode_ != ZEM_TRIGGER_MODE_SOFTWARE)
        throw std::runtime_error("ZEM_trigger_image(): sensor is not in software trigger mode");
    layer_->TriggerSensor();
}

void GenAPICamera::ZEM_set_scan_param(UINT32 x, UINT32 y, UINT32 width, UINT32 height,
                                      UINT32 scanCount, eZEM_PIXEL_TYPE pixelType) {
    if (scanCount != 1)
        throw std::runtime_error(
            "ZEM_set_scan_param(): only single frame scan is supported for this sensor");
    // The far corner must be a 32-bit coordinate; a wrapped one would pass
    // every later check.
    const uint64_t x2 = uint64_t(x) + width - 1;
    const uint64_t y2 = uint64_t(y) + height - 1;
    if (width == 0 || height == 0 || x2 > UINT32_MAX || y2 > UINT32_MAX)
        throw std::runtime_error("ZEM_set_scan_param(): AOI is outside of the coordinate range");
    ZEM_set_aoi(x, y, UINT32(x2), UINT32(y2), pixelType);
}

void GenAPICamera::ZEM_get_scan_param(UINT32 *x, UINT32 *y, UINT32 *width, UINT32 *height,
                                      UINT32 *scanCount, eZEM_PIXEL_TYPE *pixelType) {
    UINT32 x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    eZEM_PIXEL_TYPE type = ZEM_PIXEL_TYPE_Y_8;
    ZEM_get_aoi(&x1, &y1, &x2, &y2, &type);
    if (x != nullptr)
        *x = x1;
    if (y != nullptr)
        *y = y1;
    if (width != nullptr)
        *width = x2 - x1 + 1;
    if (height != nullptr)
        *height = y2 - y1 + 1;
    if (scanCount != nullptr)
        *scanCount = 1;
    if (pixelType != nullptr)
        *pixelType = type;
}

void GenAPICamera::ZEM_set_trigger_mode(eZEM_TRIGGER_MODE mode) {
    layer_->PrepareTriggerMode(mode);
}

void GenAPICamera::ZEM_get_trigger_mode(eZEM_TRIGGER_MODE *mode) {
    if (triggerMode_ == -1)
        throw std::runtime_error("ZEM_get_trigger_mode() TriggerMode was not set!");
    *mode = static_cast<eZEM_TRIGGER_MODE>(triggerMode_.load());
}

void GenAPICamera::ZEM_set_black(UINT32) {
    throw std::runtime_error("ZEM_set_black() is not supported");
}

void GenAPICamera::ZEM_get_black(UINT32 *) {
    throw std::runtime_error("ZEM_get_black() is not supported");
}

void GenAPICamera::ZEM_set_gain_rgb(UINT32, UINT32, UINT32) {
    throw std::runtime_error("ZEM_set_gain_rgb() is not supported");
}

void GenAPICamera::ZEM_get_gain_rgb(UINT32 *, UINT32 *, UINT32 *) {
    throw std::runtime_error("ZEM_get_gain_rgb() is not supported");
}

void GenAPICamera::ZEM_save_image(const ZEM_IMAGE &image, const char *fileName) {
    if (bufferCount_ == 0)
        throw std::runtime_error("GenAPICamera::ZEM_save_image(): acquisition is not running");
    if (fileName == nullptr)
        throw std::runtime_error("GenAPICamera::ZEM_save_image(): no file name given");
    // The buffer is saved as what it was allocated for: the camera's area or
    // pixel format may differ by now (a register written behind the model's
    // back, a camera that reset), and the buffer holds no more than its own.
    // A queued buffer is being filled, or is about to be: it is refused, and appending the
    // buffer waits for the save.
    const UINT8 *const pixels = image.pixel_ptr;
    ImageFormat format;
    {
        auto lock = LockBuffers();
        const auto found = OwnedBuffer(lock, pixels, "ZEM_save_image",
                                       "the buffer is queued for acquisition", false);
        format = found->second.format;
        if (uint64_t(format.width) * format.height * BytesPerPixel(format.pixelType) >
            found->second.bytes)
            throw std::runtime_error(
                "GenAPICamera::ZEM_save_image(): the image is larger than its buffer");
        ++found->second.saves;
    }
    // A save that goes on in a forked child (a signal handler forked) is not counted there.
    const unsigned generation = ForkGeneration();
    const auto saved = [this, pixels, generation] {
        const auto guard = LockBuffers();
        const auto found = buffers_.find(pixels);
        if (generation == ForkGeneration() && found != buffers_.end())
            --found->second.saves;
        saveEnded_.notify_all();
    };
    try {
        BitmapLoader::SaveImageToFile(fileName, format.width, format.height, format.pixelType,
                                      format.pixelOrder, pixels, true);
    } catch (...) {
        saved();
        throw;
    }
    saved();
}

} // namespace ZEM
