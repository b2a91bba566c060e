// KeltTriggerGenerator on the virtual trigger unit, and HasExtendedTriggerSources.
#include "kelt_trigger_generator.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "trigger_units_fixture.h"
#include "units/trigger_unit_model.h"

namespace {

using KELT_HAL::KeltTriggerGenerator;
using trigger_units_test::ErrorOf;
namespace tu = keltsim::trigger_unit;

constexpr uint32_t kOpenKey = 0x02000800;

class TriggerGeneratorTest : public trigger_units_test::TriggerUnitsTest {
protected:
    void SetUp() override {
        TriggerUnitsTest::SetUp();
        board_ = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    }

    // The word the virtual unit holds in sub-register sub of register r.
    uint32_t Sub(uint32_t r, uint32_t sub) const {
        return sim_.get_register(board_, tu::register_address(r), tu::sub_key(sub));
    }
    uint32_t Undecoded() const { return sim_.get_register(board_, tu::kBase, tu::kUndecodedKey); }
    void SetFirmware(uint32_t version, uint32_t capabilities) {
        sim_.set_register(board_, tu::kBase, tu::kSelectVersion, version);
        sim_.set_register(board_, tu::kBase, tu::kSelectCapabilities, capabilities);
    }

    int board_ = 0;
};

TEST_F(TriggerGeneratorTest, OpensUnderTheTrigGenMutexWithoutChangingTheConfiguration) {
    sim_.set_register(board_, tu::register_address(0), 1, 0x20000053); // TrigOut word before
    KeltTriggerGenerator unit(0, kOpenKey, NUV::HWT_KELT2, 0);

    EXPECT_EQ(unit.GetDeviceType(), NUV::DT_TRIGGER_GENERATOR);
    EXPECT_EQ(unit.GetDeviceSubType(), 0u);
    EXPECT_EQ(unit.GetInstanceCounterFlag(), kOpenKey);
    EXPECT_TRUE(trigger_units_test::HoldsNamedMutex(unit, "TrigGen", 0))
        << unit.GetDeviceMutex()->name;
    // Opening zeroes only the counters' on words.
    EXPECT_EQ(WritesSince(0, board_),
              (std::vector<trigger_units_test::Write>{{0xAC000000, 1, 0x80000000},
                                                      {0xAC000000, 1, 0x90000000}}));
}

TEST_F(TriggerGeneratorTest, CommandsProgramTheUnit) {
    KeltTriggerGenerator unit(0, kOpenKey, NUV::HWT_KELT2, 0);
    // 8000 ps cycle: 1 us is 125 ticks (stored 124), 80 ns 10 ticks (stored 9).
    unit.ConfigureSet("TRIGOUT0_MUX=GENA gena_mux=trigin1,invert gena_tlow=1us gena_thigh=80ns "
                      "muxintern5=high lut0=trigin0&trigin1 countera=100");

    EXPECT_EQ(Sub(0, 2), 0x1u);      // TrigOut 0 from generator A
    EXPECT_EQ(Sub(1, 0), 0x10005u);  // generator A from TrigIn 1, inverted
    EXPECT_EQ(Sub(2, 0), 124u);      // low time
    EXPECT_EQ(Sub(3, 0), 9u);        // high time
    EXPECT_EQ(Sub(0, 5), 0x220080u); // MuxIntern 5 (word 1, slot 1): code 24 inverted
    EXPECT_EQ(Sub(14, 0), 0x10u);    // LUT 0 inputs: TrigIn 0, TrigIn 1
    EXPECT_EQ(Sub(14, 1), 0x8888u);  // LUT 0 truth table
    EXPECT_EQ(Sub(12, 4), 100u);     // counter A control: value 100, start off
    EXPECT_EQ(Sub(12, 8), 100u);     // counter A on value
    EXPECT_EQ(Sub(12, 12), 0u);      // counter A off value
    EXPECT_EQ(Undecoded(), 0u);

    // The stored TrigOut word is the base of a later command: output 1 joins output 0.
    unit.ConfigureSet("trigout1_mux=trigin2");
    EXPECT_EQ(Sub(0, 2), 0x71u);

    unit.Reset();
    EXPECT_EQ(Sub(0, 2), 0u);
    EXPECT_EQ(Sub(0, 5), 0u);
    EXPECT_EQ(Sub(2, 0), 0u);
    EXPECT_EQ(Sub(14, 1), 0u);
    EXPECT_EQ(Sub(12, 4), 0x4000000u); // counters start "on" after a reset
    EXPECT_EQ(Undecoded(), 0u);
}

TEST_F(TriggerGeneratorTest, BadCommandWritesNothingAndCarriesTheLayerText) {
    KeltTriggerGenerator unit(0, kOpenKey, NUV::HWT_KELT2, 0);
    const uint64_t mark = sim_.log_mark();
    EXPECT_EQ(
        ErrorOf([&] { unit.ConfigureSet("trigout0_mux=low gena_tlow=1us Trigout4_mux=low"); }),
        "KeltTriggerGenerator::ConfigureSet failed!\nwith result: -1\ndetailed description: "
        "NUV_TriggerUnitSet() Error: TrigOut4 not available! ('trigout4_mux=low')\n");
    EXPECT_TRUE(WritesSince(mark, board_).empty());

    // The stored words are unchanged as well: a later command starts from the old TrigOut word.
    unit.ConfigureSet("trigout1_mux=gena");
    EXPECT_EQ(Sub(0, 2), 0x10u);
}

TEST_F(TriggerGeneratorTest, ReadCommandsAnswerFromTheUnit) {
    sim_.set_register(board_, tu::kBase, tu::kSelectTrigInState, 0xA5);
    sim_.set_register(board_, tu::register_address(12), tu::counter_select(1), 4321);
    KeltTriggerGenerator unit(0, kOpenKey, NUV::HWT_KELT2, 0);

    uint64_t mark = sim_.log_mark();
    EXPECT_EQ(unit.ConfigureGet("Version"), tu::kDefaultFirmwareVersion);
    EXPECT_TRUE(sim_.log(mark).empty()) << "the version comes from the open";

    EXPECT_EQ(unit.ConfigureGet("trigin"), 0xA5u);
    EXPECT_EQ(unit.ConfigureGet("counterb"), 4321u);
    EXPECT_EQ(unit.ConfigureGet("counterb,reset"), 4321u);
    EXPECT_EQ(unit.ConfigureGet("counterb"), 0u);

    mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([&] { unit.ConfigureGet("counterc"); }),
              "KeltTriggerGenerator::ConfigureGet failed!\nwith result: -1\ndetailed description: "
              "NUV_TriggerUnitGet(): Counter is not available! (counterc)\n");
    EXPECT_TRUE(sim_.log(mark).empty());
}

