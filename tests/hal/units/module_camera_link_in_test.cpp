// ModuleCameraLinkIn against the virtual grabber: registers, checks, acquisition, aborts, life.
#include "module_camera_link_in.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dma/keltsim_dma.h"
#include "io_unit_fixture.h"

namespace {

using namespace std::chrono_literals;
using io_test::ErrorOf;
using io_test::Write;
using KELT_HAL::ModuleCameraLinkIn;
using CL = NUV::CameraLinkIn;

// Passed as the wait time in milliseconds where a wait must be ended by an abort, a
// reconfiguration or destruction rather than by a time-out.
constexpr unsigned kNoLimit = 0xFFFFFFFF;
constexpr uint32_t kFpga = 0x12000000;
// A two-channel grabber reports its type bits 0-4 and their complement in bits 5-9.
constexpr uint32_t kTwoChannelFeatures = 0x05 | (0x1Au << 5);
// Type 4 (binary 00100) with its complement 0x1B (binary 11011) in bits 5-9; OneChannelGrabber
// shows this grabber reports a single input for every module configuration.
constexpr uint32_t kOneChannelFeatures = 0x04 | (0x1Bu << 5);

// One wait's outcome on another thread.
struct WaitResult {
    // Pointer returned by WaitForImageBuffer; stays null when the wait ends without a buffer or
    // throws.
    void *buffer = nullptr;
    // Validity flag written by WaitForImageBuffer through the pointer it is given.
    bool valid = false;
    // Message of a std::exception thrown by the wait; empty when the wait returned normally.
    std::string error;
};
// Runs one WaitForImageBuffer on a new thread and turns a thrown std::exception into
// WaitResult::error, so the test thread can check the outcome with wait_for and get. The unit is
// captured by reference, so it must outlive the returned future's completion. Its stamp pointer is
// null, so no time stamp is requested.
std::future<WaitResult> WaitAsync(ModuleCameraLinkIn &unit, unsigned channel, unsigned ms) {
    return std::async(std::launch::async, [&unit, channel, ms] {
        WaitResult r;
        try {
            r.buffer = unit.WaitForImageBuffer(channel, ms, &r.valid, nullptr);
        } catch (const std::exception &e) {
            r.error = e.what();
        }
        return r;
    });
}

// Each test starts with a Kelt5 board and then a two-channel grabber. board_ is the grabber's
// index, used to filter the simulator's log down to its writes and to address the DMA simulator.
class CameraLinkTest : public io_test::IoUnitTest {
protected:
    void SetUp() override {
        IoUnitTest::SetUp();
        // Clears the DMA simulator's state between tests, so buffer counts, images and trigger
        // modes do not carry over.
        keltsim::dma::reset();
        AddBoard(io_test::SpecOf(keltsim::Model::Kelt5));
        // The grabber is added second; board_ keeps its index for WritesSince and the keltsim::dma
        // calls.
        board_ = AddBoard(GrabberSpec(kTwoChannelFeatures));
    }
    static keltsim::BoardSpec GrabberSpec(uint32_t features, uint32_t fpga = 1000012,
                                          uint32_t date = keltsim::kDefaultFpgaDateCode) {
        return keltsim::BoardSpec::of(keltsim::Model::Kelt5Cl).with_fpga(fpga, features, date);
    }
    // A machine of its own with this grabber in place of the fixture's.
    void UseGrabber(const keltsim::BoardSpec &spec) {
        // Drops the fixture's simulated machine and zeroes the registry's hardware table, so the
        // boards below are added from an empty state in the same order as SetUp.
        sim_.reset();
        std::memset(registry_->hardware, 0, sizeof registry_->hardware);
        AddBoard(io_test::SpecOf(keltsim::Model::Kelt5));
        board_ = AddBoard(spec);
    }
    // Each call builds a fresh unit from the same constructor arguments; the unique_ptr's reset
    // destroys it, which DestructionWithQueuedBuffersFreesThemAndEndsWaits relies on.
    std::unique_ptr<ModuleCameraLinkIn> Open() {
        return std::make_unique<ModuleCameraLinkIn>(0, 0x0F0B0000u, NUV::HWT_KELT5_CL, 0);
    }
    // A BASE camera of 8-bit pixels on channel, width x height.
    void Configure(ModuleCameraLinkIn &unit, unsigned channel, unsigned width, unsigned height) {
        // Full frame and AOI are the same size at x = y = 0, so for a 64 x 2 camera the image is
        // 64 * 2 = 128 bytes.
        unit.ConfigureCLInput(channel, CL::CL_IN_INMODE_TYPE_1TAP_8BIT, 0, width, height, 0, 0,
                              width, height);
    }
    // Compares the whole frame, bytes 0..bytes.
    static void ExpectPattern(const void *buffer, uint16_t counter, size_t bytes) {
        ExpectPattern(buffer, counter, 0, bytes);
    }
    // Bytes from..bytes of the frame are the test pattern.
    static void ExpectPattern(const void *buffer, uint16_t counter, size_t from, size_t bytes) {
        // The pattern is indexed by the absolute position in the frame, not by the position after
        // from. For example, from = 2 and bytes = 128 check 126 bytes against
        // pattern_byte(counter, 2) through pattern_byte(counter, 127), which lets tests skip
        // fields the grabber inserts at the start.
        std::vector<uint8_t> expected(bytes - from);
        for (size_t i = from; i < bytes; ++i)
            expected[i - from] = keltsim::dma::pattern_byte(counter, i);
        EXPECT_EQ(
            std::memcmp(static_cast<const uint8_t *>(buffer) + from, expected.data(), bytes - from),
            0)
            << "frame " << counter;
    }

