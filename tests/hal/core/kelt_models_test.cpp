// The hardware models: registration, version rules of all twelve, firmware and version texts.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelt_models.h"
#include "models_fixture.h"

namespace {

using KELT_HAL::KeltHardwareAdapter;
using kelt_test::ErrorOf;
using keltsim::Entity;

// Text that follows the refusal in every rejection that carries a version report.
constexpr char kReportHead[] = "\nVersion(s) are:\n<-- API -->\n";

class ModelTest : public kelt_test::ModelsTest {
protected:
    // The first board of model.
    int BoardOf(keltsim::Model model) const {
        // Scans boards in order and returns the first of model, or -1 if none; callers assert the
        // result is non-negative.
        for (int b = 0; b < sim_.board_count(); ++b)
            if (sim_.board(b).model == model)
                return b;
        return -1;
    }
};

// --- Registration -------------------------------------------------------------------------------

TEST_F(ModelTest, EveryModelIsListedWithItsSystemType) {
    // Standalone entities; the PciePoE and KELT4 boards below are placed under the DRC0 board.
    for (Entity e : {Entity::Kelt, Entity::Kelt2PoE, Entity::Kelt2Cl, Entity::Kelt5PoE,
                     Entity::Kelt5Cl, Entity::PcieCl, Entity::Drn2})
        boards_.add(e);
    const int drc0 = boards_.add(Entity::Drc0).board;
    boards_.add(Entity::PciePoE, drc0, 0);
    boards_.add(Entity::Kelt4, drc0);

    // The listing is looked up by hardware type, one entry per model.
    const auto list = List();
    const struct {
        NUV::eHardwareType type;
        NUV::eSystemType system;
    } rows[] = {
        {NUV::HWT_KELT, NUV::SYST_BASEBOARD},        {NUV::HWT_KELT2, NUV::SYST_BASEBOARD},
        {NUV::HWT_KELT2_POETOE, NUV::SYST_NETWORK},  {NUV::HWT_KELT2_CL, NUV::SYST_CL},
        {NUV::HWT_KELT4, NUV::SYST_BASEBOARD},       {NUV::HWT_KELT5, NUV::SYST_BASEBOARD},
        {NUV::HWT_KELT5_POETOE, NUV::SYST_NETWORK},  {NUV::HWT_KELT5_CL, NUV::SYST_CL},
        {NUV::HWT_PCIE_CL, NUV::SYST_CL},            {NUV::HWT_PCIE_POETOE, NUV::SYST_NETWORK},
        {NUV::HWT_DRC0, NUV::SYST_INTERNAL_PCI},     {NUV::HWT_DRN2, NUV::SYST_EXTERNAL_USB},
    };
    // Twelve entries, one per row below, so no model is missing and none extra.
    ASSERT_EQ(list.size(), 12u);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.type);
        const auto found = list.find(row.type);
        ASSERT_NE(found, list.end());
        EXPECT_EQ(found->second.m_SystemType, row.system);
        EXPECT_EQ(found->second.m_NumberOfInstances, 1u);
        // Each instance is created at index 0 and destroyed through its own delete function so no
        // handle stays open.
        NUV::iHardware *hardware = found->second.m_pCreateInstance(kApi, 0);
        ASSERT_NE(hardware, nullptr);
        EXPECT_EQ(hardware->GetHardwareTypeOfInstance(), row.type);
        EXPECT_EQ(hardware->GetHardwareIndex(), 0u);
        EXPECT_EQ(hardware->GetDeleteInstanceFunction(), &KeltHardwareAdapter::DeleteInstance);
        EXPECT_EQ(hardware->GetDeleteHALDeviceFunction(), &KeltHardwareAdapter::DeleteHALDevice);
        hardware->GetDeleteInstanceFunction()(hardware);
    }
    // Checked after the loop so a handle leaked by any of the twelve models fails the test.
    EXPECT_TRUE(sim_.issued_ids().empty()) << "every handle of the version tests was closed";
}

// --- Version rules: every threshold, just below and at it --------------------------------------

enum class Whose { Own, Parent, Controller };

struct ThresholdRow {
    const char *name;
    Entity entity;
    NUV::eHardwareType type;
    // For Controller the KELT2 or KELT5 board the grabber depends on gets the version, for Parent
    // the entity's own parent board.
    Whose whose;          // whose FPGA version is set
    uint32_t minimum;     // the lowest version that passes
    const char *text;     // the refusal
    // Only the CL boards' own-FPGA checks throw their text bare; every other refusal is followed
    // by the version report.
    bool throwsAlone;     // thrown as it stands (else the head of the version report)
};

