// Tests of the file camera: directory options, playback order, triggers, stopping and load
// failures.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ZEM_CameraInterface.h"
#include "zem_test_support.h"

using namespace zemtest;

namespace {

// A directory of count 4 x 3 24-bit files named img0.bmp, img1.bmp, ...; file i has seed i.
struct PlaybackDir {
    TempDir dir;
    // Kept in index order so that FileOf can map a buffer back to the file it was loaded from.
    std::vector<TestBmp> files;

    explicit PlaybackDir(int count) {
        for (int i = 0; i < count; ++i) {
            TestBmp bmp;
            // Seed i + 1 gives each file its own pixels, which is what lets FileOf tell them
            // apart.
            bmp.seed = i + 1;
            WriteFile(dir / ("img" + std::to_string(i) + ".bmp"), bmp.Bytes());
            files.push_back(bmp);
        }
    }

    // Index of the file whose pixels the buffer holds, or -1.
    int FileOf(const ZEM_IMAGE &image) const {
        // Compares the buffer with each file's whole 4 x 3 image at origin 0,0 and 3 bytes a
        // pixel, so it only recognises files loaded with the default area and RGB_24 type.
        const std::vector<uint8_t> got = Pixels(image);
        for (std::size_t i = 0; i < files.size(); ++i)
            if (got == files[i].ExpectedImage(0, 0, 4, 3, 3))
                return int(i);
        // No file matched, for example a buffer still holding zeros or filled from a file of
        // another size.
        return -1;
    }
};

INT64 FileCount() {
    INT64 count = -1;
    // EXPECT rather than ASSERT, because gtest's ASSERT can't be used in a function that returns a
    // value; on failure the -1 set above is returned and the caller's comparison fails too.
    EXPECT_EQ(ZEM_get_special_option("FileCount", &count), 0u) << LastError();
    return count;
}

TEST(FileCameraOptions, ListsOnlyRegularBmpFilesByExtension) {
    TempDir dir;
    for (const char *name : {"a.bmp", "B.BMP", "c.Bmp", "d.txt"})
        WriteFile(dir / name, TestBmp().Bytes());
    // A directory whose name ends in .bmp must not be counted: only regular files are listed.
    ASSERT_EQ(mkdir((dir / "e.bmp").c_str(), 0700), 0);

    FileCamera camera(dir.path());
    // Only a.bmp and B.BMP are counted: c.Bmp's mixed-case extension, d.txt and the directory
    // e.bmp are not, so the count is 2.
    EXPECT_EQ(FileCount(), 2);
}

TEST(FileCameraOptions, FileNamePatternIsASearchAnchoredAtTheExtension) {
    TempDir dir;
    for (const char *name : {"img.bmp", "my_img.bmp", "img1.bmp", "img22.BMP", "img.png"})
        WriteFile(dir / name, TestBmp().Bytes());
    FileCamera camera(dir.path());
    // img.png is the only file here without a .bmp or .BMP extension.
    EXPECT_EQ(FileCount(), 4);

    struct Case {
        const char *pattern;
        INT64 count;
    };
    // The pattern is searched for directly before the extension. "img" matches img.bmp and
    // my_img.bmp; "img[0-9]+" matches img1.bmp and img22.BMP; "^img" matches only img.bmp; "[0-9]"
    // matches the two names with a digit before the dot. Each pattern replaces the previous one
    // rather than narrowing it.
    for (const Case &c :
         {Case{"img", 2}, Case{"img[0-9]+", 2}, Case{"^img", 1}, Case{"[0-9]", 2}}) {
        SCOPED_TRACE(c.pattern);
        // Only the text after "FileName:" is used as the pattern; the numeric value is passed as
        // 0.
        ASSERT_EQ(ZEM_set_special_option((std::string("FileName:") + c.pattern).c_str(), 0), 0u)
            << LastError();
        EXPECT_EQ(FileCount(), c.count);
    }
}

TEST(FileCameraOptions, RefusesFilterBeforePathAndBadPatternsAndUnknownOptions) {
    FileCamera camera;
    // With no directory set, a file-name filter is refused with 100 and the camera lists no files.
    EXPECT_EQ(ZEM_set_special_option("FileName:img", 0), 100u);
    EXPECT_EQ(LastError(),
              "FCBMPPhysicalLayer::setFilter: must be initialised with a directory path first");
    EXPECT_EQ(FileCount(), 0);

    EXPECT_EQ(ZEM_set_special_option("Gain", 42), 100u);
    EXPECT_EQ(LastError(), "ZEM_set_special_option(): unsupported option 'Gain' (42)");
    // The starting -7 shows that the refusal's message quotes the value found in the output
    // variable. Option names match case-sensitively, so lower-case filecount is unknown.
    INT64 value = -7;
    EXPECT_EQ(ZEM_get_special_option("filecount", &value), 100u);
    EXPECT_EQ(LastError(), "ZEM_get_special_option(): unsupported option 'filecount' (-7)");

    TempDir dir;
    WriteFile(dir / "a.bmp", TestBmp().Bytes());
    ASSERT_EQ(FileCamera::SetPath(dir.path()), 0u) << LastError();
    // An unbalanced "(" makes the regex invalid; the message shows the pattern is joined straight
    // onto \.(bmp|BMP)$ before it is compiled.
    EXPECT_EQ(ZEM_set_special_option("FileName:(", 0), 100u);
    EXPECT_EQ(LastError(), "DirectoryScanner::setFileRegex: (\\.(bmp|BMP)$");
}

TEST(FileCameraOptions, UnusableDirectoriesLeaveTheCameraUnconfigured) {
    TempDir empty;
    FileCamera camera;
    // A missing directory fails with the system's error text followed by the path.
    EXPECT_EQ(FileCamera::SetPath(empty / "missing"), 100u);
    EXPECT_EQ(LastError(),
              "DirectoryScanner::changeDir: No such file or directory : " + (empty / "missing"));
    // An existing directory with no matching file fails too, and either failure leaves the camera
    // with no format.
    EXPECT_EQ(FileCamera::SetPath(empty.path()), 100u);
    EXPECT_EQ(LastError(), "DirectoryScanner::changeDir: no matching entries found");
    // Every call that needs the format is then refused with 100 rather than working on a size of
    // zero.
    ZEM_IMAGE image;
    EXPECT_EQ(ZEM_alloc_image(&image), 100u);
    EXPECT_EQ(LastError(), "FCBMPPhysicalLayer::getScanParams(): BMP directory is not configured");
    UINT32 x1, y1, x2, y2;
    eZEM_PIXEL_TYPE type;
    EXPECT_EQ(ZEM_get_aoi(&x1, &y1, &x2, &y2, &type), 100u);
    EXPECT_EQ(LastError(), "FCBMPPhysicalLayer::getScanParams(): BMP directory is not configured");
    eZEM_PIXEL_ORDER order;
    EXPECT_EQ(ZEM_get_pixel_order(&order), 100u);
    EXPECT_EQ(LastError(),
              "FCBMPPhysicalLayer::get_pixel_order(): BMP directory is not configured");
    EXPECT_EQ(ZEM_set_aoi(0, 0, 1, 1, ZEM_PIXEL_TYPE_RGB_24), 100u);
    EXPECT_EQ(LastError(),
              "FCBMPPhysicalLayer::TryPrepareGrabbing: BMP directory is not configured");
}

TEST(FileCameraPlayback, PlaysFilesInNameOrderAndWrapsRound) {
    PlaybackDir files(3);
    FileCamera camera(files.dir.path());
    // Free run fills queued buffers without triggers; the default mode is software trigger (see
    // the trigger test below).
    ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
    camera.AllocAndQueue(5);

    // Image numbers count up from 0 while the files repeat 0, 1, 2, 0, 1: the fourth image wraps
    // back to the first file.
    for (UINT32 n = 0; n < 5; ++n) {
        ZEM_IMAGE image;
        ASSERT_EQ(ZEM_get_image(&image, 2000), 0u) << LastError();
        EXPECT_EQ(image.image_number, n);
        EXPECT_EQ(files.FileOf(image), int(n % 3));
    }
    ZEM_IMAGE none;
    // All five buffers were filled and none was queued again, so the grab times out with 5 and
    // hands out no buffer.
    EXPECT_EQ(ZEM_get_image(&none, 50), 5u);
    EXPECT_EQ(LastError(), "Acquisition timeout");
    EXPECT_EQ(none.pixel_ptr, nullptr);
}

TEST(FileCameraPlayback, ReturnedBuffersAreFilledAgainWithTheNextFiles) {
    PlaybackDir files(2);
    FileCamera camera(files.dir.path());
    ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
    // A single buffer, queued again after each grab: numbers still run 0..3 while the files
    // alternate 0, 1, 0, 1.
    camera.AllocAndQueue(1);
    for (UINT32 n = 0; n < 4; ++n) {
        ZEM_IMAGE image;
        ASSERT_EQ(ZEM_get_image(&image, 2000), 0u) << LastError();
        EXPECT_EQ(image.image_number, n);
        EXPECT_EQ(files.FileOf(image), int(n % 2));
        ASSERT_EQ(ZEM_append_image(&image), 0u) << LastError();
    }
}

TEST(FileCameraPlayback, SoftwareTriggerReleasesExactlyOneImage) {
    PlaybackDir files(3);
    FileCamera camera(files.dir.path());
    eZEM_TRIGGER_MODE mode = ZEM_TRIGGER_MODE_FREERUN;
    // mode starts as free run, so the check proves the getter overwrote it with the default,
    // software trigger.
    ASSERT_EQ(ZEM_get_trigger_mode(&mode), 0u);
    EXPECT_EQ(mode, ZEM_TRIGGER_MODE_SOFTWARE);
    camera.AllocAndQueue(3);

    ZEM_IMAGE image;
    const auto start = std::chrono::steady_clock::now();
    // With no trigger the 100 ms grab times out with 5; the elapsed check allows 5 ms of slack
    // below the timeout.
    EXPECT_EQ(ZEM_get_image(&image, 100), 5u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));

