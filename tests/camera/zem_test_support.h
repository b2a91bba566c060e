// Test support for the camera library: temporary directories, an independent BMP writer, camera
// fixtures.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZEM_CameraInterface.h"

namespace zemtest {

// A fresh directory per test, removed with everything in it.
class TempDir {
public:
    // Uses TMPDIR when it is set and not empty, and /tmp otherwise. mkdtemp replaces XXXXXX in
    // place, so it needs a writable, NUL-terminated copy of the pattern.
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zemtest.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = buffer.data();
    }
    // Removes the directory and its contents. Errors are ignored, so the destructor never throws.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted because two copies would each remove the same directory.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Joins the directory and a file name with "/" into a plain string path.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Replaces any existing file. Throws if the open or the write left the stream failed.
inline void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// Reads four bytes little-endian. For example, 01 02 00 00 gives 0x0201 = 513. at() throws past
// the end.
inline uint32_t U32At(const std::vector<uint8_t> &bytes, std::size_t offset) {
    return uint32_t(bytes.at(offset)) | uint32_t(bytes.at(offset + 1)) << 8 |
           uint32_t(bytes.at(offset + 2)) << 16 | uint32_t(bytes.at(offset + 3)) << 24;
}

// Writes little-endian into bytes that already exist. at() throws rather than growing the vector.
inline void PutU32(std::vector<uint8_t> &bytes, std::size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + i) = uint8_t(value >> (8 * i));
}

inline void PutU16(std::vector<uint8_t> &bytes, std::size_t offset, uint16_t value) {
    bytes.at(offset) = uint8_t(value);
    bytes.at(offset + 1) = uint8_t(value >> 8);
}

// File-order byte b of the pixel at image column x, image row y (row 0 at the top).
inline uint8_t DefaultPixel(int seed, int x, int y, int b) {
    // Arithmetic wraps modulo 256. For example, seed 1, x 2, y 0, b 1 gives 31 + 14 + 0 + 29 = 74.
    return uint8_t(seed * 31 + x * 7 + y * 13 + b * 29);
}

// Builds BMP files byte by byte, independently of the library's writer.
struct TestBmp {
    int32_t width = 4;
    int32_t height = 3; // negative: rows stored top-down
    uint16_t bits = 24;
    uint32_t reserved = 0;
    uint32_t compression = 0;
    // The size of the info header. It decides where the palette and the default data offset start.
    uint32_t infoSize = 40;
    std::vector<uint8_t> palette;        // 4-byte entries blue, green, red, 0
    std::optional<uint32_t> coloursUsed; // default: palette entries
    std::optional<uint32_t> dataOffset;  // default: right after the palette
    int seed = 0;
    std::function<uint8_t(int x, int y, int b)> pixel; // default: DefaultPixel(seed, ...)

