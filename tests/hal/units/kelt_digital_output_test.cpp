// KeltDigitalOutput against the virtual controller: registers per model, masks, sources, locks.
#include "kelt_digital_output.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io_unit_fixture.h"
#include "mutex_slot.h"
#include "units/keltsim_io.h"

namespace {

using io_test::ErrorOf;
using io_test::Write;
using KELT_HAL::KeltDigitalOutput;
using NUV::DigitalOutput;

class DigitalOutputTest : public io_test::IoUnitTest {
protected:
    // Built on the fixture's sim_, which the base class constructs before this member; the tests
    // read back through it both the value each output was given (output_values) and what the pins
    // hold once sources apply (outputs, output_source).
    keltsim::IoSim io_{sim_};
};

// --- Where each model's outputs are ------------------------------------------------------------

struct LayoutRow {
    const char *name;
    keltsim::Model model;
    NUV::eHardwareType type;
    unsigned unit;
    uint32_t data;
    uint32_t source; // 0: none
    const char *lock;
};

// For each module row the data register is 0x41000000 plus the unit times 0x10000000 (slot 2 gives
// 0x61000000, slot 4 gives 0x81000000), and the source register lies 0x00500000 above it; the
// board-level rows (Kelt, Drn2Board) use their own addresses and the CtrlTarget lock instead of an
// IOModule lock.
const LayoutRow kLayoutRows[] = {
    {"Kelt", keltsim::Model::Kelt, NUV::HWT_KELT, 0, 0x10000000, 0, "CtrlTarget_DEVI:0"},
    {"Kelt2Slot0", keltsim::Model::Kelt2, NUV::HWT_KELT2, 0, 0x41000000, 0x41500000,
     "IOModule_DEVI:0"},
    {"Kelt2Slot2", keltsim::Model::Kelt2, NUV::HWT_KELT2, 2, 0x61000000, 0x61500000,
     "IOModule_DEVI:2"},
    {"Kelt5Slot1", keltsim::Model::Kelt5, NUV::HWT_KELT5, 1, 0x51000000, 0x51500000,
     "IOModule_DEVI:1"},
    {"Drc0Slot4", keltsim::Model::Drc0, NUV::HWT_DRC0, 4, 0x81000000, 0x81500000,
     "IOModule_DEVI:4"},
    {"Drn2Board", keltsim::Model::Drn2, NUV::HWT_DRN2, 0, 0x14000000, 0x15000000,
     "CtrlTarget_DEVI:0"},
    {"Drn2Module", keltsim::Model::Drn2, NUV::HWT_DRN2, 1, 0x51000000, 0x51500000,
     "IOModule_DEVI:1"},
};

class DigitalOutputLayoutTest : public DigitalOutputTest,
                                public ::testing::WithParamInterface<LayoutRow> {};

TEST_P(DigitalOutputLayoutTest, WritesItsRegistersUnderItsLock) {
    const LayoutRow &row = GetParam();
    const int board = AddBoard(io_test::SpecOf(row.model));
    // The second argument comes back from GetInstanceCounterFlag and the first from
    // GetDeviceSubType, as checked below; every model reports eight outputs.
    KeltDigitalOutput unit(row.unit, 0x1234, row.type, 0);
    EXPECT_EQ(unit.GetDeviceType(), NUV::DT_DIGITAL_OUTPUT);
    EXPECT_EQ(unit.GetDeviceSubType(), row.unit);
    EXPECT_EQ(unit.GetInstanceCounterFlag(), 0x1234u);
    EXPECT_EQ(unit.GetNumberOfOutputs(), 8u);
    // Only a substring is checked, so the lock name may carry more text around the device class
    // and index.
    EXPECT_NE(std::string(unit.GetDeviceMutex()->name).find(std::string("DEVN:") + row.lock),
              std::string::npos)
        << unit.GetDeviceMutex()->name;

    // Writes made by the constructor fall before this mark, so the comparison below sees only Set
    // and SetSource.
    const uint64_t mark = sim_.log_mark();
    unit.Set(0x5);
    if (row.source != 0)
        unit.SetSource(2, DigitalOutput::DIG_OUT_SRC_MUX_OUT4, true);
    // Set with an empty upper half is sent with the full write mask 0xFFFF in bits 16-31 and the
    // values in bits 0-15.
    std::vector<Write> expected{{row.data, 1, 0xFFFF0005}};
    if (row.source != 0)
        expected.push_back({row.source, 1, 0x02010005});
    EXPECT_EQ(WritesSince(mark, board), expected);
    // Switching output 2 to a multiplexer source leaves the stored value 0x5 unchanged.
    EXPECT_EQ(io_.output_values(board, row.unit), 0x5);
}

// Each instance is named after its row, for example Models/DigitalOutputLayoutTest.Kelt2Slot2.
INSTANTIATE_TEST_SUITE_P(Models, DigitalOutputLayoutTest, ::testing::ValuesIn(kLayoutRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DigitalOutputTest, UnitOutsideTheModelIsRefused) {
    struct Row {
        keltsim::Model model;
        NUV::eHardwareType type;
        unsigned unit;
    };
    // Each unit is one past the highest one that kLayoutRows accepts for its model (Kelt2 up to 2,
    // Drc0 up to 4, Drn2 up to 1); the KELT2_CL is refused even at unit 0.
    const Row rows[] = {{keltsim::Model::Kelt2, NUV::HWT_KELT2, 3},
                        {keltsim::Model::Drc0, NUV::HWT_DRC0, 5},
                        {keltsim::Model::Drn2, NUV::HWT_DRN2, 2},
                        {keltsim::Model::Kelt2Cl, NUV::HWT_KELT2_CL, 0}};
    for (const Row &row : rows) {
        // Clears the boards of the previous row, so each model is the only board while its unit is
        // constructed.
        sim_.reset();
        const int board = AddBoard(io_test::SpecOf(row.model));
        SCOPED_TRACE(keltsim::model_name(row.model));
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf([&] { KeltDigitalOutput unit(row.unit, 0, row.type, 0); }),
                  "KeltDigitalOutput::KeltDigitalOutput> Invalid device SubType/Index!");
        EXPECT_TRUE(WritesSince(mark, board).empty());
        // The constructor throws only after taking a device ID, so an empty list shows that it
        // gave the ID back on the way out.
        EXPECT_TRUE(sim_.issued_ids().empty()) << "the handle's device ID was not given back";
    }
}

// --- Values and masks ----------------------------------------------------------------------------

TEST_F(DigitalOutputTest, SetAndSetBitCarryTheirWriteMask) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    KeltDigitalOutput unit(0, 0, NUV::HWT_KELT2, 0);
    struct Step {
        const char *name;
        std::function<void()> call;
        uint32_t written;
        uint16_t outputs; // what the outputs then hold
    };
    // Steps run in order on one unit, so each outputs value builds on the previous one: a mask in
    // bits 16-31 limits the write to those outputs (0xFF with only output 0 cleared gives 0xFE),
    // SetBit(n) sets mask bit 16+n (output 3 gives 0x00080000), and value bits above bit 7 are
    // dropped.
    const Step steps[] = {
        {"Set(0x5): all outputs", [&] { unit.Set(0x5); }, 0xFFFF0005, 0x05},
        {"Set(0x1FF): bit 8 does not exist", [&] { unit.Set(0x1FF); }, 0xFFFF00FF, 0xFF},
        {"Set with mask: only output 0", [&] { unit.Set(0x00010000); }, 0x00010000, 0xFE},
        {"SetBit(3, false)", [&] { unit.SetBit(3, false); }, 0x00080000, 0xF6},
        {"SetBit(3, true)", [&] { unit.SetBit(3, true); }, 0x00080008, 0xFE},
        {"Set(0x00010005): only output 0 on", [&] { unit.Set(0x00010005); }, 0x00010005, 0xFF},
        {"SetBit(7, false)", [&] { unit.SetBit(7, false); }, 0x00800000, 0x7F},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const uint64_t mark = sim_.log_mark();
        step.call();
        // Each call, Set or SetBit, ends in exactly one write to the data register of slot 0.
        EXPECT_EQ(WritesSince(mark, board), (std::vector<Write>{{0x41000000, 1, step.written}}));
        EXPECT_EQ(io_.output_values(board, 0), step.outputs);
    }
}