    // Index of the grabber board; -1 until SetUp or UseGrabber adds it.
    int board_ = -1;
};

// --- Registers ------------------------------------------------------------------------------

TEST_F(CameraLinkTest, ConfigureCLInputProgramsCaptureAndDmaBlocks) {
    // The log mark is taken after construction, so only the configuration's writes are compared.
    auto unit = Open();
    const uint64_t mark = sim_.log_mark();
    unit->ConfigureCLInput(1, CL::CL_IN_INMODE_TYPE_2TAP_8BIT,
                           CL::CL_IN_INMODE_FLAGS_IGNORE_DVAL |
                               CL::CL_IN_INMODE_FLAGS_INSERT_IMAGE_COUNTER,
                           656, 488, 16, 8, 640, 480);
    // The exact order matters: the capture block is programmed with the channel held, then the DMA
    // block is programmed, and then the same register is written again without 0x8. For columns, a
    // 656-pixel full width at 2 pixels per clock gives 328. For the DMA image size, 640 * 480
    // bytes / 4 gives 76800 32-bit words.
    const std::vector<Write> expected = {
        // A new module configuration: every port group set up.
        {0x04000000, 1, 0x10000},
        {0x04100000, 1, 0x10000},
        {0x04200000, 1, 0x10000},
        {0x04100000, 1, 0x1000A},
        {0x04100000, 1, 0x000A},           // mode 0x0002 + 0x8
        {0x04700000, 1, (328u << 16) | 8}, // columns in clocks of 2 pixels
        {0x04800000, 1, (488u << 16) | 8}, // lines
        {0x04900000, 1, 0x2 | 0x40 | 0x8}, // held
        {0x09000000, 1, 0x20000000},
        {0x09100000, 1, 0x400},
        {0x09200000, 1, 640u * 480 / 4},
        {0x09400000, 1, 0x18000000},
        {0x04900000, 1, 0x2 | 0x40},
        {0x20000000, 1, (1u << 16) + 1}, // the DMA device's sequencer
    };
    // Compares the whole sequence, so an extra, missing or reordered write fails the test.
    EXPECT_EQ(WritesSince(mark, board_), expected);

    unsigned x = 0, y = 0, width = 0, height = 0, size = 0, bits = 0, bufferBits = 0;
    // Every output is requested here. size is in bytes, 640 * 480 = 307200 at one byte per pixel,
    // and x, y report the AOI offset rather than the full frame's.
    unit->GetSize(1, &bits, &bufferBits, &x, &y, &width, &height, &size);
    EXPECT_EQ(std::vector<unsigned>({bits, bufferBits, x, y, width, height, size}),
              std::vector<unsigned>({8, 8, 16, 8, 640, 480, 640 * 480}));
}

TEST_F(CameraLinkTest, MediumCameraUsesTheSecondPortGroup) {
    auto unit = Open();
    const uint64_t mark = sim_.log_mark();
    // A 4-tap camera needs the MEDIUM configuration, which here is refused nowhere because no
    // buffers exist; the port-group writes follow the three writes that reset all groups.
    unit->ConfigureCLInput(0, CL::CL_IN_INMODE_TYPE_4TAP_8BIT, CL::CL_IN_INMODE_FLAGS_IGNORE_FVAL,
                           64, 2, 0, 0, 64, 2);
    const std::vector<Write> writes = WritesSince(mark, board_);
    // Checked first so that the iterators begin() + 3 and begin() + 7 stay inside the vector.
    ASSERT_GE(writes.size(), 7u);
    const std::vector<Write> ports(writes.begin() + 3, writes.begin() + 7);
    EXPECT_EQ(ports, (std::vector<Write>{{0x04000000, 1, 0x10C04},
                                         {0x04100000, 1, 0x10C04},
                                         {0x04100000, 1, 0x0C04},
                                         {0x04000000, 1, 0x0C04}}));
}

TEST_F(CameraLinkTest, CCLinesAndReset) {
    auto unit = Open();
    uint64_t mark = sim_.log_mark();
    // A valid CC line produces exactly one register write on the grabber.
    unit->ConfigureCC(1, 3, CL::CL_IN_CC_SRC_MUX_OUT15, true);
    EXPECT_EQ(WritesSince(mark, board_),
              std::vector<Write>({{0x14000000, 1, 17u | (2u << 24) | 0x10000}}));
    // CCIndex is checked against 1..4 on both sides: 0 and 5 are refused with the same message.
    EXPECT_EQ(ErrorOf([&] { unit->ConfigureCC(0, 0, CL::CL_IN_CC_SRC_OFF, false); }),
              "ModuleCameraLinkIn:ConfigureCC(): CCIndex must be in range 1...4");
    EXPECT_EQ(ErrorOf([&] { unit->ConfigureCC(0, 5, CL::CL_IN_CC_SRC_OFF, false); }),
              "ModuleCameraLinkIn:ConfigureCC(): CCIndex must be in range 1...4");
    // A source value of 18 is cast in to show out-of-range sources are refused rather than
    // written.
    EXPECT_EQ(ErrorOf([&] { unit->ConfigureCC(0, 1, static_cast<CL::CC_SOURCE>(18), false); }),
              "ModuleCameraLinkIn:ConfigureCC(): src is invalid");
    mark = sim_.log_mark();
    unit->Reset();
    // Reset writes once for each of four CC lines on each of the grabber's two channels, 4 * 2 = 8
    // writes.
    EXPECT_EQ(WritesSince(mark, board_).size(), 8u); // four lines on each of two channels
}

TEST_F(CameraLinkTest, OneChannelGrabber) {
    // The FPGA number 1000011 differs from the default; the grabber's feature bits make it a
    // single-channel grabber.
    UseGrabber(GrabberSpec(kOneChannelFeatures, 1000011));
    auto unit = Open();
    EXPECT_EQ(unit->GetNumberOfInputs(CL::CL_IN_MODULECONFIG_BASE), 1u);
    EXPECT_EQ(unit->GetNumberOfInputs(CL::CL_IN_MODULECONFIG_FULL), 1u);
    EXPECT_EQ(unit->GetNumberOfInputs(CL::CL_IN_MODULECONFIG_DECA), 1u);
    // Channel 1 does not exist on this grabber, so both the input and the CC configuration refuse
    // it.
    EXPECT_EQ(ErrorOf([&] { Configure(*unit, 1, 64, 2); }),
              "ModuleCameraLinkIn:ConfigureCLInput(): ChannelIndex is invalid");
    EXPECT_EQ(ErrorOf([&] { unit->ConfigureCC(1, 1, CL::CL_IN_CC_SRC_ON, false); }),
              "ModuleCameraLinkIn:ConfigureCC(): ChannelIndex is invalid");
    // With one channel, every write of Reset goes to a single register address.
    const uint64_t mark = sim_.log_mark();
    unit->Reset();
    for (const Write &w : WritesSince(mark, board_))
        EXPECT_EQ(w.address, 0x13000000u);
}

TEST_F(CameraLinkTest, NumberOfInputsOfATwoChannelGrabber) {
    auto unit = Open();
    // BASE uses one channel per camera, so both channels count. MEDIUM takes both port groups of
    // this grabber for one camera, and FULL does not fit at all.
    EXPECT_EQ(unit->GetNumberOfInputs(CL::CL_IN_MODULECONFIG_BASE), 2u);
    EXPECT_EQ(unit->GetNumberOfInputs(CL::CL_IN_MODULECONFIG_MEDIUM), 1u);
    EXPECT_EQ(unit->GetNumberOfInputs(CL::CL_IN_MODULECONFIG_FULL), 0u);
    // AUTO is not a concrete configuration and is refused rather than counted.
    EXPECT_EQ(ErrorOf([&] { unit->GetNumberOfInputs(CL::CL_IN_MODULECONFIG_AUTO); }),
              "ModuleCameraLinkIn:GetNumberOfInputs(): ModuleConfig is invalid or not supported");
}

// --- Checks of ConfigureCLInput -------------------------------------------------------------

struct BadConfiguration {
    // Case name used for the generated test name.
    const char *name;
    CL::INMODE_TYPE type;
    // Passed to ConfigureCLInput in this order: full frame size, then AOI position and size.
    unsigned flags, fullWidth, fullHeight, x, y, width, height;
    // Exact message expected from ConfigureCLInput.
    const char *error;
};

// Worked numbers behind each refusal. WidthNotFourBytes: a 6-pixel line of 8-bit pixels is 6
// bytes. SizeNotEightBytes: 4 x 1 pixels is 4 bytes. AoiOutside: 8 + 64 > 64. HeightSumWraps: y =
// 0xFFFFFFFF plus height 2 wraps to 1 in 32 bits, which must still be refused. ImageAbove4GiB:
// 65528 * 65535 = 4,294,377,480 stays below 2^32 at one byte per pixel, so only this format's
// larger pixels push it over. PackedNot32: 48 is no multiple of 32. TenTapNot8: 68 / 8 = 8.5.
const BadConfiguration kBadConfigurations[] = {
    {"UnknownType", static_cast<CL::INMODE_TYPE>(20), 0, 64, 2, 0, 0, 64, 2,
     "ModuleCameraLinkIn::ConfigureCLInput(): Value for parameter INMODE_TYPE is invalid"},
    {"TwoTapOddX", CL::CL_IN_INMODE_TYPE_2TAP_8BIT, 0, 66, 2, 1, 0, 64, 2,
     "ModuleCameraLinkIn::ConfigureCLInput(): AOI width and x-position must be multiple of "
     "pixels per CL clock"},
    {"WidthNotFourBytes", CL::CL_IN_INMODE_TYPE_1TAP_8BIT, 0, 6, 4, 0, 0, 6, 4,
     "ModuleCameraLinkIn::ConfigureCLInput(): AOI width must be a multiple of four bytes"},
    {"SizeNotEightBytes", CL::CL_IN_INMODE_TYPE_1TAP_8BIT, 0, 4, 1, 0, 0, 4, 1,
     "ModuleCameraLinkIn::ConfigureCLInput(): AOI size must be a multiple of 8 bytes"},
    {"AoiOutside", CL::CL_IN_INMODE_TYPE_1TAP_8BIT, 0, 64, 2, 8, 0, 64, 2,
     "ModuleCameraLinkIn::ConfigureCLInput(): Width or Height is too small for the AOI"},
    {"HeightSumWraps", CL::CL_IN_INMODE_TYPE_1TAP_8BIT, 0, 64, 1, 0, 0xFFFFFFFF, 64, 2,
     "ModuleCameraLinkIn::ConfigureCLInput(): Width or Height is too small for the AOI"},
    {"WidthAbove16Bits", CL::CL_IN_INMODE_TYPE_1TAP_8BIT, 0, 65536 + 64, 2, 0, 0, 65536 + 64, 2,
     "ModuleCameraLinkIn::ConfigureCLInput(): Width is out of range"},
    {"HeightAbove16Bits", CL::CL_IN_INMODE_TYPE_1TAP_8BIT, 0, 64, 65536, 0, 0, 64, 65536,
     "ModuleCameraLinkIn::ConfigureCLInput(): Height is out of range"},
    {"ImageAbove4GiB", CL::CL_IN_INMODE_TYPE_1TAP_30BIT_RGB, 0, 65528, 65535, 0, 0, 65528, 65535,
     "ModuleCameraLinkIn::ConfigureCLInput(): AOI size is out of range"},
    {"PackedNot32", CL::CL_IN_INMODE_TYPE_8TAP_10BIT, 0, 80, 2, 0, 0, 48, 2,
     "ModuleCameraLinkIn::ConfigureCLInput(): AOI width and x-position must be multiple of 32 "
     "for 8 tap / 10 bit format"},
    {"TenTapNot8", CL::CL_IN_INMODE_TYPE_10TAP_8BIT, 0, 68, 2, 0, 0, 68, 2,
     "ModuleCameraLinkIn::ConfigureCLInput(): AOI width and x-position must be multiple of 8 "
     "for 10 tap / 8 bit format"},
};

// Runs each kBadConfigurations entry as its own test named after the entry.
class BadConfigurationTest : public CameraLinkTest,
                             public ::testing::WithParamInterface<BadConfiguration> {};

TEST_P(BadConfigurationTest, IsRefusedAndLeavesTheChannelUnconfigured) {
    const BadConfiguration &c = GetParam();
    // Types from CL_IN_INMODE_TYPE_10TAP_8BIT on in the enum are given the one-channel grabber, so
    // these cases reach the check being tested instead of a module mismatch.
    UseGrabber(GrabberSpec(c.type >= CL::CL_IN_INMODE_TYPE_10TAP_8BIT ? kOneChannelFeatures
                                                                      : kTwoChannelFeatures,
                           1000012));
    auto unit = Open();
    EXPECT_EQ(ErrorOf([&] {
                  unit->ConfigureCLInput(0, c.type, c.flags, c.fullWidth, c.fullHeight, c.x, c.y,
                                         c.width, c.height);
              }),
              c.error);
    // A refused configuration must leave channel 0 unconfigured: buffer allocation is refused as
    // if ConfigureCLInput had never been called.
    EXPECT_EQ(ErrorOf([&] { unit->AllocateImageBuffer(0); }),
              "ModuleCameraLinkIn:AllocateImageBuffer(): ConfigureCLInput() must be called "
              "previously");
}

INSTANTIATE_TEST_SUITE_P(Cases, BadConfigurationTest, ::testing::ValuesIn(kBadConfigurations),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CameraLinkTest, PackedTenBitFormatIsStoredInBytes) {
    UseGrabber(GrabberSpec(kOneChannelFeatures, 1000012));
    auto unit = Open();
    unit->ConfigureCLInput(0, CL::CL_IN_INMODE_TYPE_8TAP_10BIT, 0, 64, 4, 0, 0, 64, 4);
    unsigned width = 0, bufferBits = 0, size = 0;
    // Null pointers skip the outputs the test does not need.
    unit->GetSize(0, nullptr, &bufferBits, nullptr, nullptr, &width, nullptr, &size);
    EXPECT_EQ(width, 64u);
    // The packed format reports 10 buffer bits per pixel: 64 pixels * 10 bits = 640 bits = 80
    // bytes per line, so the size is 80 * 4 = 320 bytes.
    EXPECT_EQ(bufferBits, 10u);
    EXPECT_EQ(size, 80u * 4);
}

TEST_F(CameraLinkTest, CountersNeedARecentFpga) {
    // This FPGA date code is too old for counter insertion.
    UseGrabber(GrabberSpec(kTwoChannelFeatures, 1000012, 2001059999u));
    auto unit = Open();
    const uint64_t mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([&] {
                  unit->ConfigureCLInput(0, CL::CL_IN_INMODE_TYPE_1TAP_8BIT,
                                         CL::CL_IN_INMODE_FLAGS_INSERT_TIMESTAMP, 64, 2, 0, 0, 64,
                                         2);
              }),
              "ModuleCameraLinkIn::ConfigureCLInput(): Insertion of counters is not supported by "
              "this FPGA version");
    // The refusal comes before the capture and DMA blocks are programmed: no write reaches
    // 0x04600000 or any address at or above 0x08000000.
    for (const Write &w : WritesSince(mark, board_)) {
        EXPECT_NE(w.address, 0x04600000u);
        EXPECT_LT(w.address, 0x08000000u);
    }
}

