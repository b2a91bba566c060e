// Sub-hardware of KELT2, KELT5 and DRC0: attachment register, feature bit 3 and the listing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelt_models.h"
#include "models_fixture.h"

namespace {

using KELT_HAL::DRC0Hardware;
using KELT_HAL::Kelt2Hardware;
using KELT_HAL::Kelt5Hardware;
using kelt_test::ErrorOf;
using keltsim::Entity;
using Positions = std::vector<uint32_t>;

// Register address holding what is attached to a controller; every test writes it at select 1, the
// same select the read is checked to use below.
constexpr uint32_t kAttachment = 0x18000000;
// Every query is repeated for each of these four types, so a type a model does not carry is
// checked to come back empty instead of being skipped.
constexpr NUV::eHardwareType kSubTypes[] = {NUV::HWT_KELT2_POETOE, NUV::HWT_KELT4,
                                            NUV::HWT_PCIE_POETOE, NUV::HWT_KELT5_POETOE};

class SubHardwareTest : public kelt_test::ModelsTest {
protected:
    // Returns the simulator's board index, which the tests then use for register writes and for
    // reading the access log.
    int AddListed(keltsim::Model model) {
        const int board = sim_.add_board(model);
        List(); // records the controller, so its device file can be opened by index
        return board;
    }
};

// Only the exact value 8 yields position 0, and only for the model's own PoE type: 0x108 has the 8
// but more bits above it, and 0 has nothing attached, so both give an empty list.
TEST_F(SubHardwareTest, Kelt2AndKelt5ReportAPoEBoardOnlyForAWholeEight) {
    const struct {
        keltsim::Model model;
        // Points to the model's static query, so one loop body serves both models.
        Positions (*function)(uint32_t, NUV::eHardwareType);
        NUV::eHardwareType poe;
    } rows[] = {{keltsim::Model::Kelt2, Kelt2Hardware::GetNumberOfSubHardwares,
                 NUV::HWT_KELT2_POETOE},
                {keltsim::Model::Kelt5, Kelt5Hardware::GetNumberOfSubHardwares,
                 NUV::HWT_KELT5_POETOE}};
    for (const auto &row : rows) {
        SCOPED_TRACE(keltsim::model_name(row.model));
        // Resets the simulator before each model, so the reads checked below come from this row's
        // board alone.
        sim_.reset();
        const int board = AddListed(row.model);
        for (uint32_t value : {8u, 0x108u, 0u}) {
            sim_.set_register(board, kAttachment, 1, value);
            for (NUV::eHardwareType sub : kSubTypes) {
                SCOPED_TRACE(testing::Message() << "value " << value << " sub type " << sub);
                // With the Kelt5 row and value 8, HWT_KELT5_POETOE gives {0}, while
                // HWT_KELT2_POETOE, HWT_KELT4 and HWT_PCIE_POETOE each give {}.
                EXPECT_EQ(row.function(0, sub),
                          value == 8 && sub == row.poe ? Positions{0} : Positions{});
            }
        }
        // The read: select 1, 100 ms, under the controller's "CtrlTarget" mutex (one per call).
        const auto reads = Reads(board, kAttachment);
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.back().select, 1u);
        EXPECT_EQ(reads.back().timeout, 100u);
    }
}

TEST_F(SubHardwareTest, SingleControllersRefuseIndexOneBeforeOpeningAnything) {
    AddListed(keltsim::Model::Kelt5);
    // Log position taken after listing; the empty log after it shows that both index checks throw
    // before any device is opened or read.
    const uint64_t mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([] { Kelt5Hardware::GetNumberOfSubHardwares(1, NUV::HWT_KELT5_POETOE); }),
              "Kelt5Hardware:GetNumberOfSubHardwares() HWIndex must be zero!");
    EXPECT_EQ(ErrorOf([] { Kelt2Hardware::GetNumberOfSubHardwares(1, NUV::HWT_KELT2_POETOE); }),
              "Kelt2Hardware:GetNumberOfSubHardwares() HWIndex must be zero!");
    EXPECT_TRUE(sim_.log(mark).empty());
}