    // Built once: Expected() compares with it for every pixel.
    static const std::vector<uint8_t> &GreyPalette() {
        // A 256-entry palette whose entry i is (i, i, i, 0). Expected() compares a file's palette
        // with it to tell grey files.
        static const std::vector<uint8_t> palette = [] {
            std::vector<uint8_t> p;
            for (int i = 0; i < 256; ++i)
                p.insert(p.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
            return p;
        }();
        return palette;
    }

    uint8_t PixelByte(int x, int y, int b) const {
        return pixel ? pixel(x, y, b) : DefaultPixel(seed, x, y, b);
    }

    // Rows are padded to whole 4-byte words. For example, 24 bits × width 6 = 144 bits becomes
    // (144 + 31) / 32 × 4 = 20 bytes: 18 of pixels and 2 of padding.
    std::size_t Stride() const { return (std::size_t(bits) * std::size_t(width) + 31) / 32 * 4; }

    // Writes the 14-byte file header and the info header first. Then come the palette and padding
    // up to the data offset, then the rows. The file size is written last, once it is known.
    std::vector<uint8_t> Bytes() const {
        const int rows = height < 0 ? -height : height;
        // By default the data starts right after the headers and palette. An explicit dataOffset
        // may place it later, or earlier so that it overlaps the palette.
        const std::size_t offset = dataOffset.value_or(uint32_t(14 + infoSize + palette.size()));
        std::vector<uint8_t> out(14 + infoSize, 0);
        out[0] = 'B';
        out[1] = 'M';
        PutU32(out, 6, reserved);
        PutU32(out, 10, uint32_t(offset));
        PutU32(out, 14, infoSize);
        PutU32(out, 18, uint32_t(width));
        PutU32(out, 22, uint32_t(height));
        PutU16(out, 26, 1);
        PutU16(out, 28, bits);
        PutU32(out, 30, compression);
        // The image size field is stride × rows, padding included.
        PutU32(out, 34, uint32_t(Stride() * rows));
        PutU32(out, 46, coloursUsed.value_or(uint32_t(palette.size() / 4)));
        out.insert(out.end(), palette.begin(), palette.end());
        // Pads with zeros up to the offset, or cuts the buffer back if the offset is smaller than
        // the palette's end.
        out.resize(offset, 0);
        const int bytesPerPixel = bits / 8;
        for (int stored = 0; stored < rows; ++stored) {
            // With a positive height the rows are stored bottom-up. With 3 rows, stored row 0 is
            // image row 2.
            const int y = height > 0 ? rows - 1 - stored : stored;
            std::vector<uint8_t> row(Stride(), 0);
            for (int x = 0; x < width; ++x)
                for (int b = 0; b < bytesPerPixel; ++b)
                    row[std::size_t(x) * bytesPerPixel + b] = PixelByte(x, y, b);
            out.insert(out.end(), row.begin(), row.end());
        }
        PutU32(out, 2, uint32_t(out.size()));
        return out;
    }

    // The library's output pixel at (x, y): red first for colour files.
    std::vector<uint8_t> Expected(int x, int y, int outputBytes) const {
        // An 8-bit file without a palette is delivered as its index byte.
        if (bits == 8 && palette.empty())
            return {PixelByte(x, y, 0)};
        if (bits == 8) {
            const uint8_t index = PixelByte(x, y, 0);
            const bool grey = palette == GreyPalette();
            if (grey)
                return {index};
            std::vector<uint8_t> entry(4, 0);
            // An index past the palette's end gives zeros. Otherwise the entry is reordered to
            // red, green, blue and its fourth byte, then cut to outputBytes.
            if (std::size_t(index) * 4 + 3 < palette.size())
                entry = {palette[index * 4 + 2], palette[index * 4 + 1], palette[index * 4],
                         palette[index * 4 + 3]};
            entry.resize(outputBytes);
            return entry;
        }
        // File bytes are blue, green, red, so they are reversed here. The fourth output byte is
        // the file's fourth byte for 32-bit files, and 0 otherwise.
        std::vector<uint8_t> p = {PixelByte(x, y, 2), PixelByte(x, y, 1), PixelByte(x, y, 0)};
        if (outputBytes == 4)
            p.push_back(bits == 32 ? PixelByte(x, y, 3) : 0);
        return p;
    }

    // A whole expected output image for an area.
    std::vector<uint8_t> ExpectedImage(int x0, int y0, int w, int h, int outputBytes) const {
        std::vector<uint8_t> image;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) {
                const auto p = Expected(x, y, outputBytes);
                image.insert(image.end(), p.begin(), p.end());
            }
        return image;
    }
};

// Returns this thread's stored text. Texts longer than 1023 characters come back cut off.
inline std::string LastError() {
    char text[1024];
    EXPECT_EQ(ZEM_get_last_error(text, sizeof text), 0u);
    return text;
}

// A file camera installed (and bound) on the constructing thread, with the
// buffers it allocated; the destructor stops, frees and uninstalls.
class FileCamera {
public:
    explicit FileCamera(const std::string &directory = std::string()) {
        // A failed install leaves installed_ false, so the destructor does nothing.
        installed_ = ZEM_install_camera(ZEM_CAMERA_TYPE_FILE_BMP) == 0;
        EXPECT_TRUE(installed_) << LastError();
        // An empty directory skips setting the path, leaving the camera's own default.
        if (installed_ && !directory.empty()) {
            EXPECT_EQ(SetPath(directory), 0u) << LastError();
        }
    }
    // Stops acquisition first, then frees each remembered buffer, then uninstalls. All of this
    // happens on the destroying thread, which must be the one the camera is bound to.
    ~FileCamera() {
        if (!installed_)
            return;
        ZEM_stop_image();
        for (const UINT8 *pixels : buffers_) {
            ZEM_IMAGE image(pixels, 0);
            EXPECT_EQ(ZEM_free_image(&image), 0u) << LastError();
        }
        EXPECT_EQ(ZEM_uninstall_camera(), 0u);
    }
    FileCamera(const FileCamera &) = delete;
    FileCamera &operator=(const FileCamera &) = delete;

