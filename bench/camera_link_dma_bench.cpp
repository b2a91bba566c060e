// camera_link_dma_bench: frames per second and CPU time per frame of a Camera Link acquisition
// from the virtual DMA engine into the caller's buffers (wait, requeue), beside a bare memcpy of
// the same bytes into the same buffers in the same run.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NUV_Interface.h"
#include "bench_table.h"
#include "dma/keltsim_dma.h"
#include "keltsim.h"

namespace {

using Clock = std::chrono::steady_clock;
using CL = NUV::CameraLinkIn;

constexpr unsigned kBuffers = 4;
constexpr double kSecondsPerSize = 1.0;

// Reads the CPU clock of the whole process, so CPU time spent by any thread of this process during
// the window counts, not only the calling thread's.
double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Measure {
    unsigned frames = 0;
    double wall = 0;
    double cpu = 0;
};

// Prints the library's last error text beside the failed step and ends the program with status 1;
// it never returns, so callers need no error path after it.
[[noreturn]] void Fail(const char *what) {
    char text[512];
    NUV::NUVSystem::GetLastErrorString(*text, sizeof text);
    std::fprintf(stderr, "camera_link_dma_bench: %s failed: %s\n", what, text);
    std::exit(1);
}

// Frames from the engine, for about kSecondsPerSize.
Measure Acquire(CL &grabber, std::vector<void *> &buffers, uint32_t bytes) {
    // Every buffer is queued before the clock starts, so the engine has somewhere to write from
    // the first frame on.
    for (void *buffer : buffers)
        if (!grabber.AddImageBufferForCapturing(0, buffer))
            Fail("AddImageBufferForCapturing");
    Measure m;
    const double cpu = CpuSeconds();
    const Clock::time_point start = Clock::now();
    // Reading the last byte of each frame into a volatile makes the loop touch the delivered data;
    // Copy does the same, so both sides pay for that read.
    volatile uint8_t sink = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < kSecondsPerSize) {
        void *buffer = nullptr;
        bool valid = false;
        // A failed wait, a null buffer or a frame marked invalid each end the program, so a run
        // either counts only good frames or reports nothing.
        if (!grabber.WaitForImageBuffer(0, 5000, &buffer, valid) || buffer == nullptr || !valid)
            Fail("WaitForImageBuffer");
        sink = sink + static_cast<uint8_t *>(buffer)[bytes - 1];
        // The buffer goes straight back to the queue, so the engine keeps all buffers in
        // circulation while the loop runs.
        if (!grabber.AddImageBufferForCapturing(0, buffer))
            Fail("AddImageBufferForCapturing");
        ++m.frames;
    }
    // Wall and CPU time are taken before the abort and the drain below, so tearing down the queue
    // is not counted.
    m.wall = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpu = CpuSeconds() - cpu;
    if (!grabber.AbortBufferUsage(0))
        Fail("AbortBufferUsage");
    // With a zero timeout the wait hands back the buffers still held until it returns null; the
    // loop drains them all before the caller frees the buffers.
    for (;;) {
        void *buffer = nullptr;
        bool valid = false;
        if (!grabber.WaitForImageBuffer(0, 0, &buffer, valid))
            Fail("WaitForImageBuffer");
        if (buffer == nullptr)
            break;
    }
    return m;
}

// The same number of frames copied with memcpy from one source into the same buffers.
Measure Copy(std::vector<void *> &buffers, uint32_t bytes, unsigned frames) {
    std::vector<uint8_t> source(bytes);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = keltsim::dma::pattern_byte(0, i);
    Measure m;
    m.frames = frames;
    const double cpu = CpuSeconds();
    const Clock::time_point start = Clock::now();
    volatile uint8_t sink = 0;
    // Frames go to the buffers in turn; with 4 buffers, frame 5 lands in buffers[1].
    for (unsigned i = 0; i < frames; ++i) {
        auto *buffer = static_cast<uint8_t *>(buffers[i % buffers.size()]);
        std::memcpy(buffer, source.data(), bytes);
        sink = sink + buffer[bytes - 1];
    }
    m.wall = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpu = CpuSeconds() - cpu;
    return m;
}

} // namespace

int main() {
    keltsim::Machine &machine = keltsim::Machine::local();
    machine.reset();
    machine.add_board(keltsim::Model::Kelt5);
    machine.add_board(keltsim::Model::Kelt5Cl);

    CL grabber;
    if (!grabber.Open(0))
        Fail("Open");
    struct Size {
        unsigned width, height;
    };
    std::printf("%-11s %10s %10s %12s %13s %12s %8s\n", "image", "bytes", "frames/s",
                "cpu us/frame", "memcpy cpu us", "memcpy GB/s", "ratio");
    for (const Size size : {Size{640, 480}, Size{2048, 1024}, Size{4096, 3072}}) {
        if (!grabber.ConfigureCLInput(0, CL::CL_IN_INMODE_TYPE_1TAP_8BIT, 0, size.width,
                                      size.height, 0, 0))
            Fail("ConfigureCLInput");
        // Width times height bytes: 640x480 gives 307200 bytes per frame.
        const uint32_t bytes = size.width * size.height;
        // Buffers are allocated per size, because the frame size changes, and freed at the end of
        // each pass.
        std::vector<void *> buffers(kBuffers);
        for (void *&buffer : buffers)
            if (!grabber.AllocateImageBuffer(0, &buffer))
                Fail("AllocateImageBuffer");

        const Measure engine = Acquire(grabber, buffers, bytes);
        // The copy does exactly as many frames as the engine delivered, so both per-frame figures
        // cover the same work.
        const Measure copy = Copy(buffers, bytes, engine.frames);
        // CPU seconds over frames, in microseconds: 0.02 s over 1000 frames gives 20 us per frame.
        const double engineCpuUs = engine.cpu / engine.frames * 1e6;
        const double copyUs = copy.cpu / copy.frames * 1e6;
        char image[32];
        std::snprintf(image, sizeof image, "%ux%u", size.width, size.height);
        std::printf("%-11s %10u %10.0f %12.1f %13.1f %12.2f %8.2f\n", image, bytes,
                    engine.frames / engine.wall, engineCpuUs, copyUs,
                    static_cast<double>(bytes) / (copyUs * 1e3), engineCpuUs / copyUs);
        const std::string what = std::string("Camera Link DMA CPU per frame ") + image;
        kelt_bench::Row(what.c_str(), engineCpuUs, "us", "memcpy of the frame", copyUs, "report");
        for (void *buffer : buffers)
            if (!grabber.FreeImageBuffer(0, buffer))
                Fail("FreeImageBuffer");
    }
    std::printf(
        "ratio: CPU time per frame of the acquisition / CPU time of a bare memcpy of the frame\n");
    grabber.Close();
    return 0;
}
