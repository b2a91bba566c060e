// FCBMPPhysicalLayer: the file camera's layer, replaying a directory of BMP files into queued
// buffers.
#include "file/fcbmp_physical_layer.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace ZEM {

namespace {

constexpr const char *kFilePathOption = "FilePath:";
constexpr const char *kFileNameOption = "FileName:";
constexpr const char *kFileCountOption = "FileCount";
constexpr std::size_t kOptionPrefixLength = 9;

std::string OptionText(const char *function, const char *name, long long value) {
    char text[96];
    std::snprintf(text, sizeof text, "%s(): unsupported option '", function);
    std::string message = text;
    message += name;
    std::snprintf(text, sizeof text, "' (%lld)", value);
    return message + text;
}

} // namespace

FCBMPPhysicalLayer::FCBMPPhysicalLayer() = default;

FCBMPPhysicalLayer::~FCBMPPhysicalLayer() {
    try {
        StopGrabbing();
    } catch (...) {
        // Joining can only fail on a thread that is not ours; nothing to undo.
    }
}

void FCBMPPhysicalLayer::PrepareGrabbing(UINT32, UINT32, UINT32, UINT32, UINT32, eZEM_PIXEL_TYPE) {
    const auto guard = lockState();
    if (prepared_)
        throw std::runtime_error("FCBMPPhysicalLayer::PrepareGrabbing(): can only be called once");
    if (!format_)
        throw std::runtime_error(
            "FCBMPPhysicalLayer::PrepareGrabbing: BMP directory is not configured");
    scanner_->resetNextIndex();
    running_ = true;
    try {
        playbackThread_ = std::thread(&FCBMPPhysicalLayer::playback, this);
    } catch (...) {
        running_ = false;
        throw;
    }
    prepared_ = true;
}

void FCBMPPhysicalLayer::TryPrepareGrabbing(UINT32 x, UINT32 y, UINT32 width, UINT32 height, UINT32,
                                            eZEM_PIXEL_TYPE pixelType) {
    const auto guard = lockState();
    if (!format_)
        throw std::runtime_error(
            "FCBMPPhysicalLayer::TryPrepareGrabbing: BMP directory is not configured");
    format_->SetAOI(x, y, width, height, pixelType);
}

void FCBMPPhysicalLayer::StopGrabbing() {
    {
        const auto guard = lockState();
        running_ = false;
        filledSignal_.notify_all();
        freeSignal_.notify_all();
    }
    if (playbackThread_.joinable())
        playbackThread_.join();
    // The caller owns every buffer again.
    const auto guard = lockState();
    freeQueue_.clear();
    filledQueue_.clear();
}

void FCBMPPhysicalLayer::AllocImage(ZEM_IMAGE &image) {
    const auto guard = lockState();
    if (!prepared_)
        throw std::runtime_error("FCBMPPhysicalLayer::AllocImage(): internal error");
    if (!format_)
        throw std::runtime_error("FCBMPPhysicalLayer::AllocImage: BMP directory is not configured");
    const std::size_t bytes = format_->ImageBytes();
    std::unique_ptr<UINT8[]> pixels(new UINT8[bytes]());
    buffers_.emplace(pixels.get(), bytes);
    StoreImage(image, pixels.release(), image.image_number);
}

UINT32 FCBMPPhysicalLayer::ImageBufferSize(const UINT8 *pixels) {
    const auto guard = lockState();
    const auto found = buffers_.find(pixels);
    return found != buffers_.end() ? UINT32(found->second) : 0;
}

std::unique_lock<std::mutex> FCBMPPhysicalLayer::lockState() {
    RenewAfterFork(stateGeneration_, [this] {
        new (&mutex_) std::mutex;
        new (&filledSignal_) std::condition_variable;
        new (&freeSignal_) std::condition_variable;
        // The parent's playback thread is none of the child's: nothing joins it there. Every
        // application thread passes here before it starts or joins the playback thread.
        new (&playbackThread_) std::thread;
    });
    return std::unique_lock<std::mutex>(mutex_);
}

void FCBMPPhysicalLayer::FreeImage(const UINT8 *pixels) {
    {
        const auto guard = lockState();
        if (!prepared_)
            throw std::runtime_error("FCBMPPhysicalLayer::FreeImage(): invalid call");
        buffers_.erase(pixels);
    }
    delete[] pixels;
}

