// BitmapLoader: the image format of a BMP file, loading its pixels, and writing BMP files.
#include "bmp/bitmap_loader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "bmp/pixel_rows.h"
#include "bmp/read_only_file.h"
#include "pixel_type.h"

namespace ZEM {

namespace {

// File layout: 14-byte file header, then the information header.
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kHeaderSize = 54; // file header + 40-byte information header
constexpr UINT32 kInfoHeaderSize = 40;
constexpr std::size_t kSignatureOffset = 0;
constexpr std::size_t kFileSizeOffset = 2;
constexpr std::size_t kReservedOffset = 6;
constexpr std::size_t kDataOffsetOffset = 10;
constexpr std::size_t kInfoSizeOffset = 14;
constexpr std::size_t kWidthOffset = 18;
constexpr std::size_t kHeightOffset = 22;
constexpr std::size_t kPlanesOffset = 26;
constexpr std::size_t kBitsOffset = 28;
constexpr std::size_t kCompressionOffset = 30;
constexpr std::size_t kImageSizeOffset = 34;
constexpr std::size_t kColoursUsedOffset = 46;
constexpr std::size_t kPaletteBytes = 256 * 4;

constexpr UINT32 kCompressionNone = 0;      // BI_RGB
constexpr UINT32 kCompressionBitFields = 3; // BI_BITFIELDS: read as blue, green, red, fourth byte

// 8-bit files carry the pixel order as this base plus the order value.
constexpr UINT32 kPixelOrderBase = 0xB23F8A20u;
constexpr UINT8 kPaddingByte = 0xFF;

constexpr const char *kFiletypeNotSupported = "Bitmap filetype is not supported";
constexpr const char *kPixelFormatNotSupported = "Bitmap pixel format not supported";
constexpr const char *kPixelTypeNotSupported = "Bitmap pixel type not supported";
constexpr const char *kSaveTypeNotSupported =
    "BitmapLoader::SaveImageToFile(): the pixel type is not supported";

UINT32 ReadU32(const UINT8 *p) {
    return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}
uint16_t ReadU16(const UINT8 *p) { return uint16_t(p[0] | p[1] << 8); }
void WriteU32(UINT8 *p, UINT32 v) {
    p[0] = UINT8(v);
    p[1] = UINT8(v >> 8);
    p[2] = UINT8(v >> 16);
    p[3] = UINT8(v >> 24);
}
void WriteU16(UINT8 *p, uint16_t v) {
    p[0] = UINT8(v);
    p[1] = UINT8(v >> 8);
}

// The header fields the reader uses, decoded from the first 54 bytes.
struct HeaderFields {
    UINT32 reserved;
    UINT32 dataOffset;
    UINT32 infoSize;
    int32_t width;
    int32_t height;
    uint16_t bitsPerPixel;
    UINT32 compression;
    UINT32 coloursUsed;
};

std::runtime_error Truncated(const std::string &name) {
    return std::runtime_error("Bitmap file is truncated: " + name);
}

// Checks the signature and the header's length and decodes it.
HeaderFields DecodeHeader(const UINT8 *data, std::size_t size, const std::string &name) {
    if (size < 2 || data[kSignatureOffset] != 'B' || data[kSignatureOffset + 1] != 'M')
        throw std::runtime_error(kFiletypeNotSupported);
    if (size < kHeaderSize)
        throw Truncated(name);
    HeaderFields h;
    h.reserved = ReadU32(data + kReservedOffset);
    h.dataOffset = ReadU32(data + kDataOffsetOffset);
    h.infoSize = ReadU32(data + kInfoSizeOffset);
    h.width = int32_t(ReadU32(data + kWidthOffset));
    h.height = int32_t(ReadU32(data + kHeightOffset));
    h.bitsPerPixel = ReadU16(data + kBitsOffset);
    h.compression = ReadU32(data + kCompressionOffset);
    h.coloursUsed = ReadU32(data + kColoursUsedOffset);
    return h;
}

bool CompressionSupported(const HeaderFields &h) {
    return h.compression == kCompressionNone ||
           (h.compression == kCompressionBitFields && h.bitsPerPixel == 32);
}

// Bytes of one file row: the pixels rounded up to a multiple of 4 bytes.
uint64_t RowStride(uint64_t bitsPerPixel, uint64_t width) {
    return (bitsPerPixel * width + 31) / 32 * 4;
}

// Throws unless the pixel rows lie inside the file.
void CheckPixelDataInside(const HeaderFields &h, uint64_t stride, uint64_t height, std::size_t size,
                          const std::string &name) {
    if (uint64_t(h.dataOffset) + stride * height > size)
        throw Truncated(name);
}

std::string Format(const char *format, unsigned long long a, unsigned long long b) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

} // namespace

// Where a format's bytes come from: a file read by offset, or bytes in memory.
class BitmapSource {
public:
    virtual ~BitmapSource() = default;
    virtual std::size_t Size() const = 0;
    // Reads up to length bytes at offset; fewer where the source ends.
    virtual std::size_t ReadAt(uint64_t offset, UINT8 *destination, std::size_t length) = 0;
    // Fills every piece (ascending file order); false when the source ends first.
    virtual bool ReadPieces(const FilePiece *pieces, std::size_t count) = 0;
};

namespace {

class FileSource final : public BitmapSource {
public:
    explicit FileSource(ReadOnlyFile &file) : file_(file) {}
    std::size_t Size() const override { return file_.Size(); }
    std::size_t ReadAt(uint64_t offset, UINT8 *destination, std::size_t length) override {
        return file_.ReadAt(offset, destination, length);
    }
    bool ReadPieces(const FilePiece *pieces, std::size_t count) override {
        return file_.ReadPieces(pieces, count);
    }

private:
    ReadOnlyFile &file_;
};

class MemorySource final : public BitmapSource {
public:
    MemorySource(const UINT8 *data, std::size_t size) : data_(data), size_(size) {}
    std::size_t Size() const override { return size_; }
    std::size_t ReadAt(uint64_t offset, UINT8 *destination, std::size_t length) override {
        if (offset >= size_)
            return 0;
        length = std::min<uint64_t>(length, size_ - offset);
        std::memcpy(destination, data_ + offset, length);
        return length;
    }
    bool ReadPieces(const FilePiece *pieces, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i)
            if (ReadAt(pieces[i].offset, pieces[i].destination, pieces[i].length) !=
                pieces[i].length)
                return false;
        return true;
    }

private:
    const UINT8 *data_;
    std::size_t size_;
};

// The header at the start of the source, checked and decoded.
HeaderFields ReadHeaderFields(BitmapSource &source, const std::string &name) {
    UINT8 header[kHeaderSize];
    return DecodeHeader(header, source.ReadAt(0, header, std::min(source.Size(), kHeaderSize)),
                        name);
}

// A file written while it was read leaves bytes of both versions behind.
void CheckUnchanged(const ReadOnlyFile &file, const std::string &path) {
    if (!file.Unchanged())
        throw std::runtime_error("Bitmap file changed while it was read: " + path);
}

// Rows are read this many bytes at a time into memory that stays in the cache (a part of the
// buffer, or a scratch area reused for the whole image) and put in place from there while they
// are still in it.
constexpr std::size_t kChunkBytes = 128 * 1024;
// Rows read straight into place are planned this many at a time: enough for the largest reads
// the file takes in one system call.
constexpr std::size_t kDirectChunkRows = 4096;

} // namespace

