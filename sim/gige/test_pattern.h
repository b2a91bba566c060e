// Deterministic test images of the virtual GigE camera, recomputable pixel by pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "gige_codec.h"

namespace keltsim::gige {

// The value of every byte the camera sends depends only on the block id, the pixel's
// absolute sensor position and its colour channel, so a receiver can check an image
// byte by byte and a packet that lands at the wrong offset shows at once.
class TestPattern {
public:
    // Byte of channel `channel` (0 for one-byte formats) of the sensor pixel (x, y)
    // in the image carried by block `block_id`.
    static uint8_t pixel(uint16_t block_id, uint32_t x, uint32_t y, uint32_t channel);

    // Fills `out` with the whole image of `geometry` (rows top to bottom, pixels left to
    // right, channels in order) for block `block_id`. Reuses out's capacity.
    static void fill(std::vector<uint8_t> &out, const ImageGeometry &geometry, uint16_t block_id);

    // Index of the first byte of `image` that differs from the pattern, or -1.
    static long first_mismatch(const std::vector<uint8_t> &image, const ImageGeometry &geometry,
                               uint16_t block_id);
};

} // namespace keltsim::gige