void FCBMPPhysicalLayer::QueueImage(const ZEM_IMAGE &image) {
    {
        const auto guard = lockState();
        // The layer allocated the buffer and fills it while it is queued.
        freeQueue_.push_back({const_cast<UINT8 *>(image.pixel_ptr), image.image_number});
    }
    // Signalled after the unlock: a woken thread finds the mutex free instead of blocking on it
    // at once.
    freeSignal_.notify_one();
}

UINT32 FCBMPPhysicalLayer::GrabWait(ZEM_IMAGE &image, UINT32 timeoutMs) {
    StoreImage(image, nullptr, 0);
    auto lock = lockState();
    // A monotonic deadline: setting the wall clock must not stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!triggerFlag_ || filledQueue_.empty()) {
        if (!running_)
            break;
        if (filledSignal_.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
    if (storedFailure_)
        std::rethrow_exception(storedFailure_);
    if (!running_)
        throw std::runtime_error("FCBMPPhysicalLayer::GrabWait(): acquisition is not running");
    if (!filledQueue_.empty() && triggerFlag_) {
        if (triggerMode_ == ZEM_TRIGGER_MODE_SOFTWARE)
            triggerFlag_ = false;
        const QueuedImage filled = filledQueue_.front();
        filledQueue_.pop_front();
        StoreImage(image, filled.pixels, filled.imageNumber);
        return 0;
    }
    return ZEM_ERROR_CODE_GrabTimeOut;
}

void FCBMPPhysicalLayer::SetSpecialOption(const char *name, INT64 value) {
    if (std::strncmp(name, kFilePathOption, kOptionPrefixLength) == 0)
        setDirectory(name + kOptionPrefixLength);
    else if (std::strncmp(name, kFileNameOption, kOptionPrefixLength) == 0)
        setFilter(name + kOptionPrefixLength);
    else
        throw std::runtime_error(OptionText("ZEM_set_special_option", name, value));
}

void FCBMPPhysicalLayer::GetSpecialOption(const char *name, INT64 *value) {
    if (std::strcmp(name, kFileCountOption) != 0)
        throw std::runtime_error(OptionText("ZEM_get_special_option", name, *value));
    const auto guard = lockState();
    *value = scanner_ ? scanner_->count() : 0;
}

void FCBMPPhysicalLayer::TriggerSensor() {
    const auto guard = lockState();
    if (!running_)
        throw std::runtime_error("FCBMPPhysicalLayer::TriggerSensor(): acquisition is not running");
    triggerFlag_ = true;
    filledSignal_.notify_all();
}

void FCBMPPhysicalLayer::OnCameraAttached() {}

void FCBMPPhysicalLayer::PrepareTriggerMode(eZEM_TRIGGER_MODE mode) {
    const int value = mode;
    if (value == ZEM_TRIGGER_MODE_HARDWARE)
        throw std::runtime_error(
            "FCBMPPhysicalLayer::PrepareTriggerMode(): Hardware trigger mode not supported");
    if (value != ZEM_TRIGGER_MODE_SOFTWARE && value != ZEM_TRIGGER_MODE_FREERUN) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "FCBMPPhysicalLayer::PrepareTriggerMode(): invalid trigger mode (%u)",
                      unsigned(value));
        throw std::runtime_error(text);
    }
    const auto guard = lockState();
    if (value == ZEM_TRIGGER_MODE_FREERUN) {
        triggerFlag_ = true;
        filledSignal_.notify_all();
    } else if (triggerMode_ == ZEM_TRIGGER_MODE_FREERUN) {
        triggerFlag_ = false;
    }
    triggerMode_ = value;
}

void FCBMPPhysicalLayer::getScanParams(UINT32 *x, UINT32 *y, UINT32 *width, UINT32 *height,
                                       eZEM_PIXEL_TYPE *pixelType) {
    const auto guard = lockState();
    if (!format_)
        throw std::runtime_error(
            "FCBMPPhysicalLayer::getScanParams(): BMP directory is not configured");
    if (x != nullptr)
        *x = format_->AreaX();
    if (y != nullptr)
        *y = format_->AreaY();
    if (width != nullptr)
        *width = format_->AreaWidth();
    if (height != nullptr)
        *height = format_->AreaHeight();
    if (pixelType != nullptr)
        *pixelType = format_->PixelType();
}

eZEM_PIXEL_ORDER FCBMPPhysicalLayer::get_pixel_order() {
    const auto guard = lockState();
    if (!format_)
        throw std::runtime_error(
            "FCBMPPhysicalLayer::get_pixel_order(): BMP directory is not configured");
    return format_->PixelOrder();
}