TEST_F(TriggerGeneratorTest, UnitWithoutFirmwareRefusesItsParts) {
    // Without trigger firmware the unit echoes the version select.
    SetFirmware(tu::kSelectVersion, 0);
    KeltTriggerGenerator unit(0, kOpenKey, NUV::HWT_KELT2, 0);
    EXPECT_EQ(unit.ConfigureGet("version"), 0u);
    EXPECT_EQ(ErrorOf([&] { unit.ConfigureSet("gena_tlow=1"); }),
              "KeltTriggerGenerator::ConfigureSet failed!\nwith result: -1\ndetailed description: "
              "NUV_TriggerUnitSet() Error: Generator A is not available! ('gena_tlow=1')\n");
}

TEST_F(TriggerGeneratorTest, DriverFailurePassesUnchanged) {
    KeltTriggerGenerator unit(0, kOpenKey, NUV::HWT_KELT2, 0);
    sim_.inject(keltsim::Fault::error(keltsim::Op::Read, ETIME));
    EXPECT_EQ(ErrorOf([&] { unit.ConfigureGet("trigin"); }),
              "ZolDevice:ReadRegister(): read timeout expired");
    // The lock was let go: the next command runs.
    EXPECT_EQ(unit.ConfigureGet("trigin"), 0u);
}