// Camera Link grabbers appear twice, once for the controller's minimum and once for their own.
const ThresholdRow kThresholds[] = {
    {"Kelt", Entity::Kelt, NUV::HWT_KELT, Whose::Own, 1000011,
     "KeltHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA >= "
     "1.0.0.11!",
     false},
    {"Kelt2", Entity::Kelt2, NUV::HWT_KELT2, Whose::Own, 1000017,
     "Kelt2Hardware::TestVersion(): Invalid version, major & minor must be equal and FPGA >= "
     "1.0.0.17!",
     false},
    {"Kelt4", Entity::Kelt4, NUV::HWT_KELT4, Whose::Parent, 1000028,
     "Kelt4Hardware::TestVersion(): Invalid version, major & minor must be equal and FPGA >= "
     "1.0.0.28!",
     false},
    {"Kelt5", Entity::Kelt5, NUV::HWT_KELT5, Whose::Own, 1000042,
     "Kelt5Hardware::TestVersion(): Invalid version, major & minor must be equal and FPGA >= "
     "1.0.0.42!",
     false},
    {"Drc0", Entity::Drc0, NUV::HWT_DRC0, Whose::Own, 1000028,
     "DRC0Hardware::TestVersion(): Invalid version, major & minor must be equal and FPGA >= "
     "1.0.0.28!",
     false},
    {"Kelt2PoE", Entity::Kelt2PoE, NUV::HWT_KELT2_POETOE, Whose::Parent, 1000024,
     "Kelt2PoEToEHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA "
     ">= 1.0.0.24!",
     false},
    {"Kelt5PoE", Entity::Kelt5PoE, NUV::HWT_KELT5_POETOE, Whose::Parent, 1000037,
     "Kelt5PoEToEHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA "
     ">= 1.0.0.37!",
     false},
    {"PciePoE", Entity::PciePoE, NUV::HWT_PCIE_POETOE, Whose::Parent, 1000024,
     "PCIePoEToEHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA "
     ">= 1.0.0.24!",
     false},
    {"Kelt2ClQsyn", Entity::Kelt2Cl, NUV::HWT_KELT2_CL, Whose::Controller, 1000025,
     "Kelt2CLHardware:TestVersionInternal(), QSYN FPGA version 1.0.0.25 or higher is required!",
     false},
    {"Kelt2ClOwn", Entity::Kelt2Cl, NUV::HWT_KELT2_CL, Whose::Own, 1000002,
     "Kelt2CLHardware:TestVersionInternal(), CL FPGA version 1.0.0.2 or higher is required!", true},
    {"Kelt5ClQsyn", Entity::Kelt5Cl, NUV::HWT_KELT5_CL, Whose::Controller, 1000045,
     "Kelt5CLHardware:TestVersionInternal(), QSYN FPGA version 1.0.0.45 or higher is required!",
     false},
    {"Kelt5ClOwn", Entity::Kelt5Cl, NUV::HWT_KELT5_CL, Whose::Own, 1000012,
     "Kelt5CLHardware:TestVersionInternal(), CL FPGA version 1.0.0.12 or higher is required!",
     true},
    {"PcieClOwn", Entity::PcieCl, NUV::HWT_PCIE_CL, Whose::Own, 1000006,
     "PCIeCLHardware:TestVersionInternal(), CL FPGA version 1.0.0.6 or higher is required!", true},
};

class ThresholdTest : public ModelTest, public ::testing::WithParamInterface<ThresholdRow> {};

TEST_P(ThresholdTest, RefusesJustBelowAndAcceptsAtTheMinimum) {
    const ThresholdRow &row = GetParam();
    const keltsim::EntityPlace place = boards_.add(row.entity);
    int board = place.board;
    // For grabber rows the version goes on the controller board, found by model rather than by
    // place.
    if (row.whose == Whose::Controller)
        board = BoardOf(row.type == NUV::HWT_KELT2_CL ? keltsim::Model::Kelt2
                                                      : keltsim::Model::Kelt5);
    ASSERT_GE(board, 0);

    // One below the minimum, e.g. 1000010 for KELT, must be refused.
    SetFpga(board, row.minimum - 1);
    const std::string error = ErrorOf([&] { Create(row.type); });
    if (row.throwsAlone) {
        EXPECT_EQ(error, row.text);
    } else {
        // Only the refusal text and the report head are compared exactly, since the rest of the
        // report varies by model.
        EXPECT_EQ(error.substr(0, std::strlen(row.text) + std::strlen(kReportHead)),
                  std::string(row.text) + kReportHead)
            << error;
        EXPECT_NE(error.find("    1.7.12.0\n\n<-- HAL -->\n"), std::string::npos) << error;
    }
    // Checked between the two creations so a handle leaked by the refusal is caught before the
    // passing run.
    EXPECT_TRUE(sim_.issued_ids().empty()) << "a refused entity leaves no handle open";

    SetFpga(board, row.minimum);
    // ErrorOf yields "<no exception>" when the call returns normally, so the minimum itself is
    // accepted.
    EXPECT_EQ(ErrorOf([&] { Create(row.type); }), "<no exception>");
}