void BitmapLoader::ReadHeader(const std::string &path, bool swapRedBlue, bool allowGrey) {
    ReadOnlyFile file(path, "Failed to open the file: ");
    FileSource source(file);
    BitmapLoader format;
    format.ReadHeaderFrom(source, path, swapRedBlue, allowGrey);
    CheckUnchanged(file, path);
    *this = std::move(format);
}

void BitmapLoader::ReadHeaderFromMemory(const UINT8 *data, std::size_t size,
                                        const std::string &name, bool swapRedBlue, bool allowGrey) {
    MemorySource source(data, size);
    ReadHeaderFrom(source, name, swapRedBlue, allowGrey);
}

void BitmapLoader::ReadHeaderFrom(BitmapSource &source, const std::string &name, bool swapRedBlue,
                                  bool allowGrey) {
    BitmapLoader format; // replaces *this only when complete
    format.swapRedBlue_ = swapRedBlue;

    const std::size_t size = source.Size();
    const HeaderFields h = ReadHeaderFields(source, name);
    // Smaller (OS/2) information headers lay out width and height differently.
    if (h.infoSize < kInfoHeaderSize)
        throw std::runtime_error(kFiletypeNotSupported);
    if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN)
        throw std::runtime_error("Bitmap image size is not supported: " + name);
    format.bottomUp_ = h.height > 0;
    format.width_ = UINT32(h.width);
    format.height_ = UINT32(h.height > 0 ? h.height : -h.height);

    if (h.bitsPerPixel != 8 && h.bitsPerPixel != 24 && h.bitsPerPixel != 32)
        throw std::runtime_error(kPixelFormatNotSupported);
    if (!CompressionSupported(h))
        throw std::runtime_error("Bitmap compression is not supported");

    format.fileBytesPerPixel_ = h.bitsPerPixel / 8u;
    const uint64_t stride = RowStride(h.bitsPerPixel, format.width_);
    format.rowPadding_ = UINT32(stride - uint64_t(format.width_) * format.fileBytesPerPixel_);
    CheckPixelDataInside(h, stride, format.height_, size, name);

    if (h.bitsPerPixel == 8) {
        if (h.coloursUsed == 0)
            throw std::runtime_error(kPixelTypeNotSupported);
        if (h.coloursUsed > kPaletteEntries)
            throw std::runtime_error("Bitmap palette size is not supported");
        // The palette follows the information header, whatever its size.
        const uint64_t paletteOffset = kFileHeaderSize + uint64_t(h.infoSize);
        const uint64_t paletteBytes = uint64_t(h.coloursUsed) * 4;
        UINT8 palette[kPaletteBytes];
        if (paletteOffset + paletteBytes > size ||
            source.ReadAt(paletteOffset, palette, paletteBytes) != paletteBytes)
            throw Truncated(name);

        bool greyRamp = true;
        for (UINT32 i = 0; i < h.coloursUsed && greyRamp; ++i)
            greyRamp = palette[4 * i] == i && palette[4 * i + 1] == i && palette[4 * i + 2] == i;

        if (greyRamp && allowGrey) {
            format.pixelType_ = ZEM_PIXEL_TYPE_Y_8;
            format.grey_ = true;
            const UINT32 order = h.reserved - kPixelOrderBase;
            format.pixelOrder_ = order >= ZEM_PIXEL_ORDER_RG && order <= ZEM_PIXEL_ORDER_GB
                                     ? static_cast<eZEM_PIXEL_ORDER>(order)
                                     : ZEM_PIXEL_ORDER_Y;
        } else {
            format.pixelType_ = ZEM_PIXEL_TYPE_RGBX_32;
            format.pixelOrder_ = ZEM_PIXEL_ORDER_RGB;
            format.paletteSize_ = UINT32(paletteBytes);
            format.palette_.assign(kPaletteBytes, 0);
            std::memcpy(format.palette_.data(), palette, paletteBytes);
            if (swapRedBlue)
                for (UINT32 i = 0; i < h.coloursUsed; ++i)
                    std::swap(format.palette_[4 * i], format.palette_[4 * i + 2]);
        }
    } else {
        // A colour table in a 24- or 32-bit file is only a display hint; the
        // pixels carry their colours themselves.
        format.pixelOrder_ = ZEM_PIXEL_ORDER_RGB;
        format.pixelType_ = h.bitsPerPixel == 32 ? ZEM_PIXEL_TYPE_RGBX_32 : ZEM_PIXEL_TYPE_RGB_24;
    }
    format.outputBytesPerPixel_ = BytesPerPixel(format.pixelType_);

    format.SetAOI(0, 0, format.width_, format.height_, format.pixelType_);
    *this = std::move(format);
}