TEST_F(TriggerGeneratorTest, ConcurrentCommandsKeepEachOthersSlots) {
    KeltTriggerGenerator unit(0, kOpenKey, NUV::HWT_KELT2, 0);
    // Each command rewrites the whole TrigOut word from the stored copy; the unit's lock makes
    // each read-modify-write one step (without it the thread sanitizer reports the stored words).
    auto repeat = [&unit](const char *set, const char *clear) {
        for (int i = 0; i < 100; ++i) {
            unit.ConfigureSet(clear);
            unit.ConfigureSet(set);
        }
    };
    std::thread first(repeat, "trigout0_mux=gena", "trigout0_mux=low");
    std::thread second(repeat, "trigout1_mux=genb", "trigout1_mux=low");
    first.join();
    second.join();
    EXPECT_EQ(Sub(0, 2), 0x21u);
    EXPECT_EQ(unit.ConfigureGet("version"), tu::kDefaultFirmwareVersion);
}

// Two trigger units, each failing on its own thread: the layer's last-error text is shared by the
// process, but every failure must carry the message of its own call.
TEST_F(TriggerGeneratorTest, EachFailureCarriesTheTextOfItsOwnCall) {
    const int second = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt5));
    KeltTriggerGenerator unitA(0, kOpenKey, NUV::HWT_KELT2, 0);
    KeltTriggerGenerator unitB(0, kOpenKey + 1, NUV::HWT_KELT5, 0);
    ASSERT_NE(unitA.GetDeviceMutex()->name, unitB.GetDeviceMutex()->name)
        << "the two units must not serialise each other";
    ASSERT_EQ(second, board_ + 1);

    constexpr int kCalls = 10000;
    std::atomic<int> ready{0};
    auto fail = [&ready](KeltTriggerGenerator &unit, const char *command, int *foreign,
                         std::string *example) {
        const std::string own = std::string("(") + command + ")";
        ++ready;
        while (ready.load() < 2) {
        }
        for (int i = 0; i < kCalls; ++i) {
            const std::string error = ErrorOf([&] { unit.ConfigureSet(command); });
            if (error.find(own) == std::string::npos) {
                if ((*foreign)++ == 0)
                    *example = error;
            }
        }
    };
    int foreignA = 0, foreignB = 0;
    std::string exampleA, exampleB;
    std::thread a(fail, std::ref(unitA), "bogus_from_a", &foreignA, &exampleA);
    std::thread b(fail, std::ref(unitB), "bogus_from_b", &foreignB, &exampleB);
    a.join();
    b.join();
    EXPECT_EQ(foreignA, 0) << exampleA;
    EXPECT_EQ(foreignB, 0) << exampleB;
}

// HasExtendedTriggerSources by hardware type and FPGA.
struct ExtendedRow {
    const char *name;
    keltsim::Model model;
    NUV::eHardwareType type;
    uint32_t fpgaVersion;
    uint32_t features;
    bool extended;
};

const ExtendedRow kExtendedRows[] = {
    {"Kelt2AnyFpga", keltsim::Model::Kelt2, NUV::HWT_KELT2, 1000001, 0, true},
    {"Drn2AnyFpga", keltsim::Model::Drn2, NUV::HWT_DRN2, 1000020, 0x4, true},
    {"KeltOldFpgaWithFeature", keltsim::Model::Kelt, NUV::HWT_KELT, 1000010, 0xFFFF, false},
    {"KeltNewFpgaWithFeature", keltsim::Model::Kelt, NUV::HWT_KELT, 1000011, 0x200, true},
    {"KeltNewFpgaOtherFeatures", keltsim::Model::Kelt, NUV::HWT_KELT, 1000050, 0xFDFF, false},
};

class ExtendedTriggerSourcesTest : public trigger_units_test::TriggerUnitsTest,
                                   public ::testing::WithParamInterface<ExtendedRow> {};

TEST_P(ExtendedTriggerSourcesTest, FollowsTypeFpgaAndFeature) {
    const ExtendedRow &row = GetParam();
    AddBoard(keltsim::BoardSpec::of(row.model).with_fpga(row.fpgaVersion, row.features));
    KELT_HAL::ZolDevice controller(row.type, 0);
    EXPECT_EQ(KELT_HAL::HasExtendedTriggerSources(&controller), row.extended);
}

INSTANTIATE_TEST_SUITE_P(Models, ExtendedTriggerSourcesTest, ::testing::ValuesIn(kExtendedRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ExtendedTriggerSourcesErrorTest, NullHandleIsRefused) {
    EXPECT_EQ(ErrorOf([] { KELT_HAL::HasExtendedTriggerSources(nullptr); }),
              "HasExtendedTriggerSources(): invalid device handle");
}

} // namespace
