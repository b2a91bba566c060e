// libFuzzer target for the BMP reader: header parsing, areas of interest and pixel loading.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bmp/bitmap_loader.h"

namespace {

// Larger images are valid but only slow the search down.
constexpr std::size_t kMaximumImageBytes = std::size_t(1) << 24;

uint32_t Tail(const uint8_t *data, std::size_t size, std::size_t back) {
    return size > back ? data[size - 1 - back] : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // The input's own bytes steer the reader's options and the area.
    const uint32_t options = Tail(data, size, 0);
    ZEM::BitmapLoader format;
    try {
        format.ReadHeaderFromMemory(data, size, "fuzz", options & 1, options & 2);
    } catch (const std::runtime_error &) {
        return 0;
    }
    if (options & 4) {
        const uint32_t x = Tail(data, size, 1) % (format.Width() + 1);
        const uint32_t y = Tail(data, size, 2) % (format.Height() + 1);
        const uint32_t types[] = {ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_TYPE_Y_16, ZEM_PIXEL_TYPE_RGBX_32,
                                  ZEM_PIXEL_TYPE_RGB_24};
        try {
            format.SetAOI(x, y, format.Width() - x, format.Height() - y,
                          static_cast<eZEM_PIXEL_TYPE>(types[(options >> 3) & 3]));
        } catch (const std::runtime_error &) {
        }
    }
    if (format.ImageBytes() > kMaximumImageBytes)
        return 0;
    // Exactly the buffer size the file camera allocates: any overrun is caught.
    std::vector<UINT8> buffer(format.ImageBytes());
    try {
        format.LoadImageFromMemory(data, size, "fuzz", buffer.data(), format.Area());
    } catch (const std::runtime_error &) {
    }
    return 0;
}
