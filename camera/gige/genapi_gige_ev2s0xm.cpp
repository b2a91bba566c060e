// GenAPI_GigE_EV2S0xM: the camera model of the maker's GigE Vision cameras over their registers.
#include "gige/genapi_gige_ev2s0xm.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ZEM {

namespace {

// Camera registers of the maker's cameras (32-bit).
namespace Register {
// Addresses used with the layer's ReadRegister and WriteRegister; each holds one 32-bit value.
constexpr uint32_t kAcquisitionStart = 0xA004;
constexpr uint32_t kGain = 0xA010;
constexpr uint32_t kExposureTime = 0xA014; // µs
constexpr uint32_t kSoftwareTrigger = 0xA040;
constexpr uint32_t kAreaX1 = 0xA04C;
constexpr uint32_t kAreaY1 = 0xA050;
constexpr uint32_t kAreaX2 = 0xA054;
constexpr uint32_t kAreaY2 = 0xA058;
constexpr uint32_t kBlackLevel = 0xA060;
constexpr uint32_t kGainRed = 0xA080;
constexpr uint32_t kGainGreen = 0xA084;
constexpr uint32_t kGainBlue = 0xA088;
constexpr uint32_t kInstallation = 0xA110; // written 0 at installation, except on the Tavrik
constexpr uint32_t kTriggerMode = 0xA120;
constexpr uint32_t kPixelFormat = 0xA128;
constexpr uint32_t kMaximumWidth = 0xA14C;
constexpr uint32_t kMaximumHeight = 0xA150;
} // namespace Register

// Special options that are plain registers, by name (compared whole, case-sensitively).
struct RegisterOption {
    const char *name;
    uint32_t address;
};
// Names here are served directly by register access. Any other name goes to the layer's own
// special options.
constexpr RegisterOption kRegisterOptions[] = {
    {"FrameRate", 0xA018},    {"Mirror", 0xA01C},       {"ImageMode", 0xA020},
    {"StrobeMode", 0xA024},   {"StrobeOutput", 0xA028}, {"TriggerLine", 0xA02C},
    {"DebounceTime", 0xA030}, {"Focus", 0xA07C},
};

// Scans the table in order with an exact strcmp. Returns nullptr for an unknown name, which both
// special-option methods then forward to the layer.
const RegisterOption *FindOption(const char *name) {
    for (const RegisterOption &option : kRegisterOptions)
        if (std::strcmp(option.name, name) == 0)
            return &option;
    return nullptr;
}

// Pixel formats by their GenICam PFNC codes.
struct PixelFormat {
    uint32_t code;
    eZEM_PIXEL_TYPE type;
    eZEM_PIXEL_ORDER order;
};
constexpr PixelFormat kPixelFormats[] = {
    {0x01080001, ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_Y},      // Mono8
    {0x01080008, ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_GR},     // BayerGR8
    {0x01080009, ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_RG},     // BayerRG8
    {0x0108000A, ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_GB},     // BayerGB8
    {0x0108000B, ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_BG},     // BayerBG8
    {0x02180014, ZEM_PIXEL_TYPE_RGB_24, ZEM_PIXEL_ORDER_RGB}, // RGB8
};

// Throws with the ZEM_get_pixel_order text whatever the caller. A camera reporting an unlisted
// code therefore fails the constructor, ZEM_get_aoi and the RGB gain calls alike.
const PixelFormat &LookUpFormat(uint32_t code) {
    for (const PixelFormat &format : kPixelFormats)
        if (format.code == code)
            return format;
    throw std::runtime_error("ZEM_get_pixel_order(): unsupported pixel format");
}

// Moves ownership into the base's pointer type. The constructor then recovers the typed pointer
// from Layer(), which is the same object, so the static_cast is exact.
std::unique_ptr<iPhysicalCameraLayer> AsLayer(std::unique_ptr<GigEPhysicalLayer> &layer) {
    return std::unique_ptr<iPhysicalCameraLayer>(layer.release());
}

} // namespace

