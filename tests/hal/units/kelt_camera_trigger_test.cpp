// KeltCameraTrigger on the virtual controller: registers, locks, sources and switch flags.
#include "kelt_camera_trigger.h"

#include <gtest/gtest.h>

#include "trigger_units_fixture.h"
#include "units/camera_trigger_model.h"

namespace {

using KELT_HAL::KeltCameraTrigger;
using NUV::CameraTrigger;
using trigger_units_test::ErrorOf;
using trigger_units_test::Write;
namespace ct = keltsim::camera_trigger;

// Passed as the second constructor argument of every unit; the model test expects
// GetInstanceCounterFlag to return it unchanged.
constexpr uint32_t kOpenKey = 0x02000600;
// Both Set and SetAll throw this text for a refused source, and the source test checks it for
// every row whose code is -1.
constexpr char kInvalidSource[] = "KeltCameraTrigger::TryAndConvertSource> Invalid SourceIndex!";

// Casts raw table values, including ones with no enumerator such as 13, 144 or 416, so refused and
// model-specific sources reach Set and SetAll unchanged.
CameraTrigger::TRG_SOURCE Source(uint32_t value) {
    return static_cast<CameraTrigger::TRG_SOURCE>(value);
}

// Each test adds its board and keeps the handle in board_. The helpers below read the virtual
// output stage's state for one register, selected by key.
class CameraTriggerTest : public trigger_units_test::TriggerUnitsTest {
protected:
    // The channel state the virtual output stage holds.
    uint32_t ChannelState(uint32_t reg, unsigned channel) const {
        // Reads the decoded state of one channel, which is the written word without its low byte:
        // a write of 0x00090E03 leaves 0x90E00 on channel 0.
        return sim_.get_register(board_, reg, ct::channel_key(channel));
    }
    uint32_t ShortCircuits(uint32_t reg) const {
        // Reads the register's kShootThroughKey record. The switch test expects 0 after every row,
        // whether the unit refused the flags or wrote them.
        return sim_.get_register(board_, reg, ct::kShootThroughKey);
    }
    uint32_t Undecoded(uint32_t reg) const {
        // Reads whatever the model could not decode from writes to the register; the model test
        // expects 0 after Reset.
        return sim_.get_register(board_, reg, ct::kUndecodedKey);
    }

