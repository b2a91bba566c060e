// KeltRs422 against the virtual controller: registers per model, masks, sources.
#include "kelt_rs422.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io_unit_fixture.h"
#include "mutex_slot.h"
#include "units/keltsim_io.h"
#include "units/keltsim_periphery.h"

namespace {

using io_test::ErrorOf;
using io_test::Write;
using KELT_HAL::KeltRs422;
using NUV::Rs422;

// One row per board model: the input and output register addresses the unit must use, the
// source-select register (0 when the model has none), and the highest source index SetSource
// accepts.
struct ModelRow {
    const char *name;
    keltsim::Model model;
    NUV::eHardwareType type;
    uint32_t fpgaFeatures; // 0: the model's default
    uint32_t input;
    uint32_t output;
    uint32_t source; // 0: none
    unsigned maxSource;
};

// Kelt is the only row without a source register, so its test takes the early branch where
// SetSource is refused and Reset writes only the output register.
const ModelRow kModels[] = {
    {"Kelt", keltsim::Model::Kelt, NUV::HWT_KELT, 0, 0x18000000, 0x17000000, 0, 0},
    {"Kelt2Cl", keltsim::Model::Kelt2Cl, NUV::HWT_KELT2_CL, 0, 0x11000000, 0x10000000, 0x15000000,
     16},
    {"PcieCl", keltsim::Model::PcieCl, NUV::HWT_PCIE_CL, 0, 0x11000000, 0x10000000, 0x15000000, 16},
    {"Kelt5Cl", keltsim::Model::Kelt5Cl, NUV::HWT_KELT5_CL, 0, 0x11000000, 0x10000000, 0x15000000,
     16},
    // 16 multiplexer lines (FPGA 1.0.0.28).
    {"Drc0", keltsim::Model::Drc0, NUV::HWT_DRC0, 0, 0x16000000, 0x10000000, 0x11000000, 16},
};

// The suite is instantiated once per ModelRow; periphery_ is built over the same sim_ so the test
// can read the RS422 line state back from the simulated board.
class Rs422Test : public io_test::IoUnitTest, public ::testing::WithParamInterface<ModelRow> {
protected:
    keltsim::PeripherySim periphery_{sim_};
};

TEST_P(Rs422Test, RegistersAndLimitsOfTheModel) {
    const ModelRow &row = GetParam();
    const int board = AddBoard(keltsim::BoardSpec::of(row.model));
    // Constructing the unit must pick up the model's limits and a device mutex whose name contains
    // the device index 0.
    KeltRs422 unit(0, 0x55, row.type, 0);
    EXPECT_NE(std::string(unit.GetDeviceMutex()->name).find("DEVN:CtrlTarget_DEVI:0"),
              std::string::npos);
    EXPECT_EQ(unit.m_MaxSource, row.maxSource);
    EXPECT_EQ(unit.GetNumberOfInputs(), 3u);
    EXPECT_EQ(unit.GetNumberOfOutputs(), 3u);

    periphery_.set_rs422_inputs(board, 0x5);
    EXPECT_EQ(unit.Get(), 0x5u);
    EXPECT_TRUE(unit.GetBit(2));
    EXPECT_FALSE(unit.GetBit(1));
    EXPECT_EQ(ErrorOf([&] { unit.GetBit(3); }), "KeltRs422::GetBit(): Index out of range!");
    // The last logged read is the one behind the GetBit calls, so it shows the register, select 1
    // and 100 ms timeout that every input read uses.
    const auto reads = sim_.log_of(keltsim::Op::Read, board);
    EXPECT_EQ(reads.back().address, row.input);
    EXPECT_EQ(reads.back().select, 1u);
    EXPECT_EQ(reads.back().timeout_ms, 100u);

    uint64_t mark = sim_.log_mark();
    // Set(0x5) is written as 0x00070005: the upper half is a mask over all three outputs and the
    // lower half their values; Set passes a value that already carries a mask unchanged.
    unit.Set(0x5);
    unit.Set(0x00020007); // only output 1 changes, to high
    unit.SetBit(2, false);
    EXPECT_EQ(ErrorOf([&] { unit.SetBit(3, true); }),
              "KeltRs422::SetBit(): output is out of range");
    // SetBit(2, false) becomes mask 0x4 with value 0; the values go 0x5, then 0x7 after output 1
    // rises, then 0x3 after output 2 drops.
    EXPECT_EQ(WritesSince(mark, board), (std::vector<Write>{{row.output, 1, 0x00070005},
                                                            {row.output, 1, 0x00020007},
                                                            {row.output, 1, 0x00040000}}));
    EXPECT_EQ(periphery_.rs422_values(board), 0x3u);

    mark = sim_.log_mark();
    // last is the highest accepted source and beyond is one past it; -1 is refused as out of range
    // as well.
    const auto last = static_cast<Rs422::OUT_SOURCE>(row.maxSource);
    const auto beyond = static_cast<Rs422::OUT_SOURCE>(row.maxSource + 1);
    if (row.source == 0) {
        EXPECT_EQ(ErrorOf([&] { unit.SetSource(0, Rs422::RS422_SRC_REGISTER, false); }),
                  "KeltRs422::SetSource(): no outputs are supported by the hardware");
        unit.Reset();
        // On a model without source selection, Reset writes only the output register, with mask
        // 0x7 and all values low.
        EXPECT_EQ(WritesSince(mark, board), (std::vector<Write>{{row.output, 1, 0x00070000}}));
        return;
    }
    // The source word puts the output index in the top byte, the invert flag at bit 16 and the
    // source in the low bits; for output 1, inverted, this gives 0x01010000 | maxSource.
    unit.SetSource(1, last, true);
    EXPECT_EQ(ErrorOf([&] { unit.SetSource(0, beyond, false); }),
              "KeltRs422::SetSource(): source is out of range");
    EXPECT_EQ(ErrorOf([&] { unit.SetSource(0, static_cast<Rs422::OUT_SOURCE>(-1), false); }),
              "KeltRs422::SetSource(): source is out of range");
    EXPECT_EQ(ErrorOf([&] { unit.SetSource(3, Rs422::RS422_SRC_REGISTER, false); }),
              "KeltRs422::SetSource(): output is out of range");
    EXPECT_EQ(periphery_.rs422_source(board, 1), 0x10000u | row.maxSource);
    unit.Reset();
    // Reset drives all outputs low first, then returns outputs 0, 1 and 2 in turn to the register
    // source without inversion.
    EXPECT_EQ(WritesSince(mark, board),
              (std::vector<Write>{{row.source, 1, 0x01010000u | row.maxSource},
                                  {row.output, 1, 0x00070000},
                                  {row.source, 1, 0x00000000},
                                  {row.source, 1, 0x01000000},
                                  {row.source, 1, 0x02000000}}));
    EXPECT_EQ(periphery_.rs422_outputs(board), 0u);
}

// Each instantiation is named after its row's name.
INSTANTIATE_TEST_SUITE_P(Models, Rs422Test, ::testing::ValuesIn(kModels),
                         [](const auto &info) { return std::string(info.param.name); });

class Rs422UnitTest : public io_test::IoUnitTest {
protected:
    keltsim::PeripherySim periphery_{sim_};
};

// On Drc0, RS422 output 2 follows multiplexer output 3, which is forced on, so the outputs read
// 0x4; inverting output 0's low register value then adds bit 0.
TEST_F(Rs422UnitTest, OutputFollowsItsMultiplexerLine) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Drc0));
    keltsim::IoSim io(sim_);
    NUV::Rs422 rs422;
    ASSERT_TRUE(rs422.Open(0));
    ASSERT_TRUE(rs422.Reset());
    NUV::Multiplexer mux;
    ASSERT_TRUE(mux.Open(0));
    ASSERT_TRUE(mux.ConnectOutput(3, NUV::Multiplexer::MUX_SRC_ON));
    ASSERT_TRUE(rs422.SetSource(2, Rs422::RS422_SRC_MUX_OUT3, false));
    EXPECT_EQ(periphery_.rs422_outputs(board), 0x4u);
    ASSERT_TRUE(rs422.SetSource(0, Rs422::RS422_SRC_REGISTER, true)); // inverted low: high
    EXPECT_EQ(periphery_.rs422_outputs(board), 0x5u);
    unsigned count = 0;
    EXPECT_TRUE(rs422.GetNumberOfOutputs(count));
    EXPECT_EQ(count, 3u);
}

TEST_F(Rs422UnitTest, ModelsAndUnitsWithoutTheLinesAreRefused) {
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt));
    EXPECT_EQ(ErrorOf([] { KeltRs422 unit(0, 0, NUV::HWT_KELT2, 0); }),
              "KeltRs422::KeltRs422> Invalid device SubType/Index!");
    EXPECT_EQ(ErrorOf([] { KeltRs422 unit(1, 0, NUV::HWT_KELT, 0); }),
              "KeltRs422::KeltRs422> Invalid device SubType/Index!");
    EXPECT_TRUE(sim_.issued_ids().empty());
}

} // namespace
