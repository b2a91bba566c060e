// The exported camera C API: the common call frame, installation and the 31 functions.
#include "ZEM_CameraInterface.h"

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "call_failure.h"
#include "camera_registry.h"
#include "file/fcbmp_physical_layer.h"
#include "file/genapi_orvel_fc_bmp.h"
#include "genapi_camera.h"
#include "gige/genapi_gige_ev2s0xm.h"
#include "gige/gige_physical_layer.h"
#include "thread_error_texts.h"

using ZEM::GenAPICamera;

namespace {

// The four numbers ZEM_get_version copies out; no camera is needed to read them.
constexpr ZEM_VERSION kLibraryVersion = {1, 7, 0, 0};

// Which camera lock a function holds around the model call.
enum class CameraLock { None, Grab, Settings };

// Raises one of the frame's own codes; they travel like any system error.
[[noreturn]] void Fail(eZEM_ERROR_CODE code) {
    // The enum value becomes the error value under the generic category, so the frame's own codes
    // leave through the same exception path as any system error.
    throw std::system_error(code, std::generic_category());
}

// Called inside a Guarded body, so a failed check turns into ZEM_ERROR_CODE_InvalidArgument as the
// returned code rather than an exception crossing the C API.
void Require(bool argumentValid) {
    if (!argumentValid)
        Fail(ZEM_ERROR_CODE_InvalidArgument);
}

// Runs body, catching everything: 0 on success, else the translated code.
template <typename Body> UINT32 Guarded(Body &&body) noexcept {
    // The catch-all keeps every exception inside the extern "C" functions; because Guarded is
    // noexcept, one that escaped would end the process.
    try {
        body();
        return ZEM_ERROR_CODE_NoError;
    } catch (...) {
        const ZEM::CallFailure failure = ZEM::TranslateCurrentException();
        // The text is stored for the calling thread before the code is returned, so a following
        // ZEM_get_last_error on the same thread reads it; Store drops the text rather than throw.
        ZEM::ThreadErrorTexts::Instance().Store(failure.text);
        return failure.code;
    }
}

// The common frame of every camera function: find the calling thread's
// camera (4 when its channel is empty, before any other check), hold the
// named camera lock around the argument checks and the model call.
template <typename Body> UINT32 WithCamera(CameraLock which, Body &&body) noexcept {
    return Guarded([&] {
        // The shared_ptr copy keeps the camera alive for the whole call, even if another thread
        // takes it out of the registry meanwhile.
        const std::shared_ptr<GenAPICamera> camera =
            ZEM::CameraRegistry::Instance().CameraOfCallingThread();
        // This check comes before the body, so a call with a bad pointer but no camera on the
        // thread reports InvalidCameraChannel, not InvalidArgument.
        if (!camera)
            Fail(ZEM_ERROR_CODE_InvalidCameraChannel);
        // Used by the calls the layer handles without a camera lock: the type query,
        // ZEM_append_image, ZEM_get_timestamp and ZEM_save_image.
        if (which == CameraLock::None) {
            body(*camera);
            return;
        }
        // The lock covers the argument checks as well as the model call, and the guard releases it
        // when the body throws.
        std::lock_guard<ZEM::AutoCriticalSection> guard(
            which == CameraLock::Grab ? camera->GrabLock() : camera->SettingsLock());
        body(*camera);
    });
}

bool IsGigEType(int type) {
    // Besides picking the install path, this decides whether ZEM_install_camera reads an address
    // argument at all.
    return (type >= ZEM_CAMERA_TYPE_GIGE_AUTO && type <= ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S05MC) ||
           type == ZEM_CAMERA_TYPE_GIGE_ORVEL_TAVRIK;
}

// Connects to the GigE camera at `address` (network byte order) and builds its
// model; the layer refuses a camera of another type than requested.
std::shared_ptr<GenAPICamera> InstallGigECamera(int requestedType, UINT32 address) {
    // The requested type goes to the layer, which refuses a camera of another type.
    auto layer = std::make_unique<ZEM::GigEPhysicalLayer>(UINT32(requestedType), address);
    const UINT32 detected = layer->CameraType();
    // The detected type is checked against its own list, which starts at EV2S02MB rather than at
    // GIGE_AUTO as IsGigEType does.
    const bool supported = (detected >= ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S02MB &&
                            detected <= ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S05MC) ||
                           detected == ZEM_CAMERA_TYPE_GIGE_ORVEL_TAVRIK;
    if (!supported)
        throw std::runtime_error("ZEM_install_camera(): Unknown camera type"); // deletes the layer
    // The model takes sole ownership of the layer and is built with the detected type, not the
    // requested one.
    return std::make_shared<ZEM::GenAPI_GigE_EV2S0xM>(std::move(layer), eZEM_CAMERA_TYPE(detected));
}

// Stops a camera taken out of the tables, ignoring every failure; the last
// reference deletes it (and its layer).
void StopAndRelease(std::shared_ptr<GenAPICamera> camera) noexcept {
    try {
        // The settings lock keeps the stop from running beside a settings call of a thread that
        // still holds a reference to this camera.
        std::lock_guard<ZEM::AutoCriticalSection> guard(camera->SettingsLock());
        camera->ZEM_stop_image();
    } catch (...) {
    }
    // The camera arrives by value, so this drops this function's own reference; the camera goes
    // now only if no other call still holds it.
    camera.reset();
}

} // namespace