    // Stays 0 in tests that add a board only to construct a unit and never read its registers.
    int board_ = 0;
};

// Where each model keeps a unit, and what the unit's reset writes.
struct ModelRow {
    const char *name;
    keltsim::Model model;
    NUV::eHardwareType type;
    // First constructor argument and the value GetDeviceSubType must return. On modules it counts
    // two channels per slot, so 5 is slot 2 channel 1 and 9 is slot 4 channel 1.
    unsigned unitIndex;
    // Every write of the unit goes to this register; the two Drn2 channels sit at 0x51300000 and
    // 0x51400000 without a slot.
    uint32_t reg;
    // The name part and index HoldsNamedMutex looks for in the unit's mutex: CtrlTarget for
    // HWT_KELT, otherwise IOModule with the slot, which is 0 on Drn2.
    const char *lockArea;
    int lockIndex;
    // Expected GetNumberOfOutputs: 2 for HWT_KELT and 1 for each module unit.
    unsigned outputs;
    // The single word Reset writes: the enable bits of every channel (0x3 per channel, so 0xF for
    // two) with source and flags zero, which is why every channel state reads 0 afterwards.
    uint32_t resetWord;
};

const ModelRow kModelRows[] = {
    {"Kelt", keltsim::Model::Kelt, NUV::HWT_KELT, 0, 0x13000000, "CtrlTarget", 0, 2, 0xF},
    {"Kelt2Slot0Channel0", keltsim::Model::Kelt2, NUV::HWT_KELT2, 0, 0x41300000, "IOModule", 0, 1,
     0x3},
    {"Kelt2Slot2Channel1", keltsim::Model::Kelt2, NUV::HWT_KELT2, 5, 0x61400000, "IOModule", 2, 1,
     0x3},
    {"Kelt5Slot1Channel0", keltsim::Model::Kelt5, NUV::HWT_KELT5, 2, 0x51300000, "IOModule", 1, 1,
     0x3},
    {"Drc0Slot4Channel1", keltsim::Model::Drc0, NUV::HWT_DRC0, 9, 0x81400000, "IOModule", 4, 1,
     0x3},
    {"Drn2Channel0", keltsim::Model::Drn2, NUV::HWT_DRN2, 0, 0x51300000, "IOModule", 0, 1, 0x3},
    {"Drn2Channel1", keltsim::Model::Drn2, NUV::HWT_DRN2, 1, 0x51400000, "IOModule", 0, 1, 0x3},
};

class CameraTriggerModelTest : public CameraTriggerTest,
                               public ::testing::WithParamInterface<ModelRow> {};

TEST_P(CameraTriggerModelTest, UnitDrivesItsRegisterUnderItsLock) {
    const ModelRow &row = GetParam();
    board_ = AddBoard(keltsim::BoardSpec::of(row.model));
    KeltCameraTrigger unit(row.unitIndex, kOpenKey, row.type, 0);

    EXPECT_EQ(unit.GetDeviceType(), NUV::DT_CAMERA_TRIGGER);
    EXPECT_EQ(unit.GetDeviceSubType(), row.unitIndex);
    EXPECT_EQ(unit.GetInstanceCounterFlag(), kOpenKey);
    EXPECT_EQ(unit.GetNumberOfOutputs(), row.outputs);
    EXPECT_TRUE(trigger_units_test::HoldsNamedMutex(unit, row.lockArea, row.lockIndex))
        << unit.GetDeviceMutex()->name;

    // Every channel on, low side for low and high side for high (push-pull), then reset.
    unit.SetAll(CameraTrigger::CAM_TRG_ON, false, true, true, false);
    // SetAll(ON, pOn, nOff) gives each channel 0x60100, made of the flags 0x20000 | 0x40000 and
    // source code 1 in bits 8–15.
    for (unsigned c = 0; c < row.outputs; ++c)
        EXPECT_EQ(ChannelState(row.reg, c), 0x60100u) << "channel " << c;

    // Marking the log after SetAll keeps its writes out of the Reset check.
    const uint64_t mark = sim_.log_mark();
    unit.Reset();
    // Reset must produce exactly one logged write, carrying the row's reset word.
    EXPECT_EQ(WritesSince(mark, board_), (std::vector<Write>{{row.reg, 1, row.resetWord}}));
    for (unsigned c = 0; c < row.outputs; ++c)
        EXPECT_EQ(ChannelState(row.reg, c), 0u) << "channel " << c;
    EXPECT_EQ(Undecoded(row.reg), 0u);
}

// Each instance is named after its row, so a failure shows the model and the slot.
INSTANTIATE_TEST_SUITE_P(Models, CameraTriggerModelTest, ::testing::ValuesIn(kModelRows),
                         [](const auto &info) { return std::string(info.param.name); });

// On HWT_KELT, bits 16–19 carry the flags (pOff 0x10000, pOn 0x20000, nOff 0x40000, nOn 0x80000),
// bits 8–15 the raw source and the low bits the channel's enables (0x03 for channel 0, 0x0C for
// channel 1). TRIGGEN_OUT1 with pOff and nOn gives 0x90000 | 0x0E00 | 0x03.
TEST_F(CameraTriggerTest, KeltWordCarriesRawSourceAndChannelEnables) {
    board_ = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt));
    KeltCameraTrigger unit(0, kOpenKey, NUV::HWT_KELT, 0);

    const uint64_t mark = sim_.log_mark();
    unit.Set(0, CameraTrigger::CAM_TRG_TRIGGEN_OUT1, true, false, false, true);
    unit.Set(1, CameraTrigger::CAM_TRG_DIG_IN0, false, true, false, false);
    EXPECT_EQ(WritesSince(mark, board_),
              (std::vector<Write>{{0x13000000, 1, 0x00090E03}, {0x13000000, 1, 0x0002020C}}));
    // The second write leaves channel 0 as the first one set it.
    EXPECT_EQ(ChannelState(0x13000000, 0), 0x90E00u);
    // Channel 1 carries DIG_IN0 (raw 2) with pOn only, which gives 0x20000 | 0x200.
    EXPECT_EQ(ChannelState(0x13000000, 1), 0x20200u);
}

