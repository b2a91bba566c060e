// Sizes of the camera pixel types.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ZEM_CameraInterface.h"

namespace ZEM {

// Bytes one pixel of `type` takes in an image buffer; 0 for a value that is no
// pixel type.
constexpr UINT32 BytesPerPixel(eZEM_PIXEL_TYPE type) {
    switch (type) {
    case ZEM_PIXEL_TYPE_Y_8:
        return 1;
    case ZEM_PIXEL_TYPE_Y_16:
        return 2;
    case ZEM_PIXEL_TYPE_RGB_24:
        return 3;
    case ZEM_PIXEL_TYPE_RGBX_32:
        return 4;
    }
    return 0;
}

// Bytes of an image of width x height pixels of pixelType (the height counting every scan).
// Refuses, with texts that begin with "<function>(): ", a value that is no pixel type
// ("Unsupported pixel format") and an image whose height or size does not fit in 32 bits
// ("the image size exceeds 32 bits").
inline UINT32 ImageBytes(const char *function, UINT32 width, uint64_t height,
                         eZEM_PIXEL_TYPE pixelType) {
    const uint64_t bytesPerPixel = BytesPerPixel(pixelType);
    if (bytesPerPixel == 0)
        throw std::runtime_error(std::string(function) + "(): Unsupported pixel format");
    // The area of two 32-bit numbers is exact in 64 bits; its bytes are compared by division, as
    // they may pass 2^64 and wrap below 2^32.
    if (height > UINT32_MAX)
        throw std::runtime_error(std::string(function) + "(): the image size exceeds 32 bits");
    const uint64_t area = uint64_t(width) * height;
    if (area > UINT32_MAX / bytesPerPixel)
        throw std::runtime_error(std::string(function) + "(): the image size exceeds 32 bits");
    return UINT32(area * bytesPerPixel);
}

} // namespace ZEM