TEST_F(CameraLinkTest, ModuleChangeIsRefusedWhileBuffersAreAllocated) {
    auto unit = Open();
    Configure(*unit, 1, 64, 2);
    // One allocated, unqueued buffer on channel 1 is enough to block the changes below.
    void *buffer = unit->AllocateImageBuffer(1);
    EXPECT_EQ(ErrorOf([&] { unit->ConfigureModule(CL::CL_IN_MODULECONFIG_MEDIUM); }),
              "ModuleCameraLinkIn:ConfigureModule(): found allocated buffers for channel 1");
    EXPECT_EQ(ErrorOf([&] { Configure(*unit, 1, 64, 2); }),
              "ModuleCameraLinkIn:ConfigureCLInput(): found allocated buffers for CL channel 1");
    // Setting the configuration already in use is accepted even with buffers allocated.
    unit->ConfigureModule(CL::CL_IN_MODULECONFIG_BASE);
    unit->FreeImageBuffer(1, buffer);
    unit->ConfigureModule(CL::CL_IN_MODULECONFIG_MEDIUM);
    // After the change to MEDIUM, a one-tap camera on channel 0 no longer matches the module
    // configuration.
    EXPECT_EQ(
        ErrorOf([&] { Configure(*unit, 0, 64, 2); }),
        "ModuleCameraLinkIn::ConfigureCLInput(): Module configuration (BASE/MEDIUM/FULL/DECA) "
        "doesn't match pixel format");
}

