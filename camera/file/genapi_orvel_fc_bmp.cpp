// GenAPI_Orvel_FC_BMP: the file camera's model over FCBMPPhysicalLayer.
#include "file/genapi_orvel_fc_bmp.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace ZEM {

namespace {

// Null pointers are skipped, so a caller may ask for any subset of the values.
void WriteZero(UINT32 *value) {
    if (value != nullptr)
        *value = 0;
}

} // namespace

GenAPI_Orvel_FC_BMP::GenAPI_Orvel_FC_BMP(std::unique_ptr<FCBMPPhysicalLayer> layer)
    : GenAPICamera(ZEM_CAMERA_TYPE_FILE_BMP, std::move(layer)) {
    // Recording the mode here as well lets ZEM_get_image, which refuses while triggerMode_ is -1,
    // and ZEM_trigger_image, which needs software mode, work before the application picks a mode.
    FileLayer().PrepareTriggerMode(ZEM_TRIGGER_MODE_SOFTWARE);
    triggerMode_ = ZEM_TRIGGER_MODE_SOFTWARE;
}

FCBMPPhysicalLayer &GenAPI_Orvel_FC_BMP::FileLayer() {
    // The constructor only accepts a file layer.
    return static_cast<FCBMPPhysicalLayer &>(Layer());
}

void GenAPI_Orvel_FC_BMP::ZEM_set_aoi(UINT32 x1, UINT32 y1, UINT32 x2, UINT32 y2,
                                      eZEM_PIXEL_TYPE pixelType) {
    // In 64 bits: corners 0 and 0xFFFFFFFF span 2^32 pixels, which 32 bits
    // would turn into 0.
    const uint64_t width = uint64_t(x2) - x1 + 1;
    const uint64_t height = uint64_t(y2) - y1 + 1;
    // A reversed pair wraps the 64-bit subtraction to a huge width: for example, x1 = 5 and x2 = 3
    // give 2^64 - 1. This check throws before that width can reach the size test below.
    if (x2 < x1 || y2 < y1)
        throw std::runtime_error("ZEM_set_aoi(): the corners of the AOI are reversed");
    // This can only be true for the full span: x1 = 0 and x2 = 0xFFFFFFFF give a width of 2^32,
    // and the message then reports x1 + width = 4294967296.
    if (width > UINT32_MAX || height > UINT32_MAX) {
        char text[128];
        std::snprintf(text, sizeof text, "AOI width is outside of the image range : %llu",
                      static_cast<unsigned long long>(uint64_t(x1) + width));
        throw std::runtime_error(text);
    }
    // With buffers allocated, only the position may change. For example, with a 640x480 Y_8
    // format, a 640x480 area at another corner passes, while a width of 641 is refused.
    if (BufferCount() != 0) {
        UINT32 currentWidth = 0, currentHeight = 0;
        eZEM_PIXEL_TYPE currentType = ZEM_PIXEL_TYPE_Y_8;
        FileLayer().getScanParams(nullptr, nullptr, &currentWidth, &currentHeight, &currentType);
        if (width != currentWidth || height != currentHeight || pixelType != currentType)
            throw std::runtime_error(
                "ZEM_set_scan_param(): can't change AOI size after buffer allocation");
    }
    // Both sizes were checked above to fit in 32 bits, so the casts keep their values.
    FileLayer().TryPrepareGrabbing(x1, y1, UINT32(width), UINT32(height), 1, pixelType);
}

void GenAPI_Orvel_FC_BMP::ZEM_get_aoi(UINT32 *x1, UINT32 *y1, UINT32 *x2, UINT32 *y2,
                                      eZEM_PIXEL_TYPE *pixelType) {
    UINT32 x = 0, y = 0, width = 0, height = 0;
    eZEM_PIXEL_TYPE type = ZEM_PIXEL_TYPE_Y_8;
    FileLayer().getScanParams(&x, &y, &width, &height, &type);
    if (x1 != nullptr)
        *x1 = x;
    if (y1 != nullptr)
        *y1 = y;
    // The size is turned back into an inclusive far corner: x = 10 and width = 640 give x2 = 649.
    // ZEM_get_scan_param in the base undoes this.
    if (x2 != nullptr)
        *x2 = x + width - 1;
    if (y2 != nullptr)
        *y2 = y + height - 1;
    if (pixelType != nullptr)
        *pixelType = type;
}

void GenAPI_Orvel_FC_BMP::ZEM_get_pixel_order(eZEM_PIXEL_ORDER *pixelOrder) {
    *pixelOrder = FileLayer().get_pixel_order();
}

void GenAPI_Orvel_FC_BMP::ZEM_set_trigger_mode(eZEM_TRIGGER_MODE mode) {
    // The layer goes first, so if it throws, the recorded mode keeps its old value.
    FileLayer().PrepareTriggerMode(mode);
    triggerMode_ = mode;
}

// The base versions of these throw "not supported". Here the calls succeed and the values are
// dropped.
void GenAPI_Orvel_FC_BMP::ZEM_set_black(UINT32) {}
void GenAPI_Orvel_FC_BMP::ZEM_get_black(UINT32 *value) { WriteZero(value); }
void GenAPI_Orvel_FC_BMP::ZEM_set_gain(UINT32) {}
void GenAPI_Orvel_FC_BMP::ZEM_get_gain(UINT32 *value) { WriteZero(value); }
void GenAPI_Orvel_FC_BMP::ZEM_set_gain_rgb(UINT32, UINT32, UINT32) {}

void GenAPI_Orvel_FC_BMP::ZEM_get_gain_rgb(UINT32 *red, UINT32 *green, UINT32 *blue) {
    WriteZero(red);
    WriteZero(green);
    WriteZero(blue);
}

void GenAPI_Orvel_FC_BMP::ZEM_set_shutter_time(UINT32) {}
void GenAPI_Orvel_FC_BMP::ZEM_get_shutter_time(UINT32 *microseconds) { WriteZero(microseconds); }

void GenAPI_Orvel_FC_BMP::ZEM_set_special_option(const char *name, INT64 value) {
    FileLayer().SetSpecialOption(name, value);
}

void GenAPI_Orvel_FC_BMP::ZEM_get_special_option(const char *name, INT64 *value) {
    FileLayer().GetSpecialOption(name, value);
}

} // namespace ZEM
