// Tests of BMP reading and writing through the file camera: formats, areas, hostile files, saved
// files.
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEM_CameraInterface.h"
#include "zem_test_support.h"

using namespace zemtest;

namespace {

// Plays the first file of directory into one buffer and returns its pixels.
std::vector<uint8_t> PlayOne(FileCamera &camera) {
    // The trigger mode is set first, then one buffer is allocated and queued for ZEM_get_image to
    // fill.
    EXPECT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
    camera.AllocAndQueue(1);
    ZEM_IMAGE image;
    EXPECT_EQ(ZEM_get_image(&image, 5000), 0u) << LastError();
    // If no image arrived, an empty vector is returned, so the caller's comparison fails without
    // touching pixels.
    if (image.pixel_ptr == nullptr)
        return {};
    return Pixels(image);
}

// Builds an 8-bit image with the grey palette, 5 pixels wide, so each 5-byte row is padded to 8
// bytes in the file. reserved goes into the header's reserved field, and the cases below use that
// field to select the pixel order.
TestBmp Grey(uint32_t reserved) {
    TestBmp bmp;
    bmp.bits = 8;
    bmp.width = 5;
    bmp.palette = TestBmp::GreyPalette();
    bmp.reserved = reserved;
    return bmp;
}

// Describes one file layout and what the camera must report for it: pixel type, pixel order, and
// outputBytes, the number of bytes per delivered pixel.
struct FormatCase {
    const char *name;
    std::function<TestBmp()> make;
    eZEM_PIXEL_TYPE type;
    eZEM_PIXEL_ORDER order;
    int outputBytes;
};

class BitmapFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BitmapFormats, ReadsTypeOrderAndPixels) {
    const FormatCase &c = GetParam();
    const TestBmp bmp = c.make();
    TempDir dir;
    WriteFile(dir / "a.bmp", bmp.Bytes());
    FileCamera camera(dir.path());

    UINT32 x1, y1, x2, y2;
    eZEM_PIXEL_TYPE type;
    ASSERT_EQ(ZEM_get_aoi(&x1, &y1, &x2, &y2, &type), 0u) << LastError();
    EXPECT_EQ(type, c.type);
    // A negative height marks a top-down file, so the row count is its absolute value; for
    // example, height -3 gives y2 = 2.
    const int height = bmp.height < 0 ? -bmp.height : bmp.height;
    // The reported area is the whole image with inclusive corners, so a 7 x 5 image gives (0, 0,
    // 6, 4).
    EXPECT_EQ(std::vector<UINT32>({x1, y1, x2, y2}),
              std::vector<UINT32>({0, 0, UINT32(bmp.width - 1), UINT32(height - 1)}));
    eZEM_PIXEL_ORDER order;
    ASSERT_EQ(ZEM_get_pixel_order(&order), 0u);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(PlayOne(camera), bmp.ExpectedImage(0, 0, bmp.width, height, c.outputBytes));
}

std::vector<uint8_t> FourColours() {
    // Holds four palette entries in file byte order, each with a zero fourth byte.
    return {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0, 100, 110, 120, 0};
}

