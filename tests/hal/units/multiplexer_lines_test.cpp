// GetNumberOfMultiplexerLines for each hardware type and FPGA generation.
#include "multiplexer_lines.h"

#include <gtest/gtest.h>

#include "io_unit_fixture.h"
#include "zol_device.h"

namespace {

using KELT_HAL::GetNumberOfMultiplexerLines;
using KELT_HAL::ZolDevice;

// One case: board model and hardware type, FPGA version, feature word, and the count
// GetNumberOfMultiplexerLines must return.
struct LinesRow {
    const char *name;
    keltsim::Model model;
    NUV::eHardwareType type;
    uint32_t fpgaVersion;
    uint32_t features;
    uint32_t lines;
};

// The feature word also carries capability bits outside bits 8-14 (bit 2: I/O schedulers;
// bit 15 and up) that must not leak into the count.
const LinesRow kLinesRows[] = {
    {"KeltHasNone", keltsim::Model::Kelt, NUV::HWT_KELT, 1000050, 0x1800, 0},
    {"Kelt2Up20", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000020, 0x1800, 8},
    {"Kelt2From21", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000021, 0x1800, 16},
    {"Kelt2At30", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000030, 0x4, 16},
    {"Kelt2Up39", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000039, 0x1800, 16},
    {"Kelt2From40Reported", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000040, 0x1804, 24},
    {"Kelt2At50Reported", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000050, 0x1800, 24},
    {"Kelt5SevenBits", keltsim::Model::Kelt5, NUV::HWT_KELT5, 1000080, 0xFFFF7F04, 127},
    {"Drc0", keltsim::Model::Drc0, NUV::HWT_DRC0, 1000028, 0x4, 16},
    {"Drn2", keltsim::Model::Drn2, NUV::HWT_DRN2, 1000020, 0x4, 8},
    {"Kelt5ClHasNone", keltsim::Model::Kelt5Cl, NUV::HWT_KELT5_CL, 1000050, 0x1800 | 0x345, 0},
};

class MultiplexerLinesTest : public io_test::IoUnitTest,
                             public ::testing::WithParamInterface<LinesRow> {};

// From the rows: a KELT2 has 8 lines up to FPGA version 1000020 and 16 up to 1000039, whatever the
// features. From 1000040, and on the KELT5 row, the count is bits 8-14 of the features: 0x1804
// gives 0x18 = 24, and 0xFFFF7F04 gives 0x7F = 127. KELT and KELT5 CL have none.
TEST_P(MultiplexerLinesTest, CountFollowsTypeAndFpgaVersion) {
    const LinesRow &row = GetParam();
    AddBoard(keltsim::BoardSpec::of(row.model).with_fpga(row.fpgaVersion, row.features));
    // Controller handle for the board just added, with the row's type and index 0.
    ZolDevice controller(row.type, 0);
    EXPECT_EQ(GetNumberOfMultiplexerLines(&controller), row.lines);
}

// Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(Models, MultiplexerLinesTest, ::testing::ValuesIn(kLinesRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MultiplexerLinesErrorTest, NullHandleIsRefused) {
    EXPECT_EQ(io_test::ErrorOf([] { GetNumberOfMultiplexerLines(nullptr); }),
              "GetNumberOfMultiplexerLines(): invalid device handle");
}

} // namespace
