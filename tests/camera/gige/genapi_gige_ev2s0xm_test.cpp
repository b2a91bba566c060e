// Tests of the GigE camera model: installation, area of interest, trigger modes, gains, options.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "gige_test_support.h"

using namespace gigetest;

namespace {

struct ModelFixture {
    std::unique_ptr<VirtualGigeCamera> camera;
    std::unique_ptr<Installed> installed;

    // The default config gives the virtual camera's stock sensor and format. StartCamera runs
    // first, because Installed takes the running camera and installs the library against it inside
    // this constructor, so every test starts from an installed camera. Members are destroyed in
    // reverse order of declaration, so installed goes before camera.
    explicit ModelFixture(VirtualGigeCameraConfig config = {}) {
        camera = StartCamera(config);
        installed = std::make_unique<Installed>(*camera);
    }
    // Installation reports 0 on success. Every other result means it failed, with the reason in
    // installed->error().
    bool ok() const { return installed->result() == 0; }
};

TEST(GenAPIGigEModel, InstallationReadsTheAreaAndSetsSoftwareTrigger) {
    VirtualGigeCameraConfig config;
    config.sensor_width = 1920;
    config.sensor_height = 1080;
    ModelFixture f(config);
    ASSERT_TRUE(f.ok()) << f.installed->error();
    // The message names the camera's own starting state. Reading software here therefore shows
    // that installation switched the mode.
    EXPECT_EQ(f.camera->register_value(kRegTriggerMode), kTriggerModeSoftware)
        << "the camera starts in free run";
    // Installation writes the setup register exactly once and does not start acquisition.
    // Acquisition only starts with buffer allocation, which this test never reaches.
    EXPECT_EQ(CommandsTo(*f.camera, kCmdWriteReg, kRegInstallSetup).size(), 1u);
    EXPECT_EQ(CommandsTo(*f.camera, kCmdWriteReg, kRegAcquisitionStart).size(), 0u);
    eZEM_TRIGGER_MODE mode = ZEM_TRIGGER_MODE_FREERUN;
    ASSERT_EQ(ZEM_get_trigger_mode(&mode), 0u) << LastError();
    EXPECT_EQ(mode, ZEM_TRIGGER_MODE_SOFTWARE);

    // The outputs start at values the getter must replace (9, 0, RGB_24), so a getter that left
    // them untouched fails the checks below.
    UINT32 x = 9, y = 9, width = 0, height = 0, count = 0;
    eZEM_PIXEL_TYPE type = ZEM_PIXEL_TYPE_RGB_24;
    ASSERT_EQ(ZEM_get_scan_param(&x, &y, &width, &height, &count, &type), 0u) << LastError();
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 0u);
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1080u);
    // A single frame per scan is the only count this model reports, and the only one
    // ZEM_set_scan_param accepts, as the refused two-scan case further down shows.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(type, ZEM_PIXEL_TYPE_Y_8);

    // The limits are the installation area: its far corner passes, one more does not.
    EXPECT_EQ(ZEM_set_aoi(0, 0, 1919, 1079, ZEM_PIXEL_TYPE_Y_8), 0u) << LastError();
    // The corners are inclusive, so on a 1920 x 1080 area the last column is 1919 and the last row
    // is 1079. An x2 of 1920 or a y2 of 1080 lies one past the edge and fails with 100.
    EXPECT_EQ(ZEM_set_aoi(0, 0, 1920, 1079, ZEM_PIXEL_TYPE_Y_8), 100u);
    EXPECT_EQ(LastError(), "ZEM_set_aoi(): AOI size is out of range");
    EXPECT_EQ(ZEM_set_aoi(0, 0, 1919, 1080, ZEM_PIXEL_TYPE_Y_8), 100u);
    EXPECT_EQ(LastError(), "ZEM_set_aoi(): AOI size is out of range");
}