TEST_F(CameraLinkTest, ModuleChangeKeepsTheOtherChannelsBuffers) {
    auto unit = Open();
    Configure(*unit, 1, 64, 2);
    void *buffer = unit->AllocateImageBuffer(1);
    // A 4-tap camera on channel 0 needs MEDIUM, which would also take channel 1's port group.
    const auto configureMedium = [&] {
        unit->ConfigureCLInput(0, CL::CL_IN_INMODE_TYPE_4TAP_8BIT, 0, 64, 2, 0, 0, 64, 2);
    };
    const uint64_t mark = sim_.log_mark();
    // The refusal happens before any register is written, so channel 1's capture setup is
    // untouched.
    EXPECT_EQ(ErrorOf(configureMedium), "ModuleCameraLinkIn:ConfigureCLInput(): channel 1 with "
                                        "different module configuration is active");
    EXPECT_TRUE(WritesSince(mark, board_).empty());
    // Channel 1 goes on capturing into its buffer.
    unit->AddImageBufferForCapturing(1, buffer);
    bool valid = false;
    // Channel 1's first frame, counter 1, fills the 64 * 2 = 128-byte buffer.
    ASSERT_EQ(unit->WaitForImageBuffer(1, 5000, &valid, nullptr), buffer);
    EXPECT_TRUE(valid);
    ExpectPattern(buffer, 1, 128);
    unit->FreeImageBuffer(1, buffer);
    // Without buffers the change goes through and channel 1 is unconfigured.
    configureMedium();
    EXPECT_EQ(ErrorOf([&] { unit->AllocateImageBuffer(1); }),
              "ModuleCameraLinkIn:AllocateImageBuffer(): ConfigureCLInput() must be called "
              "previously");
}

