// The trigger generator and the camera triggers reached through the device API, end to end on the
// virtual controller.
#include "NUV_Interface.h"

#include <string>

#include <gtest/gtest.h>

#include "trigger_units_fixture.h"
#include "units/camera_trigger_model.h"
#include "units/trigger_unit_model.h"

namespace {

namespace ct = keltsim::camera_trigger;
namespace tu = keltsim::trigger_unit;
using NUV::CameraTrigger;

// The getter takes the first character by reference plus the size; zero-filling makes a getter
// that writes nothing give an empty string.
std::string LastError() {
    char text[2048] = {};
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

// One machine for every test (the device API keeps its entities for the life of the process):
// a KELT2 with camera-trigger/strobe modules in slots 0 and 2 (camera triggers 0 to 3) and a
// DRN2 with one at its module position (camera triggers 4 and 5). Both carry a trigger unit; the
// KELT2 comes first as a base board.
class TriggerUnitsEndToEndTest : public trigger_units_test::TriggerUnitsTest {
protected:
    void SetUp() override {
        TriggerUnitsTest::SetUp();
        kelt2_ = sim_.add_board(keltsim::Model::Kelt2);
        sim_.set_module(kelt2_, 0, keltsim::IoModule::TriggerStrobe);
        sim_.set_module(kelt2_, 2, keltsim::IoModule::TriggerStrobe);
        drn2_ = sim_.add_board(keltsim::Model::Drn2);
        // The DRN2's module sits at position 1.
        sim_.set_module(drn2_, 1, keltsim::IoModule::TriggerStrobe);
    }

    // Reads what the virtual controller holds for trigger-unit register r under sub key sub,
    // bypassing the driver, so the checks see what the hardware holds.
    uint32_t Sub(int board, uint32_t r, uint32_t sub) const {
        return sim_.get_register(board, tu::register_address(r), tu::sub_key(sub));
    }

    int kelt2_ = 0;
    int drn2_ = 0;
};

TEST_F(TriggerUnitsEndToEndTest, TriggerGeneratorOfASystem) {
    NUV::NUVSystem *system = nullptr;
    ASSERT_TRUE(NUV::NUVSystem::CreateInstance(&system, NUV::HWT_KELT2, 0)) << LastError();
    NUV::TriggerGenerator *generator = nullptr;
    ASSERT_TRUE(system->OpenDevice(generator)) << LastError();

    EXPECT_TRUE(generator->ConfigureSet("genb_tdelay=2us genb_thigh=1ms trigout3_mux=genb,invert"))
        << LastError();
    EXPECT_EQ(Sub(kelt2_, 0, 2), 0x00082000u); // TrigOut 3: generator B, inverted
    EXPECT_EQ(Sub(kelt2_, 6, 1), 249u);        // generator B delay: 250 ticks of 8 ns
    // 1 ms at 8 ns is 125000 ticks, stored minus one like the delay.
    EXPECT_EQ(Sub(kelt2_, 7, 0), 124999u);     // generator B high time
    // Zero under the undecoded key means every write was one the model could decode.
    EXPECT_EQ(sim_.get_register(kelt2_, tu::kBase, tu::kUndecodedKey), 0u);

    const uint64_t mark = sim_.log_mark();
    // The second command is refused, and the first one is not written either: the whole string is
    // checked before any register is touched.
    EXPECT_FALSE(generator->ConfigureSet("trigout0_mux=gena lut4=trigin0"));
    EXPECT_EQ(LastError(), "KeltTriggerGenerator::ConfigureSet failed!\nwith result: -1\n"
                           "detailed description: NUV_TriggerUnitSet() Error: LUT4 is not present! "
                           "(command 'lut4=trigin0')\n");
    EXPECT_TRUE(WritesSince(mark, kelt2_).empty());

    unsigned value = 0;
    // Commands are matched without regard to case; the value is the model's default firmware
    // version.
    EXPECT_TRUE(generator->ConfigureGet("VERSION", value)) << LastError();
    EXPECT_EQ(value, tu::kDefaultFirmwareVersion);
    EXPECT_FALSE(generator->ConfigureGet("trigout", value));
    EXPECT_EQ(LastError(),
              "KeltTriggerGenerator::ConfigureGet failed!\nwith result: -1\n"
              "detailed description: NUV_TriggerUnitGet(): Invalid command (trigout)\n");

    EXPECT_TRUE(generator->Reset()) << LastError();
    // Reset clears the registers set above.
    EXPECT_EQ(Sub(kelt2_, 0, 2), 0u);
    EXPECT_EQ(Sub(kelt2_, 7, 0), 0u);

    EXPECT_TRUE(system->CloseDevice(generator)) << LastError();
    EXPECT_TRUE(NUV::NUVSystem::DeleteInstance(system)) << LastError();
}

TEST_F(TriggerUnitsEndToEndTest, TriggerGeneratorsByGlobalIndex) {
    NUV::TriggerGenerator first, second;
    // Global index 0 is the KELT2's unit and 1 the DRN2's, in the order the boards were added.
    ASSERT_TRUE(first.Open(0)) << LastError();
    ASSERT_TRUE(second.Open(1)) << LastError();

    // DRN2's FPGA runs at 20 ns: 1 us is 50 ticks.
    EXPECT_TRUE(first.ConfigureSet("gena_tlow=1us")) << LastError();
    EXPECT_TRUE(second.ConfigureSet("gena_tlow=1us")) << LastError();
    // 1 us at 8 ns is 125 ticks, stored as 124.
    EXPECT_EQ(Sub(kelt2_, 2, 0), 124u);
    EXPECT_EQ(Sub(drn2_, 2, 0), 49u);

    // Each unit is held by its holder: a second holder of the same device is refused.
    NUV::TriggerGenerator again;
    EXPECT_FALSE(again.Open(0));

    EXPECT_TRUE(first.Close()) << LastError();
    // Once the first holder closes, the same device can be opened again.
    EXPECT_TRUE(again.Open(0)) << LastError();
}

// A camera trigger by global index, one driver-mode Set, and the word its register receives.
struct TriggerRow {
    const char *name;
    unsigned globalIndex;
    bool onDrn2;
    uint32_t reg;
    CameraTrigger::TRG_SOURCE source;
    CameraTrigger::DRIVER_MODE mode;
    bool invert;
    uint32_t word;
};

// Each module's register carries both of its channels (0x..3 and 0x..4); the word is what the
// driver must write for that source, mode and inversion.
const TriggerRow kTriggerRows[] = {
    {"Kelt2Slot0Channel0PushPull", 0, false, 0x41300000, CameraTrigger::CAM_TRG_MUX_OUT0,
     CameraTrigger::CAM_DRIVER_MODE_PUSH_PULL, false, 0x00060203},
    {"Kelt2Slot0Channel1PushPullInverted", 1, false, 0x41400000, CameraTrigger::CAM_TRG_MUX_OUT1,
     CameraTrigger::CAM_DRIVER_MODE_PUSH_PULL, true, 0x00090303},
    {"Kelt2Slot2Channel0EmitterFollower", 2, false, 0x61300000, CameraTrigger::CAM_TRG_ON,
     CameraTrigger::CAM_DRIVER_MODE_EMITTER_FOLLOWER, false, 0x00020103},
    {"Kelt2Slot2Channel1EmitterFollowerInverted", 3, false, 0x61400000,
     CameraTrigger::CAM_TRG_MUX_OUT15, CameraTrigger::CAM_DRIVER_MODE_EMITTER_FOLLOWER, true,
     0x00011103},
    {"Drn2Channel0OpenCollector", 4, true, 0x51300000, CameraTrigger::CAM_TRG_MUX_OUT7,
     CameraTrigger::CAM_DRIVER_MODE_OPEN_COLLECTOR, false, 0x00080903},
    {"Drn2Channel1OpenCollectorInverted", 5, true, 0x51400000, CameraTrigger::CAM_TRG_OFF,
     CameraTrigger::CAM_DRIVER_MODE_OPEN_COLLECTOR, true, 0x00040003},
};

class CameraTriggerEndToEndTest : public TriggerUnitsEndToEndTest,
                                  public ::testing::WithParamInterface<TriggerRow> {};

// Each trigger has one output, so channel 0 is the only valid one.
TEST_P(CameraTriggerEndToEndTest, DriverModeReachesTheChannelRegister) {
    const TriggerRow &row = GetParam();
    const int board = row.onDrn2 ? drn2_ : kelt2_;
    CameraTrigger trigger;
    ASSERT_TRUE(trigger.Open(row.globalIndex)) << LastError();
    unsigned outputs = 0;
    EXPECT_TRUE(trigger.GetNumberOfOutputs(outputs));
    EXPECT_EQ(outputs, 1u);

    const uint64_t mark = sim_.log_mark();
    EXPECT_TRUE(trigger.Set(0, row.source, row.mode, row.invert)) << LastError();
    // A Set makes exactly one write, with select 1, to that trigger's register on its own board.
    EXPECT_EQ(WritesSince(mark, board),
              (std::vector<trigger_units_test::Write>{{row.reg, 1, row.word}}));
    // The model keeps only the kStateMask bits of the written word under channel 0's key.
    EXPECT_EQ(sim_.get_register(board, row.reg, ct::channel_key(0)), row.word & ct::kStateMask);
    // None of the rows' modes may switch both output transistors on at once.
    EXPECT_EQ(sim_.get_register(board, row.reg, ct::kShootThroughKey), 0u);

    EXPECT_TRUE(trigger.Reset()) << LastError();
    EXPECT_EQ(sim_.get_register(board, row.reg, ct::channel_key(0)), 0u);
}

// Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(Channels, CameraTriggerEndToEndTest, ::testing::ValuesIn(kTriggerRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TriggerUnitsEndToEndTest, CameraTriggerRefusalsReachTheLastErrorText) {
    CameraTrigger trigger;
    ASSERT_TRUE(trigger.Open(4)) << LastError(); // DRN2 channel 0: eight multiplexer lines

    const uint64_t mark = sim_.log_mark();
    // The DRN2 has only eight multiplexer lines, so MUX_OUT8 is refused.
    EXPECT_FALSE(trigger.Set(0, CameraTrigger::CAM_TRG_MUX_OUT8,
                             CameraTrigger::CAM_DRIVER_MODE_PUSH_PULL, false));
    EXPECT_EQ(LastError(), "KeltCameraTrigger::TryAndConvertSource> Invalid SourceIndex!");
    EXPECT_FALSE(trigger.SetAll(CameraTrigger::CAM_TRG_ON, false, true, false, true));
    EXPECT_EQ(
        LastError(),
        "KeltCameraTrigger::SetAll(): both switches of the output stage would conduct at once!");
    // With one output, channel 1 is out of range.
    EXPECT_FALSE(trigger.Set(1, CameraTrigger::CAM_TRG_ON, false, true, true, false));
    EXPECT_EQ(LastError(), "KeltCameraTrigger::Set(): Camera out of range!");
    // None of the refused calls reached the hardware.
    EXPECT_TRUE(WritesSince(mark, drn2_).empty());
}

} // namespace