GenAPI_GigE_EV2S0xM::GenAPI_GigE_EV2S0xM(std::unique_ptr<GigEPhysicalLayer> layer,
                                         eZEM_CAMERA_TYPE detectedType)
    : GenAPICamera(detectedType, AsLayer(layer)),
      gige_(static_cast<GigEPhysicalLayer *>(&Layer())) {
    // The area is read before the installation write. For types other than the one checked below,
    // the current area becomes the limit: with x1=0 and x2=1279, maximumWidth_ is 1280.
    const UINT32 x1 = gige_->ReadRegister(Register::kAreaX1);
    const UINT32 y1 = gige_->ReadRegister(Register::kAreaY1);
    const UINT32 x2 = gige_->ReadRegister(Register::kAreaX2);
    const UINT32 y2 = gige_->ReadRegister(Register::kAreaY2);
    pixelType_ = LookUpFormat(gige_->ReadRegister(Register::kPixelFormat)).type;
    if (detectedType == ZEM_CAMERA_TYPE_GIGE_ORVEL_TAVRIK) {
        maximumWidth_ = gige_->ReadRegister(Register::kMaximumWidth);
        maximumHeight_ = gige_->ReadRegister(Register::kMaximumHeight);
    } else {
        gige_->WriteRegister(Register::kInstallation, 0);
        maximumWidth_ = x2 - x1 + 1;
        maximumHeight_ = y2 - y1 + 1;
    }
    // Runs this class's override even though it is called in the constructor. It writes the
    // register and sets triggerMode_, which ZEM_trigger_image tests.
    ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_SOFTWARE);
}

void GenAPI_GigE_EV2S0xM::ZEM_alloc_image(ZEM_IMAGE &image) {
    // Sampled before the base call, because the base raises the count. Only the allocation that
    // takes the count from 0 to 1 starts acquisition.
    const bool first = BufferCount() == 0;
    GenAPICamera::ZEM_alloc_image(image);
    if (!first)
        return;
    try {
        gige_->WriteRegister(Register::kAcquisitionStart, 1);
    } catch (...) {
        // A failed call hands out no buffer; the next allocation starts again.
        try {
            // Returning the buffer through the base brings the count back to 0, so the next
            // allocation prepares and starts again. A failure here is swallowed so that the
            // register error is the one thrown.
            GenAPICamera::ZEM_free_image(image);
        } catch (...) {
        }
        // Clears the caller's image so that it holds no pointer to the freed buffer.
        StoreImage(image, nullptr, 0);
        throw;
    }
}

void GenAPI_GigE_EV2S0xM::ZEM_trigger_image() {
    if (triggerMode_ != ZEM_TRIGGER_MODE_SOFTWARE)
        throw std::runtime_error("ZEM_trigger_image(): sensor is not in software trigger mode");
    gige_->WriteRegister(Register::kSoftwareTrigger, 1);
}

void GenAPI_GigE_EV2S0xM::ZEM_set_aoi(UINT32 x1, UINT32 y1, UINT32 x2, UINT32 y2,
                                      eZEM_PIXEL_TYPE pixelType) {
    // Buffers are sized for the format prepared at the first allocation, so the area is fixed once
    // one exists.
    if (BufferCount() != 0)
        throw std::runtime_error("ZEM_set_aoi(): can't change AOI after buffer allocation");
    if (pixelType != pixelType_)
        throw std::runtime_error("ZEM_set_aoi(): unsupported pixel format");
    // The +1 == 0 tests catch x2 or y2 at the UINT32 maximum, where x2 + 1 wraps to 0 and would
    // pass the limit test. With maximumWidth_ 1280, x2 = 1279 passes and x2 = 1280 is refused.
    if (x2 + 1 > maximumWidth_ || y2 + 1 > maximumHeight_ || x2 + 1 == 0 || y2 + 1 == 0)
        throw std::runtime_error("ZEM_set_aoi(): AOI size is out of range");
    // The layer checks first; it accepts only a scan count of 1. A refused area leaves the
    // camera's registers unchanged.
    gige_->TryPrepareGrabbing(x1, y1, x2 - x1 + 1, y2 - y1 + 1, 1, pixelType);
    gige_->WriteRegister(Register::kAreaX1, x1);
    gige_->WriteRegister(Register::kAreaY1, y1);
    gige_->WriteRegister(Register::kAreaX2, x2);
    gige_->WriteRegister(Register::kAreaY2, y2);
}

void GenAPI_GigE_EV2S0xM::ZEM_get_aoi(UINT32 *x1, UINT32 *y1, UINT32 *x2, UINT32 *y2,
                                      eZEM_PIXEL_TYPE *pixelType) {
    // All registers are read before any output is written, so a failed read leaves every output
    // untouched.
    const UINT32 left = gige_->ReadRegister(Register::kAreaX1);
    const UINT32 top = gige_->ReadRegister(Register::kAreaY1);
    const UINT32 right = gige_->ReadRegister(Register::kAreaX2);
    const UINT32 bottom = gige_->ReadRegister(Register::kAreaY2);
    const eZEM_PIXEL_TYPE type = LookUpFormat(gige_->ReadRegister(Register::kPixelFormat)).type;
    *x1 = left;
    *y1 = top;
    *x2 = right;
    *y2 = bottom;
    *pixelType = type;
}

