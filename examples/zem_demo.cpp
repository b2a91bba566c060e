// Demonstration of the camera C API: a file camera replaying BMP files in both trigger modes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ZEM_CameraInterface.h"

namespace {

// Prints the failure and ends the program.
void Check(UINT32 result, const char *what) {
    // NoError returns at once. Any other code prints the library's last error and exits with
    // status 1, so the calling code never continues past a failure.
    if (result == ZEM_ERROR_CODE_NoError)
        return;
    char text[512];
    ZEM_get_last_error(text, sizeof text);
    std::fprintf(stderr, "%s failed with %u: %s\n", what, result, text);
    std::exit(1);
}

void Put32(std::vector<uint8_t> &bytes, std::size_t offset, uint32_t value) {
    // Writes little-endian, byte i taking bits 8i to 8i+7: 54 becomes 36 00 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

// Writes a 24-bit BMP of a colour gradient; frame shifts the pattern.
bool WriteGradient(const std::string &path, int width, int height, int frame) {
    // BMP rows are padded to a multiple of 4 bytes. Width 64 gives 192 bytes unchanged, while
    // width 5 gives 15, rounded up to 16.
    const int stride = (width * 3 + 3) / 4 * 4;
    // The 54 bytes are the 14-byte file header plus the 40-byte info header. The zero fill leaves
    // the compression field at 0, meaning uncompressed, and clears the other unset fields.
    std::vector<uint8_t> bytes(54 + std::size_t(stride) * height, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    // Offsets 2, 10, 14, 18, 22, 26, 28 and 34 hold the file size, pixel offset, header size,
    // width, height, planes, bits per pixel and image size.
    Put32(bytes, 2, uint32_t(bytes.size()));
    Put32(bytes, 10, 54);
    Put32(bytes, 14, 40);
    Put32(bytes, 18, uint32_t(width));
    // A positive height means the rows are stored bottom-up, so row 0 is the bottom line of the
    // image.
    Put32(bytes, 22, uint32_t(height));
    bytes[26] = 1;
    bytes[28] = 24;
    Put32(bytes, 34, uint32_t(stride * height));
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) {
            uint8_t *pixel = &bytes[54 + std::size_t(row) * stride + std::size_t(x) * 3];
            // Values wrap modulo 256: for frame 1 and x 63, blue is 252 + 40 = 292, which is
            // stored as 36.
            pixel[0] = uint8_t(x * 4 + frame * 40); // blue
            pixel[1] = uint8_t(row * 4);            // green
            pixel[2] = uint8_t(255 - x * 4);        // red
        }
    // The "e" in the mode opens the file close-on-exec on glibc.
    FILE *file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose runs even after a short write, and the function returns false if either the write or
    // the close went wrong.
    return std::fclose(file) == 0 && written;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    // This is the nftw callback; std::remove deletes files and, as POSIX remove does, empty
    // directories.
    return std::remove(path);
}

} // namespace

int main() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array; it
    // creates the directory with mode 0700.
    char pattern[] = "/tmp/zem_demo.XXXXXX";
    const char *directory = mkdtemp(pattern);
    if (directory == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string images = std::string(directory) + "/images";
    mkdir(images.c_str(), 0700);
    for (int i = 0; i < 3; ++i) {
        const std::string path = images + "/frame" + std::to_string(i) + ".bmp";
        if (!WriteGradient(path, 64, 48, i)) {
            std::perror(path.c_str());
            return 1;
        }
    }
    std::printf("wrote 3 BMP files (64 x 48, 24 bit) to %s\n", images.c_str());

    ZEM_VERSION version;
    Check(ZEM_get_version(&version), "ZEM_get_version");
    std::printf("camera library %u.%u.%u.%u\n", version.major, version.minor, version.patchlevel,
                version.buildnumber);

    Check(ZEM_install_camera(ZEM_CAMERA_TYPE_FILE_BMP), "ZEM_install_camera");
    Check(ZEM_set_special_option(("FilePath:" + images).c_str(), 0),
          "ZEM_set_special_option(FilePath:)");
    INT64 files = 0;
    Check(ZEM_get_special_option("FileCount", &files), "ZEM_get_special_option(FileCount)");
    UINT32 width = 0, height = 0, bytes = 0;
    Check(ZEM_get_image_size(&width, &height, &bytes), "ZEM_get_image_size");
    std::printf("file camera installed: %lld files, %u x %u pixels, %u bytes per image\n", files,
                width, height, bytes);

    // Two buffers are allocated and queued with ZEM_append_image before any image is requested.
    ZEM_IMAGE buffers[2];
    for (ZEM_IMAGE &buffer : buffers) {
        Check(ZEM_alloc_image(&buffer), "ZEM_alloc_image");
        Check(ZEM_append_image(&buffer), "ZEM_append_image");
    }

    // Software trigger: each trigger releases one image.
    ZEM_IMAGE image;
    // This result is not passed to Check, because a time-out code is expected with no trigger yet
    // and Check would end the program.
    UINT32 result = ZEM_get_image(&image, 100);
    std::printf("software trigger: get_image before a trigger returns %u (time-out)\n", result);
    for (int i = 0; i < 3; ++i) {
        Check(ZEM_trigger_image(), "ZEM_trigger_image");
        Check(ZEM_get_image(&image, 1000), "ZEM_get_image");
        std::printf("software trigger: image %u, first pixel R=%u G=%u B=%u\n", image.image_number,
                    image.pixel_ptr[0], image.pixel_ptr[1], image.pixel_ptr[2]);
        if (i == 0) {
            const std::string saved = std::string(directory) + "/saved.bmp";
            Check(ZEM_save_image(&image, saved.c_str()), "ZEM_save_image");
            std::printf("saved image %u as %s\n", image.image_number, saved.c_str());
        }
        // Each received buffer is appended again so the camera has it to fill for a later image.
        Check(ZEM_append_image(&image), "ZEM_append_image");
    }

    // Free run: every get_image returns as soon as an image is loaded.
    Check(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), "ZEM_set_trigger_mode");
    for (int i = 0; i < 4; ++i) {
        Check(ZEM_get_image(&image, 1000), "ZEM_get_image");
        std::printf("free run: image %u, first pixel R=%u G=%u B=%u\n", image.image_number,
                    image.pixel_ptr[0], image.pixel_ptr[1], image.pixel_ptr[2]);
        Check(ZEM_append_image(&image), "ZEM_append_image");
    }

    Check(ZEM_stop_image(), "ZEM_stop_image");
    for (ZEM_IMAGE &buffer : buffers)
        Check(ZEM_free_image(&buffer), "ZEM_free_image");
    Check(ZEM_uninstall_camera(), "ZEM_uninstall_camera");
    std::printf("stopped, freed the buffers and uninstalled the camera\n");

    // FTW_DEPTH visits a directory's contents before the directory itself, so each directory is
    // already empty when RemoveEntry removes it. FTW_PHYS does not follow symbolic links, and 8
    // caps the file descriptors nftw keeps open.
    nftw(directory, RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    return 0;
}
