// file_camera_bench: the BMP file camera replaying 1280x1024 8-bit and 24-bit directories from
// the page cache beside a plain pread of the same files' pixel bytes (the least a reader that
// may not map the files does) and beside a bare map-and-copy of them, and writing and reading
// BMP files beside memcpy of the same bytes.
//
//   file_camera_bench [--no-pin]
//
// The process runs on one CPU (--no-pin leaves the placement to the scheduler): the camera's
// playback thread, the thread that takes its images and the bare reads then share the same CPU,
// so that every side runs under the same conditions. On a shared virtual machine the CPUs differ
// in speed from moment to moment by up to 2x, and the camera's threads would otherwise draw
// other CPUs than the bare copy.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ZEM_CameraInterface.h"
#include "bench_table.h"
#include "bmp/bitmap_loader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelt_bench::NsPerCall;
using kelt_bench::Row;

constexpr UINT32 kWidth = 1280;
constexpr UINT32 kHeight = 1024;
constexpr unsigned kFiles = 8;
// Alternating rounds of every side, each timed over the same window.
constexpr int kRounds = 7;
constexpr auto kWindow = std::chrono::milliseconds(500);
// The camera's loader reads rows without padding this many bytes at a time, in whole rows
// (camera/bmp/bitmap_loader.cpp); the plain read takes the same pieces.
constexpr size_t kChunkBytes = 128 * 1024;

[[noreturn]] void Fail(const std::string &what) {
    char text[1024] = "";
    ZEM_get_last_error(text, sizeof text);
    std::fprintf(stderr, "file_camera_bench: %s failed: %s\n", what.c_str(), text);
    std::exit(1);
}

struct Format {
    const char *name;
    eZEM_PIXEL_TYPE type;
    eZEM_PIXEL_ORDER order;
    unsigned bytesPerPixel;
};
constexpr Format kFormats[] = {{"8-bit", ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_Y, 1},
                               {"24-bit", ZEM_PIXEL_TYPE_RGB_24, ZEM_PIXEL_ORDER_RGB, 3}};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<UINT8> Pattern(size_t bytes, unsigned seed) {
    std::vector<UINT8> pixels(bytes);
    for (size_t i = 0; i < bytes; ++i)
        pixels[i] = static_cast<UINT8>(i * 7 + seed * 31 + (i >> 11));
    return pixels;
}

// A directory of kFiles BMP files of one format, removed at the end.
struct Directory {
    explicit Directory(const Format &format) {
        char pattern[] = "/tmp/kelt_file_camera_bench.XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path = pattern;
        for (unsigned i = 0; i < kFiles; ++i) {
            const std::string file = path + "/image" + std::to_string(i) + ".bmp";
            const std::vector<UINT8> pixels =
                Pattern(size_t(kWidth) * kHeight * format.bytesPerPixel, i);
            ZEM::BitmapLoader::SaveImageToFile(file, kWidth, kHeight, format.type, format.order,
                                               pixels.data(), false);
            files.push_back(file);
        }
    }
    ~Directory() { fs::remove_all(path); }
    std::string path;
    std::vector<std::string> files;
};

// Where the pixel bytes of `file` begin: they fill its end (rows without padding).
off_t PixelOffset(const std::string &file, size_t bytes) {
    struct stat status {};
    if (stat(file.c_str(), &status) != 0 || size_t(status.st_size) < bytes) {
        std::perror(file.c_str());
        std::exit(1);
    }
    return off_t(status.st_size - off_t(bytes));
}

// The plain baseline: open, pread the pixel bytes in the camera's pieces (as many whole rows
// as fit in kChunkBytes) in file order into one buffer, close. No row order, no conversion.
void PlainRead(const std::string &file, off_t offset, UINT8 *destination, size_t bytes,
               size_t rowBytes) {
    const size_t chunk = std::max<size_t>(1, kChunkBytes / rowBytes) * rowBytes;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(file.c_str());
        std::exit(1);
    }
    for (size_t done = 0; done < bytes;) {
        const ssize_t got =
            pread(fd, destination + done, std::min(chunk, bytes - done), offset + off_t(done));
        if (got <= 0) {
            std::perror("pread");
            std::exit(1);
        }
        done += size_t(got);
    }
    close(fd);
}

// The mapping baseline: open, map, copy the pixel bytes after the headers, unmap, close.
void MapAndCopy(const std::string &file, UINT8 *destination, size_t bytes) {
    const int fd = open(file.c_str(), O_RDONLY);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || size_t(status.st_size) < bytes) {
        std::perror(file.c_str());
        std::exit(1);
    }
    void *map = mmap(nullptr, status.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    std::memcpy(destination, static_cast<const UINT8 *>(map) + status.st_size - bytes, bytes);
    munmap(map, status.st_size);
    close(fd);
}

