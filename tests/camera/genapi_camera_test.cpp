// Tests of the camera model base: buffer ownership, preparing acquisition, scan parameters.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ZEM_CameraInterface.h"
#include "gige/gige_test_support.h"
#include "threads_in_process.h"
#include "zem_test_support.h"

using namespace zemtest;

namespace {

struct OneFileCamera {
    TempDir dir;
    std::unique_ptr<FileCamera> camera;
    OneFileCamera() {
        WriteFile(dir / "a.bmp", TestBmp().Bytes());
        camera = std::make_unique<FileCamera>(dir.path());
    }
};

using kelt_test::ThreadsInProcess;
using kelt_test::ThreadsInProcessOnceItIs;

TEST(GenAPICameraBuffers, RefusesForeignFreedAndQueuedBuffers) {
    OneFileCamera fixture;
    FileCamera &camera = *fixture.camera;
    const UINT8 *mine = camera.Alloc();
    ASSERT_NE(mine, nullptr) << LastError();
    ASSERT_NE(camera.Alloc(), nullptr) << "a second buffer, which stays allocated";

    UINT8 foreignPixels[36];
    ZEM_IMAGE foreign(foreignPixels, 0);
    EXPECT_EQ(ZEM_free_image(&foreign), 100u);
    EXPECT_EQ(LastError(),
              "GenAPICamera::ZEM_free_image(): the buffer was not allocated by this camera");
    EXPECT_EQ(ZEM_append_image(&foreign), 100u);
    EXPECT_EQ(LastError(),
              "GenAPICamera::ZEM_append_image(): the buffer was not allocated by this camera");
    const std::string file = fixture.dir / "saved.bmp";
    EXPECT_EQ(ZEM_save_image(&foreign, file.c_str()), 100u);
    EXPECT_EQ(LastError(),
              "GenAPICamera::ZEM_save_image(): the buffer was not allocated by this camera");

    ZEM_IMAGE image(mine, 0);
    ASSERT_EQ(ZEM_append_image(&image), 0u);
    EXPECT_EQ(ZEM_append_image(&image), 100u);
    EXPECT_EQ(LastError(), "GenAPICamera::ZEM_append_image(): the buffer is already queued");
    EXPECT_EQ(ZEM_free_image(&image), 100u);
    EXPECT_EQ(LastError(), "GenAPICamera::ZEM_free_image(): the buffer is queued for acquisition");

    // Handed back by get_image, the buffer is the caller's again.
    ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
    ZEM_IMAGE filled;
    ASSERT_EQ(ZEM_get_image(&filled, 5000), 0u) << LastError();
    ASSERT_EQ(filled.pixel_ptr, mine);
    ASSERT_EQ(ZEM_free_image(&filled), 0u) << LastError();
    camera.Forget(mine);
    EXPECT_EQ(ZEM_free_image(&filled), 100u) << "a second free";
    EXPECT_EQ(LastError(),
              "GenAPICamera::ZEM_free_image(): the buffer was not allocated by this camera");
    EXPECT_EQ(ZEM_save_image(&filled, file.c_str()), 100u) << "a freed buffer";
    EXPECT_EQ(LastError(),
              "GenAPICamera::ZEM_save_image(): the buffer was not allocated by this camera");
}

TEST(GenAPICameraBuffers, ABufferOfAnotherCameraIsForeign) {
    OneFileCamera first; // this thread's camera
    Worker worker;
    TempDir dir;
    WriteFile(dir / "b.bmp", TestBmp().Bytes());
    std::unique_ptr<FileCamera> second;
    const UINT8 *other = worker.Run([&] {
        second = std::make_unique<FileCamera>(dir.path());
        return second->Alloc();
    });
    ASSERT_NE(other, nullptr);
    ZEM_IMAGE image(other, 0);
    EXPECT_EQ(ZEM_free_image(&image), 100u);
    EXPECT_EQ(LastError(),
              "GenAPICamera::ZEM_free_image(): the buffer was not allocated by this camera");
    ASSERT_NE(first.camera->Alloc(), nullptr);
    EXPECT_EQ(ZEM_save_image(&image, (dir / "saved.bmp").c_str()), 100u);
    EXPECT_EQ(LastError(),
              "GenAPICamera::ZEM_save_image(): the buffer was not allocated by this camera");
    worker.Run([&] { second.reset(); }); // frees the buffer on its own camera
}

// A queued buffer belongs to the acquisition until ZEM_get_image hands it out: a grab that
// times out hands out nothing, whatever its record names (in the usual loop, the buffer just
// queued again), and the buffer can be neither saved, queued again nor freed. One row per
// camera kind and refused call; the GigE camera streams in a private network.
enum class CameraKind { File, GigE };
enum class Call { Save, Append, Free };

class QueuedBuffer : public ::testing::TestWithParam<std::tuple<CameraKind, Call>> {
protected:
    void SetUp() override {
        if (std::get<0>(GetParam()) == CameraKind::File) {
            WriteFile(dir_ / "a.bmp", TestBmp().Bytes());
            file_ = std::make_unique<FileCamera>(dir_.path());
            ASSERT_TRUE(file_->installed());
        } else {
            std::string whyNot;
            network_ = gigetest::PrivateNetwork::create(whyNot);
            if (!network_)
                GTEST_SKIP() << "no private network namespace: " << whyNot;
            gigetest::VirtualGigeCameraConfig config;
            config.address = gigetest::PrivateNetwork::kCameraAddress;
            config.sensor_width = 64;
            config.sensor_height = 48;
            gige_ = gigetest::StartCamera(config);
            installed_ = std::make_unique<gigetest::Installed>(*gige_);
            ASSERT_EQ(installed_->result(), 0u) << installed_->error();
        }
        ZEM_IMAGE image;
        ASSERT_EQ(ZEM_alloc_image(&image), 0u) << LastError();
        buffer_ = image.pixel_ptr;
    }