extern "C" {

UINT32 ZEM_install_camera(eZEM_CAMERA_TYPE CameraType, ...) {
    const int type = CameraType;
    UINT32 address = 0;
    // Only GigE types read the variadic address; a file camera passes none, and reading one would
    // go past the arguments given.
    if (IsGigEType(type)) {
        va_list arguments;
        va_start(arguments, CameraType);
        // Read before Guarded, as va_arg cannot throw; the address is in network byte order.
        address = va_arg(arguments, UINT32);
        va_end(arguments);
    }
    return Guarded([&] {
        std::shared_ptr<GenAPICamera> camera;
        if (type == ZEM_CAMERA_TYPE_FILE_BMP)
            camera = std::make_shared<ZEM::GenAPI_Orvel_FC_BMP>(
                std::make_unique<ZEM::FCBMPPhysicalLayer>());
        else if (IsGigEType(type))
            camera = InstallGigECamera(type, address);
        else
            throw std::runtime_error("ZEM_install_camera(): Unknown camera type!");
        // A camera the registry hands back here is no longer reachable through its tables, so it
        // is stopped and released at once.
        std::shared_ptr<GenAPICamera> unreachable =
            ZEM::CameraRegistry::Instance().Install(std::move(camera));
        if (unreachable)
            StopAndRelease(std::move(unreachable));
    });
}

UINT32 ZEM_uninstall_camera(void) {
    return Guarded([] {
        // The camera leaves the tables before it is stopped, so a new call from this thread finds
        // no camera instead of one being stopped.
        std::shared_ptr<GenAPICamera> camera =
            ZEM::CameraRegistry::Instance().UninstallCallingThreadsCamera();
        if (!camera)
            Fail(ZEM_ERROR_CODE_InvalidCameraChannel);
        StopAndRelease(std::move(camera));
    });
}

UINT32 ZEM_get_camera_type(eZEM_CAMERA_TYPE *CameraType) {
    return WithCamera(CameraLock::None, [&](GenAPICamera &camera) {
        Require(CameraType != nullptr);
        *CameraType = camera.CameraType();
    });
}

UINT32 ZEM_get_last_error(char *buffer, UINT32 length) {
    // A length of at least 2 leaves room for one character plus the NUL that Copy writes at
    // buffer[length - 1]; not being Guarded, this function never overwrites the stored text.
    if (buffer == nullptr || length < 2)
        return ZEM_ERROR_CODE_InvalidArgument;
    try {
        ZEM::ThreadErrorTexts::Instance().Copy(buffer, length);
    } catch (...) {
        // A failure while copying returns Unknown and stores no text of its own.
        return ZEM_ERROR_CODE_Unknown;
    }
    return ZEM_ERROR_CODE_NoError;
}

UINT32 ZEM_get_version(ZEM_VERSION *version) {
    return Guarded([&] {
        // Needs no installed camera, so it works before ZEM_install_camera.
        Require(version != nullptr);
        *version = kLibraryVersion;
    });
}

UINT32 ZEM_alloc_image(ZEM_IMAGE *image) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(image != nullptr);
        camera.ZEM_alloc_image(*image);
    });
}

UINT32 ZEM_free_image(ZEM_IMAGE *image) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(image != nullptr && image->pixel_ptr != nullptr);
        camera.ZEM_free_image(*image);
    });
}

