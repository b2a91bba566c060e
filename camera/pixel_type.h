// Sizes of the camera pixel types.
#pragma once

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

} // namespace ZEM