    ASSERT_EQ(ZEM_trigger_image(), 0u) << LastError();
    ASSERT_EQ(ZEM_get_image(&image, 2000), 0u) << LastError();
    EXPECT_EQ(image.image_number, 0u);
    EXPECT_EQ(files.FileOf(image), 0);
    // Three buffers are queued, yet the one trigger released just one image.
    EXPECT_EQ(ZEM_get_image(&image, 50), 5u);

    // A trigger from another thread ends a wait in progress.
    std::thread trigger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The helper thread is unbound and reaches channel 0, this camera.
        EXPECT_EQ(ZEM_trigger_image(), 0u);
    });
    // The 5 s wait ends soon after the helper's trigger at about 50 ms, with the next number, 1.
    EXPECT_EQ(ZEM_get_image(&image, 5000), 0u) << LastError();
    EXPECT_EQ(image.image_number, 1u);
    trigger.join();
}

TEST(FileCameraPlayback, SwitchingBackFromFreeRunNeedsTriggersAgain) {
    PlaybackDir files(1);
    FileCamera camera(files.dir.path());
    camera.AllocAndQueue(3);
    ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
    ZEM_IMAGE image;
    ASSERT_EQ(ZEM_get_image(&image, 2000), 0u);
    ASSERT_EQ(ZEM_get_image(&image, 2000), 0u);
    // In free run a software trigger is refused with 100.
    EXPECT_EQ(ZEM_trigger_image(), 100u);
    EXPECT_EQ(LastError(), "ZEM_trigger_image(): sensor is not in software trigger mode");

    ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_SOFTWARE), 0u);
    // Once software mode is back, the third buffer is not handed out without a trigger; after one
    // it comes out numbered 2.
    EXPECT_EQ(ZEM_get_image(&image, 50), 5u);
    ASSERT_EQ(ZEM_trigger_image(), 0u);
    EXPECT_EQ(ZEM_get_image(&image, 2000), 0u);
    EXPECT_EQ(image.image_number, 2u);
}

