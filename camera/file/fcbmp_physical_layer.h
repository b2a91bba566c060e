// FCBMPPhysicalLayer: the file camera's layer, replaying a directory of BMP files into queued
// buffers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "bmp/bitmap_loader.h"
#include "file/directory_scanner.h"
#include "fork_generation.h"
#include "iphysical_camera_layer.h"

namespace ZEM {

// Plays the BMP files of a directory, in name order and wrapping round, into
// the buffers the application queues: one file per buffer, as fast as the
// files load. The trigger mode only gates the delivery in GrabWait: in
// software mode one TriggerSensor lets one GrabWait deliver one image, in
// free-run mode every GrabWait delivers as soon as an image is filled.
//
// The image format (size, area of interest, pixel type and order) comes from
// the first matching file when the directory is set ("FilePath:" option) and
// never changes while playing. While buffers exist, a directory or file-name
// option that would change the image's size or pixel type is refused and
// keeps the layer's files and format: every buffer keeps the size it was
// allocated with. A layer plays once: after StopGrabbing or a load failure a
// new PrepareGrabbing is refused. A load failure is stored and thrown again by
// every later GrabWait.
//
// Thread-safe. One playback thread runs from PrepareGrabbing until
// StopGrabbing or a load failure; it never calls the C API and is joined by
// StopGrabbing or the destructor. mutex_ guards every field below it; the
// thread releases it while a file loads.
class FCBMPPhysicalLayer : public iPhysicalCameraLayer {
public:
    FCBMPPhysicalLayer();
    // Stops and joins the playback thread. Buffers are not freed.
    ~FCBMPPhysicalLayer() override;

    void PrepareGrabbing(UINT32 x, UINT32 y, UINT32 width, UINT32 height, UINT32 scanCount,
                         eZEM_PIXEL_TYPE pixelType) override;
    void TryPrepareGrabbing(UINT32 x, UINT32 y, UINT32 width, UINT32 height, UINT32 scanCount,
                            eZEM_PIXEL_TYPE pixelType) override;
    void StopGrabbing() override;
    void AllocImage(ZEM_IMAGE &image) override;
    void FreeImage(const UINT8 *pixels) override;
    void QueueImage(const ZEM_IMAGE &image) override;
    UINT32 GrabWait(ZEM_IMAGE &image, UINT32 timeoutMs) override;
    // "FilePath:<directory>" and "FileName:<regular expression>".
    void SetSpecialOption(const char *name, INT64 value) override;
    // "FileCount": the number of matching files.
    void GetSpecialOption(const char *name, INT64 *value) override;
    void TriggerSensor() override;
    void OnCameraAttached() override;
    void PrepareTriggerMode(eZEM_TRIGGER_MODE mode) override;
    UINT32 ImageBufferSize(const UINT8 *pixels) override;

    // The format's area of interest and pixel type; each pointer may be null.
    void getScanParams(UINT32 *x, UINT32 *y, UINT32 *width, UINT32 *height,
                       eZEM_PIXEL_TYPE *pixelType);
    eZEM_PIXEL_ORDER get_pixel_order();

    // Scans path and reads the format from its first matching file.
    void setDirectory(const std::string &path);
    // Replaces the process-wide file-name pattern and rescans.
    void setFilter(const std::string &pattern);

private:
    struct QueuedImage {
        UINT8 *pixels;
        UINT32 imageNumber;
    };

    void reloadFormatLocked();
    // Takes scanner and its first file's format in place of the current ones,
    // unless that format's area size or pixel type differs from the current.
    void replaceKeepingBufferFormatLocked(std::unique_ptr<DirectoryScanner> scanner);
    void playback();
    void failPlayback(std::exception_ptr failure);
    // mutex_, locked. In a forked child, the first use makes the mutex and the signals anew and
    // forgets the playback thread: the parent's threads that held or waited on them (the
    // playback thread among them) do not run there.
    std::unique_lock<std::mutex> lockState();

    std::atomic<unsigned> stateGeneration_{ForkGeneration()}; // of mutex_ and the signals
    std::mutex mutex_;
    bool prepared_ = false;
    std::unique_ptr<DirectoryScanner> scanner_;
    std::unique_ptr<BitmapLoader> format_;
    std::unordered_map<const UINT8 *, std::size_t> buffers_; // allocated, with their sizes
    std::deque<QueuedImage> freeQueue_;
    std::deque<QueuedImage> filledQueue_;
    int32_t triggerMode_ = ZEM_TRIGGER_MODE_SOFTWARE;
    bool triggerFlag_ = false;
    bool running_ = false;
    std::thread
        playbackThread_; // started and joined by application threads under the settings lock
    std::exception_ptr storedFailure_;
    std::condition_variable filledSignal_; // image filled, trigger, stop, failure
    std::condition_variable freeSignal_;   // buffer queued, stop
};

} // namespace ZEM