TEST(GenAPIGigEModel, SmallerInstallationAreaLimitsTheCornersAbsolutely) {
    auto camera = StartCamera();
    // The camera's area before installation: (100, 50) to (399, 249): 300 x 200.
    camera->set_register(kRegAoiX1, 100);
    camera->set_register(kRegAoiY1, 50);
    camera->set_register(kRegAoiX2, 399);
    camera->set_register(kRegAoiY2, 249);
    // Only the size of the installation area, 300 x 200, becomes the limit, not its position on
    // the sensor. The far corner allowed is therefore (299, 199), not (399, 249).
    Installed installed(*camera);
    ASSERT_EQ(installed.result(), 0u) << installed.error();
    EXPECT_EQ(ZEM_set_aoi(10, 10, 299, 199, ZEM_PIXEL_TYPE_Y_8), 0u) << LastError();
    EXPECT_EQ(ZEM_set_aoi(10, 10, 300, 199, ZEM_PIXEL_TYPE_Y_8), 100u);
    // 0xFFFFFFFF plus one wraps to 0 in 32 bits, so a size worked out as x2 - x1 + 1 would come
    // out as 0. The call must still refuse such a corner rather than let it through.
    EXPECT_EQ(ZEM_set_aoi(0, 0, 0xFFFFFFFFu, 10, ZEM_PIXEL_TYPE_Y_8), 100u)
        << "a corner that wraps";
    EXPECT_EQ(LastError(), "ZEM_set_aoi(): AOI size is out of range");
}