TEST(FileCameraPlayback, SwitchingToFreeRunReleasesAWaitingGrab) {
    PlaybackDir files(1);
    FileCamera camera(files.dir.path());
    camera.AllocAndQueue(1);
    // The grab below starts in the default software mode and waits; the switch 50 ms later must
    // release it with image 0, well inside its 10 s.
    std::thread switcher([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
    });
    ZEM_IMAGE image;
    EXPECT_EQ(ZEM_get_image(&image, 10000), 0u) << LastError();
    EXPECT_EQ(image.image_number, 0u);
    switcher.join();
}

TEST(FileCameraPlayback, RefusesHardwareAndUnknownTriggerModes) {
    PlaybackDir files(1);
    FileCamera camera(files.dir.path());
    // Hardware trigger is refused outright for the file camera.
    EXPECT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_HARDWARE), 100u);
    EXPECT_EQ(LastError(),
              "FCBMPPhysicalLayer::PrepareTriggerMode(): Hardware trigger mode not supported");
    // A cast value that is none of the known modes is refused, and the message quotes its number.
    EXPECT_EQ(ZEM_set_trigger_mode(static_cast<eZEM_TRIGGER_MODE>(3)), 100u);
    EXPECT_EQ(LastError(), "FCBMPPhysicalLayer::PrepareTriggerMode(): invalid trigger mode (3)");
    // After both refusals the mode is still the default, software trigger.
    eZEM_TRIGGER_MODE mode = ZEM_TRIGGER_MODE_FREERUN;
    ASSERT_EQ(ZEM_get_trigger_mode(&mode), 0u);
    EXPECT_EQ(mode, ZEM_TRIGGER_MODE_SOFTWARE);
}