// Modules code multiplexer output n as n + 2. MUX_OUT3 with pOn and nOff gives 0x60000 | 0x500 |
// 0x3. SetAll with MUX_OUT0, pOff and nOn gives 0x90000 | 0x200 | 0x3, with the same enables
// because the unit has one channel.
TEST_F(CameraTriggerTest, ModuleWordCarriesCodedMultiplexerSource) {
    board_ = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    KeltCameraTrigger unit(0, kOpenKey, NUV::HWT_KELT2, 0);

    const uint64_t mark = sim_.log_mark();
    unit.Set(0, CameraTrigger::CAM_TRG_MUX_OUT3, false, true, true, false);
    unit.SetAll(CameraTrigger::CAM_TRG_MUX_OUT0, true, false, false, true);
    EXPECT_EQ(WritesSince(mark, board_),
              (std::vector<Write>{{0x41300000, 1, 0x00060503}, {0x41300000, 1, 0x00090203}}));
}

// Which sources a unit accepts, and their codes.
struct SourceRow {
    const char *name;
    keltsim::Model model;
    NUV::eHardwareType type;
    // The FPGA version and feature word are handed to with_fpga and decide which sources the unit
    // accepts.
    uint32_t fpgaVersion;
    uint32_t features;
    // The raw source value; the expected code lands in bits 8–15 of the written word.
    uint32_t source;
    int code; // -1: refused
};

// HWT_KELT accepts sources 13 to 15 only with this bit set and FPGA 1000011; with 1000010 they are
// refused even when the bit is set.
constexpr uint32_t kKeltTrigGen = 0x200; // HWT_KELT FPGA announces the trigger generator
// The feature word of the module rows; the Drc0 rows put 0x7F above it (0x7F04), the 127 lines
// noted below.
constexpr uint32_t kIoSchedulers = 0x4;

// Multiplexer values step by 16 from 32, so output n is 32 + 16n: 144 is output 7 and is coded 9
// on modules. Modules refuse values off that grid, such as 33, and anything below 32 other than 0
// and 1.
const SourceRow kSourceRows[] = {
    // HWT_KELT: raw values up to RS-422 input 2, trigger generator outputs only when announced.
    {"KeltDigitalInput", keltsim::Model::Kelt, NUV::HWT_KELT, 1000011, 0, 2, 2},
    {"KeltRs422In2", keltsim::Model::Kelt, NUV::HWT_KELT, 1000011, 0, 12, 12},
    {"KeltTrigGenWithoutFeature", keltsim::Model::Kelt, NUV::HWT_KELT, 1000011, 0, 13, -1},
    {"KeltTrigGenOnOldFpga", keltsim::Model::Kelt, NUV::HWT_KELT, 1000010, kKeltTrigGen, 13, -1},
    {"KeltTrigGenOut0", keltsim::Model::Kelt, NUV::HWT_KELT, 1000011, kKeltTrigGen, 13, 13},
    {"KeltTrigGenOut2", keltsim::Model::Kelt, NUV::HWT_KELT, 1000011, kKeltTrigGen, 15, 15},
    {"KeltAboveTrigGen", keltsim::Model::Kelt, NUV::HWT_KELT, 1000011, kKeltTrigGen, 16, -1},
    {"KeltMuxOut0", keltsim::Model::Kelt, NUV::HWT_KELT, 1000011, kKeltTrigGen, 32, -1},
    // Modules: off, on and multiplexer outputs n coded n + 2, bounded by the line count.
    {"ModuleOff", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000020, kIoSchedulers, 0, 0},
    {"ModuleOn", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000020, kIoSchedulers, 1, 1},
    {"ModuleDigitalInput", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000020, kIoSchedulers, 2, -1},
    {"ModuleSixteen", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000020, kIoSchedulers, 16, -1},
    {"ModuleNotAMultiple", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000020, kIoSchedulers, 33, -1},
    {"EightLinesMuxOut7", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000020, kIoSchedulers, 144, 9},
    {"EightLinesMuxOut8", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000020, kIoSchedulers, 160, -1},
    {"SixteenLinesMuxOut15", keltsim::Model::Kelt5, NUV::HWT_KELT5, 1000039, kIoSchedulers, 272,
     17},
    {"SixteenLinesMuxOut16", keltsim::Model::Kelt5, NUV::HWT_KELT5, 1000039, kIoSchedulers, 288,
     -1},
    // 127 lines reported: only 24 multiplexer sources exist.
    {"ManyLinesMuxOut23", keltsim::Model::Drc0, NUV::HWT_DRC0, 1000050, 0x7F04, 400, 25},
    {"ManyLinesPastMuxOut23", keltsim::Model::Drc0, NUV::HWT_DRC0, 1000050, 0x7F04, 416, -1},
    {"NoLinesOnlyOffAndOn", keltsim::Model::Drn2, NUV::HWT_DRN2, 1000050, 0x0004, 32, -1},
    {"NoLinesOn", keltsim::Model::Drn2, NUV::HWT_DRN2, 1000050, 0x0004, 1, 1},
};

