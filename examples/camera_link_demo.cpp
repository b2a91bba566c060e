// Demonstration: acquires a few images from the first Camera Link grabber through its DMA
// channel 0 and checks them against the test pattern of the virtual controller's camera
// (byte i of the image with image counter n is (i + n) mod 256; the first image after
// configuring a channel has counter 1).
//
// Run it against the virtual controller:
//   KELTSIM_DIR=<machine> LD_PRELOAD=<build>/lib/libkeltsim.so <build>/bin/camera_link_demo
#include <cstdint>
#include <cstdio>
#include <vector>

#include "NUV_Interface.h"

namespace {

using CL = NUV::CameraLinkIn;

constexpr unsigned kChannel = 0;
constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 480;
constexpr unsigned kBuffers = 4;
constexpr unsigned kImages = 8;

bool Check(bool ok, const char *what) {
    if (!ok) {
        char text[512];
        NUV::NUVSystem::GetLastErrorString(*text, sizeof text);
        std::fprintf(stderr, "camera_link_demo: %s failed: %s\n", what, text);
    }
    return ok;
}

// The first byte that differs from the pattern of image `counter`, or -1.
long FirstDifference(const uint8_t *image, size_t bytes, unsigned counter) {
    for (size_t i = 0; i < bytes; ++i)
        if (image[i] != static_cast<uint8_t>(i + counter))
            return static_cast<long>(i);
    return -1;
}

} // namespace

int main() {
    CL grabber;
    std::printf("Initializing grabber...\n");
    if (!Check(grabber.Open(0), "Open") ||
        !Check(grabber.ConfigureModule(CL::CL_IN_MODULECONFIG_BASE), "ConfigureModule") ||
        !Check(grabber.ConfigureCLInput(kChannel, CL::CL_IN_INMODE_TYPE_1TAP_8BIT,
                                        CL::CL_IN_INMODE_FLAGS_DEFAULT, kWidth, kHeight, 0, 0),
               "ConfigureCLInput"))
        return 1;
    unsigned size = 0;
    if (!Check(grabber.GetBufferSize(kChannel, size), "GetBufferSize"))
        return 1;
    std::vector<void *> buffers(kBuffers);
    for (void *&buffer : buffers)
        if (!Check(grabber.AllocateImageBuffer(kChannel, &buffer), "AllocateImageBuffer") ||
            !Check(grabber.AddImageBufferForCapturing(kChannel, buffer),
                   "AddImageBufferForCapturing"))
            return 1;

    int status = 0;
    for (unsigned counter = 1; counter <= kImages; ++counter) {
        void *image = nullptr;
        bool valid = false;
        unsigned long long timestamp = 0;
        if (!Check(grabber.WaitForImageBuffer(kChannel, 1000, &image, valid, timestamp),
                   "WaitForImageBuffer"))
            return 1;
        if (image == nullptr) {
            std::printf("Acquisition timeout\n");
            status = 1;
            continue;
        }
        const long difference = FirstDifference(static_cast<uint8_t *>(image), size, counter);
        std::printf("image %u: %ux%u, %u bytes at %llu us, %s, pattern %s\n", counter, kWidth,
                    kHeight, size, timestamp, valid ? "valid" : "broken",
                    difference < 0 ? "ok" : "WRONG");
        if (!valid || difference >= 0)
            status = 1;
        if (!Check(grabber.AddImageBufferForCapturing(kChannel, image),
                   "AddImageBufferForCapturing"))
            return 1;
    }

    std::printf("Stopping acquisition...\n");
    if (!Check(grabber.AbortBufferUsage(kChannel), "AbortBufferUsage"))
        return 1;
    std::printf("Releasing buffers...\n");
    for (;;) {
        void *image = nullptr;
        bool valid = false;
        if (!Check(grabber.WaitForImageBuffer(kChannel, 0, &image, valid), "WaitForImageBuffer"))
            return 1;
        if (image == nullptr)
            break;
        if (!Check(grabber.FreeImageBuffer(kChannel, image), "FreeImageBuffer"))
            return 1;
    }
    grabber.Close();
    std::printf(status == 0 ? "End: every image showed the camera's pattern.\n"
                            : "End: some images were wrong.\n");
    return status;
}