TEST(FileCameraLifecycle, TriggerAndGrabNeedRunningAcquisition) {
    PlaybackDir files(1);
    FileCamera camera(files.dir.path());
    // No buffer was allocated, so acquisition never started: trigger and grab fail, while stop
    // succeeds, even twice.
    EXPECT_EQ(ZEM_trigger_image(), 100u);
    EXPECT_EQ(LastError(), "FCBMPPhysicalLayer::TriggerSensor(): acquisition is not running");
    ZEM_IMAGE image;
    EXPECT_EQ(ZEM_get_image(&image, 10), 100u);
    EXPECT_EQ(LastError(), "FCBMPPhysicalLayer::GrabWait(): acquisition is not running");
    EXPECT_EQ(ZEM_stop_image(), 0u);
    EXPECT_EQ(ZEM_stop_image(), 0u);
}

TEST(FileCameraLifecycle, StoppedCameraCannotPlayAgain) {
    PlaybackDir files(2);
    FileCamera camera(files.dir.path());
    // Allocating and queuing starts acquisition; stopping twice succeeds, and the stopped camera
    // refuses grabs.
    const auto buffers = camera.AllocAndQueue(2);
    EXPECT_EQ(ZEM_stop_image(), 0u);
    EXPECT_EQ(ZEM_stop_image(), 0u);
    ZEM_IMAGE image;
    EXPECT_EQ(ZEM_get_image(&image, 10), 100u);
    EXPECT_EQ(LastError(), "FCBMPPhysicalLayer::GrabWait(): acquisition is not running");

    // After the stop the caller owns every buffer again.
    for (const UINT8 *pixels : buffers) {
        ZEM_IMAGE owned(pixels, 0);
        ASSERT_EQ(ZEM_free_image(&owned), 0u) << LastError();
        camera.Forget(pixels);
    }
    // With every buffer freed, the next allocation prepares acquisition again, which this camera
    // allows only once, so it fails.
    EXPECT_EQ(ZEM_alloc_image(&image), 100u);
    EXPECT_EQ(LastError(), "FCBMPPhysicalLayer::PrepareGrabbing(): can only be called once");
}