class CameraTriggerSourceTest : public CameraTriggerTest,
                                public ::testing::WithParamInterface<SourceRow> {};

TEST_P(CameraTriggerSourceTest, SourceIsCodedOrRefusedWithoutWriting) {
    const SourceRow &row = GetParam();
    board_ = AddBoard(keltsim::BoardSpec::of(row.model).with_fpga(row.fpgaVersion, row.features));
    KeltCameraTrigger unit(0, kOpenKey, row.type, 0);
    // Only unit 0 is built here, so HWT_KELT and HWT_DRN2 have their own addresses and every other
    // module model writes slot 0's channel 0 register.
    const uint32_t reg = row.type == NUV::HWT_KELT   ? 0x13000000
                         : row.type == NUV::HWT_DRN2 ? 0x51300000
                                                     : 0x41300000;

    const uint64_t mark = sim_.log_mark();
    // For a refused row, both calls throw before touching the board, so the log stays empty.
    if (row.code < 0) {
        EXPECT_EQ(ErrorOf([&] { unit.Set(0, Source(row.source), false, true, true, false); }),
                  kInvalidSource);
        EXPECT_EQ(ErrorOf([&] { unit.SetAll(Source(row.source), false, false, false, false); }),
                  kInvalidSource);
        EXPECT_TRUE(WritesSince(mark, board_).empty());
        return;
    }
    unit.Set(0, Source(row.source), false, true, true, false);
    // Set with pOn and nOff on channel 0 wraps the code in flags 0x60000 and enables 0x3:
    // ManyLinesMuxOut23, source 400, writes 0x60000 | 25 << 8 | 0x3 = 0x00061903.
    EXPECT_EQ(WritesSince(mark, board_),
              (std::vector<Write>{{reg, 1, (uint32_t(row.code) << 8) | 0x60003}}));
}

INSTANTIATE_TEST_SUITE_P(Sources, CameraTriggerSourceTest, ::testing::ValuesIn(kSourceRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CameraTriggerTest, ChannelBeyondTheUnitIsRefused) {
    board_ = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    // Unit 1 is slot 0 channel 1, a single-output module, so channel 1 is past its only output.
    KeltCameraTrigger module(1, kOpenKey, NUV::HWT_KELT2, 0);
    const uint64_t mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([&] { module.Set(1, CameraTrigger::CAM_TRG_ON, false, true, true, false); }),
              "KeltCameraTrigger::Set(): Camera out of range!");
    EXPECT_TRUE(WritesSince(mark, board_).empty());
}

// HWT_KELT has channels 0 and 1 only.
TEST_F(CameraTriggerTest, KeltChannelTwoIsRefused) {
    board_ = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt));
    KeltCameraTrigger unit(0, kOpenKey, NUV::HWT_KELT, 0);
    EXPECT_EQ(ErrorOf([&] { unit.Set(2, CameraTrigger::CAM_TRG_ON, false, true, true, false); }),
              "KeltCameraTrigger::Set(): Camera out of range!");
}

// Construction alone must fail, both for a model without trigger outputs and for a unit index past
// the model's slots.
TEST_F(CameraTriggerTest, ModelWithoutTriggerOutputsOrUnitIsRefused) {
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt5Cl));
    EXPECT_EQ(ErrorOf([] { KeltCameraTrigger unit(0, kOpenKey, NUV::HWT_KELT5_CL, 0); }),
              "KeltCameraTrigger::KeltCameraTrigger(): invalid hardware type");

    // Clears the simulator so the next board is the only one.
    sim_.reset();
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    // Slot 3 does not exist on a three-slot controller: its address would be another unit's.
    EXPECT_EQ(ErrorOf([] { KeltCameraTrigger unit(6, kOpenKey, NUV::HWT_KELT2, 0); }),
              "KeltCameraTrigger::KeltCameraTrigger(): invalid unit index");
}