INSTANTIATE_TEST_SUITE_P(
    Files, BitmapFormats,
    ::testing::Values(FormatCase{"rgb24", [] { return TestBmp(); }, ZEM_PIXEL_TYPE_RGB_24,
                                 ZEM_PIXEL_ORDER_RGB, 3},
                      FormatCase{"rgb24_odd_width",
                                 [] {
                                     TestBmp b;
                                     // Seven 3-byte pixels make 21 bytes, which are padded to 24
                                     // in the file.
                                     b.width = 7;
                                     b.height = 5;
                                     return b;
                                 },
                                 ZEM_PIXEL_TYPE_RGB_24, ZEM_PIXEL_ORDER_RGB, 3},
                      // Rows longer than one read, and more rows than one system call takes.
                      FormatCase{"rgb24_rows_longer_than_a_read",
                                 [] {
                                     TestBmp b;
                                     b.width = 50000;
                                     b.height = 2;
                                     return b;
                                 },
                                 ZEM_PIXEL_TYPE_RGB_24, ZEM_PIXEL_ORDER_RGB, 3},
                      FormatCase{"grey_many_padded_rows",
                                 [] {
                                     TestBmp b = Grey(0);
                                     // Each row has five grey bytes plus three padding bytes,
                                     // repeated over 1500 rows.
                                     b.height = 1500;
                                     return b;
                                 },
                                 ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_Y, 1},
                      FormatCase{"rgb24_top_down",
                                 [] {
                                     TestBmp b;
                                     // A negative height stores the top row first.
                                     b.height = -3;
                                     return b;
                                 },
                                 ZEM_PIXEL_TYPE_RGB_24, ZEM_PIXEL_ORDER_RGB, 3},
                      FormatCase{"rgb24_with_colour_table",
                                 [] {
                                     TestBmp b;
                                     // This 24-bit file carries a colour table but its pixels are
                                     // still direct colour, so the output stays RGB_24.
                                     b.palette = FourColours();
                                     return b;
                                 },
                                 ZEM_PIXEL_TYPE_RGB_24, ZEM_PIXEL_ORDER_RGB, 3},
                      FormatCase{"rgbx32",
                                 [] {
                                     TestBmp b;
                                     b.bits = 32;
                                     return b;
                                 },
                                 ZEM_PIXEL_TYPE_RGBX_32, ZEM_PIXEL_ORDER_RGB, 4},
                      FormatCase{"rgbx32_bitfields",
                                 [] {
                                     TestBmp b;
                                     b.bits = 32;
                                     // Compression 3 is BI_BITFIELDS; it is accepted here for
                                     // 32-bit pixels, while the hostile cases refuse it for 24-bit
                                     // ones.
                                     b.compression = 3;
                                     return b;
                                 },
                                 ZEM_PIXEL_TYPE_RGBX_32, ZEM_PIXEL_ORDER_RGB, 4},
                      FormatCase{"grey_foreign", [] { return Grey(0); }, ZEM_PIXEL_TYPE_Y_8,
                                 ZEM_PIXEL_ORDER_Y, 1},
                      FormatCase{"grey_y", [] { return Grey(0xB23F8A20u); }, ZEM_PIXEL_TYPE_Y_8,
                                 ZEM_PIXEL_ORDER_Y, 1},
                      FormatCase{"grey_rg", [] { return Grey(0xB23F8A21u); }, ZEM_PIXEL_TYPE_Y_8,
                                 ZEM_PIXEL_ORDER_RG, 1},
                      FormatCase{"grey_bg", [] { return Grey(0xB23F8A22u); }, ZEM_PIXEL_TYPE_Y_8,
                                 ZEM_PIXEL_ORDER_BG, 1},
                      FormatCase{"grey_gr", [] { return Grey(0xB23F8A23u); }, ZEM_PIXEL_TYPE_Y_8,
                                 ZEM_PIXEL_ORDER_GR, 1},
                      FormatCase{"grey_gb", [] { return Grey(0xB23F8A24u); }, ZEM_PIXEL_TYPE_Y_8,
                                 ZEM_PIXEL_ORDER_GB, 1},
                      FormatCase{"grey_rgb_word", [] { return Grey(0xB23F8A25u); },
                                 ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_Y, 1},
                      FormatCase{"colour_palette",
                                 [] {
                                     TestBmp b;
                                     // An 8-bit file whose palette is not grey is delivered
                                     // through the palette as 4-byte RGBX.
                                     b.bits = 8;
                                     b.palette = FourColours();
                                     b.pixel = [](int x, int y, int) {
                                         return uint8_t((x + y) % 4);
                                     };
                                     return b;
                                 },
                                 ZEM_PIXEL_TYPE_RGBX_32, ZEM_PIXEL_ORDER_RGB, 4},
                      FormatCase{"palette_indexes_beyond_the_table",
                                 [] {
                                     TestBmp b;
                                     b.bits = 8;
                                     b.palette = FourColours();
                                     b.pixel = [](int x, int y, int) {
                                         // Indexes from 250 upward point past the four palette
                                         // entries; the expected bytes for them come from
                                         // ExpectedImage.
                                         return uint8_t(250 + x + y);
                                     };
                                     return b;
                                 },
                                 ZEM_PIXEL_TYPE_RGBX_32, ZEM_PIXEL_ORDER_RGB, 4}),
    [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

TEST(BitmapPixelTypes, ColourFormatsSwitchBetween24And32BitsAndGreyStaysGrey) {
    TempDir dir;
    TestBmp bmp;
    bmp.width = 6;
    WriteFile(dir / "a.bmp", bmp.Bytes());
    FileCamera camera(dir.path());
    // A colour file accepts both RGBX_32 and RGB_24, in either order. The leading arguments are x,
    // y, width and height, and the type comes last.
    ASSERT_EQ(ZEM_set_scan_param(0, 0, 6, 3, 1, ZEM_PIXEL_TYPE_RGBX_32), 0u) << LastError();
    ASSERT_EQ(ZEM_set_scan_param(0, 0, 6, 3, 1, ZEM_PIXEL_TYPE_RGB_24), 0u) << LastError();
    ASSERT_EQ(ZEM_set_scan_param(1, 1, 4, 2, 1, ZEM_PIXEL_TYPE_RGBX_32), 0u) << LastError();
    // Switching from colour to grey is refused with status 100.
    EXPECT_EQ(ZEM_set_scan_param(0, 2, 6, 1, 1, ZEM_PIXEL_TYPE_Y_8), 100u);
    EXPECT_EQ(LastError(), "Can't change pixel type from ZEM_PIXEL_TYPE_RGBX_32 to [0]");
    // A refused pixel type keeps the new area (in range) and the old type.
    UINT32 y = 9, height = 9;
    eZEM_PIXEL_TYPE type = ZEM_PIXEL_TYPE_Y_8;
    ASSERT_EQ(ZEM_get_scan_param(nullptr, &y, nullptr, &height, nullptr, &type), 0u);
    EXPECT_EQ(y, 2u);
    EXPECT_EQ(height, 1u);
    EXPECT_EQ(type, ZEM_PIXEL_TYPE_RGBX_32);
    // This restores the 4 x 2 area at (1, 1), because the refused call above left the band y 2,
    // height 1 in place.
    ASSERT_EQ(ZEM_set_scan_param(1, 1, 4, 2, 1, ZEM_PIXEL_TYPE_RGBX_32), 0u) << LastError();
    // A 24-bit file into 4-byte pixels: the fourth byte is left as allocated (zero).
    EXPECT_EQ(PlayOne(camera), bmp.ExpectedImage(1, 1, 4, 2, 4));

    TempDir greyDir;
    WriteFile(greyDir / "g.bmp", Grey(0).Bytes());
    // SetPath points the same camera at a grey directory, and from then on a colour type is
    // refused.
    ASSERT_EQ(FileCamera::SetPath(greyDir.path()), 0u) << LastError();
    EXPECT_EQ(ZEM_set_scan_param(0, 0, 5, 3, 1, ZEM_PIXEL_TYPE_RGB_24), 100u);
}

TEST(BitmapPixelTypes, GreyAndColourRefusalsNameTheTypes) {
    TempDir grey, colour;
    WriteFile(grey / "g.bmp", Grey(0).Bytes());
    WriteFile(colour / "c.bmp", TestBmp().Bytes());
    FileCamera camera(grey.path());
    // The refusal text names the current type and gives the requested type as a bracketed number.
    EXPECT_EQ(ZEM_set_scan_param(0, 0, 5, 3, 1, ZEM_PIXEL_TYPE_RGB_24), 100u);
    EXPECT_EQ(LastError(), "Can't change pixel type from ZEM_PIXEL_TYPE_8_Y to [3]");
    ASSERT_EQ(FileCamera::SetPath(colour.path()), 0u) << LastError();
    EXPECT_EQ(ZEM_set_scan_param(0, 0, 4, 3, 1, ZEM_PIXEL_TYPE_Y_16), 100u);
    EXPECT_EQ(LastError(), "Can't change pixel type from ZEM_PIXEL_TYPE_RGB to [1]");
}

TEST(BitmapPixelTypes, ColourPaletteIntoThreeBytePixels) {
    TempDir dir;
    TestBmp bmp;
    bmp.bits = 8;
    bmp.width = 9;
    bmp.palette = FourColours();
    bmp.pixel = [](int x, int y, int) { return uint8_t((x * 3 + y) % 4); };
    WriteFile(dir / "p.bmp", bmp.Bytes());
    FileCamera camera(dir.path());
    // A colour palette, which is otherwise delivered as RGBX_32, can also be requested as 3-byte
    // RGB.
    ASSERT_EQ(ZEM_set_scan_param(0, 0, 9, 3, 1, ZEM_PIXEL_TYPE_RGB_24), 0u) << LastError();
    // 9 x 3 pixels of 3 bytes each make 81 bytes.
    EXPECT_EQ(ImageBytes(), 81u);
    EXPECT_EQ(PlayOne(camera), bmp.ExpectedImage(0, 0, 9, 3, 3));
}

TEST(BitmapArea, LimitsAreTheImageEdges) {
    TempDir dir;
    TestBmp bmp;
    bmp.width = 640;
    bmp.height = 2;
    WriteFile(dir / "wide.bmp", bmp.Bytes());
    FileCamera camera(dir.path());
    // x 10 plus width 630 ends exactly at the 640-pixel edge.
    EXPECT_EQ(ZEM_set_scan_param(10, 0, 630, 2, 1, ZEM_PIXEL_TYPE_RGB_24), 0u) << LastError();
    // x 11 plus 630 is 641, one past the edge, and the message reports that sum.
    EXPECT_EQ(ZEM_set_scan_param(11, 0, 630, 2, 1, ZEM_PIXEL_TYPE_RGB_24), 100u);
    EXPECT_EQ(LastError(), "AOI width is outside of the image range : 641 maximum width is 640");
    // y 1 plus height 2 asks for 3 rows of a 2-row image.
    EXPECT_EQ(ZEM_set_scan_param(0, 1, 4, 2, 1, ZEM_PIXEL_TYPE_RGB_24), 100u);
    EXPECT_EQ(LastError(), "AOI height is outside of the image range : 3 maximum height is 2");
    UINT32 x = 0, width = 0;
    ASSERT_EQ(ZEM_get_scan_param(&x, nullptr, &width, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(x, 10u) << "a failed range check keeps the previous area";
    EXPECT_EQ(width, 630u);
    EXPECT_EQ(PlayOne(camera), bmp.ExpectedImage(10, 0, 630, 2, 3));
}

// Colour rows are converted several pixels at a step (16 or 64) with narrower steps and a scalar
// tail: every width and offset around a step's end must come out pixel for pixel.
TEST(BitmapArea, ColourRowsOfEveryWidthAroundTheConversionStep) {
    for (int width :
         {1, 4, 5, 6, 7, 10, 11, 12, 15, 16, 17, 21, 31, 32, 33, 48, 50, 63, 64, 65, 128, 129}) {
        // Each width is read from column 0 and from column 1, so a row starts both on and off a
        // step boundary. An x outside the image is skipped, so width 1 only runs x 0.
        for (UINT32 x : {0u, 1u}) {
            if (x >= UINT32(width))
                continue;
            SCOPED_TRACE("width " + std::to_string(width) + ", x " + std::to_string(x));
            TempDir dir;
            TestBmp bmp;
            bmp.width = width;
            bmp.height = 3;
            WriteFile(dir / "a.bmp", bmp.Bytes());
            FileCamera camera(dir.path());
            // The area always runs to the right edge; for example, width 17 at x 1 gives 16
            // pixels.
            const UINT32 w = UINT32(width) - x;
            ASSERT_EQ(ZEM_set_scan_param(x, 0, w, 3, 1, ZEM_PIXEL_TYPE_RGB_24), 0u) << LastError();
            EXPECT_EQ(PlayOne(camera), bmp.ExpectedImage(x, 0, w, 3, 3));
        }
    }
}

// Rows without padding are read many rows at a time straight into the buffer and put in order
// there: images over several such reads, bottom-up and top-down, with an odd number of rows in
// a read, and bands of whole rows that start and end inside a read.
TEST(BitmapArea, UnpaddedRowsOverSeveralReads) {
    struct Case {
        const char *name;
        uint16_t bits;
        int32_t width;
        int32_t height;
        eZEM_PIXEL_TYPE type;
        int outputBytes;
    };
    // Row sizes of 3000, 2800 and 1000 bytes are all multiples of 4, so no row carries padding.
    // The heights 101 and 301 supply the odd row counts.
    const Case cases[] = {
        {"rgb24", 24, 1000, 100, ZEM_PIXEL_TYPE_RGB_24, 3},
        {"rgb24_top_down", 24, 1000, -100, ZEM_PIXEL_TYPE_RGB_24, 3},
        {"rgbx32", 32, 700, 101, ZEM_PIXEL_TYPE_RGBX_32, 4},
        {"grey", 8, 1000, 301, ZEM_PIXEL_TYPE_Y_8, 1},
        {"grey_top_down", 8, 1000, -301, ZEM_PIXEL_TYPE_Y_8, 1},
    };
    for (const Case &c : cases) {
        // Grey files need the grey palette, so they start from Grey(0) and then have their depth
        // and size overwritten.
        TestBmp bmp = c.bits == 8 ? Grey(0) : TestBmp();
        bmp.bits = c.bits;
        bmp.width = c.width;
        bmp.height = c.height;
        const int height = c.height < 0 ? -c.height : c.height;
        const std::vector<uint8_t> bytes = bmp.Bytes();
        const std::vector<uint8_t> whole = bmp.ExpectedImage(0, 0, c.width, height, c.outputBytes);
        const std::size_t rowBytes = std::size_t(c.width) * c.outputBytes;
        // Reads the whole image, then a band that starts at row 1 and ends two rows before the
        // last row; for a 100-row image that is rows 1 to 97.
        for (const auto &band : {std::pair<int, int>{0, height}, {1, height - 3}}) {
            SCOPED_TRACE(std::string(c.name) + ", rows " + std::to_string(band.first) + " + " +
                         std::to_string(band.second));
            TempDir dir;
            WriteFile(dir / "a.bmp", bytes);
            FileCamera camera(dir.path());
            ASSERT_EQ(ZEM_set_scan_param(0, UINT32(band.first), UINT32(c.width),
                                         UINT32(band.second), 1, c.type),
                      0u)
                << LastError();
            // The band's expected bytes are cut from the whole image. For rgb24, row 1 starts at
            // byte 3000 and 97 rows take 291000 bytes.
            const auto first = whole.begin() + std::ptrdiff_t(band.first * rowBytes);
            EXPECT_EQ(PlayOne(camera),
                      std::vector<uint8_t>(first, first + std::ptrdiff_t(band.second * rowBytes)));
        }
    }
}

// One hostile variant of a valid file: what to change, and the refusal text
// (a trailing '/' means the text ends with the file's path).
struct HostileCase {
    const char *name;
    std::function<std::vector<uint8_t>()> bytes;
    const char *text;
};

// Takes a valid file's bytes and lets patch edit them in place, for example by overwriting one
// header field.
std::vector<uint8_t> Patched(TestBmp bmp, std::function<void(std::vector<uint8_t> &)> patch) {
    std::vector<uint8_t> bytes = bmp.Bytes();
    patch(bytes);
    return bytes;
}

const std::vector<HostileCase> &HostileHeaders() {
    // The vector is built once on first use. The patched offsets are BMP header fields: 2 is file
    // size, 10 pixel data offset, 14 info header size, 18 width, 22 height, 28 bits per pixel, 30
    // compression and 46 colours used.
    static const std::vector<HostileCase> cases = {
        {"empty", [] { return std::vector<uint8_t>(); }, "Bitmap filetype is not supported"},
        {"signature", [] { return Patched(TestBmp(), [](auto &b) { b[1] = 'X'; }); },
         "Bitmap filetype is not supported"},
        {"header_cut", [] { return Patched(TestBmp(), [](auto &b) { b.resize(30); }); },
         "Bitmap file is truncated: /"},
        {"pixels_cut", [] { return Patched(TestBmp(), [](auto &b) { b.pop_back(); }); },
         "Bitmap file is truncated: /"},
        {"core_header", [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 14, 12); }); },
         "Bitmap filetype is not supported"},
        {"width_zero", [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 18, 0); }); },
         "Bitmap image size is not supported: /"},
        {"width_negative",
         [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 18, 0xFFFFFFFCu); }); },
         "Bitmap image size is not supported: /"},
        {"height_zero", [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 22, 0); }); },
         "Bitmap image size is not supported: /"},
        {"height_most_negative",
         [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 22, 0x80000000u); }); },
         "Bitmap image size is not supported: /"},
        {"width_huge",
         [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 18, 0x7FFFFFFFu); }); },
         "Bitmap file is truncated: /"},
        {"height_huge",
         [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 22, 0x7FFFFFFFu); }); },
         "Bitmap file is truncated: /"},
        {"data_offset_beyond",
         [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 10, 0xFFFFFFF0u); }); },
         "Bitmap file is truncated: /"},
        {"bits_16", [] { return Patched(TestBmp(), [](auto &b) { PutU16(b, 28, 16); }); },
         "Bitmap pixel format not supported"},
        {"bits_4", [] { return Patched(TestBmp(), [](auto &b) { PutU16(b, 28, 4); }); },
         "Bitmap pixel format not supported"},
        {"bits_12", [] { return Patched(TestBmp(), [](auto &b) { PutU16(b, 28, 12); }); },
         "Bitmap pixel format not supported"},
        {"bits_64", [] { return Patched(TestBmp(), [](auto &b) { PutU16(b, 28, 64); }); },
         "Bitmap pixel format not supported"},
        {"rle8", [] { return Patched(Grey(0), [](auto &b) { PutU32(b, 30, 1); }); },
         "Bitmap compression is not supported"},
        {"bitfields_24", [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 30, 3); }); },
         "Bitmap compression is not supported"},
        {"grey_without_palette", [] { return Patched(Grey(0), [](auto &b) { PutU32(b, 46, 0); }); },
         "Bitmap pixel type not supported"},
        {"palette_257", [] { return Patched(Grey(0), [](auto &b) { PutU32(b, 46, 257); }); },
         "Bitmap palette size is not supported"},
        {"palette_past_the_end",
         [] {
             TestBmp b = Grey(0);
             b.palette.resize(16 * 4); // 16 entries on file, 256 claimed
             b.coloursUsed = 256;
             b.height = 1;
             b.width = 4;
             auto bytes = b.Bytes();
             // Keeps the 14-byte file header, the 40-byte info header, 16 palette entries and 4
             // more bytes, so a 256-entry palette would run past the end of the file.
             bytes.resize(14 + 40 + 16 * 4 + 4);
             return bytes;
         },
         "Bitmap file is truncated: /"},
        {"info_size_huge",
         [] { return Patched(Grey(0), [](auto &b) { PutU32(b, 14, 0xFFFFFFF0u); }); },
         "Bitmap file is truncated: /"},
    };
    return cases;
}