    void TearDown() override {
        if (buffer_ != nullptr) {
            ZEM_stop_image();
            ZEM_IMAGE image(buffer_, 0);
            EXPECT_EQ(ZEM_free_image(&image), 0u) << LastError();
        }
        file_.reset();
        installed_.reset();
        gige_.reset();
        network_.reset();
    }

    TempDir dir_;
    std::unique_ptr<FileCamera> file_;
    std::unique_ptr<gigetest::PrivateNetwork> network_;
    std::unique_ptr<gigetest::VirtualGigeCamera> gige_;
    std::unique_ptr<gigetest::Installed> installed_;
    const UINT8 *buffer_ = nullptr;
};

TEST_P(QueuedBuffer, StaysQueuedAfterATimedOutGrab) {
    const Call call = std::get<1>(GetParam());
    const std::string file = dir_ / "saved.bmp";
    ZEM_IMAGE lent(buffer_, 0);
    const std::function<UINT32()> calls[] = {
        [&] { return ZEM_save_image(&lent, file.c_str()); },
        [&] { return ZEM_append_image(&lent); },
        [&] { return ZEM_free_image(&lent); },
    };
    const char *const refusals[] = {
        "GenAPICamera::ZEM_save_image(): the buffer is queued for acquisition",
        "GenAPICamera::ZEM_append_image(): the buffer is already queued",
        "GenAPICamera::ZEM_free_image(): the buffer is queued for acquisition",
    };
    ASSERT_EQ(ZEM_append_image(&lent), 0u) << LastError();

    ZEM_IMAGE record(buffer_, 0); // as the loop left it: the buffer just queued
    ASSERT_EQ(ZEM_get_image(&record, 100), 5u) << LastError();
    // Checked before anything is triggered: a buffer taken wrongly from the acquisition
    // may still be written into.
    const UINT32 result = calls[int(call)]();
    if (call == Call::Free && result == 0)
        buffer_ = nullptr;
    ASSERT_EQ(result, 100u) << "the timed-out grab handed the buffer out";
    EXPECT_EQ(LastError(), refusals[int(call)]);
    EXPECT_FALSE(std::filesystem::exists(file)) << "a refused save leaves no file";

    // The buffer comes out once, and only then is it the caller's.
    ASSERT_EQ(ZEM_trigger_image(), 0u) << LastError();
    ZEM_IMAGE grabbed;
    ASSERT_EQ(ZEM_get_image(&grabbed, 5000), 0u) << LastError();
    EXPECT_EQ(grabbed.pixel_ptr, buffer_);
    ASSERT_EQ(ZEM_trigger_image(), 0u) << LastError();
    EXPECT_EQ(ZEM_get_image(&grabbed, 300), 5u) << "a buffer queued once came out twice";
    EXPECT_EQ(calls[int(call)](), 0u) << LastError();
    if (call == Call::Free)
        buffer_ = nullptr;
}

std::string KindAndCallName(const ::testing::TestParamInfo<std::tuple<CameraKind, Call>> &info) {
    static const char *const calls[] = {"Save", "Append", "Free"};
    return std::string(std::get<0>(info.param) == CameraKind::File ? "File" : "GigE") +
           calls[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(KindsAndCalls, QueuedBuffer,
                         ::testing::Combine(::testing::Values(CameraKind::File, CameraKind::GigE),
                                            ::testing::Values(Call::Save, Call::Append,
                                                              Call::Free)),
                         KindAndCallName);

// Whether the thread whose task ID task holds (0 until it starts) comes to wait in an open
// within 10 s.
bool WaitsInOpen(const std::atomic<pid_t> &task) {
    const std::string opening = std::to_string(SYS_openat) + " ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ifstream syscall("/proc/self/task/" + std::to_string(task.load()) + "/syscall");
        std::string call;
        std::getline(syscall, call);
        if (call.compare(0, opening.size(), opening) == 0)
            return true;
    }
    return false;
}

// Reads the FIFO at path to its end.
std::vector<uint8_t> ReadFifo(const std::string &path) {
    std::vector<uint8_t> file;
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(in, 0) << "reading the FIFO";
    char chunk[256];
    for (ssize_t got; in >= 0 && (got = ::read(in, chunk, sizeof chunk)) > 0;)
        file.insert(file.end(), chunk, chunk + got);
    if (in >= 0)
        ::close(in);
    return file;
}

// A save on another thread reads the buffer until its file is written: a free of the buffer
// waits for it, so that no freed memory is read, and so does an append, so that the playing
// camera does not load the next image into it meanwhile. The file holds the buffer's pixels as
// they were (zero: nothing was loaded into it yet).
TEST(GenAPICameraBuffers, FreeAndAppendWaitForASaveOfTheBuffer) {
    const struct {
        const char *name;
        UINT32 (*call)(ZEM_IMAGE *);
    } waiting[] = {{"free", ZEM_free_image}, {"append", ZEM_append_image}};
    for (const auto &c : waiting) {
        SCOPED_TRACE(c.name);
        OneFileCamera fixture;
        const UINT8 *pixels = fixture.camera->Alloc();
        ASSERT_NE(pixels, nullptr) << LastError();
        // The save's file is a FIFO: the save stays in its open until the test reads.
        const std::string fifo = fixture.dir / "saving.bmp";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::atomic<pid_t> saverTask{0};
        std::thread saver([&] {
            saverTask = pid_t(::syscall(SYS_gettid));
            ZEM_IMAGE image(pixels, 0);
            EXPECT_EQ(ZEM_save_image(&image, fifo.c_str()), 0u) << LastError();
        });
        EXPECT_TRUE(WaitsInOpen(saverTask)) << "the save did not wait in the open of its file";
        std::atomic<bool> done{false};
        std::thread other([&] {
            ZEM_IMAGE image(pixels, 0);
            EXPECT_EQ(c.call(&image), 0u) << LastError();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(done) << "the call went ahead while a save read the buffer";

        // Reading the FIFO lets the save go on and end.
        const std::vector<uint8_t> file = ReadFifo(fifo);
        saver.join();
        other.join();
        EXPECT_TRUE(done);
        if (c.call == ZEM_free_image)
            fixture.camera->Forget(pixels);
        ASSERT_EQ(file.size(), 54u + 36u) << "a 4 x 3 image of 24 bits";
        EXPECT_EQ(std::vector<uint8_t>(file.begin() + 54, file.end()), std::vector<uint8_t>(36, 0));
    }
}

// A child forked while a thread saves a buffer and another one frees it (holding the camera's
// settings lock while it waits for the save) runs neither thread: it frees the buffer it
// inherited at once and uninstalls the camera, while the parent's save and free go on.
TEST(GenAPICameraBuffers, AForkedChildFreesABufferItsParentWasSaving) {
    OneFileCamera fixture;
    const UINT8 *pixels = fixture.camera->Alloc();
    ASSERT_NE(pixels, nullptr) << LastError();
    const std::string fifo = fixture.dir / "saving.bmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<pid_t> saverTask{0};
    std::thread saver([&] {
        saverTask = pid_t(::syscall(SYS_gettid));
        ZEM_IMAGE image(pixels, 0);
        EXPECT_EQ(ZEM_save_image(&image, fifo.c_str()), 0u) << LastError();
    });
    ASSERT_TRUE(WaitsInOpen(saverTask)) << "the save did not wait in the open of its file";
    std::atomic<bool> freed{false};
    std::thread freer([&] {
        ZEM_IMAGE image(pixels, 0);
        EXPECT_EQ(ZEM_free_image(&image), 0u) << LastError();
        freed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(freed) << "the free went ahead while a save read the buffer";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(10); // a wait for the parent's threads ends the child
        ZEM_IMAGE image(pixels, 0);
        if (ZEM_free_image(&image) != 0)
            ::_exit(1);
        ::_exit(ZEM_uninstall_camera() == 0 ? 0 : 2);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status << " (signal 14: it waited for good; 6: a lock of the parent)";

    // The parent's save and free end as usual.
    EXPECT_EQ(ReadFifo(fifo).size(), 54u + 36u);
    saver.join();
    freer.join();
    EXPECT_TRUE(freed);
    fixture.camera->Forget(pixels);
}

// Image sizes are 32-bit: an image of 4 GiB or more is refused by the allocation as by the size
// query, before anything is allocated or started, so that the camera still plays a smaller
// area afterwards. A palette file 65536 pixels wide gives RGBX_32 images of exactly 4 GiB at
// 16384 rows and of 256 KiB more at 16385; the file is sparse (its pixels are never written).
TEST(GenAPICameraBuffers, ImagesOf4GiBOrMoreAreRefusedBeforeAnythingIsAllocated) {
    for (const uint32_t rows : {16384u, 16385u}) {
        SCOPED_TRACE(rows);
        TempDir dir;
        TestBmp bmp;
        bmp.width = 65536;
        bmp.height = 1;
        bmp.bits = 8;
        for (int i = 0; i < 256; ++i)
            bmp.palette.insert(bmp.palette.end(), {uint8_t(i), uint8_t(255 - i), 7, 0});
        std::vector<uint8_t> header = bmp.Bytes();
        const uint32_t dataOffset = U32At(header, 10);
        header.resize(dataOffset);
        PutU32(header, 22, rows);
        WriteFile(dir / "big.bmp", header);
        std::filesystem::resize_file(dir / "big.bmp", dataOffset + uint64_t(65536) * rows);

        FileCamera camera(dir.path());
        UINT32 width = 0, height = 0, bytes = 0;
        EXPECT_EQ(ZEM_get_image_size(&width, &height, &bytes), 100u);
        EXPECT_EQ(LastError(), "ZEM_get_image_size(): the image size exceeds 32 bits");
        ZEM_IMAGE image;
        EXPECT_EQ(ZEM_alloc_image(&image), 100u);
        EXPECT_EQ(LastError(), "ZEM_alloc_image(): the image size exceeds 32 bits");
        EXPECT_EQ(image.pixel_ptr, nullptr);

        // No buffer exists, so the area may change its size; and playing has not started yet.
        ASSERT_EQ(ZEM_set_aoi(0, 0, 15, 15, ZEM_PIXEL_TYPE_RGBX_32), 0u) << LastError();
        const UINT8 *pixels = camera.Alloc();
        ASSERT_NE(pixels, nullptr) << LastError();
        ZEM_IMAGE queued(pixels, 0);
        ASSERT_EQ(ZEM_get_image_buffer_size(&queued, &bytes), 0u) << LastError();
        EXPECT_EQ(bytes, 16u * 16u * 4u);
        ASSERT_EQ(ZEM_append_image(&queued), 0u) << LastError();
        ASSERT_EQ(ZEM_trigger_image(), 0u) << LastError();
        ZEM_IMAGE grabbed;
        ASSERT_EQ(ZEM_get_image(&grabbed, 5000), 0u) << LastError();
        ASSERT_EQ(grabbed.pixel_ptr, pixels);
        // Every pixel of the sparse file is index 0: red 7, green 255, blue 0.
        std::vector<uint8_t> expected;
        for (int i = 0; i < 16 * 16; ++i)
            expected.insert(expected.end(), {7, 255, 0, 0});
        EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + bytes), expected);
    }
}

// A camera's area is two 32-bit registers: width x height x bytes per pixel may pass 2^64 and
// come back below 2^32 when counted in 64 bits. Such an area is refused like any other of 4 GiB or
// more; the largest that fits is not. The camera only answers registers: nothing streams.
TEST(GenAPICameraBuffers, AnAreaWhoseSizeWrapsIn64BitsIsRefused) {
    const struct {
        uint32_t width, height;
        UINT32 bytes; // 0: refused
    } rows[] = {
        {4294967292u, 1431655767u, 0}, // 3 x w x h = 2^64 + 4294967276
        {4294967295u, 1431655766u, 0}, // 3 x w x h = 2^64 + 4294967294
        {1431655765u, 1u, 4294967295u},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + " x " + std::to_string(row.height));
        gigetest::VirtualGigeCameraConfig config;
        config.sensor_width = row.width;
        config.sensor_height = row.height;
        config.pixel_format = keltsim::gige::kPixelFormatRGB8;
        const auto gige = gigetest::StartCamera(config);
        const gigetest::Installed installed(*gige);
        ASSERT_EQ(installed.result(), 0u) << installed.error();
        UINT32 width = 0, height = 0, bytes = 0;
        if (row.bytes != 0) {
            ASSERT_EQ(ZEM_get_image_size(&width, &height, &bytes), 0u) << LastError();
            EXPECT_EQ(bytes, row.bytes);
            continue;
        }
        ASSERT_EQ(ZEM_get_image_size(&width, &height, &bytes), 100u) << "bytes " << bytes;
        EXPECT_EQ(LastError(), "ZEM_get_image_size(): the image size exceeds 32 bits");
        ZEM_IMAGE image;
        EXPECT_EQ(ZEM_alloc_image(&image), 100u);
        EXPECT_EQ(LastError(), "ZEM_alloc_image(): the image size exceeds 32 bits");
        EXPECT_EQ(image.pixel_ptr, nullptr);
    }
}

TEST(GenAPICameraBuffers, FirstAllocationPreparesAcquisitionOnce) {
    OneFileCamera fixture;
    FileCamera &camera = *fixture.camera;
    const UINT8 *a = camera.Alloc();
    ASSERT_NE(a, nullptr);
    const int playing = ThreadsInProcess();
    const UINT8 *b = camera.Alloc();
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(ThreadsInProcess(), playing) << "the second buffer starts no thread";
    ASSERT_EQ(ZEM_stop_image(), 0u);
    EXPECT_EQ(ThreadsInProcessOnceItIs(playing - 1), playing - 1)
        << "the first one started the playback thread";

    // With every buffer freed the next allocation prepares again, which a
    // file camera refuses.
    for (const UINT8 *pixels : {a, b}) {
        ZEM_IMAGE image(pixels, 0);
        ASSERT_EQ(ZEM_free_image(&image), 0u) << LastError();
        camera.Forget(pixels);
    }
    ZEM_IMAGE again;
    EXPECT_EQ(ZEM_alloc_image(&again), 100u);
    EXPECT_EQ(LastError(), "FCBMPPhysicalLayer::PrepareGrabbing(): can only be called once");
    EXPECT_EQ(again.pixel_ptr, nullptr);
}

TEST(GenAPICameraScan, ScanParametersMapToInclusiveCorners) {
    TempDir dir;
    TestBmp bmp;
    bmp.width = 200;
    bmp.height = 10;
    WriteFile(dir / "a.bmp", bmp.Bytes());
    FileCamera camera(dir.path());
    ASSERT_EQ(ZEM_set_scan_param(10, 2, 100, 5, 1, ZEM_PIXEL_TYPE_RGB_24), 0u) << LastError();
    UINT32 x1, y1, x2, y2;
    eZEM_PIXEL_TYPE type;
    ASSERT_EQ(ZEM_get_aoi(&x1, &y1, &x2, &y2, &type), 0u);
    EXPECT_EQ(std::vector<UINT32>({x1, y1, x2, y2}), std::vector<UINT32>({10, 2, 109, 6}));
    EXPECT_EQ(ZEM_set_scan_param(10, 2, 100, 5, 2, ZEM_PIXEL_TYPE_RGB_24), 100u);
    EXPECT_EQ(LastError(),
              "ZEM_set_scan_param(): only single frame scan is supported for this sensor");
}

} // namespace

namespace {

TEST(GenAPICameraBuffers, BufferSizeIsKnownOnlyForLiveBuffersOfTheCamera) {
    UINT32 size = 7;
    ZEM_IMAGE none;
    EXPECT_EQ(ZEM_get_image_buffer_size(&none, &size), 4u) << "the channel is checked first";
    EXPECT_EQ(size, 0u);

    OneFileCamera fixture; // one 4 x 3 RGB file
    const UINT8 *mine = fixture.camera->Alloc();
    ASSERT_NE(mine, nullptr) << LastError();
    ZEM_IMAGE image(mine, 0);
    ASSERT_EQ(ZEM_get_image_buffer_size(&image, &size), 0u) << LastError();
    EXPECT_EQ(size, 4u * 3u * 3u);

    UINT8 foreignPixels[36];
    ZEM_IMAGE foreign(foreignPixels, 0);
    const struct {
        const char *name;
        ZEM_IMAGE *image;
        UINT32 *size;
    } refused[] = {{"foreign buffer", &foreign, &size},
                   {"no record", nullptr, &size},
                   {"no pixels", &none, &size},
                   {"no size", &image, nullptr}};
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        size = 7;
        EXPECT_EQ(ZEM_get_image_buffer_size(c.image, c.size), 3u);
        EXPECT_EQ(LastError(), "Invalid argument");
        if (c.size != nullptr) {
            EXPECT_EQ(size, 0u);
        }
    }
}

} // namespace