TEST(GenAPIGigEModel, SetAoiWritesTheCornersAndChecksBeforeWriting) {
    ModelFixture f;
    ASSERT_TRUE(f.ok()) << f.installed->error();
    // The scan parameters are an origin plus a size. The corners written are x + width - 1 = 10 +
    // 100 - 1 = 109 and y + height - 1 = 20 + 50 - 1 = 69.
    ASSERT_EQ(ZEM_set_scan_param(10, 20, 100, 50, 1, ZEM_PIXEL_TYPE_Y_8), 0u) << LastError();
    EXPECT_EQ(f.camera->register_value(kRegAoiX1), 10u);
    EXPECT_EQ(f.camera->register_value(kRegAoiY1), 20u);
    EXPECT_EQ(f.camera->register_value(kRegAoiX2), 109u);
    EXPECT_EQ(f.camera->register_value(kRegAoiY2), 69u);
    UINT32 x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    eZEM_PIXEL_TYPE type = ZEM_PIXEL_TYPE_RGB_24;
    ASSERT_EQ(ZEM_get_aoi(&x1, &y1, &x2, &y2, &type), 0u);
    EXPECT_EQ(std::vector<UINT32>({x1, y1, x2, y2}), std::vector<UINT32>({10, 20, 109, 69}));
    UINT32 bytes = 0;
    // Null pointers are accepted for outputs the caller does not want. Mono8 takes one byte per
    // pixel, so 100 x 50 gives 5000 bytes.
    ASSERT_EQ(ZEM_get_image_size(nullptr, nullptr, &bytes), 0u);
    EXPECT_EQ(bytes, 100u * 50u);

    // Clearing the log lets the loop at the end see only the commands sent by the refused calls
    // below.
    f.camera->clear_command_log();
    struct Case {
        const char *name;
        UINT32 scanCount;
        eZEM_PIXEL_TYPE type;
        std::string error;
    };
    const Case cases[] = {
        {"colour on Mono8", 1, ZEM_PIXEL_TYPE_RGB_24, "ZEM_set_aoi(): unsupported pixel format"},
        {"two scans", 2, ZEM_PIXEL_TYPE_Y_8,
         "ZEM_set_scan_param(): only single frame scan is supported for this sensor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZEM_set_scan_param(0, 0, 10, 10, c.scanCount, c.type), 100u);
        EXPECT_EQ(LastError(), c.error);
    }
    // No register write at all may follow a refused call. The checks must run before the first
    // corner is written, or a refused call would leave half an area on the camera.
    for (const auto &seen : Commands(*f.camera))
        EXPECT_NE(seen.command, kCmdWriteReg) << "a refused area writes nothing";
}

TEST(GenAPIGigEModel, TavrikTakesItsLimitsFromTheSensorSize) {
    VirtualGigeCameraConfig config;
    config.model_code = kModelCodeTavrik;
    config.sensor_width = 800;
    config.sensor_height = 600;
    auto camera = StartCamera(config);
    // Both far-corner registers are set to 99 before installation. With the default model this
    // would shrink the limits to 100 x 100, but this model ignores them.
    camera->set_register(kRegAoiX2, 99); // a small area at installation does not limit it
    camera->set_register(kRegAoiY2, 99);
    Installed installed(*camera);
    ASSERT_EQ(installed.result(), 0u) << installed.error();
    // This model gets no installation setup write. Its limits come straight from the sensor size,
    // so (799, 599) passes and an x2 of 800 fails.
    EXPECT_EQ(CommandsTo(*camera, kCmdWriteReg, kRegInstallSetup).size(), 0u);
    EXPECT_EQ(ZEM_set_aoi(0, 0, 799, 599, ZEM_PIXEL_TYPE_Y_8), 0u) << LastError();
    EXPECT_EQ(ZEM_set_aoi(0, 0, 800, 599, ZEM_PIXEL_TYPE_Y_8), 100u);
}

TEST(GenAPIGigEModel, TriggerModes) {
    ModelFixture f;
    ASSERT_TRUE(f.ok()) << f.installed->error();

    f.camera->clear_command_log();
    // An out-of-range enum value is refused, and its number appears in the message.
    EXPECT_EQ(ZEM_set_trigger_mode(eZEM_TRIGGER_MODE(3)), 100u);
    EXPECT_EQ(LastError(), "ZEM_set_trigger_mode(): Invalid trigger mode (3)");
    for (const auto &seen : Commands(*f.camera))
        EXPECT_NE(seen.command, kCmdWriteReg) << "nothing written";

    // Installation leaves the camera in software trigger mode, so a software trigger is allowed
    // right away. It costs exactly one write to the trigger register.
    ASSERT_EQ(ZEM_trigger_image(), 0u) << LastError();
    EXPECT_EQ(CommandsTo(*f.camera, kCmdWriteReg, kRegSoftwareTrigger).size(), 1u);

    for (eZEM_TRIGGER_MODE mode : {ZEM_TRIGGER_MODE_HARDWARE, ZEM_TRIGGER_MODE_FREERUN}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(ZEM_set_trigger_mode(mode), 0u) << LastError();
        // The register holds the enum's own number, so the library passes the mode value straight
        // through to the camera.
        EXPECT_EQ(f.camera->register_value(kRegTriggerMode), uint32_t(mode));
        eZEM_TRIGGER_MODE read = ZEM_TRIGGER_MODE_SOFTWARE;
        ASSERT_EQ(ZEM_get_trigger_mode(&read), 0u);
        EXPECT_EQ(read, mode);
        // In hardware and free run a software trigger is refused before anything is sent. That is
        // why the trigger register count stays at 1 after the loop.
        EXPECT_EQ(ZEM_trigger_image(), 100u);
        EXPECT_EQ(LastError(), "ZEM_trigger_image(): sensor is not in software trigger mode");
    }
    EXPECT_EQ(CommandsTo(*f.camera, kCmdWriteReg, kRegSoftwareTrigger).size(), 1u);
}

TEST(GenAPIGigEModel, LevelsAndExposureGoToTheirRegisters) {
    ModelFixture f;
    ASSERT_TRUE(f.ok()) << f.installed->error();
    struct Case {
        const char *name;
        // The set/get function pointers let one loop check that each level goes to its own
        // register and is read back from it.
        UINT32 (*set)(UINT32);
        UINT32 (*get)(UINT32 *);
        uint32_t address;
        UINT32 value;
    };
    const Case cases[] = {
        {"gain", ZEM_set_gain, ZEM_get_gain, kRegGain, 1023},
        {"black", ZEM_set_black, ZEM_get_black, kRegBlackLevel, 77},
        {"exposure", ZEM_set_shutter_time, ZEM_get_shutter_time, kRegExposureTime, 123456},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.set(c.value), 0u) << LastError();
        EXPECT_EQ(f.camera->register_value(c.address), c.value);
        // The value is halved behind the library's back: 1023 becomes 511, 77 becomes 38, 123456
        // becomes 61728. The getter must return the halved value, which shows it reads the camera
        // register rather than a value it remembered.
        f.camera->set_register(c.address, c.value / 2); // the camera changes it itself
        UINT32 read = 0;
        ASSERT_EQ(c.get(&read), 0u) << LastError();
        EXPECT_EQ(read, c.value / 2);
    }
    // A value the camera refuses reaches the caller with the layer's text.
    EXPECT_EQ(ZEM_set_shutter_time(20000000), 100u);
    EXPECT_EQ(
        LastError(),
        "Failed to write register at 0x0000a014: GigE command error: GEV_STATUS_INVALID_PARAMETER");
}

