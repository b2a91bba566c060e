// KeltService in a build whose library carries no microcontroller boot loader (a product build
// that was given none): this suite links such a library of the same code.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/storage_fixture.h"
#include "kelt_service.h"
#include "mcu_boot_loader.h"

namespace {

using KELT_HAL::KeltService;
using kelt_test::ErrorOf;
using keltsim::Model;

TEST(McuUpdateWithoutBootLoader, ThisLibraryCarriesNone) {
    EXPECT_EQ(KELT_HAL::BuiltInMcuBootLoader().size, 0u);
    EXPECT_EQ(KELT_HAL::BuiltInMcuBootLoader().data, nullptr);
}

using McuUpdateRefusalTest = kelt_test::StorageTest;

// The microcontroller firmware update refuses before it sends any PoE board anything: no
// register request, no restart, the board's flash and running firmware untouched.

TEST_F(McuUpdateRefusalTest, ABuildWithoutBootLoaderRefusesBeforeTouchingTheBoard) {
    struct Case {
        NUV::eHardwareType type;
        Model parentModel;
        NUV::eHardwareType parent;
    };
    const Case cases[] = {
        {NUV::HWT_KELT2_POETOE, Model::Kelt2, NUV::HWT_KELT2},
        {NUV::HWT_PCIE_POETOE, Model::Drc0, NUV::HWT_DRC0},
        {NUV::HWT_KELT5_POETOE, Model::Kelt5, NUV::HWT_KELT5},
    };
    std::vector<uint8_t> image(0x1000, 0x5A);
    const std::string marker = "TIVAPOE_VERSION(00003)";
    std::copy(marker.begin(), marker.end(), image.begin() + 0x100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        SetUp();
        const int board = AddBoard(c.parentModel, c.parent);
        AddSubHardware(c.type, 0, c.parent, 0, 0, board);
        i2c_.add_mcu(board, 0);
        const std::vector<uint8_t> flash = i2c_.mcu_flash(board, 0, 0, 0x10000);
        KeltService service(0, 0, c.type, 0);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf([&] {
                      service.FirmwareUpdate(image.data(), image.size(),
                                             NUV::Service::SERVICE_FW_TYPE_FIRST_FPGA_MAIN);
                  }),
                  "KeltService::FirmwareUpdate(): This build carries no boot loader for the "
                  "microcontroller");
        EXPECT_TRUE(i2c_.mcu_frames(board, 0).empty());
        EXPECT_EQ(RegisterTraffic(mark), 0u);
        EXPECT_EQ(i2c_.mcu_restarts(board, 0), 0u);
        EXPECT_EQ(i2c_.mcu_running_version(board, 0), "10100");
        EXPECT_EQ(i2c_.mcu_flash(board, 0, 0, 0x10000), flash);
    }
}

} // namespace