void ExpectText(const std::string &text, const char *expected, const std::string &path) {
    std::string want = expected;
    // A trailing '/' is replaced by the path; for example, "Bitmap file is truncated: /" becomes
    // the same text followed by the file's full path.
    if (!want.empty() && want.back() == '/')
        want = want.substr(0, want.size() - 1) + path;
    EXPECT_EQ(text, want);
}

TEST(HostileFiles, HeadersAreRefusedAndLeaveTheCameraUnconfigured) {
    for (const HostileCase &c : HostileHeaders()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "a.bmp", c.bytes());
        // The camera starts with no directory, so SetPath's refusal is the first configuration it
        // sees.
        FileCamera camera;
        // Status 100 marks every refusal in these tests.
        EXPECT_EQ(FileCamera::SetPath(dir.path()), 100u);
        ExpectText(LastError(), c.text, dir / "a.bmp");
        ZEM_IMAGE image;
        EXPECT_EQ(ZEM_alloc_image(&image), 100u);
        // The first allocation reads the scan parameters before preparing.
        EXPECT_EQ(LastError(),
                  "FCBMPPhysicalLayer::getScanParams(): BMP directory is not configured");
    }
}

TEST(HostileFiles, LaterFilesAreCheckedAgainstTheFormatAndTheirOwnSize) {
    // This is the text for a file that reads as a BMP but differs from the first file in width,
    // depth, row order or compression.
    const char *kSameFormat = "Image is not in the same format as has been initialized: /";
    const std::vector<HostileCase> cases = {
        {"pixels_cut", [] { return Patched(TestBmp(), [](auto &b) { b.pop_back(); }); },
         "Bitmap file is truncated: /"},
        {"header_cut", [] { return Patched(TestBmp(), [](auto &b) { b.resize(20); }); },
         "Bitmap file is truncated: /"},
        {"data_offset_beyond",
         [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 10, 0x7FFFFFF0u); }); },
         "Bitmap file is truncated: /"},
        {"signature", [] { return Patched(TestBmp(), [](auto &b) { b[0] = 'P'; }); },
         "Bitmap filetype is not supported"},
        {"other_width", [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 18, 5); }); },
         kSameFormat},
        {"other_depth", [] { return Patched(TestBmp(), [](auto &b) { PutU16(b, 28, 32); }); },
         kSameFormat},
        {"top_down",
         [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 22, uint32_t(-3)); }); },
         kSameFormat},
        {"compressed", [] { return Patched(TestBmp(), [](auto &b) { PutU32(b, 30, 1); }); },
         kSameFormat},
        {"empty", [] { return std::vector<uint8_t>(); }, "Bitmap filetype is not supported"},
    };
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // a.bmp is valid and is delivered first; b.bmp holds the variant, which is checked only
        // when it is read second.
        WriteFile(dir / "a.bmp", TestBmp().Bytes());
        WriteFile(dir / "b.bmp", c.bytes());
        FileCamera camera(dir.path());
        ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
        camera.AllocAndQueue(1);
        ZEM_IMAGE image;
        ASSERT_EQ(ZEM_get_image(&image, 5000), 0u) << LastError();
        // Requeuing the same buffer lets the next get read b.bmp.
        ASSERT_EQ(ZEM_append_image(&image), 0u);
        // b.bmp is refused, either as unreadable or against a.bmp's format, with the text given
        // for each case.
        EXPECT_EQ(ZEM_get_image(&image, 5000), 100u);
        ExpectText(LastError(), c.text, dir / "b.bmp");
    }
}