TEST(FileCameraLifecycle, StopEndsAWaitOnAnotherThread) {
    PlaybackDir files(1);
    FileCamera camera(files.dir.path());
    camera.AllocAndQueue(1);
    // The stop ends a grab that would otherwise wait 10 s in software mode with no trigger.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ZEM_stop_image(), 0u);
    });
    ZEM_IMAGE image;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZEM_get_image(&image, 10000), 100u);
    // The grab returns well before 5 s, with 100 and the not-running message rather than a
    // timeout's 5.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(LastError(), "FCBMPPhysicalLayer::GrabWait(): acquisition is not running");
    stopper.join();
}

TEST(FileCameraLifecycle, LoadFailureIsStoredAndReportedByEveryGrab) {
    PlaybackDir files(1);
    TestBmp wider;
    // img0.bmp sets the format at 4 x 3; overwriting img1.bmp with a 5-pixel-wide image makes it
    // the bad file.
    wider.width = 5;
    WriteFile(files.dir / "img1.bmp", wider.Bytes());
    FileCamera camera(files.dir.path());
    ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
    camera.AllocAndQueue(1);

    ZEM_IMAGE image;
    // img0.bmp loads; queuing the buffer again makes the camera load img1.bmp, which fails.
    ASSERT_EQ(ZEM_get_image(&image, 2000), 0u) << LastError();
    ASSERT_EQ(ZEM_append_image(&image), 0u);
    const std::string expected =
        "Image is not in the same format as has been initialized: " + (files.dir / "img1.bmp");
    // Both grabs report the same stored error rather than a timeout.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ZEM_get_image(&image, 2000), 100u);
        EXPECT_EQ(LastError(), expected);
    }
}

TEST(FileCameraLifecycle, AFileShortenedWhileItLoadsEndsPlaybackWithAnErrorNotASignal) {
    // Another program shortens a playing file and gives it its length back, again and again;
    // every load that starts with the whole file meets the file shortened somewhere inside.
    TempDir dir;
    TestBmp bmp;
    bmp.width = 1024;
    bmp.height = 1024;
    // Pixel values wrap at 256 and are mostly non-zero, so zeros read back from the regrown part
    // of the file differ from the file's own bytes.
    bmp.pixel = [](int x, int y, int b) { return uint8_t(x + y + b); };
    const std::vector<uint8_t> bytes = bmp.Bytes();
    const std::string path = dir / "big.bmp";
    WriteFile(path, bytes);
    // A second descriptor is used only for ftruncate; O_CLOEXEC keeps it out of any program the
    // process executes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The file is whole while a camera reads its format: each shortening and its undoing happen
    // under the lock, and only while shortening is on.
    std::mutex lock;
    std::condition_variable changed;
    bool shorten = false, stop = false;
    std::thread shortener([&] {
        for (;;) {
            {
                std::unique_lock<std::mutex> held(lock);
                // Sleeps while shortening is off, so a camera can be constructed on the whole
                // file.
                changed.wait(held, [&] { return shorten || stop; });
                if (stop)
                    return;
                // The file is cut to 4096 bytes, inside the pixel data, then grown back to full
                // size. The regrown part reads as zeros, so a load may see the file short or see
                // its bytes changed.
                ASSERT_EQ(::ftruncate(fd, 4096), 0);
                ASSERT_EQ(::ftruncate(fd, off_t(bytes.size())), 0);
            }
            // Yields outside the lock so that setShortening can take it between rounds.
            std::this_thread::yield();
        }
    });
    // Because the flags are set under the lock, a call with on false returns only when no
    // shortening is half done and the file is whole.
    const auto setShortening = [&](bool on, bool end = false) {
        std::lock_guard<std::mutex> held(lock);
        shorten = on;
        stop = end;
        changed.notify_all();
    };
    const std::string truncated = "Bitmap file is truncated: " + path;
    const std::string rewritten = "Bitmap file changed while it was read: " + path;
    int failures = 0;
    for (int camera = 0; camera < 20; ++camera) {
        // Shortening is off while the camera reads the format, and on only after the buffers are
        // queued.
        setShortening(false);
        FileCamera playing(dir.path());
        ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
        playing.AllocAndQueue(2);
        setShortening(true);
        for (int image = 0; image < 20; ++image) {
            ZEM_IMAGE filled;
            // Each camera plays up to 20 images, each grab bounded by 10 s.
            const UINT32 result = ZEM_get_image(&filled, 10000);
            if (result == 0) {
                ASSERT_EQ(ZEM_append_image(&filled), 0u) << LastError();
                continue;
            }
            // Reaching this line means the load ended in an error code, not a signal; the code
            // must be 100 and the message one of the two texts.
            ASSERT_EQ(result, 100u);
            const std::string text = LastError();
            EXPECT_TRUE(text == truncated || text == rewritten) << text;
            ++failures;
            // A load failure is stored and repeated by every later grab, so this camera is
            // finished and the next one starts.
            break;
        }
    }
    // Stops the shortener and joins it before the descriptor is closed.
    setShortening(false, true);
    shortener.join();
    ::close(fd);
    // Across up to 400 loads, at least one must have met the shortened file.
    EXPECT_GT(failures, 0) << "no load met the shortened file";
}