// Images of more than 0xFFFFFF 32-bit words need FPGA 1.0.0.3.
TEST_F(CameraLinkTest, LargeImagesNeedARecentFpga) {
    // One FPGA number and image height, and whether the 8192-pixel-wide image is accepted.
    struct Row {
        uint32_t fpga;
        unsigned height; // of 8192 one-byte pixels
        bool accepted;
    };
    for (const Row &row :
         {Row{1000002, 8192, false}, Row{1000003, 8192, true}, Row{1000002, 8191, true}}) {
        SCOPED_TRACE(testing::Message() << row.fpga << " " << row.height);
        UseGrabber(GrabberSpec(kTwoChannelFeatures, row.fpga));
        auto unit = Open();
        const uint64_t mark = sim_.log_mark();
        const std::string error = ErrorOf([&] { Configure(*unit, 0, 8192, row.height); });
        const std::vector<Write> writes = WritesSince(mark, board_);
        // At least the writes made before the size check must be present, which also keeps back()
        // valid.
        ASSERT_GE(writes.size(), 2u);
        unsigned size = 0;
        if (!row.accepted) {
            EXPECT_EQ(error, "ModuleCameraLinkIn::ConfigureCLInput(): firmware v1.0.0.3 is "
                             "required for image size > 16MB");
            // The writes up to the check stay; the image size is not written.
            EXPECT_EQ(writes.back(), (Write{0x08100000, 1, 0x400}));
            EXPECT_EQ(ErrorOf([&] {
                          unit->GetSize(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        &size);
                      }),
                      "ModuleCameraLinkIn:GetSize(): ConfigureCLInput() must be called "
                      "previously");
            // A refused size leaves the channel unconfigured, so there is no size to compare.
            continue;
        }
        // ErrorOf reports "<no exception>" when the call returned normally.
        EXPECT_EQ(error, "<no exception>");
        // The DMA image size, in 32-bit words, must appear among the writes; for 8192 lines this
        // is 16,777,216.
        EXPECT_NE(
            std::find(writes.begin(), writes.end(), Write{0x08200000, 1, 8192u * row.height / 4}),
            writes.end());
        unit->GetSize(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size);
        EXPECT_EQ(size, 8192u * row.height);
    }
}

// --- Acquisition ----------------------------------------------------------------------------

TEST_F(CameraLinkTest, FramesArriveInOrderWithCountersAndPattern) {
    auto unit = Open();
    Configure(*unit, 0, 640, 480);
    constexpr size_t kBytes = 640 * 480;
    std::vector<void *> buffers;
    // Three buffers are queued before the first wait, so the DMA runs three frames ahead of the
    // test.
    for (int i = 0; i < 3; ++i) {
        buffers.push_back(unit->AllocateImageBuffer(0));
        unit->AddImageBufferForCapturing(0, buffers.back());
    }
    unsigned long long lastStamp = 0;
    // Ten frames go round the three buffers in queue order: frame n arrives in buffers[(n - 1) %
    // 3], so frame 4 comes back in buffers[0].
    for (uint16_t frame = 1; frame <= 10; ++frame) {
        bool valid = false;
        unsigned long long stamp = 0;
        void *buffer = unit->WaitForImageBuffer(0, 5000, &valid, &stamp);
        ASSERT_EQ(buffer, buffers[(frame - 1) % 3]) << "frame " << frame;
        EXPECT_TRUE(valid);
        // Time stamps do not decrease from one frame to the next.
        EXPECT_GE(stamp, lastStamp);
        lastStamp = stamp;
        ExpectPattern(buffer, frame, kBytes);
        // Requeuing each buffer after checking it keeps three buffers in flight.
        unit->AddImageBufferForCapturing(0, buffer);
    }
    unit->AbortBufferUsage(0);
    // After the abort, waits of 0 ms hand back the still-queued buffers one by one, each marked
    // invalid, and a null return ends the loop once none are left.
    for (;;) {
        bool valid = true;
        void *buffer = unit->WaitForImageBuffer(0, 0, &valid, nullptr);
        if (buffer == nullptr)
            break;
        EXPECT_FALSE(valid);
        unit->FreeImageBuffer(0, buffer);
    }
    // The simulator counts no mapped buffers left, so every buffer allocated for channel 0 was
    // freed.
    EXPECT_EQ(keltsim::dma::mapped_buffers(board_, 0), 0u);
}

TEST_F(CameraLinkTest, SuppliedImageIsDeliveredAsIs) {
    auto unit = Open();
    Configure(*unit, 0, 64, 2);
    std::vector<uint8_t> image(128);
    // Bytes 255 - i make the supplied image differ from the generated pattern, so a match shows
    // the image is delivered unchanged.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(255 - i);
    keltsim::dma::set_image(board_, 0, image);
    void *buffer = unit->AllocateImageBuffer(0);
    unit->AddImageBufferForCapturing(0, buffer);
    bool valid = false;
    ASSERT_EQ(unit->WaitForImageBuffer(0, 5000, &valid, nullptr), buffer);
    EXPECT_EQ(std::memcmp(buffer, image.data(), image.size()), 0);
    unit->FreeImageBuffer(0, buffer);
}

