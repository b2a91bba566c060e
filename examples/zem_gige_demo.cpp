// Demonstration of the camera C API with a GigE Vision camera: install by address, settings, a few
// images. Usage: zem_gige_demo CAMERA_ADDRESS [IMAGES]
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ZEM_CameraInterface.h"

namespace {

// Prints the failure and ends the program.
void Check(UINT32 result, const char *what) {
    if (result == ZEM_ERROR_CODE_NoError)
        return;
    char text[512];
    ZEM_get_last_error(text, sizeof text);
    std::fprintf(stderr, "%s failed with %u: %s\n", what, result, text);
    std::exit(1);
}

// Name of a camera type the GigE interface detects.
const char *CameraTypeName(eZEM_CAMERA_TYPE type) {
    switch (type) {
    case ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S02MB:
        return "EV2S02MB (monochrome)";
    case ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S02MC:
        return "EV2S02MC (colour)";
    case ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S05MB:
        return "EV2S05MB (monochrome)";
    case ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S05MC:
        return "EV2S05MC (colour)";
    case ZEM_CAMERA_TYPE_GIGE_ORVEL_TAVRIK:
        return "TAVRIK";
    case ZEM_CAMERA_TYPE_GIGE_AUTO:
        return "GigE, model not detected";
    default:
        return "other";
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CAMERA_ADDRESS [IMAGES]\n", argv[0]);
        return 2;
    }
    in_addr address{};
    if (inet_pton(AF_INET, argv[1], &address) != 1) {
        std::fprintf(stderr, "%s: not an IPv4 address: %s\n", argv[0], argv[1]);
        return 2;
    }
    const int images = argc > 2 ? std::atoi(argv[2]) : 5;

    // The address travels in network byte order, as inet_pton gives it.
    Check(ZEM_install_camera(ZEM_CAMERA_TYPE_GIGE_AUTO, UINT32(address.s_addr)),
          "ZEM_install_camera");
    eZEM_CAMERA_TYPE type;
    Check(ZEM_get_camera_type(&type), "ZEM_get_camera_type");
    UINT32 x1, y1, x2, y2;
    eZEM_PIXEL_TYPE pixelType;
    Check(ZEM_get_aoi(&x1, &y1, &x2, &y2, &pixelType), "ZEM_get_aoi");
    std::printf("camera %s (type %d) at %s, area (%u, %u)-(%u, %u)\n", CameraTypeName(type),
                int(type), argv[1], x1, y1, x2, y2);

    // A centred quarter of the sensor, some gain and a short exposure.
    const UINT32 width = (x2 - x1 + 1) / 2, height = (y2 - y1 + 1) / 2;
    Check(ZEM_set_scan_param(width / 2, height / 2, width, height, 1, pixelType),
          "ZEM_set_scan_param");
    Check(ZEM_set_gain(300), "ZEM_set_gain");
    Check(ZEM_set_shutter_time(2000), "ZEM_set_shutter_time");
    UINT32 bytes = 0;
    Check(ZEM_get_image_size(nullptr, nullptr, &bytes), "ZEM_get_image_size");
    std::printf("area %u x %u, %u bytes per image\n", width, height, bytes);

    std::vector<ZEM_IMAGE> buffers(3);
    for (ZEM_IMAGE &buffer : buffers) {
        Check(ZEM_alloc_image(&buffer), "ZEM_alloc_image");
        Check(ZEM_append_image(&buffer), "ZEM_append_image");
    }

    // Software trigger: one image per trigger.
    for (int i = 0; i < images; ++i) {
        Check(ZEM_trigger_image(), "ZEM_trigger_image");
        ZEM_IMAGE image;
        Check(ZEM_get_image(&image, 2000), "ZEM_get_image");
        unsigned sum = 0;
        for (UINT32 b = 0; b < bytes; ++b)
            sum += image.pixel_ptr[b];
        std::printf("software trigger: image %u, mean %.1f\n", image.image_number,
                    double(sum) / bytes);
        Check(ZEM_append_image(&image), "ZEM_append_image");
    }

    // Free run: images as fast as the frame rate gives them.
    Check(ZEM_set_special_option("FrameRate", 30), "ZEM_set_special_option");
    Check(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), "ZEM_set_trigger_mode");
    for (int i = 0; i < images; ++i) {
        ZEM_IMAGE image;
        Check(ZEM_get_image(&image, 2000), "ZEM_get_image");
        std::printf("free run: image %u\n", image.image_number);
        Check(ZEM_append_image(&image), "ZEM_append_image");
    }

    Check(ZEM_stop_image(), "ZEM_stop_image");
    for (ZEM_IMAGE &buffer : buffers)
        Check(ZEM_free_image(&buffer), "ZEM_free_image");
    Check(ZEM_uninstall_camera(), "ZEM_uninstall_camera");
    std::printf("done\n");
    return 0;
}