TEST(FileCameraLifecycle, RescanWhilePlayingKeepsTheFormatAndAnEmptyRescanEndsPlayback) {
    PlaybackDir files(2);
    TempDir other;
    TestBmp different;
    different.width = 8; // another size: only the format read at configuration counts
    WriteFile(other / "x.bmp", different.Bytes());
    TempDir empty;

    FileCamera camera(files.dir.path());
    ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
    camera.AllocAndQueue(1);
    ZEM_IMAGE image;
    ASSERT_EQ(ZEM_get_image(&image, 2000), 0u);

    // A new directory is accepted and rescanned while playing, but the width stays the 4 pixels
    // read at configuration, not 8.
    ASSERT_EQ(FileCamera::SetPath(other.path()), 0u) << LastError();
    UINT32 width = 0;
    ASSERT_EQ(ZEM_get_image_size(&width, nullptr, nullptr), 0u);
    EXPECT_EQ(width, 4u);

    // An empty directory is refused, and the next load finds no entries, ending playback with the
    // scanner's message.
    EXPECT_EQ(FileCamera::SetPath(empty.path()), 100u);
    ASSERT_EQ(ZEM_append_image(&image), 0u);
    EXPECT_EQ(ZEM_get_image(&image, 2000), 100u);
    EXPECT_EQ(LastError(), "DirectoryScanner::getNextFilePath: no matching entries");
}