void GenAPI_GigE_EV2S0xM::ZEM_get_pixel_order(eZEM_PIXEL_ORDER *pixelOrder) {
    *pixelOrder = LookUpFormat(gige_->ReadRegister(Register::kPixelFormat)).order;
}

void GenAPI_GigE_EV2S0xM::ZEM_set_trigger_mode(eZEM_TRIGGER_MODE mode) {
    // Widened to int so that an out-of-range enum value is caught. A negative value is printed as
    // unsigned, so -1 shows as 4294967295.
    const int value = mode;
    if (value < 0 || value > ZEM_TRIGGER_MODE_FREERUN) {
        char message[96];
        std::snprintf(message, sizeof message, "ZEM_set_trigger_mode(): Invalid trigger mode (%u)",
                      unsigned(value));
        throw std::runtime_error(message);
    }
    gige_->WriteRegister(Register::kTriggerMode, uint32_t(value));
    // Set after the register write succeeds, so a failed write keeps the previous mode.
    triggerMode_ = value;
}

void GenAPI_GigE_EV2S0xM::ZEM_set_black(UINT32 value) {
    gige_->WriteRegister(Register::kBlackLevel, value);
}
void GenAPI_GigE_EV2S0xM::ZEM_get_black(UINT32 *value) {
    *value = gige_->ReadRegister(Register::kBlackLevel);
}
void GenAPI_GigE_EV2S0xM::ZEM_set_gain(UINT32 value) {
    gige_->WriteRegister(Register::kGain, value);
}
void GenAPI_GigE_EV2S0xM::ZEM_get_gain(UINT32 *value) {
    *value = gige_->ReadRegister(Register::kGain);
}

void GenAPI_GigE_EV2S0xM::ZEM_set_shutter_time(UINT32 microseconds) {
    gige_->WriteRegister(Register::kExposureTime, microseconds);
}

void GenAPI_GigE_EV2S0xM::ZEM_get_shutter_time(UINT32 *microseconds) {
    *microseconds = gige_->ReadRegister(Register::kExposureTime);
}

// Reads the pixel format register on every call. Any Bayer or RGB order passes; only the Y order
// fails.
void GenAPI_GigE_EV2S0xM::RequireColourFormat(const char *failure) {
    eZEM_PIXEL_ORDER order = ZEM_PIXEL_ORDER_Y;
    ZEM_get_pixel_order(&order);
    if (order == ZEM_PIXEL_ORDER_Y)
        throw std::runtime_error(failure);
}

void GenAPI_GigE_EV2S0xM::ZEM_set_gain_rgb(UINT32 red, UINT32 green, UINT32 blue) {
    RequireColourFormat("GenAPI_GigE_EV2S0xM::ZEM_set_gain_rgb(): not using color format");
    gige_->WriteRegister(Register::kGainRed, red);
    gige_->WriteRegister(Register::kGainGreen, green);
    gige_->WriteRegister(Register::kGainBlue, blue);
}

void GenAPI_GigE_EV2S0xM::ZEM_get_gain_rgb(UINT32 *red, UINT32 *green, UINT32 *blue) {
    RequireColourFormat("GenAPI_GigE_EV2S0xM::ZEM_get_gain_rgb(): not using color format");
    // As in ZEM_get_aoi, the outputs are written only after all three reads succeed.
    const UINT32 r = gige_->ReadRegister(Register::kGainRed);
    const UINT32 g = gige_->ReadRegister(Register::kGainGreen);
    const UINT32 b = gige_->ReadRegister(Register::kGainBlue);
    *red = r;
    *green = g;
    *blue = b;
}

void GenAPI_GigE_EV2S0xM::ZEM_set_special_option(const char *name, INT64 value) {
    if (const RegisterOption *option = FindOption(name))
        gige_->WriteRegister(option->address, uint32_t(uint64_t(value)));
    else
        gige_->SetSpecialOption(name, value);
}

void GenAPI_GigE_EV2S0xM::ZEM_get_special_option(const char *name, INT64 *value) {
    if (const RegisterOption *option = FindOption(name))
        *value = INT64(gige_->ReadRegister(option->address));
    else
        gige_->GetSpecialOption(name, value);
}

} // namespace ZEM
