// Tests of the camera model base: buffer ownership, preparing acquisition, scan parameters.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZEM_CameraInterface.h"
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

int ThreadsInProcess() {
    int count = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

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

// A save on another thread reads the buffer until its file is written: a free of the buffer
// waits for it, so that the file holds the buffer's pixels and no freed memory is read.
TEST(GenAPICameraBuffers, AFreeWaitsForASaveOfTheBuffer) {
    OneFileCamera fixture;
    const UINT8 *pixels = fixture.camera->Alloc();
    ASSERT_NE(pixels, nullptr) << LastError();
    ASSERT_EQ(ZEM_stop_image(), 0u);
    // The save's file is a FIFO: the save stays in its open until the test reads.
    const std::string fifo = fixture.dir / "saving.bmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<pid_t> saverTask{0};
    std::thread saver([&] {
        saverTask = pid_t(::syscall(SYS_gettid));
        ZEM_IMAGE image(pixels, 0);
        EXPECT_EQ(ZEM_save_image(&image, fifo.c_str()), 0u) << LastError();
    });
    // Until the saver waits in the open of the FIFO.
    const std::string opening = std::to_string(SYS_openat) + " ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool inOpen = false;
    while (!inOpen && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ifstream syscall("/proc/self/task/" + std::to_string(saverTask.load()) + "/syscall");
        std::string call;
        std::getline(syscall, call);
        inOpen = call.compare(0, opening.size(), opening) == 0;
    }
    EXPECT_TRUE(inOpen) << "the save did not wait in the open of its file";
    std::atomic<bool> freed{false};
    std::thread freer([&] {
        ZEM_IMAGE image(pixels, 0);
        EXPECT_EQ(ZEM_free_image(&image), 0u) << LastError();
        freed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(freed) << "the buffer was freed while a save read it";

    // Reading the FIFO lets the save go on and end.
    std::vector<char> file;
    const int in = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(in, 0) << "reading the FIFO";
    char chunk[256];
    for (ssize_t got; in >= 0 && (got = ::read(in, chunk, sizeof chunk)) > 0;)
        file.insert(file.end(), chunk, chunk + got);
    ::close(in);
    saver.join();
    freer.join();
    EXPECT_TRUE(freed);
    fixture.camera->Forget(pixels);
    EXPECT_EQ(file.size(), 54u + 36u) << "a 4 x 3 image of 24 bits";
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
    EXPECT_EQ(ThreadsInProcess(), playing - 1) << "the first one started the playback thread";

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