TEST(FileCameraLifecycle, WhileBuffersExistNoReloadChangesTheirImageSizeOrType) {
    // Playback over (stopped, or ended on a bad file): a directory option reloads the format,
    // which must not change the size or pixel type of the buffers still allocated.
    const std::string refused =
        "FCBMPPhysicalLayer: can't change image size or pixel type after buffer allocation";
    struct Case {
        const char *name;
        bool endOnABadFile;
        // Builds the option text from the playing and the other directory.
        std::function<std::string(const TempDir &playing, const TempDir &other)> option;
        TestBmp otherFile;
        bool accepted;
    };
    TestBmp larger;
    larger.width = 40;
    larger.height = 30;
    TestBmp deeper;
    deeper.bits = 32;
    const std::vector<Case> cases = {
        {"larger files, stopped", false,
         [](const TempDir &, const TempDir &other) { return "FilePath:" + other.path(); }, larger,
         false},
        {"another pixel type, stopped", false,
         [](const TempDir &, const TempDir &other) { return "FilePath:" + other.path(); }, deeper,
         false},
        {"larger files by name, after a bad file", true,
         [](const TempDir &, const TempDir &) { return std::string("FileName:^zz"); }, larger,
         false},
        {"the same format, stopped", false,
         [](const TempDir &, const TempDir &other) { return "FilePath:" + other.path(); },
         TestBmp(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackDir files(2);
        TempDir other;
        for (const char *name : {"x0.bmp", "x1.bmp", "x2.bmp"})
            WriteFile(other / name, c.otherFile.Bytes());
        // zz.bmp sorts after img0 and img1; it is either 40 x 30 (the bad file) or a copy of
        // img0's format.
        WriteFile(files.dir / "zz.bmp", c.endOnABadFile ? larger.Bytes() : files.files[0].Bytes());
        FileCamera camera(files.dir.path());
        // An empty pattern leaves only the extension test, so all three files are listed.
        ASSERT_EQ(ZEM_set_special_option("FileName:", 0), 0u) << LastError();
        ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
        const auto buffers = camera.AllocAndQueue(1);
        ZEM_IMAGE image;
        ASSERT_EQ(ZEM_get_image(&image, 2000), 0u) << LastError();
        if (c.endOnABadFile) {
            ASSERT_EQ(ZEM_append_image(&image), 0u);
            ASSERT_EQ(ZEM_get_image(&image, 2000), 0u) << LastError();
            ASSERT_EQ(ZEM_append_image(&image), 0u);
            // img0 and img1 load, then zz.bmp's larger size ends playback.
            EXPECT_EQ(ZEM_get_image(&image, 2000), 100u) << "zz.bmp is larger";
        }
        ASSERT_EQ(ZEM_stop_image(), 0u);
        // 3 in every case, kept to show that a refused option changes nothing.
        const INT64 count = FileCount();

        // Applied with playback over and a buffer still allocated; refused when the new files'
        // format differs from 4 x 3 at 24 bits.
        const UINT32 result = ZEM_set_special_option(c.option(files.dir, other).c_str(), 0);
        UINT32 width = 0, height = 0, bytes = 0, bufferBytes = 0;
        ASSERT_EQ(ZEM_get_image_size(&width, &height, &bytes), 0u) << LastError();
        ZEM_IMAGE owned(buffers[0], 0);
        ASSERT_EQ(ZEM_get_image_buffer_size(&owned, &bufferBytes), 0u) << LastError();
        // Image and buffer size stay 4 x 3 x 3 = 36 bytes whether or not the option was accepted.
        EXPECT_EQ(std::vector<UINT32>({width, height, bytes, bufferBytes}),
                  std::vector<UINT32>({4, 3, 36, 36}));
        if (c.accepted) {
            EXPECT_EQ(result, 0u) << LastError();
            // x0.bmp, x1.bmp and x2.bmp.
            EXPECT_EQ(FileCount(), 3);
        } else {
            EXPECT_EQ(result, 100u);
            EXPECT_EQ(LastError(), refused);
            EXPECT_EQ(FileCount(), count) << "a refused option keeps the camera's file list";
            // ...and the file-name pattern its next scan goes by.
            EXPECT_EQ(FileCamera::SetPath(files.dir.path()), 0u) << LastError();
            EXPECT_EQ(FileCount(), count);
        }
        // The .out ending keeps the file out of the later scan of other, which lists only names
        // ending in .bmp or .BMP.
        const std::string saved = other / "saved.bmp.out";
        ASSERT_EQ(ZEM_save_image(&owned, saved.c_str()), 0u) << LastError();
        // 54 header bytes plus 3 rows of 4 x 3 = 12 bytes; 12 is a multiple of 4, so the BMP rows
        // need no padding.
        EXPECT_EQ(ReadFile(saved).size(), 54u + 3u * 12u);

        // With every buffer freed, the format is free to change.
        for (const UINT8 *pixels : buffers) {
            ZEM_IMAGE freed(pixels, 0);
            ASSERT_EQ(ZEM_free_image(&freed), 0u) << LastError();
            camera.Forget(pixels);
        }
        ASSERT_EQ(ZEM_set_special_option("FileName:", 0), 0u) << LastError();
        ASSERT_EQ(FileCamera::SetPath(other.path()), 0u) << LastError();
        ASSERT_EQ(ZEM_get_image_size(nullptr, nullptr, &bytes), 0u);
        // Worked sizes: 40 x 30 x 24 / 8 = 3600, 4 x 3 x 32 / 8 = 48, and 4 x 3 x 24 / 8 = 36.
        EXPECT_EQ(bytes, UINT32(c.otherFile.width * c.otherFile.height * c.otherFile.bits / 8));
    }
}

TEST(FileCameraSettings, AcceptsAndIgnoresSensorSettings) {
    PlaybackDir files(1);
    FileCamera camera(files.dir.path());
    EXPECT_EQ(ZEM_set_gain(500), 0u);
    EXPECT_EQ(ZEM_set_black(7), 0u);
    EXPECT_EQ(ZEM_set_gain_rgb(1, 2, 3), 0u);
    EXPECT_EQ(ZEM_set_shutter_time(1000), 0u);
    // The non-zero starting values prove that each getter writes its 0.
    UINT32 gain = 9, black = 9, r = 9, g = 9, b = 9, shutter = 9;
    EXPECT_EQ(ZEM_get_gain(&gain), 0u);
    EXPECT_EQ(ZEM_get_black(&black), 0u);
    EXPECT_EQ(ZEM_get_gain_rgb(&r, &g, &b), 0u);
    EXPECT_EQ(ZEM_get_shutter_time(&shutter), 0u);
    for (UINT32 v : {gain, black, r, g, b, shutter})
        EXPECT_EQ(v, 0u);
    eZEM_CAMERA_TYPE type = ZEM_CAMERA_TYPE_GIGE_AUTO;
    EXPECT_EQ(ZEM_get_camera_type(&type), 0u);
    EXPECT_EQ(type, ZEM_CAMERA_TYPE_FILE_BMP);
    UINT64 stamp = 99;
    // A timestamp needs a buffer of this camera; for file images it reads 0.
    const UINT8 *pixels = camera.Alloc();
    ZEM_IMAGE image(pixels, 0);
    EXPECT_EQ(ZEM_get_timestamp(&image, &stamp), 0u);
    EXPECT_EQ(stamp, 0u);
}

TEST(FileCameraSettings, AreaOfInterestMayMoveButNotResizeOnceBuffersExist) {
    PlaybackDir files(1);
    TestBmp big;
    big.width = 16;
    big.height = 8;
    WriteFile(files.dir / "img0.bmp", big.Bytes());
    FileCamera camera(files.dir.path());
    // Origin 2,1, size 4 x 3, one frame; set before allocation, while the size may still change.
    ASSERT_EQ(ZEM_set_scan_param(2, 1, 4, 3, 1, ZEM_PIXEL_TYPE_RGB_24), 0u) << LastError();
    ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
    camera.AllocAndQueue(1);
    ZEM_IMAGE image;
    ASSERT_EQ(ZEM_get_image(&image, 2000), 0u) << LastError();
    EXPECT_EQ(Pixels(image), big.ExpectedImage(2, 1, 4, 3, 3));

    // After allocation, a change of width (4 to 5) or of pixel type is refused.
    EXPECT_EQ(ZEM_set_scan_param(2, 1, 5, 3, 1, ZEM_PIXEL_TYPE_RGB_24), 100u);
    EXPECT_EQ(LastError(), "ZEM_set_scan_param(): can't change AOI size after buffer allocation");
    EXPECT_EQ(ZEM_set_scan_param(2, 1, 4, 3, 1, ZEM_PIXEL_TYPE_RGBX_32), 100u);

    // The origin moves; the next file loaded uses it.
    ASSERT_EQ(ZEM_set_aoi(12, 5, 15, 7, ZEM_PIXEL_TYPE_RGB_24), 0u) << LastError();
    ASSERT_EQ(ZEM_append_image(&image), 0u);
    ASSERT_EQ(ZEM_get_image(&image, 2000), 0u) << LastError();
    EXPECT_EQ(Pixels(image), big.ExpectedImage(12, 5, 4, 3, 3));
}

} // namespace