INSTANTIATE_TEST_SUITE_P(EveryModel, ThresholdTest, ::testing::ValuesIn(kThresholds),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModelTest, Drn2NeedsNoFpgaMinimumButEqualMajors) {
    const int board = boards_.add(Entity::Drn2).board;
    SetFpga(board, 1000000);
    EXPECT_EQ(ErrorOf([&] { Create(NUV::HWT_DRN2); }), "<no exception>");
    // A major of 2 breaks the equality rule even though the number is larger.
    SetFpga(board, 2000020);
    const std::string error = ErrorOf([&] { Create(NUV::HWT_DRN2); });
    EXPECT_EQ(error.substr(0, error.find('\n')),
              "DRN2Hardware::TestVersion(): Invalid version, major and minor must be equal");
}

TEST_F(ModelTest, ApiMinorAndMajorMustMatchTheLibrary) {
    boards_.add(Entity::Kelt);
    boards_.add(Entity::PcieCl);
    // A minor of 8 against 7 is refused with the FPGA-minimum text, and the report shows the API
    // version that was passed.
    const std::string kelt = ErrorOf([&] { Create(NUV::HWT_KELT, 0, {1, 8, 12, 0}); });
    EXPECT_EQ(kelt.substr(0, kelt.find('\n')),
              "KeltHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA "
              ">= 1.0.0.11!");
    EXPECT_NE(kelt.find("<-- API -->\n Version Number (major.minor.patchlevel.buildnumber):\n    "
                        "1.8.12.0\n"),
              std::string::npos)
        << kelt;

    // A major of 2 gives the CL board's mismatch text rather than its FPGA-minimum text.
    const std::string cl = ErrorOf([&] { Create(NUV::HWT_PCIE_CL, 0, {2, 7, 12, 0}); });
    EXPECT_EQ(cl.substr(0, cl.find('\n')),
              "PCIeCLHardware::TestVersionInternal(): Driver / library version mismatch!");
}

TEST_F(ModelTest, DriverMajorMustBeOne) {
    // A board whose driver reports major 2 makes KELT5 creation fail with this text.
    sim_.add_board(keltsim::BoardSpec::of(keltsim::Model::Kelt5).with_driver("2.0.0.0"));
    EXPECT_EQ(ErrorOf([&] { Create(NUV::HWT_KELT5); }),
              "KeltHardware::TestVersion(): Driver to old, must be >= 1.0.0.0");
}

// Single-instance models refuse index 1; the others take any index.
TEST_F(ModelTest, OnlySomeModelsAreLimitedToIndexZero) {
    // Two KELTs, two DRC0s, and one KELT5 with three KELT5 CL grabbers.
    sim_.add_board(keltsim::Model::Kelt);
    sim_.add_board(keltsim::Model::Kelt);
    sim_.add_board(keltsim::Model::Drc0);
    sim_.add_board(keltsim::Model::Drc0);
    boards_.add(Entity::Kelt5); // controller of the grabbers
    for (int i = 0; i < 3; ++i)
        sim_.add_board(keltsim::Model::Kelt5Cl);
    // KELT refuses index 1 even though a second board exists, while DRC0 and KELT5 CL accept
    // indexes beyond zero.
    EXPECT_EQ(ErrorOf([&] { Create(NUV::HWT_KELT, 1); }),
              "KeltHardware:TestVersionInternal() index out of range!");
    EXPECT_EQ(ErrorOf([&] { Create(NUV::HWT_DRC0, 1); }), "<no exception>");
    EXPECT_EQ(ErrorOf([&] { Create(NUV::HWT_KELT5_CL, 2); }), "<no exception>");

    // Kelt5CL index 2 is tested against the KELT5 controller of index 0.
    SetFpga(BoardOf(keltsim::Model::Kelt5), 1000044);
    const std::string error = ErrorOf([&] { Create(NUV::HWT_KELT5_CL, 2); });
    EXPECT_EQ(error.substr(0, error.find('\n')),
              "Kelt5CLHardware:TestVersionInternal(), QSYN FPGA version 1.0.0.45 or higher is "
              "required!");
}

