// Tests of the camera C API: public types, the call frame, thread binding, error texts and
// installation.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZEM_CameraInterface.h"
#include "call_failure.h"
#include "threads_in_process.h"
#include "zem_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace zemtest;

namespace {

// A directory of count small 24-bit files; a camera on it reports FileCount == count.
struct CountedDir {
    TempDir dir;
    // Each file gets its own seed, so the files differ in content. The names f0.bmp, f1.bmp and so
    // on never collide.
    explicit CountedDir(int count) {
        for (int i = 0; i < count; ++i) {
            TestBmp bmp;
            bmp.seed = i;
            WriteFile(dir / ("f" + std::to_string(i) + ".bmp"), bmp.Bytes());
        }
    }
};

// Returns -1 when the query fails, for example with code 4 when no camera is on the channel the
// calling thread reaches. The tests give each camera a directory with a different number of files,
// so the count shows which camera a thread reaches.
INT64 FileCountOfChannel() {
    INT64 count = -1;
    if (ZEM_get_special_option("FileCount", &count) != 0)
        return -1;
    return count;
}

// Installs a file camera from the calling thread and points it at directory, returning the first
// nonzero code. Unlike FileCamera, nothing uninstalls it afterwards, so each test that uses it
// uninstalls its cameras itself.
UINT32 InstallOn(const std::string &directory) {
    const UINT32 result = ZEM_install_camera(ZEM_CAMERA_TYPE_FILE_BMP);
    if (result != 0)
        return result;
    return FileCamera::SetPath(directory);
}

using kelt_test::ThreadsInProcess;
using kelt_test::ThreadsInProcessOnceItIs;

// A default ZEM_IMAGE has null pixels and image number 0. The enum and error code values are
// pinned at compile time, and the version call fills every field.
TEST(PublicTypes, RecordsAndVersion) {
    const ZEM_IMAGE image;
    EXPECT_EQ(image.pixel_ptr, nullptr);
    EXPECT_EQ(image.image_number, 0u);
    static_assert(sizeof(ZEM_VERSION) == 4, "four 8-bit parts");
    static_assert(ZEM_CAMERA_TYPE_FILE_BMP == 26 && ZEM_CAMERA_TYPE_GIGE_ORVEL_TAVRIK == 41 &&
                      ZEM_CAMERA_TYPE_2560_2048_ORVEL_TQx_P736M == 29 &&
                      ZEM_CAMERA_TYPE_4096_4_ORVEL_GL7004 == 40,
                  "camera type values");
    static_assert(ZEM_ERROR_CODE_InvalidArgument == 3 &&
                      ZEM_ERROR_CODE_ExtraErrorInformation == 100,
                  "codes");

    // Prefilled with 9s so the checks below show that the call wrote every field.
    ZEM_VERSION version = {9, 9, 9, 9};
    ASSERT_EQ(ZEM_get_version(&version), 0u);
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 7);
    EXPECT_EQ(version.patchlevel, 0);
    EXPECT_EQ(version.buildnumber, 0);
    // A null pointer gives code 3 and also replaces this thread's last error text.
    EXPECT_EQ(ZEM_get_version(nullptr), 3u);
    EXPECT_EQ(LastError(), "Invalid argument");
}