TEST_F(CameraLinkTest, LostFrameIsReportedOnceAndAcquisitionGoesOn) {
    auto unit = Open();
    Configure(*unit, 0, 64, 2);
    // In on-demand mode, frames are produced only by trigger, which returns how many frames found
    // a buffer.
    keltsim::dma::set_on_demand(board_, 0);
    void *a = unit->AllocateImageBuffer(0);
    void *b = unit->AllocateImageBuffer(0);
    unit->AddImageBufferForCapturing(0, a);
    // Two frames with one queued buffer: frame 1 fills a and frame 2 is lost.
    ASSERT_EQ(keltsim::dma::trigger(board_, 0, 2), 1u); // frame 2 finds no buffer
    bool valid = false;
    ASSERT_EQ(unit->WaitForImageBuffer(0, 5000, &valid, nullptr), a);
    unit->AddImageBufferForCapturing(0, a);
    unit->AddImageBufferForCapturing(0, b);
    // Both buffers are queued, so both frames complete.
    ASSERT_EQ(keltsim::dma::trigger(board_, 0, 2), 2u); // frames 3 and 4

    // The first wait after the gap throws once, reporting frame counter 3 where 2 was expected.
    EXPECT_EQ(ErrorOf([&] { unit->WaitForImageBuffer(0, 5000, &valid, nullptr); }),
              "ZolDMADevice:WaitForReadyBuffer(), Image sync lost, Counter is: 3 should: 2!");
    // The buffer of frame 3 comes with the next wait, then acquisition goes on without errors.
    ASSERT_EQ(unit->WaitForImageBuffer(0, 5000, &valid, nullptr), a);
    ExpectPattern(a, 3, 128);
    ASSERT_EQ(unit->WaitForImageBuffer(0, 5000, &valid, nullptr), b);
    ExpectPattern(b, 4, 128);
    unit->AddImageBufferForCapturing(0, a);
    // A single frame after the gap, counter 5, completes with no further sync error.
    keltsim::dma::trigger(board_, 0, 1);
    ASSERT_EQ(unit->WaitForImageBuffer(0, 5000, &valid, nullptr), a);
    ExpectPattern(a, 5, 128);
    unit->FreeImageBuffer(0, a);
    unit->FreeImageBuffer(0, b);
}

TEST_F(CameraLinkTest, QueuedBufferCannotBeFreedOrQueuedAgain) {
    auto unit = Open();
    Configure(*unit, 0, 64, 2);
    keltsim::dma::set_on_demand(board_, 0);
    void *buffer = unit->AllocateImageBuffer(0);
    unit->AddImageBufferForCapturing(0, buffer);
    // A queued buffer belongs to the DMA until a wait returns it, so it can neither be freed nor
    // queued a second time.
    EXPECT_EQ(ErrorOf([&] { unit->FreeImageBuffer(0, buffer); }),
              "ZolDMADevice:FreeBuffer(): Buffer is not owned by the user");
    EXPECT_EQ(ErrorOf([&] { unit->AddImageBufferForCapturing(0, buffer); }),
              "ZolDMADevice:AddBufferForTransfer(): Buffer is not owned by the user, state is 1");
    // An address never allocated by the unit is refused as unknown.
    int other = 0;
    EXPECT_EQ(ErrorOf([&] { unit->FreeImageBuffer(0, &other); }),
              "ZolDMADevice:FreeBuffer(): Buffer not found (invalid pointer?)!");
    unit->AbortBufferUsage(0);
    bool valid = true;
    // After the abort, the queued buffer comes back through a 0 ms wait and can then be freed.
    ASSERT_EQ(unit->WaitForImageBuffer(0, 0, &valid, nullptr), buffer);
    unit->FreeImageBuffer(0, buffer);
}

// AbortBufferUsage holds the channel, sets up the port groups the configuration uses (channel 0
// of a wider camera: all of them) and then stops the DMA transfers.
struct AbortCase {
    // Case name used for the generated test name.
    const char *name;
    uint32_t features;
    CL::INMODE_TYPE type;
    unsigned channel;
    // Exact writes expected between the abort call and the stop of the transfers.
    std::vector<Write> writes;
};

// Channel 0 held, then all three port groups set up.
const std::vector<Write> kThreePortGroups = {{0x04600000, 1, 0x8},
                                             {0x04000000, 1, 0x10000},
                                             {0x04100000, 1, 0x10000},
                                             {0x04200000, 1, 0x10000}};

// Each case pairs a grabber with a pixel format that selects BASE, MEDIUM, FULL or DECA. The
// channel is held by 0x04600000 on channel 0 and by 0x04900000 on channel 1, and wider
// configurations set up one more port group each.
const AbortCase kAbortCases[] = {
    {"BaseChannel0",
     kTwoChannelFeatures,
     CL::CL_IN_INMODE_TYPE_1TAP_8BIT,
     0,
     {{0x04600000, 1, 0x8}, {0x04000000, 1, 0x10000}}},
    {"BaseChannel1",
     kTwoChannelFeatures,
     CL::CL_IN_INMODE_TYPE_1TAP_8BIT,
     1,
     {{0x04900000, 1, 0x2 | 0x8}, {0x04100000, 1, 0x10000}}},
    {"Medium",
     kTwoChannelFeatures,
     CL::CL_IN_INMODE_TYPE_4TAP_8BIT,
     0,
     {{0x04600000, 1, 0x8}, {0x04000000, 1, 0x10000}, {0x04100000, 1, 0x10000}}},
    {"Full", kOneChannelFeatures, CL::CL_IN_INMODE_TYPE_8TAP_8BIT, 0, kThreePortGroups},
    {"Deca", kOneChannelFeatures, CL::CL_IN_INMODE_TYPE_10TAP_8BIT, 0, kThreePortGroups},
};

// Lets gtest print the case by name instead of dumping its bytes.
void PrintTo(const AbortCase &c, std::ostream *os) { *os << c.name; }

class AbortBufferUsageTest : public CameraLinkTest,
                             public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortBufferUsageTest, HoldsThePortsThenStopsTheTransfers) {
    const AbortCase &c = GetParam();
    UseGrabber(GrabberSpec(c.features, 1000012));
    auto unit = Open();
    unit->ConfigureCLInput(c.channel, c.type, 0, 64, 2, 0, 0, 64, 2);
    const uint64_t mark = sim_.log_mark();
    unit->AbortBufferUsage(c.channel);
    // Every case uses a 64 x 2 frame, since only the abort's writes are compared.
    EXPECT_EQ(WritesSince(mark, board_), c.writes);
    // The transfers stop after the last register write.
    std::vector<keltsim::LogEntry> after;
    bool written = false;
    for (const keltsim::LogEntry &e : sim_.log(mark)) {
        if (e.board != board_)
            continue;
        if (e.op == keltsim::Op::Write) {
            written = true;
            after.clear();
        } else if (e.op == keltsim::Op::Ioctl && written) {
            after.push_back(e);
        }
    }
    // Exactly one ioctl follows the last write, numbered 9, and its single argument byte is the
    // channel.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].ioctl_nr, 9);
    EXPECT_EQ(after[0].bytes, std::vector<uint8_t>{static_cast<uint8_t>(c.channel)});
}