void BitmapLoader::SetAOI(UINT32 x, UINT32 y, UINT32 width, UINT32 height,
                          eZEM_PIXEL_TYPE pixelType) {
    // Sums in 64 bits: a 32-bit sum could wrap round and pass the check.
    if (uint64_t(x) + width > width_)
        throw std::runtime_error(
            Format("AOI width is outside of the image range : %llu maximum width is %llu",
                   uint64_t(x) + width, width_));
    if (uint64_t(y) + height > height_)
        throw std::runtime_error(
            Format("AOI height is outside of the image range : %llu maximum height is %llu",
                   uint64_t(y) + height, height_));
    areaX_ = x;
    areaY_ = y;
    areaWidth_ = width;
    areaHeight_ = height;

    const int requested = pixelType;
    char text[96];
    switch (pixelType_) {
    case ZEM_PIXEL_TYPE_Y_8:
        if (pixelType != ZEM_PIXEL_TYPE_Y_8) {
            std::snprintf(text, sizeof text,
                          "Can't change pixel type from ZEM_PIXEL_TYPE_8_Y to [%i]", requested);
            throw std::runtime_error(text);
        }
        break;
    case ZEM_PIXEL_TYPE_RGB_24:
    case ZEM_PIXEL_TYPE_RGBX_32:
        if (pixelType == ZEM_PIXEL_TYPE_RGB_24 || pixelType == ZEM_PIXEL_TYPE_RGBX_32) {
            outputBytesPerPixel_ = BytesPerPixel(pixelType);
        } else {
            std::snprintf(text, sizeof text, "Can't change pixel type from %s to [%i]",
                          pixelType_ == ZEM_PIXEL_TYPE_RGB_24 ? "ZEM_PIXEL_TYPE_RGB"
                                                              : "ZEM_PIXEL_TYPE_RGBX_32",
                          requested);
            throw std::runtime_error(text);
        }
        pixelType_ = pixelType;
        break;
    default:
        std::snprintf(text, sizeof text, "Can't change pixel type to [%i]", requested);
        throw std::runtime_error(text);
    }
}