// A process-wide memory figure of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const std::string &field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    // A missing field fails the test and the function returns 0.
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

TEST(HostileFiles, ATallNarrowImageLoadsWithoutMemoryForEveryRow) {
    // One grey pixel per row, 4 million rows: 16 MB of file for a 4 MB image. Reading it must
    // not cost more memory than the image it fills (a read plan of every row took 96 MB).
    constexpr uint32_t kRows = 1u << 22;
    TestBmp bmp;
    bmp.bits = 8;
    bmp.width = 1;
    bmp.height = 1;
    bmp.palette = TestBmp::GreyPalette();
    // A one-pixel file supplies the header, which is then cut at the pixel data and given the tall
    // height and the full file size.
    std::vector<uint8_t> header = bmp.Bytes();
    const uint32_t dataOffset = U32At(header, 10);
    header.resize(dataOffset);
    PutU32(header, 22, kRows);
    PutU32(header, 2, dataOffset + 4 * kRows);
    TempDir dir;
    const std::string path = dir / "tall.bmp";
    WriteFile(path, header);
    // truncate lengthens the file to the data offset plus 4 bytes per row. The added bytes read as
    // zeros, so the 16 MB never has to be written.
    ASSERT_EQ(::truncate(path.c_str(), off_t(dataOffset) + 4 * off_t(kRows)), 0);

    FileCamera camera(dir.path());
    ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
    ZEM_IMAGE image(camera.Alloc(), 0);
    ASSERT_NE(image.pixel_ptr, nullptr) << LastError();
    // The peak of the resident set starts again from here.
    {
        // Writing 5 to clear_refs resets VmHWM to the current resident size, so the peak measured
        // below starts from the value of before.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const long before = StatusKb("VmRSS");
    ASSERT_EQ(ZEM_append_image(&image), 0u) << LastError();
    ZEM_IMAGE filled;
    ASSERT_EQ(ZEM_get_image(&filled, 30000), 0u) << LastError();
    // The peak may grow by less than kRows / 1024 kB, which is 4096 kB, the size of the image
    // itself.
    EXPECT_LT(StatusKb("VmHWM") - before, long(kRows / 1024)) << "kB more at the peak";
}

// A camera playing one file of the given bytes, for saving its image.
struct SavedImage {
    // The directory lives as long as the struct, so its files outlast the camera used in the
    // constructor.
    TempDir dir;
    std::vector<uint8_t> saved;

    // configure runs after the camera exists and before acquisition, for example to set an area.
    // The camera is destroyed when the constructor ends, leaving only the saved bytes.
    explicit SavedImage(const TestBmp &source, std::function<void()> configure = {}) {
        WriteFile(dir / "src.bmp", source.Bytes());
        FileCamera camera(dir.path());
        if (configure)
            configure();
        EXPECT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
        camera.AllocAndQueue(1);
        ZEM_IMAGE image;
        EXPECT_EQ(ZEM_get_image(&image, 5000), 0u) << LastError();
        EXPECT_EQ(ZEM_save_image(&image, (dir / "out.bmp.tmp").c_str()), 0u) << LastError();
        saved = ReadFile(dir / "out.bmp.tmp");
    }
};

TEST(BitmapWriter, Writes24BitRowsBottomUpBlueFirstWithFFPadding) {
    TestBmp source;
    source.width = 3;
    source.height = 2;
    SavedImage image(source);
    const std::vector<uint8_t> &out = image.saved;
    // 3 pixels make 9 bytes, padded to 12; two rows add 24 bytes after the 54-byte headers, 78
    // bytes in all.
    ASSERT_EQ(out.size(), 78u);
    EXPECT_EQ(out[0], 'B');
    EXPECT_EQ(out[1], 'M');
    struct Field {
        std::size_t offset;
        uint32_t value;
    };
    // Checks the file size, reserved value, data offset, info size, width, height, compression,
    // 24-byte image size, and zero resolutions and colour counts.
    for (const Field &f : {Field{2, 78}, Field{6, 0xB23F8A25u}, Field{10, 54}, Field{14, 40},
                           Field{18, 3}, Field{22, 2}, Field{30, 0}, Field{34, 24}, Field{38, 0},
                           Field{42, 0}, Field{46, 0}, Field{50, 0}}) {
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(U32At(out, f.offset), f.value);
    }
    // Planes and bits per pixel are 16-bit little-endian fields.
    EXPECT_EQ(out[26] | out[27] << 8, 1);
    EXPECT_EQ(out[28] | out[29] << 8, 24);
    // The source file's own rows (bottom-up, blue first), padding now 0xFF.
    std::vector<uint8_t> rows = source.Bytes();
    rows.erase(rows.begin(), rows.begin() + 54);
    // Bytes 9 to 11 of each 12-byte row are padding: 9 to 11 in the first row and 21 to 23 in the
    // second.
    for (std::size_t pad : {9u, 10u, 11u, 21u, 22u, 23u})
        rows[pad] = 0xFF;
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 54, out.end()), rows);
}