TEST_F(ModelTest, SecondKelt2FailsItsIndexTest) {
    // Two KELT2 boards; KELT2 allows only index 0.
    sim_.add_board(keltsim::Model::Kelt2);
    sim_.add_board(keltsim::Model::Kelt2);
    // The listing records both files, then the board behind the second one cannot be asked.
    EXPECT_EQ(ErrorOf([&] { List(); }),
              "Kelt2Hardware:GetNumberOfSubHardwares() HWIndex must be zero!");
    // Creating index 1 directly fails in the version test, before any hardware query.
    EXPECT_EQ(ErrorOf([&] { KELT_HAL::Kelt2Hardware::CreateInstance(kApi, 1); }),
              "Kelt2Hardware:TestVersionInternal() index out of range!");
}

// --- Camera Link boards -------------------------------------------------------------------------

TEST_F(ModelTest, CameraLinkTypeBitsMustBeComplementary) {
    const int board = boards_.add(Entity::PcieCl).board;
    // 0x05 ^ 0x1F = 0x1A, a matching pair that passes.
    SetFeatures(board, 0x05 | (0x1A << 5));
    EXPECT_EQ(ErrorOf([&] { Create(NUV::HWT_PCIE_CL); }), "<no exception>");
    // 0x1B differs from 0x1A in bit 0, so the pair no longer matches.
    SetFeatures(board, 0x05 | (0x1B << 5));
    EXPECT_EQ(ErrorOf([&] { Create(NUV::HWT_PCIE_CL); }),
              "PCIeCLHardware:TestVersionInternal(), FPGAType and HWType don't match!");
}

TEST_F(ModelTest, AddInGrabberWithoutItsControllerIsRefused) {
    // The grabber is added with no KELT2 controller present.
    sim_.add_board(keltsim::Model::Kelt2Cl);
    EXPECT_EQ(ErrorOf([&] { Create(NUV::HWT_KELT2_CL); }),
              "Kelt2CLHardware:TestVersionInternal(): Main FPGA not found");
    // The refusal must leave no handle open.
    EXPECT_TRUE(sim_.issued_ids().empty());
}

// The controller is asked before the grabber's own minimum is enforced.
TEST_F(ModelTest, ControllerTooOldIsReportedBeforeTheGrabberMinimum) {
    const int grabber = boards_.add(Entity::Kelt2Cl).board;
    SetFpga(BoardOf(keltsim::Model::Kelt2), 1000024);
    SetFpga(grabber, 1000001);
    const std::string error = ErrorOf([&] { Create(NUV::HWT_KELT2_CL); });
    EXPECT_EQ(error.substr(0, error.find('\n')),
              "Kelt2CLHardware:TestVersionInternal(), QSYN FPGA version 1.0.0.25 or higher is "
              "required!");
}

// --- Power-over-Ethernet boards -----------------------------------------------------------------

struct PoERow {
    const char *name;
    Entity entity;
    NUV::eHardwareType type;
    const char *className;
    // Refusal expected when the microcontroller is too old; it is the FPGA text, not an
    // MCU-specific one.
    const char *reason;
};

const PoERow kPoERows[] = {
    {"Kelt2PoE", Entity::Kelt2PoE, NUV::HWT_KELT2_POETOE, "Kelt2PoEToEHardware",
     "Kelt2PoEToEHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA "
     ">= 1.0.0.24!"},
    {"Kelt5PoE", Entity::Kelt5PoE, NUV::HWT_KELT5_POETOE, "Kelt5PoEToEHardware",
     "Kelt5PoEToEHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA "
     ">= 1.0.0.37!"},
    {"PciePoE", Entity::PciePoE, NUV::HWT_PCIE_POETOE, "PCIePoEToEHardware",
     "PCIePoEToEHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA "
     ">= 1.0.0.24!"},
};

class PoETest : public ModelTest, public ::testing::WithParamInterface<PoERow> {
protected:
    // Each PoE test starts with its row's entity already added; place_ keeps the board for the MCU
    // writes.
    void SetUp() override {
        ModelTest::SetUp();
        place_ = boards_.add(GetParam().entity);
    }
    void SetMcuVersion(const char *text) { i2c_.set_mcu_version(place_.board, 0, text); }
    keltsim::EntityPlace place_;
};

