// The virtual trigger unit and camera-trigger stages: what they decode, count and refuse.
#include <gtest/gtest.h>

#include "../hal/units/trigger_units_fixture.h"
#include "units/camera_trigger_model.h"
#include "units/trigger_unit_model.h"
#include "zol_device.h"

namespace {

namespace ct = keltsim::camera_trigger;
namespace tu = keltsim::trigger_unit;

// Inherits sim_ and AddBoard from the shared fixture and gives the model tests a suite name of
// their own.
class TriggerUnitsModelTest : public trigger_units_test::TriggerUnitsTest {};

// A raw word for a camera-trigger register, and what the stage makes of it.
struct StageRow {
    const char *name;
    bool kelt; // KELT's two-channel register, else a KELT2 module channel
    // The raw word written after setup; sub-key 1 of the register must read back exactly this
    // value.
    uint32_t word;
    uint32_t channel0; // state afterwards (channel 0 starts at 0x100, on)
    uint32_t channel1; // state afterwards (KELT; starts at 0x100)
    // The expected count under kUndecodedKey after the write.
    uint32_t undecoded;
    // The expected count under kShootThroughKey; ShortWhileHighBothChannels expects 2, one for
    // each channel.
    uint32_t shorts;
};

// Each row is checked after one write on top of the setup word the test writes first. For example,
// ThirdChannel and BitsAboveTheFlags leave both channels at 0x100 and count one undecoded word,
// while ChannelOneOnly changes only channel 1.
const StageRow kStageRows[] = {
    {"BothChannels", true, 0x0002050F, 0x20500, 0x20500, 0, 0},
    {"ChannelOneOnly", true, 0x0008070C, 0x100, 0x80700, 0, 0},
    {"NoChannel", true, 0x00020500, 0x100, 0x100, 0, 0},
    {"HalfAnEnablePair", true, 0x00020501, 0x100, 0x100, 1, 0},
    {"ThirdChannel", true, 0x00020530, 0x100, 0x100, 1, 0},
    {"BitsAboveTheFlags", true, 0x00120503, 0x100, 0x100, 1, 0},
    {"ShortWhileLow", true, 0x00050003, 0x50000, 0x100, 0, 1},
    {"ShortWhileHighBothChannels", true, 0x000A000F, 0xA0000, 0xA0000, 0, 2},
    {"ModuleChannel", false, 0x00060503, 0x60500, 0, 0, 0},
    {"ModuleSecondChannel", false, 0x0006050C, 0x100, 0, 1, 0},
};

class StageModelTest : public TriggerUnitsModelTest,
                       public ::testing::WithParamInterface<StageRow> {};

TEST_P(StageModelTest, WordIsAppliedPerEnabledChannel) {
    const StageRow &row = GetParam();
    const int board =
        AddBoard(keltsim::BoardSpec::of(row.kelt ? keltsim::Model::Kelt : keltsim::Model::Kelt2));
    KELT_HAL::ZolDevice handle(row.kelt ? NUV::HWT_KELT : NUV::HWT_KELT2, 0);
    const uint32_t reg = row.kelt ? ct::kKeltRegister : ct::module_register(0, 0);
    // This setup write first puts every channel into a known state. The rows' channel0 and
    // channel1 values are what that state becomes after row.word.
    handle.WriteRegister(reg, row.kelt ? 0x10Fu : 0x103u); // every channel on, switches open

    handle.WriteRegister(reg, row.word);
    EXPECT_EQ(sim_.get_register(board, reg, 1), row.word);
    EXPECT_EQ(sim_.get_register(board, reg, ct::channel_key(0)), row.channel0);
    // A KELT2 module register is checked for channel 0 only, so channel1 in those rows is ignored.
    if (row.kelt) {
        EXPECT_EQ(sim_.get_register(board, reg, ct::channel_key(1)), row.channel1);
    }
    EXPECT_EQ(sim_.get_register(board, reg, ct::kUndecodedKey), row.undecoded);
    EXPECT_EQ(sim_.get_register(board, reg, ct::kShootThroughKey), row.shorts);
}

// The name generator labels each instance with its row name, for example
// Words/StageModelTest.WordIsAppliedPerEnabledChannel/BothChannels.
INSTANTIATE_TEST_SUITE_P(Words, StageModelTest, ::testing::ValuesIn(kStageRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TriggerUnitsModelTest, TriggerUnitKeepsSubRegistersAndCountsTheRest) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt5));
    KELT_HAL::ZolDevice handle(NUV::HWT_KELT5, 0);
    auto undecoded = [&] { return sim_.get_register(board, tu::kBase, tu::kUndecodedKey); };

    // Version and capabilities are read through their select values on kBase and must equal the
    // model's defaults.
    EXPECT_EQ(handle.ReadRegister(tu::kBase, tu::kSelectVersion, 250, false),
              tu::kDefaultFirmwareVersion);
    EXPECT_EQ(handle.ReadRegister(tu::kBase, tu::kSelectCapabilities, 250, false),
              tu::kDefaultCapabilities);

    handle.WriteRegister(tu::register_address(6), 0x10000123);  // generator B delay
    handle.WriteRegister(tu::register_address(14), 0x7000ABCD); // LUT 3 truth word
    // Each stored sub-register keeps only the low bits: 0x10000123 is kept as 0x123 under
    // sub_key(1), and 0x7000ABCD as 0xABCD under sub_key(7). Neither write is counted as
    // undecoded.
    EXPECT_EQ(sim_.get_register(board, tu::register_address(6), tu::sub_key(1)), 0x123u);
    EXPECT_EQ(sim_.get_register(board, tu::register_address(14), tu::sub_key(7)), 0xABCDu);
    EXPECT_EQ(undecoded(), 0u);

    handle.WriteRegister(tu::register_address(4), 0x00000001);  // no such register
    handle.WriteRegister(tu::register_address(0), 0x10000001);  // register 0 has no sub 1
    handle.WriteRegister(tu::register_address(14), 0x8000FFFF); // LUT 4 does not exist
    // A read with an undecoded select returns 0 and is the fourth undecoded access, after the
    // three writes above.
    EXPECT_EQ(handle.ReadRegister(tu::kBase, 0x40000003, 250, false), 0u);
    EXPECT_EQ(undecoded(), 4u);

    // The model's counter 0 is set to 77. A read through counter_reset_select returns 77 and
    // clears the counter, so the plain read after it gives 0.
    sim_.set_register(board, tu::register_address(12), tu::counter_select(0), 77);
    EXPECT_EQ(handle.ReadRegister(tu::register_address(12), tu::counter_select(0), 250, false),
              77u);
    EXPECT_EQ(
        handle.ReadRegister(tu::register_address(12), tu::counter_reset_select(0), 250, false),
        77u);
    EXPECT_EQ(handle.ReadRegister(tu::register_address(12), tu::counter_select(0), 250, false), 0u);
}

} // namespace