TEST(BitmapWriter, Writes32BitPixelsKeepingTheFourthByte) {
    TestBmp source;
    source.bits = 32;
    source.width = 3;
    source.height = 2;
    SavedImage image(source);
    // 3 pixels of 4 bytes fill a 12-byte row with no padding, so 24 pixel bytes follow the header.
    // They equal the source's bytes, fourth byte included.
    ASSERT_EQ(image.saved.size(), 54u + 24u);
    const std::vector<uint8_t> original = source.Bytes();
    EXPECT_EQ(std::vector<uint8_t>(image.saved.begin() + 54, image.saved.end()),
              std::vector<uint8_t>(original.begin() + 54, original.end()));
}

TEST(BitmapWriter, GreyImagesKeepTheirPixelOrderThroughSaveAndLoad) {
    struct Case {
        uint32_t reserved;
        uint32_t written;
        eZEM_PIXEL_ORDER order;
    };
    // A reserved value that names a pixel order is written back unchanged, while 0 is written as
    // the value that reads back as order Y.
    for (const Case &c : {Case{0xB23F8A24u, 0xB23F8A24u, ZEM_PIXEL_ORDER_GB},
                          Case{0xB23F8A21u, 0xB23F8A21u, ZEM_PIXEL_ORDER_RG},
                          Case{0, 0xB23F8A20u, ZEM_PIXEL_ORDER_Y}}) {
        SCOPED_TRACE(c.reserved);
        TestBmp source = Grey(c.reserved);
        source.width = 6;
        SavedImage image(source);
        const std::vector<uint8_t> &out = image.saved;
        // 1078 is 54 header bytes plus 256 palette entries of 4 bytes each; each 6-byte grey row
        // is padded to 8, over 3 rows.
        ASSERT_EQ(out.size(), 1078u + 8u * 3u);
        EXPECT_EQ(U32At(out, 2), 1078u + 24u);
        EXPECT_EQ(U32At(out, 6), c.written);
        EXPECT_EQ(U32At(out, 10), 1078u);
        // The colours-used field states all 256 entries.
        EXPECT_EQ(U32At(out, 46), 256u);
        EXPECT_EQ(out[28], 8);
        const std::vector<uint8_t> palette = TestBmp::GreyPalette();
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 54, out.begin() + 1078), palette);

        // Read back by a second camera.
        TempDir again;
        WriteFile(again / "back.bmp", out);
        FileCamera camera(again.path());
        eZEM_PIXEL_ORDER order;
        ASSERT_EQ(ZEM_get_pixel_order(&order), 0u);
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(PlayOne(camera), source.ExpectedImage(0, 0, 6, 3, 1));
    }
}