    static UINT32 SetPath(const std::string &directory) {
        // The path goes in the option's name after "FilePath:", and the numeric value is unused.
        return ZEM_set_special_option(("FilePath:" + directory).c_str(), 0);
    }

    // Allocates a buffer, remembering it for the destructor; null on failure.
    const UINT8 *Alloc() {
        ZEM_IMAGE image;
        if (ZEM_alloc_image(&image) != 0)
            return nullptr;
        // Remembered so that the destructor frees the buffer.
        buffers_.push_back(image.pixel_ptr);
        return image.pixel_ptr;
    }

    // Allocates and queues count buffers.
    std::vector<const UINT8 *> AllocAndQueue(int count) {
        std::vector<const UINT8 *> queued;
        for (int i = 0; i < count; ++i) {
            // A failed alloc is reported here, and the null pointer is still queued and returned.
            const UINT8 *pixels = Alloc();
            EXPECT_NE(pixels, nullptr) << LastError();
            ZEM_IMAGE image(pixels, 0);
            EXPECT_EQ(ZEM_append_image(&image), 0u) << LastError();
            queued.push_back(pixels);
        }
        return queued;
    }

    // Forgets a buffer the test freed itself.
    void Forget(const UINT8 *pixels) {
        buffers_.erase(std::find(buffers_.begin(), buffers_.end(), pixels));
    }

    bool installed() const { return installed_; }

private:
    bool installed_ = false;
    std::vector<const UINT8 *> buffers_;
};

// A thread that runs the tasks it is given, one at a time, each to the end
// before Run returns: a camera binding belongs to this thread for its life.
class Worker {
public:
    // thread_ is declared last, so the mutex, condition variables and task pointer exist before
    // Loop starts.
    Worker() : thread_([this] { Loop(); }) {}
    // quit_ is set under the lock, so Loop cannot miss it between its check and its wait.
    ~Worker() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // The caller blocks until the worker thread has run the task. task_ can point at the local
    // wrapped only because Run does not return until Loop has cleared it.
    template <typename Task> auto Run(Task task) -> decltype(task()) {
        using Result = decltype(task());
        // A void task still needs a value to store, so it records true instead.
        std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
        std::function<void()> wrapped = [&] {
            if constexpr (std::is_void_v<Result>) {
                task();
                result = true;
            } else {
                result = task();
            }
        };
        std::unique_lock<std::mutex> lock(mutex_);
        task_ = &wrapped;
        wake_.notify_all();
        done_.wait(lock, [&] { return task_ == nullptr; });
        if constexpr (!std::is_void_v<Result>)
            return *result;
    }

private:
    // Runs each task while holding mutex_, then clears task_ and wakes Run. It returns only when
    // quit_ is set and no task is waiting.
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || task_ != nullptr; });
            if (task_ != nullptr) {
                (*task_)();
                task_ = nullptr;
                done_.notify_all();
                continue;
            }
            return;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::function<void()> *task_ = nullptr;
    bool quit_ = false;
    std::thread thread_;
};

// Reads the current image size of the channel the calling thread reaches.
inline UINT32 ImageBytes() {
    UINT32 bytes = 0;
    EXPECT_EQ(ZEM_get_image_size(nullptr, nullptr, &bytes), 0u);
    return bytes;
}

// Copies of the bytes of one delivered image.
inline std::vector<uint8_t> Pixels(const ZEM_IMAGE &image) {
    // Copies as many bytes as the current area needs, so it must be called before the area
    // changes.
    return std::vector<uint8_t>(image.pixel_ptr, image.pixel_ptr + ImageBytes());
}

} // namespace zemtest