UINT32 ZEM_append_image(ZEM_IMAGE *image) {
    return WithCamera(CameraLock::None, [&](GenAPICamera &camera) {
        Require(image != nullptr && image->pixel_ptr != nullptr);
        camera.ZEM_append_image(*image);
    });
}

UINT32 ZEM_get_image(ZEM_IMAGE *image, UINT32 TimeOut_ms) {
    return WithCamera(CameraLock::Grab, [&](GenAPICamera &camera) {
        Require(image != nullptr);
        // Holds the grab lock, not the settings lock, while the model waits up to TimeOut_ms.
        const UINT32 result = camera.ZEM_get_image(*image, TimeOut_ms);
        // Any nonzero result, such as the time-out 5, is thrown so it leaves through the same path
        // as Fail's codes and gets a stored text.
        if (result != ZEM_ERROR_CODE_NoError)
            throw std::system_error(int(result), std::generic_category());
    });
}

UINT32 ZEM_get_timestamp(ZEM_IMAGE *image, UINT64 *timestamp) {
    return WithCamera(CameraLock::None, [&](GenAPICamera &camera) {
        Require(image != nullptr && timestamp != nullptr);
        *timestamp = camera.ZEM_get_timestamp(*image);
    });
}

UINT32 ZEM_trigger_image(void) {
    return WithCamera(CameraLock::Settings,
                      [](GenAPICamera &camera) { camera.ZEM_trigger_image(); });
}

UINT32 ZEM_stop_image(void) {
    return WithCamera(CameraLock::Settings, [](GenAPICamera &camera) { camera.ZEM_stop_image(); });
}

UINT32 ZEM_save_image(ZEM_IMAGE *image, const char *filename) {
    return WithCamera(CameraLock::None, [&](GenAPICamera &camera) {
        Require(image != nullptr && image->pixel_ptr != nullptr);
        // filename is passed to the model without a check here.
        camera.ZEM_save_image(*image, filename);
    });
}

UINT32 ZEM_set_aoi(UINT32 x1, UINT32 y1, UINT32 x2, UINT32 y2, eZEM_PIXEL_TYPE pixel_type) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        // Equal corners pass: x1 = x2 = 10 is accepted.
        Require(x2 >= x1 && y2 >= y1);
        camera.ZEM_set_aoi(x1, y1, x2, y2, pixel_type);
    });
}

UINT32 ZEM_get_aoi(UINT32 *x1, UINT32 *y1, UINT32 *x2, UINT32 *y2, eZEM_PIXEL_TYPE *pixel_type) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(x1 != nullptr && y1 != nullptr && x2 != nullptr && y2 != nullptr &&
                pixel_type != nullptr);
        camera.ZEM_get_aoi(x1, y1, x2, y2, pixel_type);
    });
}

UINT32 ZEM_set_scan_param(UINT32 scan_x, UINT32 scan_y, UINT32 scan_width, UINT32 scan_height,
                          UINT32 image_scan_count, eZEM_PIXEL_TYPE pixel_type) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        // A zero width, height or scan count is refused; the position may be 0.
        Require(scan_width != 0 && scan_height != 0 && image_scan_count != 0);
        camera.ZEM_set_scan_param(scan_x, scan_y, scan_width, scan_height, image_scan_count,
                                  pixel_type);
    });
}

UINT32 ZEM_get_scan_param(UINT32 *scan_x, UINT32 *scan_y, UINT32 *scan_width, UINT32 *scan_height,
                          UINT32 *image_scan_count, eZEM_PIXEL_TYPE *pixel_type) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        // No pointer checks here; ZEM_get_image_size calls this same model method with null for
        // the two position pointers.
        camera.ZEM_get_scan_param(scan_x, scan_y, scan_width, scan_height, image_scan_count,
                                  pixel_type);
    });
}

UINT32 ZEM_get_pixel_order(eZEM_PIXEL_ORDER *pixel_order) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(pixel_order != nullptr);
        camera.ZEM_get_pixel_order(pixel_order);
    });
}