// Every entry would also be refused for its arguments. For example, set_aoi(5, 0, 1, 0) has x2 <
// x1. Each entry still gets code 4, which shows that the empty channel is checked first.
TEST(CallFrame, EveryCameraFunctionReportsAnEmptyChannelFirst) {
    // No camera is installed: channel 0 is empty, and the channel check comes
    // before the argument checks (the null pointers here).
    struct Call {
        const char *name;
        std::function<UINT32()> call;
    };
    const std::vector<Call> calls = {
        {"uninstall", [] { return ZEM_uninstall_camera(); }},
        {"get_camera_type", [] { return ZEM_get_camera_type(nullptr); }},
        {"alloc", [] { return ZEM_alloc_image(nullptr); }},
        {"free", [] { return ZEM_free_image(nullptr); }},
        {"append", [] { return ZEM_append_image(nullptr); }},
        {"get_image", [] { return ZEM_get_image(nullptr, 0); }},
        {"get_timestamp", [] { return ZEM_get_timestamp(nullptr, nullptr); }},
        {"trigger", [] { return ZEM_trigger_image(); }},
        {"stop", [] { return ZEM_stop_image(); }},
        {"save", [] { return ZEM_save_image(nullptr, nullptr); }},
        {"set_aoi", [] { return ZEM_set_aoi(5, 0, 1, 0, ZEM_PIXEL_TYPE_Y_8); }},
        {"get_aoi", [] { return ZEM_get_aoi(nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"set_scan_param", [] { return ZEM_set_scan_param(0, 0, 0, 0, 0, ZEM_PIXEL_TYPE_Y_8); }},
        {"get_scan_param",
         [] { return ZEM_get_scan_param(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"get_pixel_order", [] { return ZEM_get_pixel_order(nullptr); }},
        {"get_image_size", [] { return ZEM_get_image_size(nullptr, nullptr, nullptr); }},
        {"set_trigger_mode", [] { return ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_SOFTWARE); }},
        {"get_trigger_mode", [] { return ZEM_get_trigger_mode(nullptr); }},
        {"set_black", [] { return ZEM_set_black(5000); }},
        {"get_black", [] { return ZEM_get_black(nullptr); }},
        {"set_gain", [] { return ZEM_set_gain(5000); }},
        {"get_gain", [] { return ZEM_get_gain(nullptr); }},
        {"set_gain_rgb", [] { return ZEM_set_gain_rgb(5000, 0, 0); }},
        {"get_gain_rgb", [] { return ZEM_get_gain_rgb(nullptr, nullptr, nullptr); }},
        {"set_shutter_time", [] { return ZEM_set_shutter_time(0); }},
        {"get_shutter_time", [] { return ZEM_get_shutter_time(nullptr); }},
        {"set_special_option", [] { return ZEM_set_special_option(nullptr, 0); }},
        {"get_special_option", [] { return ZEM_get_special_option(nullptr, nullptr); }},
    };
    for (const Call &c : calls) {
        // Names the failing entry in the report, because the loop otherwise looks the same for
        // every call.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 4u);
        EXPECT_EQ(LastError(), "Invalid camera channel");
    }
}

// With a camera installed, each call below gets past the channel check and is refused for its
// arguments alone.
TEST(CallFrame, ArgumentChecksGiveCode3) {
    CountedDir files(1);
    FileCamera camera(files.dir.path());
    struct Call {
        const char *name;
        std::function<UINT32()> call;
    };
    // Shared outputs for the lambdas that capture by reference. empty keeps its default null pixel
    // pointer, which is what the free, append, save and timestamp calls refuse.
    UINT32 v = 0;
    eZEM_PIXEL_TYPE type;
    ZEM_IMAGE empty;
    const std::vector<Call> refused = {
        {"set_aoi x2 < x1", [] { return ZEM_set_aoi(10, 0, 9, 5, ZEM_PIXEL_TYPE_Y_8); }},
        {"set_aoi y2 < y1", [] { return ZEM_set_aoi(0, 6, 9, 5, ZEM_PIXEL_TYPE_Y_8); }},
        {"set_gain 1024", [] { return ZEM_set_gain(1024); }},
        {"set_black 1024", [] { return ZEM_set_black(1024); }},
        {"set_gain_rgb blue 1024", [] { return ZEM_set_gain_rgb(0, 0, 1024); }},
        {"set_shutter_time 0", [] { return ZEM_set_shutter_time(0); }},
        {"scan width 0", [] { return ZEM_set_scan_param(0, 0, 0, 1, 1, ZEM_PIXEL_TYPE_RGB_24); }},
        {"scan height 0", [] { return ZEM_set_scan_param(0, 0, 1, 0, 1, ZEM_PIXEL_TYPE_RGB_24); }},
        {"scan count 0", [] { return ZEM_set_scan_param(0, 0, 1, 1, 0, ZEM_PIXEL_TYPE_RGB_24); }},
        {"get_aoi null", [&] { return ZEM_get_aoi(&v, &v, &v, nullptr, &type); }},
        {"alloc null", [] { return ZEM_alloc_image(nullptr); }},
        {"free null pixels", [&] { return ZEM_free_image(&empty); }},
        {"append null pixels", [&] { return ZEM_append_image(&empty); }},
        {"save null pixels", [&] { return ZEM_save_image(&empty, "x.bmp"); }},
        {"get_image null", [] { return ZEM_get_image(nullptr, 0); }},
        {"get_timestamp null", [&] { return ZEM_get_timestamp(&empty, nullptr); }},
        {"get_special_option null value",
         [] { return ZEM_get_special_option("FileCount", nullptr); }},
        {"get_gain_rgb null", [&] { return ZEM_get_gain_rgb(&v, nullptr, &v); }},
    };
    for (const Call &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 3u);
        EXPECT_EQ(LastError(), "Invalid argument");
    }
    // The values just under the refused ones are accepted. Gain and each colour gain take 1023, so
    // 1024 is the first value refused.
    EXPECT_EQ(ZEM_set_gain(1023), 0u);
    EXPECT_EQ(ZEM_set_gain_rgb(1023, 1023, 1023), 0u);
    // Unlike get_aoi and get_gain_rgb, get_scan_param accepts null for every output and simply
    // writes nothing.
    EXPECT_EQ(ZEM_get_scan_param(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

// Image size is width × height × bytes per pixel. A 6 × 5 file at 3 bytes gives 90, and an area of
// 4 × 2 at 4 bytes (RGBX) gives 32.
TEST(CallFrame, ImageSizeFollowsTheAreaAndPixelType) {
    TempDir dir;
    TestBmp bmp;
    bmp.width = 6;
    bmp.height = 5;
    WriteFile(dir / "a.bmp", bmp.Bytes());
    FileCamera camera(dir.path());

    UINT32 width = 0, height = 0, bytes = 0;
    ASSERT_EQ(ZEM_get_image_size(&width, &height, &bytes), 0u);
    EXPECT_EQ(width, 6u);
    EXPECT_EQ(height, 5u);
    EXPECT_EQ(bytes, 90u);
    // Origin (1, 1), 4 wide, 2 high, one frame.
    ASSERT_EQ(ZEM_set_scan_param(1, 1, 4, 2, 1, ZEM_PIXEL_TYPE_RGBX_32), 0u) << LastError();
    bytes = 0;
    ASSERT_EQ(ZEM_get_image_size(nullptr, nullptr, &bytes), 0u);
    EXPECT_EQ(bytes, 32u);

    UINT32 x = 9, y = 9, w = 9, h = 9, count = 9;
    eZEM_PIXEL_TYPE type = ZEM_PIXEL_TYPE_Y_8;
    // Prefilled with 9s so that each output is shown to be written.
    ASSERT_EQ(ZEM_get_scan_param(&x, &y, &w, &h, &count, &type), 0u);
    EXPECT_EQ(std::vector<UINT32>({x, y, w, h, count}), std::vector<UINT32>({1, 1, 4, 2, 1}));
    EXPECT_EQ(type, ZEM_PIXEL_TYPE_RGBX_32);
    UINT32 x1, y1, x2, y2;
    // get_aoi reports inclusive corners of the same area. x2 = 1 + 4 − 1 = 4 and y2 = 1 + 2 − 1 =
    // 2.
    ASSERT_EQ(ZEM_get_aoi(&x1, &y1, &x2, &y2, &type), 0u);
    EXPECT_EQ(std::vector<UINT32>({x1, y1, x2, y2}), std::vector<UINT32>({1, 1, 4, 2}));

    // A frame count above 1 passes the argument checks but is refused by the model with code 100
    // and its own text.
    EXPECT_EQ(ZEM_set_scan_param(0, 0, 6, 5, 2, ZEM_PIXEL_TYPE_RGB_24), 100u);
    EXPECT_EQ(LastError(),
              "ZEM_set_scan_param(): only single frame scan is supported for this sensor");
}

// The file is 8 × 4, so the full area has corners (0, 0) and (7, 3). A refused request must leave
// that area in place.
TEST(CallFrame, AreaOfInterestCannotWrapRound) {
    TempDir dir;
    TestBmp bmp;
    bmp.width = 8;
    bmp.height = 4;
    WriteFile(dir / "a.bmp", bmp.Bytes());
    FileCamera camera(dir.path());
    struct Case {
        const char *name;
        std::function<UINT32()> call;
    };
    for (const Case &c : {
             // Each request has an edge past 2^32 − 1 or a size that needs more than 32 bits. For
             // example, corners 0 to 0xFFFFFFFF make 2^32 columns, and origin 5 plus width
             // 0xFFFFFFFC is 2^32 + 1, which would wrap to 1.
             Case{"corners 0 to 2^32-1",
                  [] { return ZEM_set_aoi(0, 0, 0xFFFFFFFFu, 3, ZEM_PIXEL_TYPE_RGB_24); }},
             Case{"corners 5 to 2^32-1",
                  [] { return ZEM_set_aoi(5, 0, 0xFFFFFFFFu, 3, ZEM_PIXEL_TYPE_RGB_24); }},
             Case{"height wraps",
                  [] { return ZEM_set_aoi(0, 2, 7, 0xFFFFFFFFu, ZEM_PIXEL_TYPE_RGB_24); }},
             Case{
                 "origin plus width wraps",
                 [] { return ZEM_set_scan_param(5, 0, 0xFFFFFFFCu, 4, 1, ZEM_PIXEL_TYPE_RGB_24); }},
             Case{
                 "origin far out",
                 [] { return ZEM_set_scan_param(0xFFFFFFFFu, 0, 2, 4, 1, ZEM_PIXEL_TYPE_RGB_24); }},
         }) {
        SCOPED_TRACE(c.name);
        // These are refused with code 100, not with the argument code 3.
        EXPECT_EQ(c.call(), 100u);
        UINT32 x1, y1, x2, y2;
        eZEM_PIXEL_TYPE type;
        ASSERT_EQ(ZEM_get_aoi(&x1, &y1, &x2, &y2, &type), 0u);
        // The area is still the full file, so a refused call changed nothing.
        EXPECT_EQ(std::vector<UINT32>({x1, y1, x2, y2}), std::vector<UINT32>({0, 0, 7, 3}));
    }
}

// Runs body on a thread of its own: a thread that has never failed has no text, whereas this
// thread keeps the texts of every earlier test in the process (a success clears nothing).
void OnFreshThread(const std::function<void()> &body) { std::thread(body).join(); }

// Runs on a fresh thread, so the first read sees the no-error text. It then checks truncation, the
// refusals that store nothing, and that only a failure replaces the text.
void CopiesBoundedAndKeepsTheLastFailure() {
    char text[64];
    // Filled with 'x' so the checks can see which bytes the copy wrote.
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(ZEM_get_last_error(text, sizeof text), 0u);
    EXPECT_STREQ(text, "No error associated with this thread found");
    EXPECT_EQ(text[sizeof text - 1], '\0');
    // The text is 42 characters, so byte 42 ends it. Byte 50 is still NUL rather than 'x', which
    // shows the rest of the buffer was cleared as well.
    EXPECT_EQ(text[50], '\0') << "the copy pads with NUL bytes";

    // A one-byte buffer could hold only the terminator, and it is refused just like a null buffer.
    EXPECT_EQ(ZEM_get_last_error(text, 1), 3u);
    EXPECT_EQ(ZEM_get_last_error(nullptr, 10), 3u);
    EXPECT_EQ(LastError(), "No error associated with this thread found")
        << "code 3 of this call stores nothing";

    EXPECT_EQ(ZEM_install_camera(ZEM_CAMERA_TYPE_X_X_ORVEL_Hxx_AUTO), 100u);
    EXPECT_EQ(LastError(), "ZEM_install_camera(): Unknown camera type!");
    ZEM_VERSION version;
    EXPECT_EQ(ZEM_get_version(&version), 0u);
    EXPECT_EQ(LastError(), "ZEM_install_camera(): Unknown camera type!")
        << "a success clears nothing";

    // A two-byte buffer gets the first character and a NUL, so the text is cut off, not refused.
    char two[2] = {'x', 'x'};
    ASSERT_EQ(ZEM_get_last_error(two, 2), 0u);
    EXPECT_EQ(two[0], 'Z');
    EXPECT_EQ(two[1], '\0');
    char shorter[10];
    // Ten bytes give nine characters plus the terminator.
    ASSERT_EQ(ZEM_get_last_error(shorter, sizeof shorter), 0u);
    EXPECT_STREQ(shorter, "ZEM_insta");
}

TEST(ErrorTexts, LastErrorCopiesBoundedAndKeepsTheLastFailure) {
    OnFreshThread(CopiesBoundedAndKeepsTheLastFailure);
}

// This thread's text is set to "Invalid argument" first. Two threads then fail differently and
// read their texts only after both have failed. If the text were shared, at least one of them
// would read the other's.
TEST(ErrorTexts, EachThreadKeepsItsOwnText) {
    ASSERT_EQ(ZEM_get_version(nullptr), 3u);
    std::atomic<int> ready{0};
    auto failAndRead = [&](std::function<UINT32()> fail, UINT32 code, std::string expected) {
        EXPECT_EQ(fail(), code);
        // Each thread counts itself here once it has failed, then waits until both have, before it
        // reads.
        ++ready;
        while (ready < 2)
            std::this_thread::yield();
        EXPECT_EQ(LastError(), expected);
    };
    std::thread a(
        failAndRead, [] { return ZEM_install_camera(static_cast<eZEM_CAMERA_TYPE>(28)); }, 100u,
        "ZEM_install_camera(): Unknown camera type!");
    std::thread b(
        failAndRead, [] { return ZEM_stop_image(); }, 4u, "Invalid camera channel");
    a.join();
    b.join();
    EXPECT_EQ(LastError(), "Invalid argument") << "the other threads' failures leave it alone";
}

// ZEM::TranslateCurrentException maps the exception being handled to a code and a text. Codes 3 to
// 6 keep their codes and get the frame's texts. Any other error number passes through with
// "Unknown error code". A zero system error becomes 1, so a failure never reads as success.
// Standard exceptions give 100 with their what() text, and anything else gives 1.
TEST(ErrorTexts, EachKindOfFailureHasItsCodeAndText) {
    // The calls above reach the frame's own codes and the models' texts; a system error of a
    // lower layer (a refused thread or a failing standard mutex) and a foreign exception are
    // translated by the same code.
    struct Case {
        const char *name;
        std::function<void()> raise;
        UINT32 code;
        const char *text;
    };
    const std::vector<Case> cases = {
        {"channel", [] { throw std::system_error(4, std::generic_category()); }, 4,
         "Invalid camera channel"},
        {"argument", [] { throw std::system_error(3, std::generic_category()); }, 3,
         "Invalid argument"},
        {"time-out", [] { throw std::system_error(5, std::generic_category()); }, 5,
         "Acquisition timeout"},
        {"broken image", [] { throw std::system_error(6, std::generic_category()); }, 6,
         "Image is broken"},
        {"thread refused",
         [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); }, EAGAIN,
         "Unknown error code"},
        {"mutex failed", [] { throw std::system_error(EDEADLK, std::system_category(), "mutex"); },
         EDEADLK, "Unknown error code"},
        {"system error 0, never success", [] { throw std::system_error(std::error_code()); }, 1,
         "Unknown error code"},
        {"model text", [] { throw std::runtime_error("GenAPICamera: a model's text"); }, 100,
         "GenAPICamera: a model's text"},
        {"allocation", [] { throw std::bad_alloc(); }, 100, "std::bad_alloc"},
        {"foreign exception", [] { throw 42; }, 1, "Unknown error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (...) {
            // Called inside the catch block because it reads the exception currently being
            // handled.
            const ZEM::CallFailure failure = ZEM::TranslateCurrentException();
            EXPECT_EQ(failure.code, c.code);
            EXPECT_STREQ(failure.text, c.text);
        }
    }
}

// Each type here is refused with code 100 and the same text.
TEST(Installation, RefusesTypesThatCannotBeInstalledWithoutTouchingTheTables) {
    for (int type : {0, 1, 22, 27, 28, 30, 40, 42, -1}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(ZEM_install_camera(static_cast<eZEM_CAMERA_TYPE>(type)), 100u);
        EXPECT_EQ(LastError(), "ZEM_install_camera(): Unknown camera type!");
    }
    // The GigE types take an address; 0 is refused before any traffic.
    for (int type : {31, 32, 35, 41}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(ZEM_install_camera(static_cast<eZEM_CAMERA_TYPE>(type), 0u), 100u);
        EXPECT_EQ(LastError(), "GigEPhysicalLayer: Invalid IP address");
    }
    // After all these refusals no thread reaches a camera, so nothing was installed or bound.
    EXPECT_EQ(ZEM_stop_image(), 4u) << "nothing was placed or bound";
}

// The directories hold 1, 2 and 3 files, so FileCount tells which camera a thread reaches. The
// first install takes slot 0 and the second takes slot 1. A thread that never installed reaches
// slot 0.
TEST(ThreadBinding, UnboundThreadsUseChannelZeroAndSlotsAreReused) {
    CountedDir one(1), two(2), three(3);
    Worker a, b, c;
    ASSERT_EQ(a.Run([&] { return InstallOn(one.dir.path()); }), 0u); // slot 0
    ASSERT_EQ(b.Run([&] { return InstallOn(two.dir.path()); }), 0u); // slot 1
    EXPECT_EQ(FileCountOfChannel(), 1) << "an unbound thread reaches slot 0";
    EXPECT_EQ(b.Run(FileCountOfChannel), 2);

    ASSERT_EQ(a.Run(ZEM_uninstall_camera), 0u);
    // Uninstalling removed a's binding along with its camera, so a now reaches channel 0, which is
    // empty.
    EXPECT_EQ(a.Run(ZEM_stop_image), 4u) << "a's binding went with its camera; channel 0 is empty";
    // c's camera takes the freed slot 0 rather than a new one, so the unbound test thread and a
    // both reach it.
    ASSERT_EQ(c.Run([&] { return InstallOn(three.dir.path()); }), 0u);
    EXPECT_EQ(FileCountOfChannel(), 3) << "the new camera took the empty slot 0";
    EXPECT_EQ(a.Run(FileCountOfChannel), 3);
    EXPECT_EQ(b.Run(FileCountOfChannel), 2) << "slot 1 untouched";

    ASSERT_EQ(b.Run(ZEM_uninstall_camera), 0u);
    ASSERT_EQ(c.Run(ZEM_uninstall_camera), 0u);
    EXPECT_EQ(ZEM_stop_image(), 4u);
}

// The test thread is unbound, so its uninstall reaches slot 0, the installer's camera. The
// installer then loses its binding too, and later reaches whatever is in slot 0.
TEST(ThreadBinding, UninstallingFromChannelZeroUnbindsTheInstaller) {
    CountedDir one(1), two(2);
    Worker installer;
    ASSERT_EQ(installer.Run([&] { return InstallOn(one.dir.path()); }), 0u);
    ASSERT_EQ(ZEM_uninstall_camera(), 0u) << "this unbound thread reaches slot 0";
    EXPECT_EQ(installer.Run(ZEM_stop_image), 4u);
    ASSERT_EQ(InstallOn(two.dir.path()), 0u);
    EXPECT_EQ(installer.Run(FileCountOfChannel), 2) << "the installer is unbound now";
    ASSERT_EQ(ZEM_uninstall_camera(), 0u);
}

TEST(ThreadBinding, AnEndedThreadLeavesNothingToItsSuccessor) {
    CountedDir one(1), two(2);
    // This thread is now bound to slot 0, and the thread below gets slot 1.
    ASSERT_EQ(InstallOn(one.dir.path()), 0u); // slot 0, this thread
    pthread_t first{};
    std::thread([&] {
        first = pthread_self();
        ASSERT_EQ(InstallOn(two.dir.path()), 0u); // slot 1
        // The failure gives the ended thread its own error text, which its successor must not see.
        EXPECT_EQ(ZEM_set_gain(5000), 3u);
        EXPECT_EQ(FileCountOfChannel(), 2);
    }).join();
    // glibc usually hands the next thread the same pthread_t; that must not
    // hand it the dead thread's binding or text.
    std::thread([&] {
        // Records in the report whether the thread ID was reused, because the checks must pass
        // either way.
        SCOPED_TRACE(pthread_equal(first, pthread_self()) ? "pthread_t reused" : "new pthread_t");
        EXPECT_EQ(LastError(), "No error associated with this thread found");
        EXPECT_EQ(FileCountOfChannel(), 1);
    }).join();
    ASSERT_EQ(ZEM_uninstall_camera(), 0u);
}

// Each thread binds its own FileCamera, so their calls never reach each other's camera or buffers.
TEST(ThreadBinding, TwoThreadsPlayTheirOwnCamerasAtOnce) {
    auto play = [](int seed) {
        TempDir dir;
        std::vector<TestBmp> files(2);
        for (int i = 0; i < 2; ++i) {
            files[i].seed = seed + i;
            WriteFile(dir / ("f" + std::to_string(i) + ".bmp"), files[i].Bytes());
        }
        FileCamera camera(dir.path());
        ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
        // Two buffers, each put back after use, keep the free-running playback supplied.
        camera.AllocAndQueue(2);
        // Images are numbered from 0, and playback repeats the two files in turn, so image n holds
        // file n % 2. The default file is 4 × 3, and delivered pixels are 3 bytes each.
        for (UINT32 n = 0; n < 40; ++n) {
            ZEM_IMAGE image;
            ASSERT_EQ(ZEM_get_image(&image, 5000), 0u) << LastError();
            EXPECT_EQ(image.image_number, n);
            EXPECT_EQ(Pixels(image), files[n % 2].ExpectedImage(0, 0, 4, 3, 3));
            ASSERT_EQ(ZEM_append_image(&image), 0u) << LastError();
        }
    };
    std::thread a(play, 10), b(play, 50);
    a.join();
    b.join();
}

TEST(ThreadBinding, InstallingAgainReleasesACameraNobodyCanReach) {
    CountedDir one(1), two(2), three(3);
    ASSERT_EQ(InstallOn(one.dir.path()), 0u); // slot 0, reachable by every unbound thread
    Worker worker;
    // Counted after the test thread's install, so the only extra thread expected is the worker
    // camera's playback thread.
    const int before = ThreadsInProcess();
    ASSERT_EQ(worker.Run([&] {
        EXPECT_EQ(InstallOn(two.dir.path()), 0u); // slot 1
        ZEM_IMAGE image;
        EXPECT_EQ(ZEM_alloc_image(&image), 0u); // starts the playback thread
        return ZEM_free_image(&image);
    }),
              0u);
    // The alloc in the worker started exactly one thread.
    EXPECT_EQ(ThreadsInProcess(), before + 1);

    // Rebinding the worker leaves slot 1 without a thread: that camera is
    // stopped and released, its playback thread joined.
    ASSERT_EQ(worker.Run([&] { return InstallOn(three.dir.path()); }), 0u);
    // Once the worker's slot-1 camera is released, the thread count is back to what it was before.
    EXPECT_EQ(ThreadsInProcessOnceItIs(before), before);
    EXPECT_EQ(worker.Run(FileCountOfChannel), 3);
    EXPECT_EQ(FileCountOfChannel(), 1) << "the camera of slot 0 stays";

    // Rebinding away from slot 0 keeps that camera: unbound threads reach it.
    ASSERT_EQ(InstallOn(two.dir.path()), 0u);
    EXPECT_EQ(FileCountOfChannel(), 2);
    std::thread([] { EXPECT_EQ(FileCountOfChannel(), 1); }).join();

    // Removes the worker's camera and the test thread's camera. A fresh unbound thread then
    // removes the camera in slot 0.
    ASSERT_EQ(worker.Run(ZEM_uninstall_camera), 0u);
    ASSERT_EQ(ZEM_uninstall_camera(), 0u);
    std::thread([] { EXPECT_EQ(ZEM_uninstall_camera(), 0u); }).join();
}

TEST(ThreadBinding, UninstallWaitsForACallInProgress) {
    CountedDir one(1);
    std::atomic<bool> waiting{false};
    // Records the pixel pointer of the buffer that is never freed, for the leak checker below.
    const UINT8 *orphan = nullptr;
    std::thread grabber([&] {
        ASSERT_EQ(InstallOn(one.dir.path()), 0u); // slot 0
        ZEM_IMAGE image;
        ASSERT_EQ(ZEM_alloc_image(&image), 0u);
        orphan = image.pixel_ptr;
        ASSERT_EQ(ZEM_append_image(&image), 0u);
        // Set after the buffer is queued, just before the grabber blocks in ZEM_get_image.
        waiting = true;
        ZEM_IMAGE next;
        // Software trigger mode and no trigger: waits until the uninstall stops it.
        EXPECT_EQ(ZEM_get_image(&next, 20000), 100u);
        EXPECT_EQ(LastError(), "FCBMPPhysicalLayer::GrabWait(): acquisition is not running");
        // After the uninstall, channel 0 is empty, so freeing the buffer gets code 4.
        EXPECT_EQ(ZEM_free_image(&image), 4u) << "the camera is gone";
    });
    while (!waiting)
        std::this_thread::yield();
    // Gives the grabber time to enter ZEM_get_image after setting the flag. The uninstall then
    // finds the call in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ZEM_uninstall_camera(), 0u); // channel 0: the grabber's camera
    grabber.join();
#if defined(__SANITIZE_ADDRESS__)
    // Uninstalling leaves unfreed buffers allocated, by design.
    __lsan_ignore_object(orphan);
#endif
    (void)orphan;
}

} // namespace