TEST(GenAPIGigEModel, ColourGainsNeedAColourFormat) {
    {
        ModelFixture mono;
        ASSERT_TRUE(mono.ok()) << mono.installed->error();
        // With the default mono format, the colour gain calls fail both ways before touching the
        // camera. No write reaches the red gain register.
        EXPECT_EQ(ZEM_set_gain_rgb(1, 2, 3), 100u);
        EXPECT_EQ(LastError(), "GenAPI_GigE_EV2S0xM::ZEM_set_gain_rgb(): not using color format");
        UINT32 r = 0, g = 0, b = 0;
        EXPECT_EQ(ZEM_get_gain_rgb(&r, &g, &b), 100u);
        EXPECT_EQ(LastError(), "GenAPI_GigE_EV2S0xM::ZEM_get_gain_rgb(): not using color format");
        EXPECT_EQ(CommandsTo(*mono.camera, kCmdWriteReg, kRegGainRed).size(), 0u);
    }
    // Both a Bayer format and full RGB8 count as colour formats. In each, the three gains land in
    // their own registers and read back in red, green, blue order.
    for (uint32_t format : {kPixelFormatBayerRG8, kPixelFormatRGB8}) {
        SCOPED_TRACE(format);
        VirtualGigeCameraConfig config;
        config.pixel_format = format;
        ModelFixture colour(config);
        ASSERT_TRUE(colour.ok()) << colour.installed->error();
        ASSERT_EQ(ZEM_set_gain_rgb(100, 200, 300), 0u) << LastError();
        EXPECT_EQ(colour.camera->register_value(kRegGainRed), 100u);
        EXPECT_EQ(colour.camera->register_value(kRegGainGreen), 200u);
        EXPECT_EQ(colour.camera->register_value(kRegGainBlue), 300u);
        UINT32 r = 0, g = 0, b = 0;
        ASSERT_EQ(ZEM_get_gain_rgb(&r, &g, &b), 0u) << LastError();
        EXPECT_EQ(std::vector<UINT32>({r, g, b}), std::vector<UINT32>({100, 200, 300}));
    }
}