BitmapArea BitmapLoader::Area() const {
    BitmapArea area;
    area.x = areaX_;
    area.y = areaY_;
    area.width = areaWidth_;
    area.height = areaHeight_;
    area.outputBytesPerPixel = outputBytesPerPixel_;
    return area;
}

std::size_t BitmapLoader::ImageBytes() const {
    // Bounded by the file's size (every pixel has at least one file byte),
    // so it fits in 64 bits.
    return std::size_t(outputBytesPerPixel_) * areaWidth_ * areaHeight_;
}

void BitmapLoader::LoadImage(const std::string &path, UINT8 *destination) const {
    LoadImage(path, destination, Area());
}

void BitmapLoader::LoadImage(const std::string &path, UINT8 *destination,
                             const BitmapArea &area) const {
    ReadOnlyFile file(path);
    FileSource source(file);
    LoadImageFrom(source, path, destination, area);
    CheckUnchanged(file, path);
}

void BitmapLoader::LoadImageFromMemory(const UINT8 *data, std::size_t size, const std::string &name,
                                       UINT8 *destination, const BitmapArea &area) const {
    MemorySource source(data, size);
    LoadImageFrom(source, name, destination, area);
}

void BitmapLoader::LoadImageFrom(BitmapSource &source, const std::string &name, UINT8 *destination,
                                 const BitmapArea &area) const {
    const std::size_t size = source.Size();
    const HeaderFields h = ReadHeaderFields(source, name);
    const int64_t expectedHeight = bottomUp_ ? int64_t(height_) : -int64_t(height_);
    if (h.width != int64_t(width_) || h.height != expectedHeight ||
        h.bitsPerPixel != fileBytesPerPixel_ * 8 || !CompressionSupported(h))
        throw std::runtime_error("Image is not in the same format as has been initialized: " +
                                 name);

    const uint64_t stride = uint64_t(width_) * fileBytesPerPixel_ + rowPadding_;
    CheckPixelDataInside(h, stride, height_, size, name);
    if (uint64_t(area.x) + area.width > width_ || uint64_t(area.y) + area.height > height_ ||
        area.outputBytesPerPixel == 0 || area.outputBytesPerPixel > 4)
        throw std::runtime_error(
            "BitmapLoader::LoadImage(): area of interest is outside of the image");

    if (area.width == 0 || area.height == 0)
        return;

    const std::size_t outBytes = area.outputBytesPerPixel;
    const std::size_t fileBytes = fileBytesPerPixel_;
    const std::size_t outRow = outBytes * area.width;
    // The area's rows lie one after the other in the file, k = 0 first: the
    // image's lowest row of the area for bottom-up files.
    const uint64_t firstFileRow =
        bottomUp_ ? uint64_t(height_) - area.y - area.height : uint64_t(area.y);
    const uint64_t areaStart = uint64_t(h.dataOffset) + uint64_t(area.x) * fileBytes;
    const std::size_t pieceBytes = std::size_t(area.width) * fileBytes;
    const auto fileOffset = [&](uint64_t k) { return areaStart + (firstFileRow + k) * stride; };
    const auto outputRow = [&](uint64_t k) {
        return destination + (bottomUp_ ? area.height - 1 - k : k) * outRow;
    };

    const bool swap = swapRedBlue_ && !grey_;
    const std::size_t chunkRows = std::max<std::size_t>(1, kChunkBytes / pieceBytes);
    if (palette_.empty() && fileBytes == outBytes && stride == pieceBytes) {
        // Whole rows without padding: the area's rows are one stretch of the file, and its
        // chunks are read straight into the part of the buffer they fill, in one system call
        // each and in file order; there the rows of a bottom-up file change places and colour
        // pixels exchange red and blue while the chunk is in the cache. Reading each row into
        // its own place instead costs the kernel a copy per row, and converting in a second
        // pass over the buffer, or from a scratch area into it, costs more than this.
        const std::size_t swapBytes = swap ? fileBytes : 0;
        for (UINT32 first = 0; first < area.height;) {
            const UINT32 rows = UINT32(std::min<uint64_t>(chunkRows, area.height - first));
            UINT8 *const chunk = bottomUp_ ? outputRow(first + rows - 1) : outputRow(first);
            const FilePiece piece = {fileOffset(first), chunk, rows * outRow};
            if (!source.ReadPieces(&piece, 1))
                throw Truncated(name);
            if (bottomUp_) {
                for (UINT32 j = 0; j < rows / 2; ++j)
                    ExchangeRows(chunk + j * outRow, chunk + (rows - 1 - j) * outRow, outRow,
                                 swapBytes);
                if (swap && rows % 2 != 0)
                    SwapRedBlue(chunk + rows / 2 * outRow, chunk + rows / 2 * outRow, area.width,
                                fileBytes);
            } else if (swap) {
                SwapRedBlue(chunk, chunk, std::size_t(rows) * area.width, fileBytes);
            }
            first += rows;
        }
        return;
    }
    if (palette_.empty() && fileBytes == outBytes && !swap) {
        // Rows with gaps between them in the file: each is read into its own place. A bounded
        // number of rows per step: a plan of every row of a tall, narrow image would take many
        // times the memory of the image itself.
        std::vector<FilePiece> pieces(std::min<std::size_t>(area.height, kDirectChunkRows));
        for (UINT32 first = 0; first < area.height;) {
            const UINT32 rows = UINT32(std::min<uint64_t>(pieces.size(), area.height - first));
            for (UINT32 j = 0; j < rows; ++j)
                pieces[j] = {fileOffset(first + j), outputRow(first + j), pieceBytes};
            if (!source.ReadPieces(pieces.data(), rows))
                throw Truncated(name);
            first += rows;
        }
        return;
    }

    // Rows with gaps that need converting (red and blue exchanged, a palette, or 24 and 32
    // bits): a few rows at a time go through a scratch area that stays in the cache.
    const std::unique_ptr<UINT8[]> scratch(new UINT8[chunkRows * pieceBytes]);
    std::vector<FilePiece> pieces(chunkRows);
    for (UINT32 first = 0; first < area.height;) {
        const UINT32 rows = UINT32(std::min<uint64_t>(chunkRows, area.height - first));
        for (UINT32 j = 0; j < rows; ++j)
            pieces[j] = {fileOffset(first + j), scratch.get() + j * pieceBytes, pieceBytes};
        if (!source.ReadPieces(pieces.data(), rows))
            throw Truncated(name);
        for (UINT32 j = 0; j < rows; ++j) {
            const UINT8 *in = scratch.get() + j * pieceBytes;
            UINT8 *out = outputRow(first + j);
            if (!palette_.empty()) {
                // Index bytes select 4-byte entries; the table has all 256.
                for (UINT32 p = 0; p < area.width; ++p)
                    std::memcpy(out + p * outBytes, &palette_[std::size_t(in[p]) * 4], outBytes);
                continue;
            }
            if (fileBytes == outBytes) {
                SwapRedBlue(in, out, area.width, fileBytes);
                continue;
            }
            for (UINT32 p = 0; p < area.width; ++p, in += fileBytes, out += outBytes) {
                out[0] = swap ? in[2] : in[0];
                out[1] = in[1];
                out[2] = swap ? in[0] : in[2];
                // A 24-bit file leaves the fourth byte of a 4-byte output pixel as it was.
            }
        }
        first += rows;
    }
}