TEST_F(SubHardwareTest, Drc0ReportsEachSyncPortAndAKelt4) {
    const int board = AddListed(keltsim::Model::Drc0);
    const std::string syncA =
        "DRC0Hardware:GetNumberOfSubHardwares() Connect the first SyncDevice on the 'SyncA' port!";
    // The low byte of the attachment is the first port and the next byte the second, 8 meaning a
    // PoE board there; feature bit 3 (0x8) adds a KELT4. Traced: 0x0708 gives {0} because 7 is not
    // 8, 0x08FF has a board on the second port only and throws, and 0xFFFF0808 gives {0, 1}, so
    // the upper half is ignored.
    const struct {
        uint32_t attachment;
        uint32_t features;
        Positions poe;   // HWT_PCIE_POETOE
        Positions kelt4; // HWT_KELT4
        bool throwsSyncA;
    } rows[] = {
        {0xFFFF, 0x4, {}, {}, false},    {0xFF08, 0x4, {0}, {}, false},
        {0x0808, 0x4, {0, 1}, {}, false}, {0x0708, 0x4, {0}, {}, false},
        {0xFFFF, 0xC, {}, {0}, false},   {0x0808, 0x8, {0, 1}, {0}, false},
        {0x08FF, 0x8, {}, {}, true},     {0xFFFF0808, 0x4, {0, 1}, {}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "attachment 0x" << row.attachment
                                        << " features 0x" << row.features);
        sim_.set_register(board, kAttachment, 1, row.attachment);
        SetFeatures(board, row.features);
        for (NUV::eHardwareType sub : kSubTypes) {
            SCOPED_TRACE(sub);
            // An unservable attachment throws for every sub type, including those DRC0 does not
            // carry, so this check comes before the type decides anything.
            if (row.throwsSyncA) {
                EXPECT_EQ(ErrorOf([sub] { DRC0Hardware::GetNumberOfSubHardwares(0, sub); }),
                          syncA);
                continue;
            }
            // Only the two types DRC0 carries take a value from the row; the KELT2 and KELT5 PoE
            // types always expect an empty list.
            const Positions expected = sub == NUV::HWT_PCIE_POETOE ? row.poe
                                       : sub == NUV::HWT_KELT4     ? row.kelt4
                                                                   : Positions{};
            EXPECT_EQ(DRC0Hardware::GetNumberOfSubHardwares(0, sub), expected);
        }
    }
    EXPECT_TRUE(sim_.issued_ids().empty()) << "each call closes its handle, also when it throws";
}

// --- Through the hardware list ------------------------------------------------------------------

TEST_F(SubHardwareTest, PoEBoardBehindKelt2IsRecordedUnderItsPrefixedName) {
    // Builds a KELT2 with its PoE board attached and returns the controller's board index.
    const int board = boards_.add(Entity::Kelt2PoE).board;
    const auto list = List();
    ASSERT_EQ(list.count(NUV::HWT_KELT2_POETOE), 1u);
    EXPECT_EQ(list.at(NUV::HWT_KELT2_POETOE).m_NumberOfInstances, 1u);
    // The sub-hardware's device file name is a fixed-format prefix, then '<>' and the controller's
    // own device file name.
    EXPECT_EQ(KELT_HAL::KeltHardwareAdapter::GetDeviceFileName(NUV::HWT_KELT2_POETOE, 0),
              "SUBDEV_OF_HWT:1:_HWI:0:_HWISPOS:0:_SHWI:0:<>" + sim_.device_file(board));
}

TEST_F(SubHardwareTest, Drc0CarriesTwoPoEBoardsAndAKelt4) {
    const int board = boards_.add(Entity::Drc0).board;
    // PoE boards at positions 0 and 1 of the DRC0, then a KELT4 with no position given.
    boards_.add(Entity::PciePoE, board, 0);
    boards_.add(Entity::PciePoE, board, 1);
    boards_.add(Entity::Kelt4, board);
    const auto list = List();
    EXPECT_EQ(list.at(NUV::HWT_PCIE_POETOE).m_NumberOfInstances, 2u);
    EXPECT_EQ(list.at(NUV::HWT_KELT4).m_NumberOfInstances, 1u);
    // The second PoE board carries 1 in both its HWISPOS and SHWI fields, while the KELT4 at index
    // 0 carries 0 in both.
    EXPECT_EQ(KELT_HAL::KeltHardwareAdapter::GetDeviceFileName(NUV::HWT_PCIE_POETOE, 1),
              "SUBDEV_OF_HWT:6:_HWI:0:_HWISPOS:1:_SHWI:1:<>" + sim_.device_file(board));
    EXPECT_EQ(KELT_HAL::KeltHardwareAdapter::GetDeviceFileName(NUV::HWT_KELT4, 0),
              "SUBDEV_OF_HWT:6:_HWI:0:_HWISPOS:0:_SHWI:0:<>" + sim_.device_file(board));

    // Both boards on 'SyncB' and 'SyncA' are created and talk to their own microcontroller.
    i2c_.set_mcu_version(board, 1, "10305");
    // Creates PoE entity 1, the board at position 1, whose microcontroller was given the text
    // "10305"; its firmware version reads back as minor 3 and patchlevel 5.
    Hardware second = Create(NUV::HWT_PCIE_POETOE, 1);
    NUV::NUVSystem::Version4Parts version = {};
    second->GetFirmwareVersion(version, 0);
    EXPECT_EQ(version.minor, 3);
    EXPECT_EQ(version.patchlevel, 5);
}

// A configuration the controllers cannot serve stops the whole listing with its reason.
TEST_F(SubHardwareTest, UnservableConfigurationFailsTheListing) {
    // Added without AddListed, so the List inside ErrorOf is the first listing; 0x08FF has a board
    // on the second port only.
    const int board = sim_.add_board(keltsim::Model::Drc0);
    sim_.set_register(board, kAttachment, 1, 0x08FF);
    EXPECT_EQ(ErrorOf([&] { List(); }),
              "DRC0Hardware:GetNumberOfSubHardwares() Connect the first SyncDevice on the 'SyncA' "
              "port!");
}

} // namespace