INSTANTIATE_TEST_SUITE_P(Cases, AbortBufferUsageTest, ::testing::ValuesIn(kAbortCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Counters and time stamp inserted by the grabber ----------------------------------------

// Where each field starts in the frame (-1: absent) and how many bytes they take together.
struct Insertion {
    // Case name used for the generated test name.
    const char *name;
    unsigned flags;
    // Byte offsets of the image counter, CC1 counter and time stamp in the frame; -1 when the flag
    // is not set.
    int counterAt, cc1At, stampAt;
    // Total bytes the inserted fields take at the start of the frame; the test pattern is checked
    // from there.
    size_t fieldBytes;
};

constexpr unsigned kCounter = CL::CL_IN_INMODE_FLAGS_INSERT_IMAGE_COUNTER;
constexpr unsigned kCc1 = CL::CL_IN_INMODE_FLAGS_INSERT_CC1_COUNTER;
constexpr unsigned kStamp = CL::CL_IN_INMODE_FLAGS_INSERT_TIMESTAMP;

// Fields are packed in the order image counter (2 bytes), CC1 counter (2 bytes), time stamp (4
// bytes), skipping absent ones. AllThree therefore puts them at 0, 2 and 4 and takes 2 + 2 + 4 = 8
// bytes.
const Insertion kInsertions[] = {
    {"Nothing", 0, -1, -1, -1, 0},
    {"ImageCounter", kCounter, 0, -1, -1, 2},
    {"Cc1Counter", kCc1, -1, 0, -1, 2},
    {"Timestamp", kStamp, -1, -1, 0, 4},
    {"Cc1CounterAndTimestamp", kCc1 | kStamp, -1, 0, 2, 6},
    {"AllThree", kCounter | kCc1 | kStamp, 0, 2, 4, 8},
};

// Reads n bytes with the first as the lowest, so bytes {0x34, 0x12} give 0x1234; n must be at most
// 4.
uint32_t LittleEndian(const uint8_t *bytes, size_t n) {
    uint32_t value = 0;
    for (size_t i = 0; i < n; ++i)
        value |= uint32_t{bytes[i]} << (8 * i);
    return value;
}

class InsertionTest : public CameraLinkTest, public ::testing::WithParamInterface<Insertion> {};

// Runs each kInsertions entry on the same one-buffer, triggered setup.
TEST_P(InsertionTest, FieldsLeadEachFrameAndThePatternFollows) {
    const Insertion &c = GetParam();
    auto unit = Open();
    constexpr size_t kBytes = 64 * 2;
    unit->ConfigureCLInput(0, CL::CL_IN_INMODE_TYPE_1TAP_8BIT, c.flags, 64, 2, 0, 0, 64, 2);
    keltsim::dma::set_on_demand(board_, 0);
    void *buffer = unit->AllocateImageBuffer(0);
    // Running total of CC1 pulses, which the inserted CC1 counter is expected to equal.
    uint16_t cc1 = 0;
    for (uint16_t frame = 1; frame <= 3; ++frame) {
        SCOPED_TRACE(frame);
        // 2, 4 and 6 pulses before frames 1, 2 and 3 give totals of 2, 6 and 12, so the counter is
        // not reset between frames.
        keltsim::dma::pulse_cc1(board_, 0, frame * 2u); // 2, 6, 12 pulses in all
        cc1 = static_cast<uint16_t>(cc1 + frame * 2u);
        // The single buffer is requeued before every trigger; each frame overwrites the last.
        unit->AddImageBufferForCapturing(0, buffer);
        ASSERT_EQ(keltsim::dma::trigger(board_, 0), 1u);
        bool valid = false;
        unsigned long long stamp = 0;
        ASSERT_EQ(unit->WaitForImageBuffer(0, 5000, &valid, &stamp), buffer);
        EXPECT_TRUE(valid);
        const auto *bytes = static_cast<const uint8_t *>(buffer);
        if (c.counterAt >= 0) {
            // The inserted image counter equals the frame number, starting at 1.
            EXPECT_EQ(LittleEndian(bytes + c.counterAt, 2), frame);
        }
        if (c.cc1At >= 0) {
            EXPECT_EQ(LittleEndian(bytes + c.cc1At, 2), cc1);
        }
        if (c.stampAt >= 0) {
            // The frame holds the low 32 bits of the time stamp that WaitForImageBuffer reports.
            EXPECT_EQ(LittleEndian(bytes + c.stampAt, 4), static_cast<uint32_t>(stamp));
        }
        // The pattern check starts after the inserted fields, so inserted bytes are not compared
        // against the pattern.
        ExpectPattern(bytes, frame, c.fieldBytes, kBytes);
    }
    unit->FreeImageBuffer(0, buffer);
}

INSTANTIATE_TEST_SUITE_P(Cases, InsertionTest, ::testing::ValuesIn(kInsertions),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CameraLinkTest, LineScanCountsLinesAtTheStartOfEachLine) {
    auto unit = Open();
    constexpr size_t kWidth = 64, kLines = 4;
    // Ignoring FVAL with counter and time stamp insertion puts the fields at the start of every
    // line instead of once per frame.
    unit->ConfigureCLInput(0, CL::CL_IN_INMODE_TYPE_1TAP_8BIT,
                           CL::CL_IN_INMODE_FLAGS_IGNORE_FVAL | kCounter | kStamp, kWidth, kLines,
                           0, 0, kWidth, kLines);
    keltsim::dma::set_on_demand(board_, 0);
    void *buffer = unit->AllocateImageBuffer(0);
    for (uint16_t frame = 1; frame <= 2; ++frame) {
        unit->AddImageBufferForCapturing(0, buffer);
        ASSERT_EQ(keltsim::dma::trigger(board_, 0), 1u);
        bool valid = false;
        unsigned long long stamp = 0;
        ASSERT_EQ(unit->WaitForImageBuffer(0, 5000, &valid, &stamp), buffer);
        for (size_t line = 0; line < kLines; ++line) {
            SCOPED_TRACE(testing::Message() << "frame " << frame << " line " << line);
            const auto *bytes = static_cast<const uint8_t *>(buffer) + line * kWidth;
            EXPECT_EQ(LittleEndian(bytes, 2), (frame - 1) * kLines + line + 1);
            // Every line of one frame carries the same 32-bit stamp, which matches the stamp
            // reported for the frame.
            EXPECT_EQ(LittleEndian(bytes + 2, 4), static_cast<uint32_t>(stamp));
            // Pattern bytes after the 6 bytes of fields keep their absolute frame position line *
            // kWidth + i.
            for (size_t i = 6; i < kWidth; ++i)
                ASSERT_EQ(bytes[i], keltsim::dma::pattern_byte(frame, line * kWidth + i)) << i;
        }
    }
    unit->FreeImageBuffer(0, buffer);
}

// --- Aborts, reconfiguration and destruction while threads wait ------------------------------

TEST_F(CameraLinkTest, AbortFromAnotherThreadEndsEveryWaiter) {
    auto unit = Open();
    Configure(*unit, 0, 64, 2);
    keltsim::dma::set_on_demand(board_, 0);
    auto first = WaitAsync(*unit, 0, kNoLimit);
    // Waits until the simulator sees the first thread blocked, so the abort below hits a waiter
    // that is actually waiting.
    ASSERT_TRUE(keltsim::dma::wait_for_waiters(board_, 0, 1, 10s));
    // Queued behind the first; should it only start once the abort is over, its own time-out
    // ends it.
    auto second = WaitAsync(*unit, 0, 3000);
    unit->AbortWaitingForDMA(0);
    for (auto *waiter : {&first, &second}) {
        // Both futures must finish within 10 s; a hang here means the abort did not end a wait.
        ASSERT_EQ(waiter->wait_for(10s), std::future_status::ready);
        const WaitResult r = waiter->get();
        EXPECT_EQ(r.buffer, nullptr);
        // The second waiter may have been refused while the abort ran.
        if (!r.error.empty()) {
            EXPECT_EQ(r.error, "ZolDMADevice:WaitForReadyBuffer() invalid context!");
        }
    }
    // Waiting works again afterwards.
    bool valid = true;
    // The abort is not permanent: a 0 ms wait on an empty queue returns null without throwing.
    EXPECT_EQ(unit->WaitForImageBuffer(0, 0, &valid, nullptr), nullptr);
}

TEST_F(CameraLinkTest, ReconfigurationEndsTheWaitAndReleasesTheOldDevice) {
    auto unit = Open();
    Configure(*unit, 0, 64, 2);
    // Number of device IDs issued after the first configuration, used as the baseline.
    const size_t idsConfigured = sim_.issued_ids().size();
    keltsim::dma::set_on_demand(board_, 0);
    auto waiter = WaitAsync(*unit, 0, kNoLimit);
    ASSERT_TRUE(keltsim::dma::wait_for_waiters(board_, 0, 1, 10s));
    // Reconfiguring the channel while a thread waits ends that wait with a null buffer.
    Configure(*unit, 0, 128, 4);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get().buffer, nullptr);
    // The old DMA device is gone with its device ID: reconfiguring does not use IDs up.
    for (int i = 0; i < 3; ++i)
        Configure(*unit, 0, 64, 2);
    // Three more reconfigurations leave the count of issued IDs unchanged, so each replaced DMA
    // device gives its ID back.
    EXPECT_EQ(sim_.issued_ids().size(), idsConfigured);
    // The new device works.
    keltsim::dma::set_free_run(board_, 0);
    void *buffer = unit->AllocateImageBuffer(0);
    unit->AddImageBufferForCapturing(0, buffer);
    bool valid = false;
    ASSERT_EQ(unit->WaitForImageBuffer(0, 5000, &valid, nullptr), buffer);
    // The new device's frame counter starts again at 1.
    ExpectPattern(buffer, 1, 128);
    unit->FreeImageBuffer(0, buffer);
}

TEST_F(CameraLinkTest, DestructionWithQueuedBuffersFreesThemAndEndsWaits) {
    // Baseline taken before the unit exists, so the check at the end covers everything the unit
    // took.
    const size_t idsBefore = sim_.issued_ids().size();
    auto unit = Open();
    Configure(*unit, 0, 64, 2);
    Configure(*unit, 1, 64, 2);
    keltsim::dma::set_on_demand(board_, 0);
    // Three buffers per channel are queued and never waited for, leaving them owned by the DMA at
    // destruction.
    for (unsigned channel : {0u, 1u})
        for (int i = 0; i < 3; ++i)
            unit->AddImageBufferForCapturing(channel, unit->AllocateImageBuffer(channel));
    auto waiter = WaitAsync(*unit, 0, kNoLimit);
    ASSERT_TRUE(keltsim::dma::wait_for_waiters(board_, 0, 1, 10s));
    // The waiter is ended before reset, because the waiting thread holds a reference to the unit
    // and must not outlive it.
    unit->AbortWaitingForDMA(0);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get().buffer, nullptr);
    // Destroying the unit must take back all six queued buffers and release both channels' DMA
    // devices.
    unit.reset();
    // Every buffer was given back, unmapped and freed (the leak checker sees the memory).
    for (unsigned channel : {0u, 1u}) {
        EXPECT_EQ(keltsim::dma::mapped_buffers(board_, channel), 0u);
        EXPECT_EQ(keltsim::dma::queued_buffers(board_, channel), 0u);
    }
    // The device IDs of both channels are given back by destruction.
    EXPECT_EQ(sim_.issued_ids().size(), idsBefore);
}

} // namespace
