// Deterministic test images of the virtual GigE camera.
#include "test_pattern.h"

namespace keltsim::gige {

namespace {

// A 32-bit mixer (the finaliser of MurmurHash3): neighbouring inputs give unrelated bytes.
constexpr uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

uint8_t column_byte(uint32_t x, uint32_t channel) { return uint8_t(mix(x * 4 + channel)); }
uint8_t row_byte(uint32_t y) { return uint8_t(mix(y + 0x01000000u) >> 8); }
uint8_t block_byte(uint16_t block_id) { return uint8_t(mix(block_id + 0x02000000u) >> 16); }

} // namespace

uint8_t TestPattern::pixel(uint16_t block_id, uint32_t x, uint32_t y, uint32_t channel) {
    return uint8_t(column_byte(x, channel) ^ row_byte(y) ^ block_byte(block_id));
}

void TestPattern::fill(std::vector<uint8_t> &out, const ImageGeometry &g, uint16_t block_id) {
    out.resize(g.payload_size());
    const uint32_t row_bytes = g.width * g.bytes_per_pixel;
    // One table of column bytes per image; each row is then a table XOR one byte.
    std::vector<uint8_t> columns(row_bytes);
    for (uint32_t i = 0; i < g.width; ++i)
        for (uint32_t c = 0; c < g.bytes_per_pixel; ++c)
            columns[i * g.bytes_per_pixel + c] = column_byte(g.offset_x + i, c);
    const uint8_t b = block_byte(block_id);
    for (uint32_t j = 0; j < g.height; ++j) {
        const uint8_t r = uint8_t(row_byte(g.offset_y + j) ^ b);
        uint8_t *row = out.data() + size_t(j) * row_bytes;
        for (uint32_t k = 0; k < row_bytes; ++k)
            row[k] = columns[k] ^ r;
    }
}

long TestPattern::first_mismatch(const std::vector<uint8_t> &image, const ImageGeometry &g,
                                 uint16_t block_id) {
    if (image.size() != g.payload_size())
        return 0;
    size_t i = 0;
    for (uint32_t j = 0; j < g.height; ++j)
        for (uint32_t x = 0; x < g.width; ++x)
            for (uint32_t c = 0; c < g.bytes_per_pixel; ++c, ++i)
                if (image[i] != pixel(block_id, g.offset_x + x, g.offset_y + j, c))
                    return long(i);
    return -1;
}

} // namespace keltsim::gige
