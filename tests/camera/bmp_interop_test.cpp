// BMP files exchanged with an independent reader and writer (Pillow): each format both ways.
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ZEM_CameraInterface.h"
#include "zem_test_support.h"

using namespace zemtest;

namespace {

// Both the availability probe and the script runs use this interpreter.
constexpr const char *kPython = "/usr/bin/python3";

// write <dir> <mode>: a 7 x 5 image (odd width, so rows are padded) as
// <dir>/src/src.bmp, and the pixels the camera should deliver as expected.raw.
// check <dir> <mode>: reads <dir>/out.bmp (written by the camera library)
// and compares it with the source image.
constexpr const char *kScript = R"PY(
import sys
from PIL import Image

command, folder, mode = sys.argv[1], sys.argv[2], sys.argv[3]
W, H = 7, 5

def source():
    if mode == "L":
        img = Image.new("L", (W, H))
        img.putdata([(x * 37 + y * 11) % 256 for y in range(H) for x in range(W)])
    elif mode == "P":
        img = Image.new("P", (W, H))
        img.putpalette([10, 20, 30, 200, 100, 50, 0, 255, 128, 77, 66, 55])
        img.putdata([(x + 2 * y) % 4 for y in range(H) for x in range(W)])
    elif mode == "RGB":
        img = Image.new("RGB", (W, H))
        img.putdata([(x * 30 % 256, y * 50 % 256, (x * y * 7 + 3) % 256) for y in range(H) for x in range(W)])
    else:
        img = Image.new("RGBA", (W, H))
        img.putdata([(x * 30 % 256, y * 50 % 256, (x + y) * 9 % 256, (x * 17 + y) % 256)
                     for y in range(H) for x in range(W)])
    return img

img = source()
if command == "write":
    img.save(folder + "/src/src.bmp")
    expected = bytearray()
    for y in range(H):
        for x in range(W):
            if mode == "L":
                expected.append(img.getpixel((x, y)))
            elif mode == "P":
                expected += bytes(img.convert("RGB").getpixel((x, y))) + b"\0"
            elif mode == "RGB":
                expected += bytes(img.getpixel((x, y)))
            else:
                expected += bytes(img.getpixel((x, y)))
    open(folder + "/expected.raw", "wb").write(expected)
else:
    out = Image.open(folder + "/out.bmp")
    out.load()
    want = img.convert("L" if mode == "L" else "RGB")
    got = out.convert(want.mode)
    if got.size != want.size or list(got.getdata()) != list(want.getdata()):
        print("mismatch", out.mode, got.size, list(got.getdata())[:8], list(want.getdata())[:8])
        sys.exit(1)
)PY";

// Returns true only when the interpreter is executable and can import PIL; the probe's output is
// discarded.
bool PillowAvailable() {
    const std::string probe = std::string(kPython) + " -c 'import PIL' >/dev/null 2>&1";
    return access(kPython, X_OK) == 0 && std::system(probe.c_str()) == 0;
}

// Returns the script's exit status, or -1 when the script did not exit normally, for example when
// it was killed by a signal.
int RunScript(const TempDir &dir, const char *command, const std::string &mode) {
    const std::string call = std::string(kPython) + " " + (dir / "interop.py") + " " + command +
                             " " + dir.path() + " " + mode;
    const int status = std::system(call.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PillowInterop : public ::testing::TestWithParam<const char *> {};

TEST_P(PillowInterop, LibraryReadsPillowFilesAndPillowReadsTheLibrarysFiles) {
    if (!PillowAvailable())
        GTEST_SKIP() << "Debian's python3-pil is not installed for " << kPython;
    const std::string mode = GetParam();
    TempDir dir;
    WriteFile(dir / "interop.py",
              std::vector<uint8_t>(kScript, kScript + std::string(kScript).size()));
    // The script saves into src, so that directory must exist first. The camera reads only src,
    // not the script or expected.raw.
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0700), 0);
    ASSERT_EQ(RunScript(dir, "write", mode), 0);

    {
        // The camera lives only in this block, so the check below runs after it is gone.
        FileCamera camera(dir / "src");
        ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u);
        camera.AllocAndQueue(1);
        ZEM_IMAGE image;
        ASSERT_EQ(ZEM_get_image(&image, 5000), 0u) << LastError();
        std::vector<uint8_t> got = Pixels(image);
        const std::vector<uint8_t> expected = ReadFile(dir / "expected.raw");
        // For P, the script expects each palette colour followed by a zero byte, while RGBA keeps
        // its alpha as the fourth byte.
        if (mode == "P") // the fourth byte of a palette entry is not part of the colour
            for (std::size_t i = 3; i < got.size(); i += 4)
                got[i] = 0;
        EXPECT_EQ(got, expected);
        ASSERT_EQ(ZEM_save_image(&image, (dir / "out.bmp").c_str()), 0u) << LastError();
    }
    // Pillow reads out.bmp back and exits with 1 on a size or pixel mismatch. It compares in L or
    // RGB, so alpha is not checked.
    EXPECT_EQ(RunScript(dir, "check", mode), 0);
}

// Named after the image mode.
INSTANTIATE_TEST_SUITE_P(Modes, PillowInterop, ::testing::Values("L", "P", "RGB", "RGBA"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