TEST_F(DigitalOutputTest, RefusalsWriteNothing) {
    const int board =
        AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2).with_fpga(1000030, 0x4));
    KeltDigitalOutput unit(1, 0, NUV::HWT_KELT2, 0); // 16 multiplexer lines
    struct Row {
        const char *name;
        std::function<void()> call;
        const char *text;
    };
    // The last row gives both a bad index and a bad source; getting the index text shows that
    // SetSource checks the index first.
    const Row rows[] = {
        {"SetBit(8)", [&] { unit.SetBit(8, true); },
         "KeltDigitalOutput::SetBit(): Index out of range!"},
        {"SetSource(8)", [&] { unit.SetSource(8, DigitalOutput::DIG_OUT_SRC_REGISTER, false); },
         "KeltDigitalOutput::SetSource(): BitIndex out of range!"},
        {"source 17 with 16 lines",
         [&] { unit.SetSource(0, DigitalOutput::DIG_OUT_SRC_MUX_OUT16, false); },
         "KeltDigitalOutput::SetSource(): Source is out of range!"},
        {"negative source",
         [&] { unit.SetSource(0, static_cast<DigitalOutput::OUT_SOURCE>(-31), false); },
         "KeltDigitalOutput::SetSource(): Source is out of range!"},
        {"index checked before source",
         [&] { unit.SetSource(9, static_cast<DigitalOutput::OUT_SOURCE>(99), false); },
         "KeltDigitalOutput::SetSource(): BitIndex out of range!"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf(row.call), row.text);
        EXPECT_TRUE(WritesSince(mark, board).empty());
    }
    // The last line of sixteen is still a source.
    unit.SetSource(7, DigitalOutput::DIG_OUT_SRC_MUX_OUT15, false);
    // MUX_OUT15 is stored as 16 (sources count from 1, with 0 for the register), so the top of the
    // sixteen lines is accepted.
    EXPECT_EQ(io_.output_source(board, 1, 7), 16u);
}