UINT32 ZEM_get_image_size(UINT32 *width, UINT32 *height, UINT32 *size_bytes) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        UINT32 w = 0, h = 0, count = 0;
        eZEM_PIXEL_TYPE type = ZEM_PIXEL_TYPE_Y_8;
        camera.ZEM_get_scan_param(nullptr, nullptr, &w, &h, &count, &type);
        // The 64-bit product avoids wrapping: h = 480, count = 2 gives 960; with w = 640 and Y_16
        // that is 614400 pixels, 1228800 bytes.
        const uint64_t totalHeight = uint64_t(h) * count;
        // The same check as the allocation's: a size beyond 32 bits is refused, not wrapped.
        const UINT32 bytes = ZEM::ImageBytes("ZEM_get_image_size", w, totalHeight, type);
        // Outputs are written only after ImageBytes accepted the size, so a refused size writes
        // none of them, and each one is optional.
        if (width != nullptr)
            *width = w;
        if (height != nullptr)
            *height = UINT32(totalHeight);
        if (size_bytes != nullptr)
            *size_bytes = bytes;
    });
}

UINT32 ZEM_get_image_buffer_size(ZEM_IMAGE *image, UINT32 *size_bytes) {
    // Zeroed before the frame runs, so every failure, including a missing camera, leaves
    // *size_bytes at 0.
    if (size_bytes != nullptr)
        *size_bytes = 0;
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(image != nullptr && image->pixel_ptr != nullptr && size_bytes != nullptr);
        const UINT32 size = camera.ImageBufferSize(image->pixel_ptr);
        // A size of 0 is reported as InvalidArgument, leaving *size_bytes at 0.
        Require(size != 0);
        *size_bytes = size;
    });
}

UINT32 ZEM_set_trigger_mode(eZEM_TRIGGER_MODE trigger_mode) {
    return WithCamera(CameraLock::Settings,
                      [&](GenAPICamera &camera) { camera.ZEM_set_trigger_mode(trigger_mode); });
}

UINT32 ZEM_get_trigger_mode(eZEM_TRIGGER_MODE *trigger_mode) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(trigger_mode != nullptr);
        camera.ZEM_get_trigger_mode(trigger_mode);
    });
}

namespace {
// Inclusive bound shared by black and the gains: 1023 is accepted, 1024 refused.
constexpr UINT32 kMaximumLevel = 1023; // normalised black level and gains
}

UINT32 ZEM_set_black(UINT32 black) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(black <= kMaximumLevel);
        camera.ZEM_set_black(black);
    });
}

UINT32 ZEM_get_black(UINT32 *black) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(black != nullptr);
        camera.ZEM_get_black(black);
    });
}

UINT32 ZEM_set_gain(UINT32 gain) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(gain <= kMaximumLevel);
        camera.ZEM_set_gain(gain);
    });
}

UINT32 ZEM_get_gain(UINT32 *gain) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(gain != nullptr);
        camera.ZEM_get_gain(gain);
    });
}

UINT32 ZEM_set_gain_rgb(UINT32 gain_red, UINT32 gain_green, UINT32 gain_blue) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(gain_red <= kMaximumLevel && gain_green <= kMaximumLevel &&
                gain_blue <= kMaximumLevel);
        camera.ZEM_set_gain_rgb(gain_red, gain_green, gain_blue);
    });
}

UINT32 ZEM_get_gain_rgb(UINT32 *gain_red, UINT32 *gain_green, UINT32 *gain_blue) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(gain_red != nullptr && gain_green != nullptr && gain_blue != nullptr);
        camera.ZEM_get_gain_rgb(gain_red, gain_green, gain_blue);
    });
}

UINT32 ZEM_set_shutter_time(UINT32 shutter_time_us) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        // A shutter time of 0 is refused; there is no upper bound here.
        Require(shutter_time_us != 0);
        camera.ZEM_set_shutter_time(shutter_time_us);
    });
}

UINT32 ZEM_get_shutter_time(UINT32 *shutter_time_us) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        Require(shutter_time_us != nullptr);
        camera.ZEM_get_shutter_time(shutter_time_us);
    });
}

UINT32 ZEM_set_special_option(const char *option, INT64 arg) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        // Only the name is checked; any INT64 value passes to the model.
        Require(option != nullptr);
        camera.ZEM_set_special_option(option, arg);
    });
}

UINT32 ZEM_get_special_option(const char *option, INT64 *arg) {
    return WithCamera(CameraLock::Settings, [&](GenAPICamera &camera) {
        // arg is read and written by the model, so it must be non-null.
        Require(option != nullptr && arg != nullptr);
        camera.ZEM_get_special_option(option, arg);
    });
}

} // extern "C"
