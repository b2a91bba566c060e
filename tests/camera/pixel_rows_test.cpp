// The BMP reader's row kernels: every instruction set this processor runs gives the same bytes as
// a plain loop, for every length around the steps of each set, in place and between buffers, and
// touches no byte outside the pixels it is given.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bmp/pixel_rows.h"

namespace {

using ZEM::RowKernels;

const RowKernels kAllSets[] = {RowKernels::Portable, RowKernels::Ssse3, RowKernels::Avx512};

const char *Name(RowKernels set) {
    switch (set) {
    case RowKernels::Portable:
        return "portable";
    case RowKernels::Ssse3:
        return "ssse3";
    case RowKernels::Avx512:
        return "avx512";
    }
    return "?";
}

// Lengths in pixels around the steps: 4 and 16 (16-byte), 16 and 64 (64-byte), the 256-byte
// block of plain bytes, and a row of the benchmark's images.
const std::size_t kCounts[] = {0,   1,   2,   3,   4,   5,   15,  16,  17,  31,
                               47,  48,  63,  64,  65,  79,  127, 128, 129, 191,
                               255, 256, 257, 300, 320, 383, 384, 385, 1280};

std::vector<uint8_t> Pattern(std::size_t bytes, unsigned seed) {
    std::vector<uint8_t> v(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        v[i] = uint8_t(i * 131 + seed * 17 + (i >> 8));
    return v;
}

std::vector<uint8_t> Swapped(const uint8_t *in, std::size_t count, std::size_t bytesPerPixel) {
    std::vector<uint8_t> out(in, in + count * bytesPerPixel);
    for (std::size_t p = 0; p < count; ++p)
        std::swap(out[p * bytesPerPixel], out[p * bytesPerPixel + 2]);
    return out;
}

// Guard bytes on both sides of the pixels, and an odd start so that no vector is aligned.
constexpr std::size_t kGuard = 67;
constexpr uint8_t kGuardByte = 0xA5;

struct Guarded {
    explicit Guarded(const std::vector<uint8_t> &pixels)
        : bytes(kGuard, kGuardByte), size(pixels.size()) {
        bytes.insert(bytes.end(), pixels.begin(), pixels.end());
        bytes.insert(bytes.end(), kGuard, kGuardByte);
    }
    uint8_t *data() { return bytes.data() + kGuard; }
    std::vector<uint8_t> pixels() const {
        return {bytes.begin() + kGuard, bytes.begin() + std::ptrdiff_t(kGuard + size)};
    }
    bool guardsIntact() const {
        for (std::size_t i = 0; i < kGuard; ++i)
            if (bytes[i] != kGuardByte || bytes[kGuard + size + i] != kGuardByte)
                return false;
        return true;
    }
    std::vector<uint8_t> bytes;
    std::size_t size;
};

TEST(PixelRows, EverySetThisProcessorRunsMatchesAPlainLoop) {
    ASSERT_TRUE(ZEM::CanRun(RowKernels::Portable));
    ASSERT_TRUE(ZEM::CanRun(ZEM::BestRowKernels()));
    for (RowKernels set : kAllSets) {
        if (!ZEM::CanRun(set))
            continue;
        for (std::size_t bytesPerPixel : {3, 4}) {
            for (std::size_t count : kCounts) {
                SCOPED_TRACE(std::string(Name(set)) + ", " + std::to_string(bytesPerPixel) +
                             " bytes a pixel, " + std::to_string(count) + " pixels");
                const std::vector<uint8_t> a = Pattern(count * bytesPerPixel, 1);
                const std::vector<uint8_t> b = Pattern(count * bytesPerPixel, 2);

                Guarded inPlace(a);
                ZEM::SwapRedBlue(inPlace.data(), inPlace.data(), count, bytesPerPixel, set);
                EXPECT_EQ(inPlace.pixels(), Swapped(a.data(), count, bytesPerPixel));
                EXPECT_TRUE(inPlace.guardsIntact());

                const Guarded source(a);
                Guarded target(b);
                ZEM::SwapRedBlue(source.bytes.data() + kGuard, target.data(), count, bytesPerPixel,
                                 set);
                EXPECT_EQ(target.pixels(), Swapped(a.data(), count, bytesPerPixel));
                EXPECT_EQ(source.pixels(), a);
                EXPECT_TRUE(target.guardsIntact());

                Guarded low(a), high(b);
                ZEM::ExchangeRows(low.data(), high.data(), count * bytesPerPixel, bytesPerPixel,
                                  set);
                EXPECT_EQ(low.pixels(), Swapped(b.data(), count, bytesPerPixel));
                EXPECT_EQ(high.pixels(), Swapped(a.data(), count, bytesPerPixel));
                EXPECT_TRUE(low.guardsIntact() && high.guardsIntact());
            }
        }
        // Plain bytes: any length, not only whole pixels.
        for (std::size_t bytes :
             {0, 1, 63, 64, 65, 255, 256, 257, 319, 1280, 4095, 4096, 4097, 5000}) {
            SCOPED_TRACE(std::string(Name(set)) + ", " + std::to_string(bytes) + " plain bytes");
            const std::vector<uint8_t> a = Pattern(bytes, 3);
            const std::vector<uint8_t> b = Pattern(bytes, 4);
            Guarded low(a), high(b);
            ZEM::ExchangeRows(low.data(), high.data(), bytes, 0, set);
            EXPECT_EQ(low.pixels(), b);
            EXPECT_EQ(high.pixels(), a);
            EXPECT_TRUE(low.guardsIntact() && high.guardsIntact());
        }
    }
}

// The rows of a bottom-up image are exchanged in pairs inside one buffer: neighbours included.
TEST(PixelRows, NeighbouringRowsOfOneBuffer) {
    for (RowKernels set : kAllSets) {
        if (!ZEM::CanRun(set))
            continue;
        for (std::size_t bytesPerPixel : {0, 3, 4}) {
            SCOPED_TRACE(std::string(Name(set)) + ", " + std::to_string(bytesPerPixel));
            const std::size_t row = 1280 * (bytesPerPixel == 0 ? 1 : bytesPerPixel);
            const std::vector<uint8_t> image = Pattern(row * 2, 5);
            Guarded buffer(image);
            ZEM::ExchangeRows(buffer.data(), buffer.data() + row, row, bytesPerPixel, set);
            std::vector<uint8_t> expected(image.begin() + std::ptrdiff_t(row), image.end());
            expected.insert(expected.end(), image.begin(), image.begin() + std::ptrdiff_t(row));
            if (bytesPerPixel != 0)
                expected = Swapped(expected.data(), expected.size() / bytesPerPixel, bytesPerPixel);
            EXPECT_EQ(buffer.pixels(), expected);
            EXPECT_TRUE(buffer.guardsIntact());
        }
    }
}

} // namespace