TEST_P(PoETest, MicrocontrollerBelow1010FailsWithTheFpgaText) {
    SetMcuVersion("10000"); // 1.0.0.0
    const std::string error = ErrorOf([&] { Create(GetParam().type); });
    EXPECT_EQ(error.substr(0, error.find('\n')), GetParam().reason);
    // The report of a PoE board ends with the MCU block, giving the version both raw and dotted.
    EXPECT_NE(error.find("\n<-- MCU -->\nVersion Number (major.minor.patchlevel.buildnumber):\n"
                         "    1000000\n    1.0.0.0\n"),
              std::string::npos)
        << "the report of a PoE board ends with its microcontroller: " << error;

    SetMcuVersion("10001"); // 1.0.1.0
    EXPECT_EQ(ErrorOf([&] { Create(GetParam().type); }), "<no exception>");
}

TEST_P(PoETest, FirmwareVersionIsTheMicrocontrollers) {
    SetMcuVersion("10203");
    Hardware poe = Create(GetParam().type);

    const uint64_t mark = sim_.log_mark();
    // Filled with 9s so the index-0 call must overwrite all four parts.
    NUV::NUVSystem::Version4Parts version = {9, 9, 9, 9};
    EXPECT_EQ(ErrorOf([&] { poe->GetFirmwareVersion(version, 1); }),
              std::string(GetParam().className) +
                  "::GetFirmwareVersion(): only firmware index 0 is available");
    // The index check happens before any device is opened.
    EXPECT_TRUE(sim_.log_of(keltsim::Op::Open, keltsim::kAnyBoard, mark).empty())
        << "refused before any device is opened";

    poe->GetFirmwareVersion(version, 0);
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 2);
    EXPECT_EQ(version.patchlevel, 3);
    EXPECT_EQ(version.buildnumber, 0);
}

TEST_P(PoETest, VersionStringEndsWithTheMicrocontrollerBlock) {
    Hardware poe = Create(GetParam().type);
    // Filled with 'x' so a missing terminator would run past the text.
    std::vector<char> buffer(4096, 'x');
    poe->GetVersionString(*buffer.data(), buffer.size());
    const std::string text(buffer.data());
    // rfind with position 0 tests that the text starts with the HAL block.
    EXPECT_EQ(text.rfind("\n<-- HAL -->\n", 0), 0u) << text;
    const size_t mcu = text.find("\n<-- MCU -->\n");
    ASSERT_NE(mcu, std::string::npos) << text;
    EXPECT_GT(mcu, text.find("\n<-- FPGA -->\n"));
    // Searched from the MCU block, the simulator's default MCU shows here as 1010000 and 1.1.0.0.
    EXPECT_NE(text.find("    1010000\n    1.1.0.0\n", mcu), std::string::npos) << text;

    // A buffer exactly as long as the text has no room for its terminating zero.
    std::vector<char> exact(text.size(), 'x');
    EXPECT_EQ(ErrorOf([&] { poe->GetVersionString(*exact.data(), exact.size()); }),
              std::string(GetParam().className) +
                  "::GetVersionString(): String buffer is too small");
    // One more byte fits, and the text equals the one from the large buffer.
    std::vector<char> fits(text.size() + 1, 'x');
    poe->GetVersionString(*fits.data(), fits.size());
    EXPECT_EQ(std::string(fits.data()), text);
}

INSTANTIATE_TEST_SUITE_P(EveryPoEBoard, PoETest, ::testing::ValuesIn(kPoERows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModelTest, Kelt4HasNoFirmwareVersionOfItsOwn) {
    boards_.add(Entity::Kelt4);
    Hardware kelt4 = Create(NUV::HWT_KELT4);
    NUV::NUVSystem::Version4Parts version = {};
    const std::string text = "Kelt4Hardware::GetFirmwareVersion(): KELT4 is only supported by "
                             "using the 'Tessary' hardware entity (HWT_DRC0)";
    EXPECT_EQ(ErrorOf([&] { kelt4->GetFirmwareVersion(version, 0); }), text);
    // Both index 0 and index 1 give the same refusal, so the index is not what is checked.
    EXPECT_EQ(ErrorOf([&] { kelt4->GetFirmwareVersion(version, 1); }), text);
}

} // namespace