void FCBMPPhysicalLayer::setDirectory(const std::string &path) {
    const auto guard = lockState();
    if (!running_ && !buffers_.empty()) {
        auto scanner = std::make_unique<DirectoryScanner>(path);
        scanner->changeDir(path);
        replaceKeepingBufferFormatLocked(std::move(scanner));
        return;
    }
    // A failure below leaves an idle layer without a format.
    if (!running_)
        format_.reset();
    if (scanner_) {
        scanner_->changeDir(path);
    } else {
        auto scanner = std::make_unique<DirectoryScanner>(path);
        scanner->setFileRegex(".*");
        scanner_ = std::move(scanner);
    }
    reloadFormatLocked();
}

void FCBMPPhysicalLayer::setFilter(const std::string &pattern) {
    const auto guard = lockState();
    if (!scanner_)
        throw std::runtime_error(
            "FCBMPPhysicalLayer::setFilter: must be initialised with a directory path first");
    if (!running_ && !buffers_.empty()) {
        // The pattern is the process's: refused here, the old one stays for the next scan.
        const std::string previous = DirectoryScanner::fileRegex();
        try {
            auto scanner = std::make_unique<DirectoryScanner>(scanner_->directory());
            scanner->setFileRegex(pattern);
            replaceKeepingBufferFormatLocked(std::move(scanner));
        } catch (...) {
            DirectoryScanner::restoreFileRegex(previous);
            throw;
        }
        return;
    }
    if (!running_)
        format_.reset();
    scanner_->setFileRegex(pattern);
    reloadFormatLocked();
}

void FCBMPPhysicalLayer::replaceKeepingBufferFormatLocked(
    std::unique_ptr<DirectoryScanner> scanner) {
    auto format = std::make_unique<BitmapLoader>();
    format->ReadHeader(scanner->getNextFilePath(), true, true);
    if (format->AreaWidth() != format_->AreaWidth() ||
        format->AreaHeight() != format_->AreaHeight() ||
        format->PixelType() != format_->PixelType())
        throw std::runtime_error(
            "FCBMPPhysicalLayer: can't change image size or pixel type after buffer allocation");
    scanner->resetNextIndex();
    scanner_ = std::move(scanner);
    format_ = std::move(format);
}

void FCBMPPhysicalLayer::reloadFormatLocked() {
    // The format of a playing camera never changes.
    if (running_)
        return;
    format_.reset();
    auto format = std::make_unique<BitmapLoader>();
    format->ReadHeader(scanner_->getNextFilePath(), true, true);
    format_ = std::move(format);
    scanner_->resetNextIndex();
}

void FCBMPPhysicalLayer::failPlayback(std::exception_ptr failure) {
    const auto guard = lockState();
    storedFailure_ = failure;
    running_ = false;
    filledSignal_.notify_all();
}

void FCBMPPhysicalLayer::playback() {
    UINT32 imageNumber = 0;
    // True while an image has been delivered and GrabWait not yet woken for it. The wake-up
    // follows the unlock, so that the woken thread finds the mutex free; and the thread takes
    // its next buffer in the critical section that delivers the last image, so that it meets
    // the application's threads at the mutex once per image, not twice.
    bool delivered = false;
    auto lock = lockState();
    for (;;) {
        if (delivered && (freeQueue_.empty() || !running_)) {
            // GrabWait must hear of the image before this thread waits for a buffer.
            lock.unlock();
            filledSignal_.notify_all();
            delivered = false;
            lock.lock();
        }
        freeSignal_.wait(lock, [this] { return !running_ || !freeQueue_.empty(); });
        if (!running_)
            return;
        const QueuedImage buffer = freeQueue_.front();
        freeQueue_.pop_front();
        std::string path;
        try {
            path = scanner_->getNextFilePath();
        } catch (...) {
            lock.unlock();
            failPlayback(std::current_exception());
            return;
        }
        // The area is read when the load starts; an origin moved later
        // applies to the next file.
        const BitmapArea area = format_->Area();
        const BitmapLoader *const format = format_.get();
        lock.unlock();
        if (delivered) {
            filledSignal_.notify_all();
            delivered = false;
        }
        try {
            format->LoadImage(path, buffer.pixels, area);
        } catch (...) {
            // The buffer being loaded stays with the caller.
            failPlayback(std::current_exception());
            return;
        }
        lock.lock();
        filledQueue_.push_back({buffer.pixels, imageNumber++});
        delivered = true;
    }
}

} // namespace ZEM