void BitmapLoader::SaveImageToFile(const std::string &path, UINT32 width, UINT32 height,
                                   eZEM_PIXEL_TYPE pixelType, eZEM_PIXEL_ORDER pixelOrder,
                                   const UINT8 *pixels, bool swapRedBlue) {
    // 16-bit grey has no BMP form.
    const UINT32 bytesPerPixel = pixelType == ZEM_PIXEL_TYPE_Y_16 ? 0 : BytesPerPixel(pixelType);
    if (bytesPerPixel == 0)
        throw std::runtime_error(kSaveTypeNotSupported);
    const bool grey = bytesPerPixel == 1;
    if (grey)
        swapRedBlue = false;
    const UINT32 dataOffset = UINT32(kHeaderSize + (grey ? kPaletteBytes : 0));
    const uint64_t rowBytes = uint64_t(width) * bytesPerPixel;
    const uint64_t stride = RowStride(uint64_t(bytesPerPixel) * 8, width);
    const uint64_t imageSize = stride * height;
    if (width > uint64_t(INT32_MAX) || height > uint64_t(INT32_MAX) ||
        imageSize + dataOffset > UINT32_MAX)
        throw std::runtime_error("BitmapLoader::SaveImageToFile(): the image is too large");

    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "wbe"),
                                                          &std::fclose);
    if (!file)
        throw std::runtime_error(
            "BitmapLoader::SaveImageToFile(): error opening the file for writing");

    UINT8 header[kHeaderSize] = {};
    header[kSignatureOffset] = 'B';
    header[kSignatureOffset + 1] = 'M';
    WriteU32(header + kFileSizeOffset, UINT32(imageSize + dataOffset));
    WriteU32(header + kReservedOffset, UINT32(pixelOrder) + kPixelOrderBase);
    WriteU32(header + kDataOffsetOffset, dataOffset);
    WriteU32(header + kInfoSizeOffset, kInfoHeaderSize);
    WriteU32(header + kWidthOffset, width);
    WriteU32(header + kHeightOffset, height);
    WriteU16(header + kPlanesOffset, 1);
    WriteU16(header + kBitsOffset, uint16_t(bytesPerPixel * 8));
    WriteU32(header + kImageSizeOffset, UINT32(imageSize));
    WriteU32(header + kColoursUsedOffset, grey ? kPaletteEntries : 0);

    bool ok = std::fwrite(header, sizeof header, 1, file.get()) == 1;
    if (ok && grey) {
        UINT8 palette[kPaletteBytes];
        for (UINT32 i = 0; i < kPaletteEntries; ++i) {
            palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = UINT8(i);
            palette[4 * i + 3] = 0;
        }
        ok = std::fwrite(palette, sizeof palette, 1, file.get()) == 1;
    }

    std::vector<UINT8> row(stride, kPaddingByte);
    for (uint64_t r = height; ok && r-- > 0;) {
        if (rowBytes > 0)
            std::memcpy(row.data(), pixels + r * rowBytes, rowBytes);
        if (swapRedBlue)
            for (uint64_t p = 0; p < rowBytes; p += bytesPerPixel)
                std::swap(row[p], row[p + 2]);
        ok = std::fwrite(row.data(), 1, stride, file.get()) == stride;
    }
    // Closing flushes; a failing flush means the file is incomplete.
    if (std::fclose(file.release()) != 0)
        ok = false;
    if (!ok)
        throw std::runtime_error("BitmapLoader::SaveImageToFile(): error writing the file");
}

} // namespace ZEM