TEST(BitmapWriter, SavesOnlyTheAreaOfInterest) {
    TestBmp source;
    source.width = 8;
    source.height = 6;
    SavedImage image(
        source, [] { ASSERT_EQ(ZEM_set_scan_param(2, 1, 3, 4, 1, ZEM_PIXEL_TYPE_RGB_24), 0u); });
    // 3 pixels of 3 bytes are padded to 12-byte rows, over 4 rows.
    ASSERT_EQ(image.saved.size(), 54u + 12u * 4u);
    EXPECT_EQ(U32At(image.saved, 18), 3u);
    EXPECT_EQ(U32At(image.saved, 22), 4u);
    TempDir again;
    WriteFile(again / "back.bmp", image.saved);
    FileCamera camera(again.path());
    // The saved file holds only the area, so reading it back matches the source cut at (2, 1).
    EXPECT_EQ(PlayOne(camera), source.ExpectedImage(2, 1, 3, 4, 3));
}

TEST(BitmapWriter, RefusesToSaveWithoutBuffersOrAFile) {
    TempDir dir;
    WriteFile(dir / "a.bmp", TestBmp().Bytes());
    FileCamera camera(dir.path());
    UINT8 pixels[36] = {};
    ZEM_IMAGE foreign(pixels, 0);
    // A buffer the camera never handed out, passed before any acquisition, is refused.
    EXPECT_EQ(ZEM_save_image(&foreign, (dir / "x.bmp").c_str()), 100u);
    EXPECT_EQ(LastError(), "GenAPICamera::ZEM_save_image(): acquisition is not running");

    const UINT8 *buffer = camera.Alloc();
    ASSERT_NE(buffer, nullptr);
    ZEM_IMAGE image(buffer, 0);
    // A path into a directory that does not exist fails when the file is opened.
    EXPECT_EQ(ZEM_save_image(&image, (dir / "no/such/x.bmp").c_str()), 100u);
    EXPECT_EQ(LastError(), "BitmapLoader::SaveImageToFile(): error opening the file for writing");
    EXPECT_EQ(ZEM_save_image(&image, nullptr), 100u);
    EXPECT_EQ(LastError(), "GenAPICamera::ZEM_save_image(): no file name given");
}

} // namespace