TEST_F(DigitalOutputTest, SourcesFollowTheMultiplexerLines) {
    const int board = AddBoard(io_test::SpecOf(keltsim::Model::Kelt5));
    KeltDigitalOutput unit(0, 0, NUV::HWT_KELT5, 0);
    // Line 3 on (its source is the constant ON), line 0 off.
    {
        // Connect through the FPGA's own register, as the multiplexer unit does.
        KELT_HAL::ZolDevice controller(NUV::HWT_KELT5, 0);
        controller.WriteRegister(0x13000000, (3u << 24) | 1u);
    }
    unit.Set(0x0);
    unit.SetSource(1, DigitalOutput::DIG_OUT_SRC_MUX_OUT3, false);
    unit.SetSource(2, DigitalOutput::DIG_OUT_SRC_MUX_OUT0, true);
    EXPECT_EQ(io_.outputs(board, 0), 0x06);
    unit.Reset();
    // Reset clears the values and also sets every output back to source 0, so no multiplexer line
    // keeps driving a pin.
    EXPECT_EQ(io_.outputs(board, 0), 0x00);
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(io_.output_source(board, 0, i), 0u) << "output " << i;
}

TEST_F(DigitalOutputTest, ResetWritesValuesThenEverySource) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Drc0));
    KeltDigitalOutput unit(3, 0, NUV::HWT_DRC0, 0);
    const uint64_t mark = sim_.log_mark();
    unit.Reset();
    // Unit 3 of a DRC0 gives the data register 0x71000000 and the source register 0x71500000; the
    // value word clears all eight outputs under the full mask before any source is written.
    std::vector<Write> expected{{0x71000000, 1, 0xFFFF0000}};
    for (uint32_t i = 0; i < 8; ++i)
        expected.push_back({0x71500000, 1, i << 24});
    EXPECT_EQ(WritesSince(mark, board), expected);
}

// Without source selection (HWT_KELT, or a module FPGA before 1.0.0.20) only the values work.
TEST_F(DigitalOutputTest, SourcesNeedAnFpgaThatSelectsThem) {
    struct Row {
        const char *name;
        keltsim::BoardSpec spec;
        NUV::eHardwareType type;
        uint32_t data;
    };
    const Row rows[] = {
        {"Kelt", keltsim::BoardSpec::of(keltsim::Model::Kelt), NUV::HWT_KELT, 0x10000000},
        {"Kelt2 FPGA 1.0.0.19",
         keltsim::BoardSpec::of(keltsim::Model::Kelt2).with_fpga(1000019, 0x4), NUV::HWT_KELT2,
         0x41000000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row builds its board afresh, so the old FPGA of the second row is the only one
        // present.
        sim_.reset();
        const int board = AddBoard(row.spec);
        KeltDigitalOutput unit(0, 0, row.type, 0);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf([&] { unit.SetSource(0, DigitalOutput::DIG_OUT_SRC_REGISTER, false); }),
                  "KeltDigitalOutput::SetSource(): FPGA does not support this feature!");
        unit.Reset();
        unit.Set(0x3);
        // Exactly two words: without source selection Reset skips the eight source writes and
        // writes only the cleared values.
        EXPECT_EQ(WritesSince(mark, board),
                  (std::vector<Write>{{row.data, 1, 0xFFFF0000}, {row.data, 1, 0xFFFF0003}}));
    }
}

} // namespace