// Indices 0 and 1 are Drn2's two channels (0x51300000 and 0x51400000 in the model table); index 2
// is refused at construction.
TEST_F(CameraTriggerTest, Drn2HasOnlyTwoModuleChannels) {
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Drn2));
    EXPECT_EQ(ErrorOf([] { KeltCameraTrigger unit(2, kOpenKey, NUV::HWT_DRN2, 0); }),
              "KeltCameraTrigger::KeltCameraTrigger(): invalid unit index");
}

// Switch flags (TrgPOff, TrgPOn, TrgNOff, TrgNOn) and whether the stage would short.
struct SwitchRow {
    const char *name;
    bool pOff, pOn, nOff, nOn;
    // True exactly when both switches would conduct on the same level, that is pOff with nOff or
    // pOn with nOn; every other combination is accepted.
    bool shorts;
};

const SwitchRow kSwitchRows[] = {
    {"AllOpen", false, false, false, false, false},
    {"PushPull", false, true, true, false, false},
    {"PushPullInverted", true, false, false, true, false},
    {"EmitterFollower", false, true, false, false, false},
    {"OpenCollector", false, false, false, true, false},
    {"HighSideAlways", true, true, false, false, false},
    {"LowSideAlways", false, false, true, true, false},
    {"BothWhileLow", true, false, true, false, true},
    {"BothWhileHigh", false, true, false, true, true},
    {"AllClosed", true, true, true, true, true},
    {"BothWhileLowPlusHighSide", true, true, true, false, true},
};

class CameraTriggerSwitchTest : public CameraTriggerTest,
                                public ::testing::WithParamInterface<SwitchRow> {};

// Each row goes through Set on channel 1 and through SetAll. Shorting flags are refused by both
// with no write; any other combination produces one write per call.
TEST_P(CameraTriggerSwitchTest, StageIsNeverShorted) {
    const SwitchRow &row = GetParam();
    board_ = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt));
    KeltCameraTrigger unit(0, kOpenKey, NUV::HWT_KELT, 0);
    // The flags sit in bits 16–19 of the word, the layout the HWT_KELT word test checks.
    const uint32_t flags = (row.pOff ? 0x10000u : 0) | (row.pOn ? 0x20000u : 0) |
                           (row.nOff ? 0x40000u : 0) | (row.nOn ? 0x80000u : 0);

    const uint64_t mark = sim_.log_mark();
    const std::string setError = ErrorOf(
        [&] { unit.Set(1, CameraTrigger::CAM_TRG_DIG_IN1, row.pOff, row.pOn, row.nOff, row.nOn); });
    const std::string setAllError = ErrorOf(
        [&] { unit.SetAll(CameraTrigger::CAM_TRG_ON, row.pOff, row.pOn, row.nOff, row.nOn); });
    if (row.shorts) {
        EXPECT_EQ(setError, "KeltCameraTrigger::Set(): both switches of the output stage would "
                            "conduct at once!");
        EXPECT_EQ(setAllError, "KeltCameraTrigger::SetAll(): both switches of the output stage "
                               "would conduct at once!");
        EXPECT_TRUE(WritesSince(mark, board_).empty());
    } else {
        EXPECT_EQ(setError, "<no exception>");
        EXPECT_EQ(setAllError, "<no exception>");
        // DIG_IN1 on channel 1 gives source 3 and enables 0x0C (0x30C); SetAll with ON gives
        // source 1 and the enables of both channels (0x10F).
        EXPECT_EQ(WritesSince(mark, board_), (std::vector<Write>{{0x13000000, 1, flags | 0x30C},
                                                                 {0x13000000, 1, flags | 0x10F}}));
    }
    // Holds in both branches: refused flags never reach the stage, and accepted ones never close
    // both switches together.
    EXPECT_EQ(ShortCircuits(0x13000000), 0u);
}

INSTANTIATE_TEST_SUITE_P(Flags, CameraTriggerSwitchTest, ::testing::ValuesIn(kSwitchRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
