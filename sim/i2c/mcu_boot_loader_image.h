// The virtual microcontroller's boot loader image: what its flash must hold at offset 0 to boot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace keltsim::i2c {

// The image is deterministic: the microcontroller model recognises it byte for byte, and
// sim/mcu_boot_loader_image.cmake writes the same bytes to a file (with
// sim/tools/mcu_boot_loader_image.cpp) for the builds that run against the virtual controller,
// which name that file as the library's boot-loader build setting. It is no program: only
// something the virtual microcontroller accepts as its boot loader.
//
// Layout: the head of a Cortex-M vector table (initial stack pointer, reset handler), a text for
// people reading a dump of the flash, filler from a fixed xorshift sequence, and in the last four
// bytes the sum of all bytes before them (little-endian).
constexpr size_t kMcuBootLoaderBytes = 2724;
constexpr char kMcuBootLoaderText[] = "keltsim virtual boot loader 1";

inline std::vector<uint8_t> mcu_boot_loader_image() {
    std::vector<uint8_t> image(kMcuBootLoaderBytes);
    auto put32 = [&image](size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i)
            image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put32(0, 0x20008000); // initial stack pointer
    put32(4, 0x000000C1); // reset handler, Thumb
    std::memcpy(&image[8], kMcuBootLoaderText, sizeof kMcuBootLoaderText);
    uint32_t x = 0x4B424C31;
    for (size_t i = 8 + sizeof kMcuBootLoaderText; i < kMcuBootLoaderBytes - 4; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<uint8_t>(x);
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < kMcuBootLoaderBytes - 4; ++i)
        sum += image[i];
    put32(kMcuBootLoaderBytes - 4, sum);
    return image;
}

} // namespace keltsim::i2c
