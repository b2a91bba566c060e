// BitmapLoader: the image format of a BMP file, loading its pixels, and writing BMP files.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ZEM_CameraInterface.h"

namespace ZEM {

class BitmapSource;

// The part of a format that one load uses: the area of interest and the
// output pixel size. The file camera takes it under its lock and loads
// without the lock.
struct BitmapArea {
    UINT32 x = 0;
    UINT32 y = 0;
    UINT32 width = 0;
    UINT32 height = 0;
    UINT32 outputBytesPerPixel = 0;
};

// Reads and writes uncompressed Windows BMP files (14-byte file header,
// information header of at least 40 bytes, little-endian): 8-bit with a
// palette, 24-bit and 32-bit. A format is read from the header of a first
// file; every later file of the same size and depth loads into buffers of
// the format's area of interest and output pixel type. 8-bit grey files carry
// the Bayer pixel order in the file header's reserved words.
//
// Every field that sizes a read is checked against the real size of the file:
// a hostile or truncated file fails with a std::runtime_error and is never
// read beyond its end. Files are read by offset, not mapped: a file that
// another program shortens or rewrites while it loads fails with a
// std::runtime_error too, never with a signal.
//
// Reentrant: one object must not be changed (ReadHeader, SetAOI) while
// another thread uses it; the const operations may run concurrently.
class BitmapLoader {
public:
    // Fills this format from the header of the file at path. swapRedBlue
    // makes colour output red first; allowGrey turns an 8-bit file with a grey
    // ramp palette into ZEM_PIXEL_TYPE_Y_8. The area of interest becomes the
    // whole image. On failure the format is unchanged.
    void ReadHeader(const std::string &path, bool swapRedBlue, bool allowGrey);
    // The same for a file already in memory; name appears in failure texts.
    void ReadHeaderFromMemory(const UINT8 *data, std::size_t size, const std::string &name,
                              bool swapRedBlue, bool allowGrey);

    // Loads the pixels of the file at path into destination, which holds
    // ImageBytes() bytes, with the format's own area of interest. A file that
    // is written while it loads fails with "Bitmap file changed while it was
    // read: " and its path (the buffer then holds a mix of both).
    void LoadImage(const std::string &path, UINT8 *destination) const;
    // Loads with an area taken earlier by Area() (the format may have moved
    // its origin since).
    void LoadImage(const std::string &path, UINT8 *destination, const BitmapArea &area) const;
    void LoadImageFromMemory(const UINT8 *data, std::size_t size, const std::string &name,
                             UINT8 *destination, const BitmapArea &area) const;

    // Sets the area of interest and the output pixel type. A failed range
    // check changes nothing; a refused pixel type keeps the new area.
    void SetAOI(UINT32 x, UINT32 y, UINT32 width, UINT32 height, eZEM_PIXEL_TYPE pixelType);

    // Writes width x height pixels of the given type as a BMP file (an
    // existing file is truncated). swapRedBlue exchanges bytes 0 and 2 of each
    // colour pixel, so red-first buffers become blue-first BMP pixels.
    static void SaveImageToFile(const std::string &path, UINT32 width, UINT32 height,
                                eZEM_PIXEL_TYPE pixelType, eZEM_PIXEL_ORDER pixelOrder,
                                const UINT8 *pixels, bool swapRedBlue);

    BitmapArea Area() const;
    // Bytes of one output image: output bytes per pixel x area width x height.
    std::size_t ImageBytes() const;

    UINT32 Width() const { return width_; }
    UINT32 Height() const { return height_; }
    UINT32 AreaX() const { return areaX_; }
    UINT32 AreaY() const { return areaY_; }
    UINT32 AreaWidth() const { return areaWidth_; }
    UINT32 AreaHeight() const { return areaHeight_; }
    eZEM_PIXEL_TYPE PixelType() const { return pixelType_; }
    eZEM_PIXEL_ORDER PixelOrder() const { return pixelOrder_; }
    bool BottomUp() const { return bottomUp_; }
    bool Grey() const { return grey_; }

private:
    static constexpr UINT32 kPaletteEntries = 256;

    void ReadHeaderFrom(BitmapSource &source, const std::string &name, bool swapRedBlue,
                        bool allowGrey);
    void LoadImageFrom(BitmapSource &source, const std::string &name, UINT8 *destination,
                       const BitmapArea &area) const;

    // 256 entries of 4 bytes when the file has a colour palette (entries the
    // file does not define are black), else empty.
    std::vector<UINT8> palette_;
    UINT32 outputBytesPerPixel_ = 4;
    UINT32 paletteSize_ = 0;
    UINT32 fileBytesPerPixel_ = 0;
    UINT32 rowPadding_ = 0;
    UINT32 areaX_ = 0;
    UINT32 areaY_ = 0;
    UINT32 width_ = 0;
    UINT32 height_ = 0;
    UINT32 areaWidth_ = 0;
    UINT32 areaHeight_ = 0;
    eZEM_PIXEL_TYPE pixelType_ = ZEM_PIXEL_TYPE_RGB_24;
    eZEM_PIXEL_ORDER pixelOrder_ = ZEM_PIXEL_ORDER_RGB;
    bool bottomUp_ = true;
    bool swapRedBlue_ = false;
    bool grey_ = false;
};

} // namespace ZEM
