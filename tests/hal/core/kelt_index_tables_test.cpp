// Device index tables: module slots, routing words, I/O schedulers and feature bits per model.
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "kelt_models.h"
#include "models_fixture.h"
#include "zol_device.h"

namespace {

using kelt_test::ErrorOf;
using keltsim::Entity;
using keltsim::IoModule;
using UnitList = std::vector<uint32_t>;

// Register address of the routing word; RoutingWrites keeps only writes to it with select 1, and
// each slot row expects exactly one such write per creation.
constexpr uint32_t kRoutingWord = 0x15000000;
// Register the HAL reads to count I/O schedulers; the count sits in bits 8-11, so three schedulers
// read back as 0x300.
constexpr uint32_t kIOSchedulerInfo = 0xB4000000;

// Adds a routing-word filter over the simulator's write log to the shared models fixture.
class IndexTableTest : public kelt_test::ModelsTest {
protected:
    // The routing words written to board since mark.
    std::vector<uint32_t> RoutingWrites(int board, uint64_t mark = 0) const {
        // Walks the write log of this board from mark on; the default mark 0 covers every write
        // since the board was added, so two creations on one board would both show up.
        std::vector<uint32_t> words;
        for (const auto &e : sim_.log_of(keltsim::Op::Write, board, mark))
            if (e.address == kRoutingWord && e.select == 1)
                words.push_back(e.value);
        return words;
    }
};

// --- Slot controllers: KELT2 and DRC0 with their routing words ---------------------------------

struct SlotRow {
    // Also becomes the gtest parameter name through the name generator, so it must stay unique and
    // a valid identifier.
    const char *name;
    Entity entity;
    uint32_t fpga;
    // Module fitted in each slot; an entry's index is its slot number.
    std::vector<IoModule> modules; // slot 0, 1, ...
    // Each digital module gives the unit equal to its slot, e.g. DigitalIo in slots 0, 2 and 4
    // gives {0, 2, 4}.
    UnitList digital;                // units of DT_DIGITAL_INPUT (and DT_DIGITAL_OUTPUT)
    // Each trigger/strobe module in slot s gives units 2s and 2s+1, e.g. slots 1 and 2 give {2, 3,
    // 4, 5}.
    UnitList channels;               // units of DT_CAMERA_TRIGGER (and DT_STROBE)
    uint32_t routing;
    // Routes as decoded from the word, with -1 marking an unused route; digital holds two entries
    // and trigger_strobe five.
    keltsim::Routing decoded; // what the FPGA reads from it
};

// One-letter aliases so each row's slot list reads as a short pattern.
constexpr IoModule E = IoModule::Empty, D = IoModule::DigitalIo, T = IoModule::TriggerStrobe;

const SlotRow kSlotRows[] = {
    {"Kelt2Empty_1_0_0_25", Entity::Kelt2, 1000025, {E, E, E}, {}, {}, 0x3F, {{-1, -1}, {-1, -1, -1, -1, -1}}},
    {"Kelt2Empty_1_0_0_26", Entity::Kelt2, 1000026, {E, E, E}, {}, {}, 0x33F, {{-1, -1}, {-1, -1, -1, -1, -1}}},
    {"Kelt2DioCtCt_1_0_0_25",
     Entity::Kelt2,
     1000025,
     {D, T, T},
     {0},
     {2, 3, 4, 5},
     0x24,
     {{0, -1}, {1, 2, -1, -1, -1}}},
    {"Kelt2DioCtCt_1_0_0_26",
     Entity::Kelt2,
     1000026,
     {D, T, T},
     {0},
     {2, 3, 4, 5},
     0x324,
     {{0, -1}, {1, 2, -1, -1, -1}}},
    {"Kelt2TwoDio_1_0_0_26", Entity::Kelt2, 1000026, {E, D, D}, {1, 2}, {}, 0x23D, {{1, 2}, {-1, -1, -1, -1, -1}}},
    {"Kelt2TwoDio_1_0_0_25", Entity::Kelt2, 1000025, {E, D, D}, {1, 2}, {}, 0x3D, {{1, -1}, {-1, -1, -1, -1, -1}}},
    {"Drc0Empty", Entity::Drc0, 1000028, {E, E, E, E, E}, {}, {}, 0x7FFF3F, {{-1, -1}, {-1, -1, -1, -1, -1}}},
    {"Drc0DioAndFourCt",
     Entity::Drc0,
     1000028,
     {D, T, T, T, T},
     {0},
     {2, 3, 4, 5, 6, 7, 8, 9},
     0x78D138,
     {{0, -1}, {1, 2, 3, 4, -1}}},
    {"Drc0ThreeDio", Entity::Drc0, 1000028, {D, T, D, E, D}, {0, 2, 4}, {2, 3}, 0x7FF910,
     {{0, 2}, {1, -1, -1, -1, -1}}},
};

// Runs the fixture once per SlotRow, each board starting empty.
class SlotTest : public IndexTableTest, public ::testing::WithParamInterface<SlotRow> {};

TEST_P(SlotTest, ModulesGiveDevicesAndTheRoutingWord) {
    const SlotRow &row = GetParam();
    const int board = boards_.add(row.entity).board;
    // The FPGA version is set before Create because it decides which form of routing word the HAL
    // writes.
    SetFpga(board, row.fpga);
    // Modules are fitted before Create since the HAL probes the slots and writes the routing word
    // while it is being created.
    for (unsigned slot = 0; slot < row.modules.size(); ++slot)
        boards_.set_module(board, slot, row.modules[slot]);

    // Only KELT2 and DRC0 rows occur, so every other entity maps to the DRC0 type.
    const auto type = row.entity == Entity::Kelt2 ? NUV::HWT_KELT2 : NUV::HWT_DRC0;
    Hardware hardware = Create(type);
    // Input and output share one unit list, and trigger and strobe share another, because every
    // module brings both directions.
    EXPECT_EQ(Units(*hardware, NUV::DT_DIGITAL_INPUT), row.digital);
    EXPECT_EQ(Units(*hardware, NUV::DT_DIGITAL_OUTPUT), row.digital);
    EXPECT_EQ(Units(*hardware, NUV::DT_CAMERA_TRIGGER), row.channels);
    EXPECT_EQ(Units(*hardware, NUV::DT_STROBE), row.channels);
    // Comparing with a one-element vector fails on a missing word, a wrong word and a second write
    // alike.
    EXPECT_EQ(RoutingWrites(board), std::vector<uint32_t>{row.routing});

    // Read back the way the FPGA reads it.
    const keltsim::Routing seen = keltsim::ModelBoards::decode_routing(
        sim_.board(board).model, boards_.routing_word(board), row.fpga > 1000025);
    // The routing word stored in the board model is decoded, not the logged write, so this checks
    // what the board finally holds; each index is compared on its own so a failure names the
    // route.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(seen.digital[i], row.decoded.digital[i]) << "digital " << i;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(seen.trigger_strobe[i], row.decoded.trigger_strobe[i]) << "trigger " << i;
}

// Names each instance after its row so a failure shows which module layout broke.
INSTANTIATE_TEST_SUITE_P(Modules, SlotTest, ::testing::ValuesIn(kSlotRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(IndexTableTest, Kelt2WithoutModulesOffersOnlyItsFixedUnits) {
    boards_.add(Entity::Kelt2);
    Hardware kelt2 = Create(NUV::HWT_KELT2);
    // With no modules fitted only the fixed devices remain, and no digital or trigger units
    // appear.
    EXPECT_EQ(Devices(*kelt2), "2:1 7:1 8:1 9:1"); // LED, service, trigger generator, multiplexer
}

TEST_F(IndexTableTest, Kelt5ProbesItsSlotsUnderTheSlotLocksAndWritesNoRoutingWord) {
    const int board = boards_.add(Entity::Kelt5).board;
    // Only slots 0 and 1 get an id; slot 2 keeps the simulator's default.
    sim_.set_register(board, 0x41200000, 1, 0x17); // id 7
    sim_.set_register(board, 0x51200000, 1, 0x10); // id 0
    // Taken after setup so only accesses made by this creation are counted.
    const uint64_t mark = sim_.log_mark();
    Hardware kelt5 = Create(NUV::HWT_KELT5);
    EXPECT_EQ(Units(*kelt5, NUV::DT_CAMERA_TRIGGER), (UnitList{0, 1}));
    EXPECT_EQ(Units(*kelt5, NUV::DT_STROBE), (UnitList{0, 1}));
    EXPECT_EQ(Units(*kelt5, NUV::DT_DIGITAL_INPUT), UnitList{1});
    // KELT5 is the only slot model here that reads its slots yet never writes a routing word.
    EXPECT_TRUE(RoutingWrites(board, mark).empty());
    // One read per slot, select 1, 100 ms, plain form.
    for (uint32_t address : {0x41200000u, 0x51200000u, 0x61200000u}) {
        // Each slot must be read exactly once, with select 1 and a 100 ms timeout.
        const auto reads = Reads(board, address, mark);
        ASSERT_EQ(reads.size(), 1u) << std::hex << address;
        EXPECT_EQ(reads[0].select, 1u);
        EXPECT_EQ(reads[0].timeout, 100u);
    }
    // A read of a fourth slot address would mean the probe ran past the three slots.
    EXPECT_TRUE(Reads(board, 0x71200000, mark).empty()) << "KELT5 has three slots";
}

// --- DRN2: one module position ------------------------------------------------------------------

TEST_F(IndexTableTest, Drn2ModuleFollowsTheBoardsOwnDigitalIO) {
    const int board = boards_.add(Entity::Drn2).board;
    // The single module position is slot 0.
    boards_.set_module(board, 0, D);
    {
        // The inner scope releases this instance before the module is swapped and the board
        // created again.
        Hardware drn2 = Create(NUV::HWT_DRN2);
        EXPECT_EQ(Units(*drn2, NUV::DT_DIGITAL_INPUT), (UnitList{0, 1}));
        EXPECT_EQ(Units(*drn2, NUV::DT_DIGITAL_OUTPUT), (UnitList{0, 1}));
        EXPECT_TRUE(Units(*drn2, NUV::DT_CAMERA_TRIGGER).empty());
        // Exactly one access with select 1 is expected at the slot's address during this creation.
        EXPECT_EQ(Selects(board, 0x51200000), std::vector<uint32_t>{1});
    }
    // Swapping to a trigger/strobe module drops digital unit 1 and adds trigger and strobe units 0
    // and 1, while the board's own digital unit 0 stays.
    boards_.set_module(board, 0, T);
    Hardware drn2 = Create(NUV::HWT_DRN2);
    EXPECT_EQ(Units(*drn2, NUV::DT_DIGITAL_INPUT), UnitList{0});
    EXPECT_EQ(Units(*drn2, NUV::DT_DIGITAL_OUTPUT), UnitList{0});
    EXPECT_EQ(Units(*drn2, NUV::DT_CAMERA_TRIGGER), (UnitList{0, 1}));
    EXPECT_EQ(Units(*drn2, NUV::DT_STROBE), (UnitList{0, 1}));
    // The log is read from mark 0, so neither of the two creations may have written a routing
    // word.
    EXPECT_TRUE(RoutingWrites(board).empty());
}

// --- Fixed tables and feature bits --------------------------------------------------------------

TEST_F(IndexTableTest, KeltTriggerGeneratorFollowsFeatureBit9) {
    const int board = boards_.add(Entity::Kelt).board;
    SetFpga(board, 1000011);
    SetFeatures(board, 0);
    {
        Hardware kelt = Create(NUV::HWT_KELT);
        // strobe 2, LED, digital in, digital out, RS-422, camera trigger, service
        EXPECT_EQ(Devices(*kelt), "1:2 2:1 3:1 4:1 5:1 6:1 7:1");
        EXPECT_EQ(Units(*kelt, NUV::DT_STROBE), (UnitList{0, 1}));
    }
    // Setting bit 9 alone adds the single 8:1 entry and changes nothing else.
    SetFeatures(board, 1u << 9);
    Hardware kelt = Create(NUV::HWT_KELT);
    EXPECT_EQ(Devices(*kelt), "1:2 2:1 3:1 4:1 5:1 6:1 7:1 8:1");
}

TEST_F(IndexTableTest, CameraLinkSecondSerialPortFollowsFeatureBit0) {
    const int board = boards_.add(Entity::PcieCl).board;
    // The low five bits hold the type and the next five its complement: 0x04 ^ 0x1F = 0x1B, so
    // this word passes the type check.
    SetFeatures(board, 0x04 | (0x1B << 5)); // type 4, bit 0 clear
    {
        Hardware cl = Create(NUV::HWT_PCIE_CL);
        EXPECT_EQ(Devices(*cl), "5:1 7:1 11:1 14:1");
    }
    // 0x05 ^ 0x1F = 0x1A keeps the pair complementary; the odd type sets bit 0, which raises the
    // 14 entry to two units.
    SetFeatures(board, 0x05 | (0x1A << 5)); // type 5, bit 0 set
    Hardware cl = Create(NUV::HWT_PCIE_CL);
    EXPECT_EQ(Devices(*cl), "5:1 7:1 11:1 14:2");
    EXPECT_EQ(Units(*cl, NUV::DT_RS232), (UnitList{0, 1}));
}

TEST_F(IndexTableTest, PoETriggerOverEthernetFollowsTheOptionByte) {
    const int board = boards_.add(Entity::Kelt2PoE).board;
    {
        Hardware poe = Create(NUV::HWT_KELT2_POETOE);
        // With the option byte left at the simulator's default, entry 12:1 is listed.
        EXPECT_EQ(Devices(*poe), "7:1 12:1 13:1");
    }
    // Writing zero into the option byte removes entry 12 and leaves the rest.
    i2c_.set_mcu_memory(board, 0, 29, {0});
    Hardware poe = Create(NUV::HWT_KELT2_POETOE);
    EXPECT_EQ(Devices(*poe), "7:1 13:1");
}

TEST_F(IndexTableTest, Kelt4OffersOnlyItsServiceDevice) {
    boards_.add(Entity::Kelt4);
    Hardware kelt4 = Create(NUV::HWT_KELT4);
    EXPECT_EQ(Devices(*kelt4), "7:1");
}

TEST_F(IndexTableTest, Drc0StatusDisplayFollowsFeatureBit4) {
    const int board = boards_.add(Entity::Drc0).board;
    {
        Hardware drc0 = Create(NUV::HWT_DRC0);
        EXPECT_EQ(Devices(*drc0), "5:1 7:1 8:1 9:1");
    }
    // Bit 2 is set along with bit 4, yet only the 15:1 entry is added here.
    SetFeatures(board, (1u << 4) | (1u << 2));
    Hardware drc0 = Create(NUV::HWT_DRC0);
    EXPECT_EQ(Devices(*drc0), "5:1 7:1 8:1 9:1 15:1");
}

// --- I/O schedulers -----------------------------------------------------------------------------

TEST_F(IndexTableTest, IOSchedulersNeedFpga1_0_0_20AndFeatureBit2) {
    const int board = boards_.add(Entity::Kelt2).board;
    // The simulator reports three schedulers, so any difference between creations comes only from
    // FPGA version and feature bit.
    sim_.set_io_schedulers(board, 3);
    SetFeatures(board, 1u << 2);

    SetFpga(board, 1000019);
    {
        Hardware kelt2 = Create(NUV::HWT_KELT2);
        EXPECT_TRUE(Units(*kelt2, NUV::DT_IOSCHEDULER).empty());
        // On the older FPGA the HAL must not even read the info register.
        EXPECT_TRUE(Reads(board, kIOSchedulerInfo).empty()) << "not read on an older FPGA";
    }
    SetFpga(board, 1000020);
    {
        Hardware kelt2 = Create(NUV::HWT_KELT2);
        EXPECT_EQ(Units(*kelt2, NUV::DT_IOSCHEDULER), (UnitList{0, 1, 2}));
        // Three schedulers appear in bits 8-11 of the info register.
        EXPECT_EQ(sim_.get_register(board, kIOSchedulerInfo, 1), 0x300u);
    }
    // With bit 2 cleared schedulers vanish even on a new enough FPGA.
    SetFeatures(board, 0);
    Hardware kelt2 = Create(NUV::HWT_KELT2);
    EXPECT_TRUE(Units(*kelt2, NUV::DT_IOSCHEDULER).empty());
}

TEST_F(IndexTableTest, IOSchedulerCountDependsOnTheControlDevicesType) {
    // A plain simulator board, so the KELT gets the simulator's defaults.
    const int kelt = sim_.add_board(keltsim::Model::Kelt);
    const int drn2 = boards_.add(Entity::Drn2).board;
    for (int board : {kelt, drn2}) {
        SetFeatures(board, 1u << 2);
        SetFpga(board, 1000020);
        sim_.set_io_schedulers(board, 15);
    }
    // (0xFFFFF5FF >> 8) & 0xF = 5, so the other bits set to one must be ignored.
    sim_.set_register(drn2, kIOSchedulerInfo, 1, 0xFFFFF5FF); // only bits 8-11 count
    List();
    KELT_HAL::ZolDevice keltDevice(NUV::HWT_KELT, 0);
    KELT_HAL::ZolDevice drn2Device(NUV::HWT_DRN2, 0);
    // KELT yields zero without reading the info register at all.
    EXPECT_EQ(KELT_HAL::GetNumberOfIOSchedulers(&keltDevice), 0u);
    EXPECT_TRUE(Reads(kelt, kIOSchedulerInfo).empty());
    EXPECT_EQ(KELT_HAL::GetNumberOfIOSchedulers(&drn2Device), 5u);
    // A null control device is refused with a fixed message and is never dereferenced.
    EXPECT_EQ(ErrorOf([] { KELT_HAL::GetNumberOfIOSchedulers(nullptr); }),
              "GetNumberOfIOSchedulers(): invalid control device");
}

// --- Failures -----------------------------------------------------------------------------------

TEST_F(IndexTableTest, TimeoutWhileProbingASlotFailsTheCreation) {
    const int board = boards_.add(Entity::Kelt2).board;
    // Slot 1's register never answers, so probing stops at the second slot.
    sim_.set_blocking(board, 0x51200000); // slot 1 never answers
    try {
        Create(NUV::HWT_KELT2);
        FAIL() << "created although slot 1 timed out";
    } catch (const std::system_error &e) {
        // The timeout reaches the caller as a std::system_error carrying this code and text.
        EXPECT_EQ(e.code().value(), 62);
        EXPECT_STREQ(e.what(), "ZolDevice:ReadRegister(): read timeout expired");
    }
    // A creation that fails partway must not write a routing word from the slots already probed.
    EXPECT_TRUE(RoutingWrites(board).empty()) << "no routing word from a partial table";
    // Every handle opened before the failure must have been closed again.
    EXPECT_TRUE(sim_.issued_ids().empty()) << "every handle was closed";
}

} // namespace