TEST(GenAPIGigEModel, PixelOrderFollowsTheFormat) {
    struct Case {
        uint32_t format;
        eZEM_PIXEL_TYPE type;
        eZEM_PIXEL_ORDER order;
    };
    // All Bayer formats report the 8-bit Y type and differ only in pixel order. Only RGB8 reports
    // RGB_24.
    const Case cases[] = {
        {kPixelFormatMono8, ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_Y},
        {kPixelFormatBayerGR8, ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_GR},
        {kPixelFormatBayerRG8, ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_RG},
        {kPixelFormatBayerGB8, ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_GB},
        {kPixelFormatBayerBG8, ZEM_PIXEL_TYPE_Y_8, ZEM_PIXEL_ORDER_BG},
        {kPixelFormatRGB8, ZEM_PIXEL_TYPE_RGB_24, ZEM_PIXEL_ORDER_RGB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        VirtualGigeCameraConfig config;
        config.pixel_format = c.format;
        ModelFixture f(config);
        ASSERT_TRUE(f.ok()) << f.installed->error();
        // -1 matches no enum value, so an output the getter never writes fails the comparison.
        eZEM_PIXEL_ORDER order = eZEM_PIXEL_ORDER(-1);
        ASSERT_EQ(ZEM_get_pixel_order(&order), 0u) << LastError();
        EXPECT_EQ(order, c.order);
        UINT32 x1, y1, x2, y2;
        eZEM_PIXEL_TYPE type = eZEM_PIXEL_TYPE(-1);
        ASSERT_EQ(ZEM_get_aoi(&x1, &y1, &x2, &y2, &type), 0u);
        EXPECT_EQ(type, c.type);
    }
}

TEST(GenAPIGigEModel, UnknownPixelFormatFailsWhereTheFormatIsNeeded) {
    ModelFixture f;
    ASSERT_TRUE(f.ok()) << f.installed->error();
    // The format is changed after installation, so the library meets it only when it next reads
    // the format from the camera.
    f.camera->set_register(kRegPixelFormat, 0x01100003); // Mono10
    eZEM_PIXEL_ORDER order;
    EXPECT_EQ(ZEM_get_pixel_order(&order), 100u);
    EXPECT_EQ(LastError(), "ZEM_get_pixel_order(): unsupported pixel format");
    UINT32 width = 0;
    // A width-only scan query fails with ZEM_get_pixel_order's own message. The scan getter
    // therefore goes through the pixel order lookup and passes its error on unchanged.
    EXPECT_EQ(ZEM_get_scan_param(nullptr, nullptr, &width, nullptr, nullptr, nullptr), 100u);
    EXPECT_EQ(LastError(), "ZEM_get_pixel_order(): unsupported pixel format");
}

TEST(GenAPIGigEModel, RegisterOptionsByExactName) {
    ModelFixture f;
    ASSERT_TRUE(f.ok()) << f.installed->error();
    struct Case {
        const char *name;
        uint32_t address;
        INT64 value;
    };
    // Each option name maps to one register. The value is written through as a 32-bit register
    // value and read back as the same INT64.
    const Case cases[] = {
        {"FrameRate", kRegFrameRate, 25},       {"Mirror", kRegMirror, 1},
        {"ImageMode", kRegImageMode, 2},        {"StrobeMode", kRegStrobeMode, 1},
        {"StrobeOutput", kRegStrobeOutput, 1},  {"TriggerLine", kRegTriggerLine, 1},
        {"DebounceTime", kRegDebounceTime, 40}, {"Focus", kRegFocus, 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ZEM_set_special_option(c.name, c.value), 0u) << LastError();
        EXPECT_EQ(f.camera->register_value(c.address), uint32_t(c.value));
        // -5 is never a valid reading here, so a getter that failed to write would be caught.
        INT64 read = -5;
        ASSERT_EQ(ZEM_get_special_option(c.name, &read), 0u) << LastError();
        EXPECT_EQ(read, c.value);
    }
    // Option names match exactly, case included. A lower-case name, or a known name with extra
    // letters, is refused, and the message quotes both the name and the value.
    EXPECT_EQ(ZEM_set_special_option("framerate", 25), 100u);
    EXPECT_EQ(LastError(), "ZEM_set_special_option(): unsupported option 'framerate' (25)");
    EXPECT_EQ(ZEM_set_special_option("FrameRateX", 25), 100u);
    EXPECT_EQ(LastError(), "ZEM_set_special_option(): unsupported option 'FrameRateX' (25)");
}

TEST(GenAPIGigEModel, AllocationNeedsAnInterfaceInTheCamerasSubnet) {
    ModelFixture f; // on loopback: no other interface shares the subnet
    ASSERT_TRUE(f.ok()) << f.installed->error();
    ZEM_IMAGE image;
    EXPECT_EQ(ZEM_alloc_image(&image), 100u);
    EXPECT_EQ(LastError(), "GigEPhysicalLayer::OpenStreamChannel(): no local interface with "
                           "matchin subnet for device " +
                               f.camera->address_text() + " found");
    // A failed allocation leaves the image without pixels and does not start acquisition.
    EXPECT_EQ(image.pixel_ptr, nullptr);
    EXPECT_EQ(CommandsTo(*f.camera, kCmdWriteReg, kRegAcquisitionStart).size(), 0u);
    // No buffer exists, so the area may still change.
    EXPECT_EQ(ZEM_set_aoi(0, 0, 9, 9, ZEM_PIXEL_TYPE_Y_8), 0u) << LastError();
}

TEST(GenAPIGigEModel, SavingABufferReadsItByTheFormatItWasAllocatedFor) {
    // Whatever the camera says after allocation (an area written through the "Register" option,
    // a camera that went back to its full sensor or switched its pixel format), a buffer is saved
    // as the 100 x 80 Mono8 image it was allocated for, and never read beyond its end.
    struct Case {
        const char *name;
        std::function<void(VirtualGigeCamera &)> change;
    };
    // The "Register" option packs the value into the upper 32 bits and the register address into
    // the lower 32. For example, 319 for register A becomes (319 << 32) | A.
    const auto writeRegister = [](uint32_t address, uint32_t value) {
        EXPECT_EQ(ZEM_set_special_option("Register", INT64(uint64_t(value) << 32 | address)), 0u)
            << LastError();
    };
    const std::vector<Case> cases = {{"area registers",
                                      [&](VirtualGigeCamera &) {
                                          // The far corner is widened to the full 320 x 240 sensor
                                          // through the library's own option path, after the
                                          // buffer was sized for the smaller area.
                                          writeRegister(kRegAoiX2, 319);
                                          writeRegister(kRegAoiY2, 239);
                                      }},
                                     {"full-sensor reset",
                                      [](VirtualGigeCamera &camera) {
                                          // Here the camera itself resets its area to the full
                                          // sensor, without the library knowing.
                                          camera.set_register(kRegAoiX1, 0);
                                          camera.set_register(kRegAoiY1, 0);
                                          camera.set_register(kRegAoiX2, 319);
                                          camera.set_register(kRegAoiY2, 239);
                                      }},
                                     {"pixel format", [](VirtualGigeCamera &camera) {
                                          // A switch to RGB8 would need more bytes per pixel than
                                          // the Mono8 buffer holds.
                                          camera.set_register(kRegPixelFormat, kPixelFormatRGB8);
                                      }}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string whyNot;
        // Allocation needs a local interface in the camera's subnet, as the loopback test above
        // shows. A private network namespace supplies one. Without it GTEST_SKIP returns from the
        // whole test, not just this case.
        const auto network = PrivateNetwork::create(whyNot);
        if (!network)
            GTEST_SKIP() << "no private network namespace: " << whyNot;
        VirtualGigeCameraConfig config;
        config.address = PrivateNetwork::kCameraAddress;
        config.sensor_width = 320;
        config.sensor_height = 240;
        auto camera = StartCamera(config);
        Installed installed(*camera);
        ASSERT_EQ(installed.result(), 0u) << installed.error();
        // Corners (10, 20) to (109, 99) make the 100 x 80 image that the saved header must show.
        ASSERT_EQ(ZEM_set_aoi(10, 20, 109, 99, ZEM_PIXEL_TYPE_Y_8), 0u) << LastError();
        ZEM_IMAGE image;
        ASSERT_EQ(ZEM_alloc_image(&image), 0u) << LastError();
        UINT32 bytes = 0;
        // The buffer size is taken before the change so it can be compared after saving, which
        // proves that saving did not resize the buffer.
        ASSERT_EQ(ZEM_get_image_buffer_size(&image, &bytes), 0u) << LastError();

        c.change(*camera);
        // The process id in the name keeps concurrent test runs from writing the same file.
        const std::string file = "/tmp/gige_save_" + std::to_string(getpid()) + ".bmp";
        EXPECT_EQ(ZEM_save_image(&image, file.c_str()), 0u) << LastError();
        std::ifstream saved(file, std::ios::binary);
        // 54 bytes is a BMP file header (14) plus its info header (40). Width sits at offset 18
        // and height at offset 22, both little-endian, so their low two bytes are enough for 100
        // and 80. The bit count is at offset 28.
        std::vector<uint8_t> header(54);
        saved.read(reinterpret_cast<char *>(header.data()), 54);
        // The file is removed before the checks, so a failing expectation does not leave it
        // behind.
        std::remove(file.c_str());
        EXPECT_EQ(header[18] | header[19] << 8, 100) << "width";
        EXPECT_EQ(header[22] | header[23] << 8, 80) << "height";
        EXPECT_EQ(header[28], 8) << "bits per pixel";
        UINT32 after = 0;
        ASSERT_EQ(ZEM_get_image_buffer_size(&image, &after), 0u) << LastError();
        EXPECT_EQ(after, bytes);
        // Acquisition is stopped before the buffer is freed, in each case, so the next case starts
        // on a fresh camera.
        ASSERT_EQ(ZEM_stop_image(), 0u);
        EXPECT_EQ(ZEM_free_image(&image), 0u) << LastError();
    }
}

TEST(GenAPIGigEModel, GrabWaitBeforeAcquisitionFails) {
    ModelFixture f;
    ASSERT_TRUE(f.ok()) << f.installed->error();
    ZEM_IMAGE image;
    // No buffer was allocated, so acquisition never started, and waiting for a frame fails in the
    // physical layer rather than timing out.
    EXPECT_EQ(ZEM_get_image(&image, 0), 100u);
    EXPECT_EQ(LastError(), "GigEPhysicalLayer::GrabWait(): acquisition is not running");
}

} // namespace