// Images per second of `image` (one image a call) over kWindow, after every file once: the page
// cache then holds them all. Every side is timed this way.
template <class Fn> double ImagesPerSecond(Fn &&image) {
    for (unsigned i = 0; i < kFiles; ++i)
        image();
    unsigned images = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + kWindow;
    while (Clock::now() < end) {
        image();
        ++images;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    return images / took.count();
}

double CameraImagesPerSecond(const Directory &directory) {
    if (ZEM_install_camera(ZEM_CAMERA_TYPE_FILE_BMP) != 0)
        Fail("install");
    if (ZEM_set_special_option(("FilePath:" + directory.path).c_str(), 0) != 0)
        Fail("FilePath");
    if (ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN) != 0)
        Fail("trigger mode");
    std::vector<const UINT8 *> buffers;
    for (int i = 0; i < 3; ++i) {
        ZEM_IMAGE image;
        if (ZEM_alloc_image(&image) != 0)
            Fail("alloc");
        buffers.push_back(image.pixel_ptr);
        if (ZEM_append_image(&image) != 0)
            Fail("append");
    }
    const auto take = [] {
        ZEM_IMAGE image;
        if (ZEM_get_image(&image, 10000) != 0)
            Fail("get_image");
        if (ZEM_append_image(&image) != 0)
            Fail("append");
    };
    const double perSecond = ImagesPerSecond(take);
    ZEM_stop_image();
    for (const UINT8 *pixels : buffers) {
        ZEM_IMAGE image(pixels, 0);
        ZEM_free_image(&image);
    }
    ZEM_uninstall_camera();
    return perSecond;
}

// The plain read into one buffer, or into `buffers` buffers in turn as the camera fills the
// application's queue of three.
double PlainReadImagesPerSecond(const Directory &directory, size_t bytes, size_t rowBytes,
                                unsigned buffers = 1) {
    std::vector<off_t> offsets;
    for (const std::string &file : directory.files)
        offsets.push_back(PixelOffset(file, bytes));
    std::vector<std::vector<UINT8>> destinations(buffers, std::vector<UINT8>(bytes));
    unsigned next = 0;
    const auto read = [&] {
        const unsigned i = next % kFiles;
        UINT8 *const destination = destinations[next % buffers].data();
        ++next;
        PlainRead(directory.files[i], offsets[i], destination, bytes, rowBytes);
    };
    return ImagesPerSecond(read);
}

double MapImagesPerSecond(const Directory &directory, size_t bytes) {
    std::vector<UINT8> destination(bytes);
    unsigned next = 0;
    const auto copy = [&] {
        MapAndCopy(directory.files[next++ % kFiles], destination.data(), bytes);
    };
    return ImagesPerSecond(copy);
}

} // namespace

int main(int argc, char **argv) {
    bool pin = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-pin") {
            pin = false;
        } else {
            std::fprintf(stderr, "usage: file_camera_bench [--no-pin]\n");
            return 2;
        }
    }
    if (pin) {
        // Threads started later (the camera's playback thread) inherit the CPU.
        const int cpu = int(std::thread::hardware_concurrency()) - 1;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (cpu >= 0 && sched_setaffinity(0, sizeof set, &set) == 0)
            std::printf("file camera and bare reads on CPU %d\n", cpu);
    }
    for (const Format &format : kFormats) {
        const Directory directory(format);
        const size_t rowBytes = size_t(kWidth) * format.bytesPerPixel;
        const size_t bytes = rowBytes * kHeight;
        // Alternating rounds, so that a change of the machine's load hits every side alike.
        std::vector<double> plain, camera, mapped, plainThree;
        for (int round = 0; round < kRounds; ++round) {
            plain.push_back(PlainReadImagesPerSecond(directory, bytes, rowBytes));
            camera.push_back(CameraImagesPerSecond(directory));
            mapped.push_back(MapImagesPerSecond(directory, bytes));
            plainThree.push_back(PlainReadImagesPerSecond(directory, bytes, rowBytes, 3));
        }
        const std::string what = std::string("file camera 1280x1024 ") + format.name;
        Row(what.c_str(), Median(camera), "images/s", "pread of the same bytes", Median(plain),
            ">= 0.9x");
        Row((what + " vs pread into three buffers").c_str(), Median(camera), "images/s",
            "pread into three buffers in turn", Median(plainThree), "report");
        Row((what + " vs map+copy").c_str(), Median(camera), "images/s", "map+copy", Median(mapped),
            "report");
    }

    // BMP write and read of one 1280x1024 24-bit image beside memcpy of its bytes.
    const Format &colour = kFormats[1];
    const size_t bytes = size_t(kWidth) * kHeight * colour.bytesPerPixel;
    const std::vector<UINT8> pixels = Pattern(bytes, 1);
    std::vector<UINT8> copy(bytes);
    const Directory directory(colour);
    const std::string file = directory.path + "/written.bmp";
    const double memcpyNs = NsPerCall([&] { std::memcpy(copy.data(), pixels.data(), bytes); }, 20);
    const double writeNs = NsPerCall(
        [&] {
            ZEM::BitmapLoader::SaveImageToFile(file, kWidth, kHeight, colour.type, colour.order,
                                               pixels.data(), false);
        },
        5);
    ZEM::BitmapLoader loader;
    loader.ReadHeader(file, false, false);
    const double readNs = NsPerCall([&] { loader.LoadImage(file, copy.data()); }, 10);
    const double mb = bytes / 1e6;
    Row("BMP write 1280x1024 24-bit", mb / (writeNs * 1e-9), "MB/s", "memcpy",
        mb / (memcpyNs * 1e-9), "report");
    Row("BMP read 1280x1024 24-bit", mb / (readNs * 1e-9), "MB/s", "memcpy", mb / (memcpyNs * 1e-9),
        "report");
    return 0;
}
